// The SPLOOP planners over the real modules of the shared fixtures: plan_sploop_launch at every
// packet holding a SPLOOP-family instruction (plans per millisecond), the fire schedule of every
// plan over all cycles of a launch with ILC = stages + 5 (queries per millisecond), and park
// queries over launch runs of 2^32 - 1 launches, whose cost must not depend on the launch count.
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "elf_slice.hpp"
#include "emu/engine/engine.hpp"
#include "module_files.hpp"
#include "translate/plan/sploop_launch.hpp"
#include "translate/plan/sploop_schedule.hpp"
#include "translate/plan/starts.hpp"

namespace {

namespace qe = quimbo::emu;
namespace qt = quimbo::translate;

struct Module {
  std::unique_ptr<qe::Engine> engine;
  std::vector<uint32_t> launches;
};

// Every effect module of the fixtures as a bare engine, with its SPLOOP packets.
const std::vector<Module>& corpus() {
  static const std::vector<Module> modules = [] {
    std::vector<Module> out;
    std::size_t loops = 0;
    for (const auto& file : fxinspect::expand_modules({std::string(QUIMBO_SHARED_DIR) + "/fixtures"})) {
      const auto bytes = fxinspect::Libraries::read_bytes(file);
      auto engine = qe::build_engine(bytes);
      const auto elf = fxinspect::find_inner_elf(bytes);
      if (!engine || !elf) continue;
      std::vector<qt::CodeRange> code;
      for (const auto& s : elf->sections)
        if (s.is_code()) code.push_back({s.addr, uint64_t(s.addr) + s.size});
      Module m;
      m.engine = std::make_unique<qe::Engine>(std::move(*engine));
      m.launches = qt::code_starts(m.engine->memory, code).sploop_packets;
      loops += m.launches.size();
      out.push_back(std::move(m));
    }
    std::fprintf(stderr, "translate_sploop_bench: %zu modules, %zu SPLOOP packets\n", out.size(), loops);
    return out;
  }();
  return modules;
}

const std::vector<qt::SpLoopLaunch>& plans() {
  static const std::vector<qt::SpLoopLaunch> all = [] {
    std::vector<qt::SpLoopLaunch> out;
    for (const Module& m : corpus())
      for (uint32_t pc : m.launches)
        if (auto p = qt::plan_sploop_launch(m.engine->memory, pc, qt::TranslateEnv{})) out.push_back(std::move(*p));
    return out;
  }();
  return all;
}

void BM_PlanSploopLaunch(benchmark::State& state) {
  const auto& modules = corpus();
  const qt::TranslateEnv env;
  uint64_t n = 0, planned = 0;
  for (auto _ : state) {
    for (const Module& m : modules) {
      for (uint32_t pc : m.launches) {
        const auto plan = qt::plan_sploop_launch(m.engine->memory, pc, env);
        planned += plan.has_value();
        benchmark::DoNotOptimize(plan);
        ++n;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["plans_per_ms"] = benchmark::Counter(double(n) / 1000.0, benchmark::Counter::kIsRate);
  state.counters["planned_share"] = n ? double(planned) / double(n) : 0.0;
}
BENCHMARK(BM_PlanSploopLaunch)->Unit(benchmark::kMillisecond);

void BM_FireSchedule(benchmark::State& state) {
  std::vector<qt::SpLoopFire> fires;
  for (const qt::SpLoopLaunch& p : plans()) {
    qt::SpLoopFire& f = fires.emplace_back();
    f.body = p.body;
    f.ii = p.ii;
    f.fire_start = p.ii - 1;
    f.fire_end = (p.stages + 5) * p.ii;
  }
  uint64_t n = 0;
  for (auto _ : state) {
    for (const qt::SpLoopFire& f : fires) {
      for (uint32_t t = 0; t < f.fire_end + f.body.size(); ++t) {
        benchmark::DoNotOptimize(qt::fire_slots_at(f, t));
        ++n;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["queries_per_ms"] = benchmark::Counter(double(n) / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FireSchedule)->Unit(benchmark::kMillisecond);

// A park whose three runs hold 2^32 - 1 launches each, asked at 1000 cycles.
void BM_ParkHugeRuns(benchmark::State& state) {
  const qt::SpLoopLaunch& p = plans().front();
  qt::SpLoopPark park;
  park.body = p.body;
  auto& d = park.descriptor;
  d.ii = p.ii;
  d.dynlen = p.dynlen;
  d.t = 0x80000000u;
  d.resume_in = 0xFFFFFFFFu;
  d.first_active = 0;
  d.before_run = 0xFFFFFFFFu;
  d.last_launch = 0xFFFFFFF0u;
  d.run_len = 0xFFFFFFFFu;
  d.next_boundary = 0x80000000u;
  d.ahead = 0xFFFFFFFFu;
  uint64_t n = 0;
  for (auto _ : state) {
    for (uint32_t c = 0; c < 1000; ++c) {
      benchmark::DoNotOptimize(qt::park_slots_at(park, c));
      ++n;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["queries_per_ms"] = benchmark::Counter(double(n) / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParkHugeRuns)->Unit(benchmark::kMillisecond);

}  // namespace
