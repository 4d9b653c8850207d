// How the chain benchmarks measure a stage's busy fraction: every slot effect counts the
// time-stamp cycles it spends inside process(), and a stage's busy fraction is the sum over its
// slots, in seconds, over the wall time of the render.
#pragma once

#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/chain/chain.hpp"
#include "core/chain/slot_effect.hpp"

namespace quimbo::bench {

using BusyCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

inline std::vector<BusyCounter> make_busy_counters(std::size_t n) {
  std::vector<BusyCounter> busy;
  for (std::size_t i = 0; i < n; ++i) busy.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
  return busy;
}

// Time-stamp cycles per second, measured once against the steady clock.
inline double tsc_per_second() {
  static const double rate = [] {
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t c0 = __rdtsc();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(100)) {
    }
    const std::uint64_t c1 = __rdtsc();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(c1 - c0) / s;
  }();
  return rate;
}

// Wraps a loaded effect and counts the cycles spent in its process() calls; everything else is
// passed straight on.
class TimedEffect final : public core::SlotEffect {
 public:
  TimedEffect(std::unique_ptr<core::SlotEffect> inner, BusyCounter busy)
      : inner_(std::move(inner)), busy_(std::move(busy)) {}
  bool process(const core::Lane& in, core::Lane& out) override {
    const std::uint64_t start = __rdtsc();
    const bool ok = inner_->process(in, out);
    busy_->fetch_add(__rdtsc() - start, std::memory_order_relaxed);
    return ok;
  }
  bool switch_onf(bool on) override { return inner_->switch_onf(on); }
  std::uint32_t tempo_bpm() const override { return inner_->tempo_bpm(); }
  void set_tempo_bpm(std::uint32_t bpm) override { inner_->set_tempo_bpm(bpm); }
  void write_knobs(std::span<const float> values, float param_max) override {
    inner_->write_knobs(values, param_max);
  }
  void run_knob_handlers() override { inner_->run_knob_handlers(); }
  bool reinit() override { return inner_->reinit(); }

 private:
  std::unique_ptr<core::SlotEffect> inner_;
  BusyCounter busy_;
};

// Sets the counters busy0.. (one per stage, in stage order) from the slots' cycle counts (in
// rack order) and the render's wall time in seconds.
inline void report_stage_busy(benchmark::State& state, const core::Chain& chain,
                              std::span<const BusyCounter> busy, double wall) {
  const auto& sizes = chain.stage_sizes();
  std::size_t slot = 0;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    std::uint64_t cycles = 0;
    for (std::size_t i = 0; i < sizes[s]; ++i) cycles += busy[slot++]->load();
    state.counters["busy" + std::to_string(s)] = static_cast<double>(cycles) / tsc_per_second() / wall;
  }
}

}  // namespace quimbo::bench
