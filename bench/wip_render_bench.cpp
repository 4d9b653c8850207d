// The render worker's own cost: three minutes of input through a chain double of three
// one-pole filters, so the figure is the chunking, lane packing, wave hand-over and volume pass
// around the effects. The counter realtime_x is seconds of audio rendered per second.
#include <cmath>

#include <benchmark/benchmark.h>

#include "wip/jobs/render_worker.hpp"

namespace {

using namespace quimbo::wip;

struct FilterChain : RenderChain {
  std::size_t ring_capacity() const override { return 64; }
  void run_wave(std::span<RenderLane> lanes) override {
    for (RenderLane& lane : lanes)
      for (float& state : states)
        for (float& x : lane.v) x = state = state + 0.25f * (x - state);
  }
  float states[3] = {};
};

void BM_RenderWorker_ThreeStageDouble(benchmark::State& state) {
  constexpr double kSeconds = 180.0;
  std::vector<float> input(2 * static_cast<std::size_t>(kSeconds * 44100));
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  for (auto _ : state) {
    auto [job, ends] = make_job<RenderResult, RenderProgress>(std::make_shared<RenderProgress>(),
                                                              kRenderStoppedText);
    render_worker(RenderRequest{std::move(ends.results), std::make_unique<FilterChain>(), input,
                                kRenderLimit, ends.progress, GuiHandle{}, ends.cancel, 80});
    auto got = job.poll();
    benchmark::DoNotOptimize(got);
  }
  state.counters["realtime_x"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RenderWorker_ThreeStageDouble)->Unit(benchmark::kMillisecond);

}  // namespace
