// Nanoseconds per host-service call: through the call harness (a module call whose entry is the
// service's stub, so one iteration is the harness's set-up, one host call and the return), and
// the handler alone through the host-call table's dispatch. The world is a real ZD2 module's
// (G3n/AIR.ZD2) with its context written. Run pinned to one core, e.g.
// taskset -c 2 build/bench/emu_services_bench.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "emu/effect/world.hpp"
#include "emu/harness/harness.hpp"
#include "emu/services/services.hpp"

namespace {

namespace qe = quimbo::emu;

constexpr unsigned A4 = 4, A6 = 6, A8 = 8, B4 = 36, B8 = 40;

uint32_t f(float v) { return std::bit_cast<uint32_t>(v); }

qe::EffectWorld* world() {
  static std::optional<qe::EffectWorld> w = [] () -> std::optional<qe::EffectWorld> {
    const std::filesystem::path p = std::filesystem::path(QUIMBO_SHARED_DIR) / "fixtures/zd2/G3n/AIR.ZD2";
    std::ifstream in(p, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    auto built = qe::build_effect_world(bytes, nullptr);
    if (!built) return std::nullopt;
    if (!qe::write_layout_context(built->engine.memory, built->engine.host_calls, qe::zd2_layout())) return std::nullopt;
    return std::move(*built);
  }();
  return w ? &*w : nullptr;
}

struct Service {
  const char* entry;
  std::vector<uint32_t> args;  // A4, B4, A6, B6, A8, B8
};

// A4 = destination, B4 = source or value, A6 = length.
const Service kServices[] = {
    {"zd2_svc_0x10", {0x20000400, 7}},                                     // word store
    {"zd2_svc_0xa0", {0, 2}},                                              // knob read
    {"zd2_svc_0xc0", {f(1.0f), f(3.0f)}},                                  // divide, after the firmware try
    {"zd2_svc_0xe8", {f(0.7f)}},                                           // exact sine
    {"zd2_svc_0x78", {f(10.0f), f(0.0f), 11, 5, 3}},                       // float curve
    {"zd2_svc_0x8c", {0x20000700, f(1000.0f), 0, 0, f(0.707f), 10}},       // peaking design
    {"zd2_svc_0xac", {0x20000800, 0x20000400, 256}},                       // 256-byte copy
};

void BM_HarnessServiceCall(benchmark::State& state) {
  qe::EffectWorld* w = world();
  if (w == nullptr) {
    state.SkipWithError("fixtures/zd2/G3n/AIR.ZD2 not found");
    return;
  }
  const Service& s = kServices[state.range(0)];
  state.SetLabel(s.entry);
  const uint32_t stub = *qe::host_call_address(w->engine.host_calls, s.entry);
  for (auto _ : state) {
    auto out = qe::call_module_function(w->engine, stub, s.args, qe::kHandlerBudget, qe::CallKind::Handler);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HarnessServiceCall)->DenseRange(0, std::size(kServices) - 1);

void BM_DispatchServiceCall(benchmark::State& state) {
  qe::EffectWorld* w = world();
  if (w == nullptr) {
    state.SkipWithError("fixtures/zd2/G3n/AIR.ZD2 not found");
    return;
  }
  const Service& s = kServices[state.range(0)];
  state.SetLabel(s.entry);
  qe::Engine& e = w->engine;
  std::size_t index = 0;
  while (e.host_calls.entries[index].name != s.entry) ++index;
  constexpr unsigned kRegs[] = {A4, B4, A6, 38, A8, B8};
  quimbo::cpu::CpuState cpu;
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.args.size(); ++i) cpu.regs[kRegs[i]] = s.args[i];
    qe::HostContext ctx{*e.service_state, nullptr, e.knobs, e.tempo_bpm, qe::kHandlerBudget, 0};
    qe::dispatch_host_call(e.host_calls, index, cpu, e.memory, ctx);
    benchmark::DoNotOptimize(cpu.regs[A4]);
  }
}
BENCHMARK(BM_DispatchServiceCall)->DenseRange(0, std::size(kServices) - 1);

}  // namespace
