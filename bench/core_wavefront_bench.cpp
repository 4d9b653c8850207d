// The wavefront's costs: the hand-over of one lane between two stages that do no work, and a
// six-slot chain of stand-in effects of fixed cycle costs rendered as one stage (K = 1) and as
// six (K = 6), as a real-time factor (audio seconds per wall second) with each stage's busy
// fraction (time inside its effect over wall time).
//
// Run on cores of their own, for example:
//   taskset -c 2-7 build/bench/core_wavefront_bench
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/chain/chain.hpp"
#include "stage_busy.hpp"

namespace {

using namespace quimbo::core;

// A stand-in effect that spends `cycles` time-stamp cycles per lane and keeps the time it spent.
class SpinEffect final : public SlotEffect {
 public:
  SpinEffect(std::uint64_t cycles, std::shared_ptr<std::atomic<std::uint64_t>> busy)
      : cycles_(cycles), busy_(std::move(busy)) {}
  bool process(const Lane& in, Lane& out) override {
    const std::uint64_t start = __rdtsc();
    if (cycles_) {
      while (__rdtsc() - start < cycles_) _mm_pause();
    }
    for (std::size_t i = 0; i < in.samples.size(); ++i) out.samples[i] = in.samples[i] * 0.999f;
    busy_->fetch_add(__rdtsc() - start, std::memory_order_relaxed);
    return true;
  }
  bool switch_onf(bool) override { return true; }
  std::uint32_t tempo_bpm() const override { return 100; }
  void set_tempo_bpm(std::uint32_t) override {}
  void write_knobs(std::span<const float>, float) override {}
  void run_knob_handlers() override {}
  bool reinit() override { return true; }

 private:
  std::uint64_t cycles_;
  std::shared_ptr<std::atomic<std::uint64_t>> busy_;
};

struct Rig {
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> busy;
  Chain chain;
};

Rig make_rig(const std::vector<std::uint64_t>& costs, unsigned processors, bool enabled = true) {
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> busy;
  for (std::size_t i = 0; i < costs.size(); ++i) busy.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
  std::vector<quimbo::import::CatalogEntry> lib(costs.size());
  std::vector<RackRow> rows(costs.size());
  for (std::size_t i = 0; i < costs.size(); ++i) {
    rows[i].effect_index = i;
    rows[i].cost_weight = static_cast<double>(costs[i]);
    rows[i].enabled = enabled;
  }
  SlotLoader load = [&](std::uint64_t i, const quimbo::import::CatalogEntry&, std::span<const float> knobs,
                        const LoadConfig&) -> std::expected<LoadedSlot, std::string> {
    return make_loaded_slot(i, static_cast<double>(costs[i]), knobs, SlotStatus::live(),
                            std::make_unique<SpinEffect>(costs[i], busy[i]), true);
  };
  auto chain = build_chain(std::move(rows), lib, LoadConfig{}, load, ChainOptions{processors, {}});
  if (!chain) std::abort();
  return Rig{std::move(busy), std::move(*chain)};
}

// Hand-over: two stages whose one slot each is switched off (the stage only drains its empty
// command channel and passes the lane), K = 2, against both slots in one stage (K = 1). With
// K = 2 the time per lane is the hand-over between the stages.
void BM_HandOver(benchmark::State& state) {
  const unsigned k = static_cast<unsigned>(state.range(0));
  Rig rig = make_rig({1, 1}, k, false);
  std::array<Lane, kRingCapacity> lanes{};
  for (auto _ : state) {
    rig.chain.run_wave(lanes);
    benchmark::DoNotOptimize(lanes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRingCapacity));
  state.counters["ns_per_lane"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRingCapacity), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel("K=" + std::to_string(rig.chain.stage_count()));
}
BENCHMARK(BM_HandOver)->Arg(1)->Arg(2)->UseRealTime();

// Ten seconds of 48 kHz audio (60,000 lanes) through six effects of different cycle costs.
void BM_SixSlotChain(benchmark::State& state) {
  const unsigned k = static_cast<unsigned>(state.range(0));
  const std::vector<std::uint64_t> costs = {20000, 40000, 30000, 50000, 25000, 35000};
  Rig rig = make_rig(costs, k);
  constexpr std::size_t kLanes = 48000 * 10 / kLaneFrames;
  std::vector<Lane> audio(kLanes);
  for (std::size_t j = 0; j < kLanes; ++j)
    for (std::size_t f = 0; f < kLaneFrames; ++f) audio[j].left(f) = audio[j].right(f) = 0.1f;
  double wall = 0;
  for (auto& b : rig.busy) b->store(0);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < kLanes; at += kRingCapacity)
      rig.chain.run_wave(std::span<Lane>(audio.data() + at, std::min(kRingCapacity, kLanes - at)));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double audio_seconds = 10.0 * static_cast<double>(state.iterations());
  state.counters["realtime_factor"] = audio_seconds / wall;
  // Busy fraction per stage: the time inside its effects over the wall time.
  quimbo::bench::report_stage_busy(state, rig.chain, rig.busy, wall);
  state.SetLabel("K=" + std::to_string(rig.chain.stage_count()));
}
BENCHMARK(BM_SixSlotChain)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace
