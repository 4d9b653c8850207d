// The translation planners over the real modules of the shared fixtures: region scans from
// every region start of each module's code, and unit admission of every header with its static
// candidates, under the audio-call environment. Counters give plans per millisecond.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include <benchmark/benchmark.h>

#include "elf_slice.hpp"
#include "emu/effect/effect_loader.hpp"
#include "emu/image/library_path.hpp"
#include "module_files.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/starts.hpp"
#include "translate/plan/unit.hpp"

namespace {

namespace qe = quimbo::emu;
namespace qt = quimbo::translate;

// The planners read the engine memory inside built, so it has to live as long as the starts and
// headers are used. The headers are a subset of the starts.
struct Module {
  std::unique_ptr<qe::BuiltInstance> built;
  qt::TranslateEnv env;
  std::vector<uint32_t> starts;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> headers;  // header pc, candidates
};

// Every effect module of the fixtures, built (no init) with its starts and headers.
const std::vector<Module>& corpus() {
  // All preparation happens once, on the first call. The candidates are worked out here too, which
  // leaves BM_AdmitUnit timing admission alone.
  static const std::vector<Module> modules = [] {
    std::vector<Module> out;
    fxinspect::Libraries libs;
    const auto files = fxinspect::expand_modules({std::string(QUIMBO_SHARED_DIR) + "/fixtures"});
    for (const auto& file : files) {
      if (qe::is_common_library(file)) continue;
      const auto bytes = fxinspect::Libraries::read_bytes(file);
      // Stays null when the module needs no common library or its library did not load; the build
      // is then tried without one.
      const qe::LibraryImage* lib = nullptr;
      if (const auto lp = qe::common_library_for(file)) {
        const auto& l = libs.get(*lp);
        if (l) lib = &*l;
      }
      auto built = qe::build_instance(bytes, lib);
      const auto elf = fxinspect::find_inner_elf(bytes);
      if (!built || !elf) continue;
      Module m;
      m.built = std::make_unique<qe::BuiltInstance>(std::move(*built));
      // The addresses of the engine's retargeted entries shape the environment, so it must be made
      // after the instance is built and separately for each module.
      std::set<uint32_t> intercepted;
      for (const auto& h : m.built->instance.engine.retargeted) intercepted.insert(h.address);
      m.env = qt::audio_call_env(intercepted);
      std::vector<qt::CodeRange> code;
      // The end is exclusive and computed in 64 bits: a section at 0xFFFFF000 of size 0x1000 ends
      // at 0x100000000, where 32-bit arithmetic would wrap to 0.
      for (const auto& s : elf->sections)
        if (s.is_code()) code.push_back({s.addr, uint64_t(s.addr) + s.size});
      const auto& mem = m.built->instance.engine.memory;
      qt::CodeStarts cs = qt::code_starts(mem, code);
      // The audio entry has to join the set before the starts are copied out and before
      // static_candidates consults it below.
      cs.add_entry(m.built->instance.audio_entry, code);
      m.starts.assign(cs.starts.begin(), cs.starts.end());
      for (const uint32_t pc : m.starts) {
        std::optional<qt::Refusal> refusal;
        const auto plan = qt::scan_region(mem, pc, m.env, std::nullopt, refusal);
        // Only a start whose region plans and has an exit branch becomes a header. A refused start
        // stays in m.starts, so BM_ScanRegion times refusals as well.
        if (plan && qt::has_exit_branch(*plan)) m.headers.emplace_back(pc, qt::static_candidates(*plan, m.env, cs));
      }
      out.push_back(std::move(m));
    }
    std::fprintf(stderr, "translate_plan_bench: %zu modules\n", out.size());
    return out;
  }();
  return modules;
}

// Every scan counts as a plan, refused or not; planned_share tells which part of them really
// returned one.
void BM_ScanRegion(benchmark::State& state) {
  const auto& modules = corpus();
  uint64_t plans = 0, planned = 0;
  for (auto _ : state) {
    for (const Module& m : modules) {
      const auto& mem = m.built->instance.engine.memory;
      for (const uint32_t pc : m.starts) {
        std::optional<qt::Refusal> refusal;
        const auto plan = qt::scan_region(mem, pc, m.env, std::nullopt, refusal);
        planned += plan.has_value();
        benchmark::DoNotOptimize(plan);
        ++plans;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(plans));
  // kIsRate divides by elapsed seconds, so the division by 1000 turns the figure into a rate per
  // millisecond: 50000 scans in 2 s give 50 / 2 = 25.
  state.counters["plans_per_ms"] = benchmark::Counter(double(plans) / 1000.0, benchmark::Counter::kIsRate);
  state.counters["planned_share"] = plans ? double(planned) / double(plans) : 0.0;
}
BENCHMARK(BM_ScanRegion)->Unit(benchmark::kMillisecond);

void BM_AdmitUnit(benchmark::State& state) {
  const auto& modules = corpus();
  uint64_t units = 0;
  for (auto _ : state) {
    for (const Module& m : modules) {
      const auto& mem = m.built->instance.engine.memory;
      for (const auto& [pc, candidates] : m.headers) {
        // Fresh for each call, so refusals do not pile up across headers; any allocation it makes
        // is part of the measured cost.
        std::vector<qt::UnitRefusal> refusals;
        const auto unit = qt::admit_unit(mem, pc, candidates, m.env, false, refusals);
        benchmark::DoNotOptimize(unit);
        // Counts attempts, including those that end without a unit.
        ++units;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(units));
  state.counters["admissions_per_ms"] = benchmark::Counter(double(units) / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AdmitUnit)->Unit(benchmark::kMillisecond);

}  // namespace
