// The audio routines of three real effects (a compressor, a chorus and a reverb) translated
// against interpreted. Three instances of each effect: one with a translation hook, warmed until
// its hook stops translating, one whose hook keeps every unit in the fast tier (no hot tier),
// and one without. Each iteration runs a block of audio calls on
// both, interleaved, so the ratio is taken on the same core at the same moment.
//   speedup: interpreted time per call over translated time per call;
//   fast_tier_speedup: the same for the instance without the hot tier;
//   hot_compiles: units the hot tier compiled again;
//   native_share: of the emulated cycles of the translated calls, those run natively;
//   cycles_per_call, boundaries_per_call (offered to the hook), native_runs_per_call and
//   declined_per_call (boundaries the hook left to the interpreter);
//   interp_part: the share of the translated call's time its interpreted cycles take at the
//   interpreter's own rate; the rest is native code, the hook's boundaries and the harness.
//
// The verifier's cost: a third instance of each effect with a verifying hook, whose every
// boundary runs the translation and the interpreter's replay of it and then interprets the
// boundary, so its time over the interpreted instance's is the verifications' own.
//   us_per_verification: that extra time per verification;
//   us_per_native_run: the translated instance's time less its interpreted cycles (at the
//   interpreter's rate), per native run: what one run that a verification checks costs;
//   verification_over_run: the two in a ratio.
// Run pinned to one core: taskset -c 2 build/bench/emu_translated_bench. The translated
// instance's hot tier takes every unit at its first run (a count of one cycle), so that the
// warm-up ends with every unit in the hot tier and no hot compile falls in the timed calls: the
// figures compare the two tiers' code, not when units switch.
#include <benchmark/benchmark.h>

#include <array>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/effect/effect_loader.hpp"
#include "emu/effect/instance.hpp"
#include "emu/image/library_path.hpp"
#include "emu/translate_hook/attach.hpp"
#include "emu/translate_hook/hook.hpp"
#include "emu/translate_hook/verify_state.hpp"

namespace {

namespace qe = quimbo::emu;

constexpr const char* kEffects[] = {"COMP.ZD2", "CHORUS.ZD2", "HALL.ZD2"};
constexpr int kCallsPerRound = 64;

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Pair {
  std::string error;
  std::optional<qe::LibraryImage> lib;
  // `fast` translates with the hot tier off: every unit stays the fast generator's code.
  std::unique_ptr<qe::EffectInstance> interpreted, translated, fast;
  uint64_t phase = 0;
  uint64_t warm_calls = 0;
};

std::unique_ptr<qe::EffectInstance> open(const std::filesystem::path& path, const qe::LibraryImage* lib) {
  auto fx = qe::open_effect_instance(read_file(path), lib, qe::OpenOptions{});
  if (!fx || fx->status == qe::EffectStatus::Muted) return nullptr;
  return std::make_unique<qe::EffectInstance>(std::move(fx->instance));
}

// A two-tone input that moves from call to call, the same for both instances.
void fill(std::array<float, 16>& in, uint64_t& phase) {
  for (float& x : in) {
    const double t = static_cast<double>(phase++) / 44100.0;
    x = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1375 * t));
  }
}

Pair& pair(const char* file) {
  static std::map<std::string, Pair> cache;
  auto [it, fresh] = cache.try_emplace(file);
  Pair& p = it->second;
  if (!fresh) return p;
  const std::filesystem::path path = std::filesystem::path(QUIMBO_SHARED_DIR) / "fixtures" / "zd2" / "G3n" / file;
  if (const auto lp = qe::common_library_for(path))
    if (auto l = qe::load_library_image(read_file(*lp))) p.lib = std::move(*l);
  const qe::LibraryImage* lib = p.lib ? &*p.lib : nullptr;
  p.interpreted = open(path, lib);
  p.translated = open(path, lib);
  p.fast = open(path, lib);
  if (!p.interpreted || !p.translated || !p.fast) {
    p.error = std::string("cannot open ") + file;
    return p;
  }
  qe::remove_translate_hook(p.interpreted->engine);
  qe::install_translate_hook(p.translated->engine);
  if (p.translated->engine.hook) p.translated->engine.hook->settings.hot_cycles = 1;
  qe::install_translate_hook(p.fast->engine);
  if (p.fast->engine.hook) p.fast->engine.hook->settings.hot_cycles = 0;
  // Warm: run both until the hook has made no translation for 2000 calls (at most 200,000).
  std::array<float, 16> in{}, out{};
  uint64_t quiet = 0, made = 0;
  while (quiet < 2000 && p.warm_calls < 200000) {
    fill(in, p.phase);
    (void)qe::process_frames(*p.interpreted, in, out);
    (void)qe::process_frames(*p.translated, in, out);
    (void)qe::process_frames(*p.fast, in, out);
    ++p.warm_calls;
    const uint64_t now = qe::hook_figures(p.translated->engine).translations;
    quiet = now == made ? quiet + 1 : 0;
    made = now;
  }
  return p;
}

void BM_TranslatedAgainstInterpreted(benchmark::State& state) {
  Pair& p = pair(kEffects[state.range(0)]);
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  state.SetLabel(kEffects[state.range(0)]);
  // Thread CPU time: the machine is shared, and wall time counts the other processes' turns.
  const auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  std::array<float, 16> in{}, out{};
  const qe::TranslateHook* hook = p.translated->engine.hook.get();
  const qe::HookFigures f0 = qe::hook_figures(p.translated->engine);
  const uint64_t boundaries0 = hook ? hook->boundaries : 0;
  double interp_s = 0, native_s = 0, fast_s = 0;
  uint64_t calls = 0, interp_cycles = 0;
  for (auto _ : state) {
    uint64_t phase = p.phase;
    uint64_t fast_phase = p.phase;
    const uint64_t c0 = p.interpreted->engine.cpu.cycle;
    const double t0 = now();
    for (int k = 0; k < kCallsPerRound; ++k) {
      fill(in, phase);
      benchmark::DoNotOptimize(qe::process_frames(*p.interpreted, in, out));
    }
    const double t1 = now();
    for (int k = 0; k < kCallsPerRound; ++k) {
      fill(in, p.phase);
      benchmark::DoNotOptimize(qe::process_frames(*p.translated, in, out));
    }
    const double t2 = now();
    for (int k = 0; k < kCallsPerRound; ++k) {
      fill(in, fast_phase);
      benchmark::DoNotOptimize(qe::process_frames(*p.fast, in, out));
    }
    const double t3 = now();
    interp_cycles += p.interpreted->engine.cpu.cycle - c0;
    interp_s += t1 - t0;
    native_s += t2 - t1;
    fast_s += t3 - t2;
    calls += kCallsPerRound;
  }
  const qe::HookFigures f1 = qe::hook_figures(p.translated->engine);
  const double n = static_cast<double>(calls);
  const double cycles = static_cast<double>(f1.call_cycles - f0.call_cycles);
  const double native = static_cast<double>(f1.native_cycles - f0.native_cycles);
  const double runs = static_cast<double>(f1.native_runs - f0.native_runs);
  const double boundaries = hook ? static_cast<double>(hook->boundaries - boundaries0) : 0;
  state.counters["interp_us_per_call"] = 1e6 * interp_s / n;
  state.counters["native_us_per_call"] = 1e6 * native_s / n;
  state.counters["speedup"] = native_s > 0 ? interp_s / native_s : 0;
  // The same calls with every unit left in the fast tier.
  state.counters["fast_tier_speedup"] = fast_s > 0 ? interp_s / fast_s : 0;
  state.counters["hot_compiles"] = static_cast<double>(f1.hot_compiles);
  state.counters["cycles_per_call"] = cycles / n;
  state.counters["native_share"] = cycles > 0 ? native / cycles : 0;
  state.counters["boundaries_per_call"] = boundaries / n;
  state.counters["native_runs_per_call"] = runs / n;
  state.counters["declined_per_call"] = (boundaries - runs) / n;
  state.counters["cycles_per_native_run"] = runs > 0 ? native / runs : 0;
  // The interpreted cycles of the translated calls at the interpreter's own rate.
  const double interp_rate = interp_s / static_cast<double>(interp_cycles ? interp_cycles : 1);
  state.counters["interp_part"] = native_s > 0 ? (cycles - native) * interp_rate / native_s : 0;
  state.counters["translations"] = static_cast<double>(f1.translations);
  state.counters["warm_calls"] = static_cast<double>(p.warm_calls);
}
BENCHMARK(BM_TranslatedAgainstInterpreted)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Thread CPU time: the machine is shared, and wall time counts the other processes' turns.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The effect's verifying instance, warmed as the pair was (until its hook stops translating).
qe::EffectInstance* verifying(const char* file, Pair& p) {
  static std::map<std::string, std::unique_ptr<qe::EffectInstance>> cache;
  auto [it, fresh] = cache.try_emplace(file);
  if (!fresh) return it->second.get();
  const std::filesystem::path path = std::filesystem::path(QUIMBO_SHARED_DIR) / "fixtures" / "zd2" / "G3n" / file;
  it->second = open(path, p.lib ? &*p.lib : nullptr);
  if (!it->second) return nullptr;
  qe::install_translate_hook(it->second->engine, true);
  qe::TranslateHook* hook = it->second->engine.hook.get();
  if (!hook) {
    it->second.reset();  // the next call finds no instance rather than one without a hook
    return nullptr;
  }
  hook->verifier.sink = [](std::string_view) {};
  std::array<float, 16> in{}, out{};
  uint64_t phase = 0, quiet = 0, made = 0;
  for (uint64_t calls = 0; quiet < 2000 && calls < 200000; ++calls) {
    fill(in, phase);
    (void)qe::process_frames(*it->second, in, out);
    const uint64_t now = qe::hook_figures(it->second->engine).translations;
    quiet = now == made ? quiet + 1 : 0;
    made = now;
  }
  return it->second.get();
}

void BM_VerificationAgainstRun(benchmark::State& state) {
  const char* file = kEffects[state.range(0)];
  Pair& p = pair(file);
  qe::EffectInstance* v = p.error.empty() ? verifying(file, p) : nullptr;
  if (!v) {
    state.SkipWithError(p.error.empty() ? "cannot make the verifying instance" : p.error.c_str());
    return;
  }
  state.SetLabel(file);
  std::array<float, 16> in{}, out{};
  const qe::TranslateHook& vh = *v->engine.hook;
  const uint64_t verifications0 = vh.verifier.counts.verifications;
  const qe::HookFigures f0 = qe::hook_figures(p.translated->engine);
  double interp_s = 0, live_s = 0, verify_s = 0;
  uint64_t interp_cycles = 0;
  for (auto _ : state) {
    const uint64_t phase = p.phase;
    uint64_t ph = phase;
    const uint64_t c0 = p.interpreted->engine.cpu.cycle;
    const double t0 = thread_seconds();
    for (int k = 0; k < kCallsPerRound; ++k) {
      fill(in, ph);
      benchmark::DoNotOptimize(qe::process_frames(*p.interpreted, in, out));
    }
    const double t1 = thread_seconds();
    ph = phase;
    for (int k = 0; k < kCallsPerRound; ++k) {
      fill(in, ph);
      benchmark::DoNotOptimize(qe::process_frames(*p.translated, in, out));
    }
    const double t2 = thread_seconds();
    for (int k = 0; k < kCallsPerRound; ++k) {
      fill(in, p.phase);
      benchmark::DoNotOptimize(qe::process_frames(*v, in, out));
    }
    const double t3 = thread_seconds();
    interp_cycles += p.interpreted->engine.cpu.cycle - c0;
    interp_s += t1 - t0;
    live_s += t2 - t1;
    verify_s += t3 - t2;
  }
  const qe::HookFigures f1 = qe::hook_figures(p.translated->engine);
  const double verifications = static_cast<double>(vh.verifier.counts.verifications - verifications0);
  const double runs = static_cast<double>(f1.native_runs - f0.native_runs);
  const double interpreted = static_cast<double>((f1.call_cycles - f0.call_cycles) - (f1.native_cycles - f0.native_cycles));
  const double rate = interp_s / static_cast<double>(interp_cycles ? interp_cycles : 1);
  const double per_verification = verifications > 0 ? (verify_s - interp_s) / verifications : 0;
  const double per_run = runs > 0 ? (live_s - interpreted * rate) / runs : 0;
  state.counters["us_per_verification"] = 1e6 * per_verification;
  state.counters["us_per_native_run"] = 1e6 * per_run;
  state.counters["verification_over_run"] = per_run > 0 ? per_verification / per_run : 0;
  state.counters["verifications_per_call"] =
      verifications / static_cast<double>(state.iterations() * kCallsPerRound);
  state.counters["mismatches"] = static_cast<double>(vh.verifier.counts.mismatches);
}
BENCHMARK(BM_VerificationAgainstRun)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
