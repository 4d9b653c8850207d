// One effect instance on the two-tone signal: emulated cycles per second of wall time,
// instructions executed per second and per cycle (a SPLOOP kernel issues several overlapped
// iterations in one cycle, so cycles alone understate its work), the real-time factor (seconds of audio per second of wall time) and emulated cycles per lane, for
// three real effects of different cost (a compressor, a chorus, a hall reverb); and the knob
// display derivation of the fixture module whose derivation is the costliest (a hold delay with
// a 4023-value Time knob). Run pinned to one core, e.g. taskset -c 2 build/bench/emu_instance_bench.
//
// The argument turns translation off (0) or on (1). With it on, the first renders (which
// compile the code, and render on until the hot tier's compiles on their own thread are done
// and their code has taken over, so that no compile shares the pinned core with the timed loop)
// are timed on their own (first_render_s, first_renders) and the loop measures the steady state; the counters add the share of cycles run natively, the lookup cache's hit rate,
// translations per translated pc and the wall time spent in requests per second of audio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "emu/effect/displays.hpp"
#include "emu/effect/effect_loader.hpp"
#include "emu/effect/offline_render.hpp"
#include "emu/translate_hook/attach.hpp"

namespace {

namespace qe = quimbo::emu;
namespace fs = std::filesystem;

std::vector<unsigned char> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path g3n(const char* name) { return fs::path(QUIMBO_SHARED_DIR) / "fixtures" / "zd2" / "G3n" / name; }

// Renders `signal` through a translated instance until its code has settled; returns the renders
// made. An entry turns hot only once its runs have covered the hot tier's cycles, so a render may
// end with nothing pending before the hot tier has begun: the warm-up lasts until four renders
// in a row (a second of audio) compiled nothing and left nothing pending, at most 200.
int warm_up(qe::EffectInstance& fx, const std::vector<float>& signal, std::vector<float>& out) {
  int renders = 0, settled = 0;
  do {
    const qe::HookFigures before = qe::hook_figures(fx.engine);
    qe::render_signal(fx, signal, out);
    const qe::HookFigures after = qe::hook_figures(fx.engine);
    const bool quiet = after.hot_pending == 0 && after.hot_compiles == before.hot_compiles &&
                       after.translations == before.translations;
    settled = quiet ? settled + 1 : 0;
  } while (++renders < 200 && settled < 4);
  return renders;
}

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
  const bool jit = state.range(0) != 0;
  int renders = 0;
  if (jit) {
    qe::install_translate_hook(fx->instance.engine);
    const auto t0 = std::chrono::steady_clock::now();
    renders = warm_up(fx->instance, signal, out);
    state.counters["first_render_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["first_renders"] = renders;
  } else {
    qe::remove_translate_hook(fx->instance.engine);
  }
  const qe::HookFigures first = qe::hook_figures(fx->instance.engine);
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
  if (!jit) return;
  const qe::HookFigures f = qe::hook_figures(fx->instance.engine);
  const double audio = seconds * double(state.iterations() + uint64_t(renders));
  state.counters["native_share"] = f.call_cycles ? double(f.native_cycles) / double(f.call_cycles) : 0.0;
  const double lookups = double(f.lookup_hits + f.lookup_misses);
  state.counters["lookup_hit_rate"] = lookups ? double(f.lookup_hits) / lookups : 0.0;
  state.counters["translations"] = double(f.translations);
  state.counters["translations_after_first"] = double(f.translations - first.translations);
  state.counters["from_code_maps"] = double(f.reused);
  state.counters["from_disk"] = double(f.from_disk);
  state.counters["translations_per_pc"] = f.translated_pcs ? double(f.translations) / double(f.translated_pcs) : 0.0;
  state.counters["request_ms_per_audio_s"] = double(f.request_ns) / 1e6 / audio;
  state.counters["first_request_ms"] = double(first.request_ns) / 1e6;
}

BENCHMARK_CAPTURE(instance_two_tone, dynamics_comp, "COMP.ZD2")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(instance_two_tone, modulation_chorus, "CHORUS.ZD2")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(instance_two_tone, reverb_hall, "HALL.ZD2")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The translated instance against the interpreted one on a shared machine, whose neighbours
// slow a run by up to half: every iteration renders the signal through both, one after the
// other, and each keeps its fastest render. The ratio of the two (speedup) is the figure that
// noise, which only adds time, disturbs least; the fastest renders' real-time factors are
// reported beside it.
void instance_speedup(benchmark::State& state, const char* module) {
  const std::vector<unsigned char> bytes = read(g3n(module));
  auto interpreted = qe::open_effect_instance(bytes, nullptr, {});
  auto translated = qe::open_effect_instance(bytes, nullptr, {});
  if (!interpreted || !translated || translated->status != qe::EffectStatus::Live) {
    state.SkipWithError("module missing or not live");
    return;
  }
  const double seconds = 0.25;
  const std::vector<float> signal = qe::make_signal({qe::SignalKind::TwoTone, seconds});
  std::vector<float> out;
  qe::remove_translate_hook(interpreted->instance.engine);
  qe::install_translate_hook(translated->instance.engine);
  warm_up(translated->instance, signal, out);
  const auto timed = [&](qe::EffectInstance& fx) {
    const auto t0 = std::chrono::steady_clock::now();
    qe::render_signal(fx, signal, out);
    benchmark::DoNotOptimize(out.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double best_interpreted = 1e9, best_translated = 1e9;
  for (auto _ : state) {
    best_interpreted = std::min(best_interpreted, timed(interpreted->instance));
    best_translated = std::min(best_translated, timed(translated->instance));
  }
  state.counters["speedup"] = best_interpreted / best_translated;
  state.counters["interpreted_rtf_best"] = seconds / best_interpreted;
  state.counters["translated_rtf_best"] = seconds / best_translated;
}

BENCHMARK_CAPTURE(instance_speedup, dynamics_comp, "COMP.ZD2")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(instance_speedup, modulation_chorus, "CHORUS.ZD2")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(instance_speedup, reverb_hall, "HALL.ZD2")->Unit(benchmark::kMillisecond)->MinTime(3.0);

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
