// One effect instance on the two-tone signal: emulated cycles per second of wall time,
// instructions executed per second and per cycle (a SPLOOP kernel issues several overlapped
// iterations in one cycle, so cycles alone understate its work), the real-time factor (seconds of audio per second of wall time) and emulated cycles per lane, for
// three real effects of different cost (a compressor, a chorus, a hall reverb); and the knob
// display derivation of the fixture module whose derivation is the costliest (a hold delay with
// a 4023-value Time knob). Run pinned to one core, e.g. taskset -c 2 build/bench/emu_instance_bench.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "emu/effect/displays.hpp"
#include "emu/effect/effect_loader.hpp"
#include "emu/effect/offline_render.hpp"

namespace {

namespace qe = quimbo::emu;
namespace fs = std::filesystem;

std::vector<unsigned char> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path g3n(const char* name) { return fs::path(QUIMBO_SHARED_DIR) / "fixtures" / "zd2" / "G3n" / name; }

void instance_two_tone(benchmark::State& state, const char* module) {
  const std::vector<unsigned char> bytes = read(g3n(module));
  auto fx = qe::open_effect_instance(bytes, nullptr, {});
  if (!fx || fx->status != qe::EffectStatus::Live) {
    state.SkipWithError("module missing or not live");
    return;
  }
  const double seconds = 0.25;
  const std::vector<float> signal = qe::make_signal({qe::SignalKind::TwoTone, seconds});
  std::vector<float> out;
  std::uint64_t cycles = 0, lanes = 0, slots = 0;
  for (auto _ : state) {
    const qe::RenderStats st = qe::render_signal(fx->instance, signal, out);
    cycles += st.cycles;
    lanes += st.lanes;
    slots += st.slots;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["emulated_cycles_per_s"] = benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
  state.counters["slots_per_s"] = benchmark::Counter(double(slots), benchmark::Counter::kIsRate);
  state.counters["slots_per_cycle"] = cycles ? double(slots) / double(cycles) : 0.0;
  state.counters["realtime_factor"] =
      benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cycles_per_lane"] = lanes ? double(cycles) / double(lanes) : 0.0;
}

BENCHMARK_CAPTURE(instance_two_tone, dynamics_comp, "COMP.ZD2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(instance_two_tone, modulation_chorus, "CHORUS.ZD2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(instance_two_tone, reverb_hall, "HALL.ZD2")->Unit(benchmark::kMillisecond);

void display_derivation_slowest(benchmark::State& state) {
  const std::vector<unsigned char> bytes = read(g3n("HOLDDLY.ZD2"));
  const auto knobs = qe::display_summaries(bytes);
  if (!knobs) {
    state.SkipWithError("module missing");
    return;
  }
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    auto run = qe::derive_knob_displays(bytes, *knobs);
    if (!run) {
      state.SkipWithError("derivation failed");
      return;
    }
    cycles = run->cycles;
    benchmark::DoNotOptimize(run->texts.data());
  }
  state.counters["cycles"] = double(cycles);
}

BENCHMARK(display_derivation_slowest)->Unit(benchmark::kMillisecond);

}  // namespace
