// The render worker's own cost: three minutes of input through a chain double of three
// one-pole filters, so the figure is the chunking, lane packing, wave hand-over and volume pass
// around the effects; and the render worker over a real chain of three real effect modules on
// the emulated core, with translation off (argument 0) and on (1): the window's render of a real
// rack. Each iteration builds the chain afresh, so with translation on it includes compiling the
// hot code, as a render in the window does (the process-wide code maps keep the code of the
// first iteration, so later ones mostly find it). The counter realtime_x is seconds of audio
// rendered per second.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <benchmark/benchmark.h>

#include "app/chain/chain_link.hpp"
#include "app/jobs/render_worker.hpp"
#include "app/library.hpp"
#include "import/effect_file.hpp"

namespace {

using namespace quimbo::app;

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


// AIR, ANLGDLY and AUTOPAN at their initial knob values, ten seconds of a two-tone input.
void BM_RenderWorker_ThreeRealEffects(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path zdl = fs::path(QUIMBO_SHARED_DIR) / "fixtures" / "zdl";
  std::vector<quimbo::import::CatalogEntry> catalog;
  for (const char* f : {"AIR.ZDL", "ANLGDLY.ZDL", "AUTOPAN.ZDL"}) {
    std::ifstream in(zdl / f, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto e = quimbo::import::load_effect_file((zdl / f).string(), bytes);
    if (!e) {
      state.SkipWithError("missing effect fixtures");
      return;
    }
    e->library = (zdl / "CMN_DRV.ZDL").string();
    catalog.push_back(std::move(*e));
  }
  constexpr double kSeconds = 10.0;
  std::vector<float> input(2 * static_cast<std::size_t>(kSeconds * 44100));
  for (std::size_t n = 0; n < input.size() / 2; ++n) {
    input[2 * n] = 0.5f * std::sin(2 * 3.14159265f * 220 * static_cast<float>(n) / 44100);
    input[2 * n + 1] = 0.5f * std::sin(2 * 3.14159265f * 277 * static_cast<float>(n) / 44100);
  }
  RenderStart start;
  start.catalog = &catalog;
  start.config.jit = state.range(0) != 0;
  for (std::size_t i = 0; i < catalog.size(); ++i)
    (void)rack_insert(start.rows, i, 1.0, knob_initial_values(catalog[i].knobs));
  for (auto _ : state) {
    state.PauseTiming();
    auto chain = build_render_chain(start);
    if (!chain) {
      state.SkipWithError(chain.error().c_str());
      return;
    }
    auto [job, ends] = make_job<RenderResult, RenderProgress>(std::make_shared<RenderProgress>(),
                                                              kRenderStoppedText);
    state.ResumeTiming();
    render_worker(RenderRequest{std::move(ends.results), std::move(*chain), input, kRenderLimit,
                                ends.progress, GuiHandle{}, ends.cancel, 100});
    auto got = job.poll();
    benchmark::DoNotOptimize(got);
  }
  state.counters["realtime_x"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RenderWorker_ThreeRealEffects)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
