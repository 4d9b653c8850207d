// Ten seconds of the two-tone signal (220 Hz left, 277 Hz right at 44,100 Hz) through a rack of
// six real effects (PHASER, CHORUS, TREMOLO, OPTCOMP, PLATE, HALL; ZDL and ZD2 mixed, default
// knobs) planned for one stage (K = 1) and for six (K = 6): the real-time factor (audio seconds
// per wall second), each stage's busy fraction (time inside its effects over wall time) and each
// slot's cost in CPU seconds per audio second. The second argument turns translation off (0)
// or on (1); with it on, the first ten seconds (which compile the hot code) are timed on their
// own (first_pass_realtime_factor) and the measured passes run the translated steady state.
//
// Run each K on cores of its own, for example:
//   taskset -c 2 build/bench/core_chain_bench --benchmark_filter='/1/' --benchmark_repetitions=3
//   taskset -c 2-7 build/bench/core_chain_bench --benchmark_filter='/6/' --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "core/chain/chain.hpp"
#include "core/chain/slot_loader.hpp"
#include "fixture_entries.hpp"
#include "stage_busy.hpp"

namespace {

using namespace quimbo::core;
namespace qb = quimbo::bench;

constexpr double kRate = 44100.0;
constexpr double kSeconds = 10.0;

std::vector<Lane> two_tone(std::size_t frames) {
  std::vector<Lane> lanes((frames + kLaneFrames - 1) / kLaneFrames);
  for (std::size_t j = 0; j < lanes.size(); ++j)
    for (std::size_t f = 0; f < kLaneFrames; ++f) {
      const double t = static_cast<double>(j * kLaneFrames + f) / kRate;
      lanes[j].left(f) = static_cast<float>(0.5 * std::sin(2 * M_PI * 220.0 * t));
      lanes[j].right(f) = static_cast<float>(0.5 * std::sin(2 * M_PI * 277.0 * t));
    }
  return lanes;
}

// User and system CPU seconds of the whole process so far.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Rig {
  std::vector<qb::BusyCounter> busy;
  Chain chain;
  std::string statuses;
};

Rig make_rig(unsigned processors, bool jit) {
  const auto lib = quimbo::test::six_fixture_effects(std::filesystem::path(QUIMBO_SHARED_DIR) / "fixtures");
  std::vector<RackRow> rows(lib.size());
  for (std::size_t i = 0; i < lib.size(); ++i) {
    rows[i].effect_index = i;
    rows[i].knobs = default_knob_values(lib[i]);
    rows[i].cost_weight = entry_cost_weight(lib[i]);
  }
  auto busy = qb::make_busy_counters(lib.size());
  std::string statuses;
  // The real slot load, with the loaded effect wrapped so that its time is counted.
  SlotLoader load = [&](std::uint64_t i, const quimbo::import::CatalogEntry& entry, std::span<const float> knobs,
                        const LoadConfig& config) -> std::expected<LoadedSlot, std::string> {
    auto slot = load_effect_slot(i, entry, knobs, config);
    if (!slot) return slot;
    if (!slot->row.status.is_live()) statuses += entry.name + " not live; ";
    if (slot->body.instance)
      slot->body.instance = std::make_unique<qb::TimedEffect>(std::move(slot->body.instance), busy[i]);
    return slot;
  };
  LoadConfig config;
  config.jit = jit;
  auto chain = build_chain(std::move(rows), lib, config, load, ChainOptions{processors, {}});
  if (!chain) {
    std::fprintf(stderr, "build_chain: %s\n", chain.error().c_str());
    std::abort();
  }
  return Rig{std::move(busy), std::move(*chain), std::move(statuses)};
}

void BM_SixRealEffects(benchmark::State& state) {
  const unsigned k = static_cast<unsigned>(state.range(0));
  const bool jit = state.range(1) != 0;
  Rig rig = make_rig(k, jit);
  const std::vector<Lane> input = two_tone(static_cast<std::size_t>(kRate * kSeconds));
  std::vector<Lane> audio;
  auto pass = [&] {
    for (std::size_t at = 0; at < audio.size(); at += kRingCapacity)
      rig.chain.run_wave(std::span<Lane>(audio.data() + at, std::min(kRingCapacity, audio.size() - at)));
  };
  if (jit) {
    audio = input;
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    state.counters["first_pass_realtime_factor"] =
        kSeconds / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto& b : rig.busy) b->store(0);
  }
  double wall = 0;
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    state.PauseTiming();
    audio = input;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(audio.data());
  }
  const double audio_seconds = kSeconds * static_cast<double>(state.iterations());
  state.counters["realtime_factor"] = audio_seconds / wall;
  // Audio seconds per CPU second of all the process's threads: on a machine busy with other
  // work this is steadier than the wall-time factor (for K = 1 it is the one-core figure).
  state.counters["cpu_realtime_factor"] = audio_seconds / (process_cpu_seconds() - cpu0);
  qb::report_stage_busy(state, rig.chain, rig.busy, wall);
  // Each slot's cost: CPU seconds inside the effect per second of audio.
  for (std::size_t i = 0; i < rig.busy.size(); ++i)
    state.counters["cost" + std::to_string(i)] =
        static_cast<double>(rig.busy[i]->load()) / qb::tsc_per_second() / audio_seconds;
  std::string label = std::string(jit ? "jit on, " : "jit off, ") + "K=" + std::to_string(rig.chain.stage_count()) + " stages";
  for (std::size_t s : rig.chain.stage_sizes()) label += " " + std::to_string(s);
  state.SetLabel(label + (rig.statuses.empty() ? "" : " (" + rig.statuses + ")"));
}
BENCHMARK(BM_SixRealEffects)->Args({1, 0})->Args({1, 1})->Args({6, 0})->Args({6, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);


// Resident memory of the process in bytes (the second field of /proc/self/statm, in pages).
double resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * 4096.0;
}

// Ten minutes of the two-tone signal through the translated rack, resident memory sampled after
// every ten seconds of audio: the first sample (after the code is compiled), the highest, the
// last, and the growth from the first to the last. Prints every sample to standard error.
//   taskset -c 2 build/bench/core_chain_bench --benchmark_filter=TenMinutes
void BM_TenMinutesResident(benchmark::State& state) {
  const unsigned k = static_cast<unsigned>(state.range(0));
  Rig rig = make_rig(k, true);
  const std::vector<Lane> input = two_tone(static_cast<std::size_t>(kRate * kSeconds));
  std::vector<Lane> audio;
  const double before = resident_bytes();
  std::vector<double> samples;
  double wall = 0;
  for (auto _ : state) {
    for (int block = 0; block < 60; ++block) {
      audio = input;
      const auto t0 = std::chrono::steady_clock::now();
      for (std::size_t at = 0; at < audio.size(); at += kRingCapacity)
        rig.chain.run_wave(std::span<Lane>(audio.data() + at, std::min(kRingCapacity, audio.size() - at)));
      wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      samples.push_back(resident_bytes());
      std::fprintf(stderr, "%4d s  %.1f MiB\n", (block + 1) * 10, samples.back() / 1048576.0);
      benchmark::DoNotOptimize(audio.data());
    }
  }
  double peak = 0;
  for (double v : samples) peak = std::max(peak, v);
  state.counters["rss_before_MiB"] = before / 1048576.0;
  state.counters["rss_first_MiB"] = samples.front() / 1048576.0;
  state.counters["rss_peak_MiB"] = peak / 1048576.0;
  state.counters["rss_last_MiB"] = samples.back() / 1048576.0;
  state.counters["rss_growth_MiB"] = (samples.back() - samples.front()) / 1048576.0;
  state.counters["realtime_factor"] = 600.0 * static_cast<double>(state.iterations()) / wall;
}
BENCHMARK(BM_TenMinutesResident)->Arg(1)->Arg(6)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
