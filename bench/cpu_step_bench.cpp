// Interpreter speed: cycles per second of commit_due_writes + step on a loop of moves, loads,
// stores and a branch with its delay slots, in the three step forms. The replaced operator new
// counts allocations; the "allocs_per_cycle" counter must stay 0 (the loop is warmed up first, so
// the decode cache and the queues have reached their sizes).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/interp/trace.hpp"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The matching deletes, so that every allocation and release pairs malloc with free (the
// sanitizers check the pairing).
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quimbo::cpu;

constexpr uint32_t kCode = 0x00100000;
constexpr uint32_t kData = 0x00200000;

// The words from the GNU assembler (-march=c674x):
//   loop: ldw  .D1T1 *+a4(0),a5   || mvk .S1 1,a6
//         stw  .D1T1 a6,*+a4(4)   || ldw .D2T2 *b4++(4),b6   || mvk .S2 0,b7
//         mvkh .S1 0x12340000,a5
//         b    .S2 b5                 ; b5 = loop
//         nop  5
const std::vector<uint32_t> kLoop = {0x02900265, 0x030000a8, 0x03102275, 0x031036e7,
                                     0x0380002a, 0x02891a68, 0x00140362, 0x00008000};

struct Machine {
  CpuState s;
  MemoryMap mem;
  ExecCensus census;
};

Machine* machine() {
  auto* m = new Machine;
  std::vector<uint8_t> bytes(64, 0);
  for (size_t i = 0; i < kLoop.size(); ++i)
    for (int k = 0; k < 4; ++k) bytes[4 * i + k] = uint8_t(kLoop[i] >> (8 * k));
  if (!m->mem.map_region(kCode, bytes, false) || !m->mem.map_zeroed(kData, 0x10000)) std::abort();
  m->s.pc = kCode;
  m->s.regs[reg_index(0, 4)] = kData;
  m->s.regs[reg_index(1, 4)] = kData;
  m->s.regs[reg_index(1, 5)] = kCode;
  return m;
}

enum class Form { Strict, Checked, CensusTexts };

template <Form F>
void run(Machine& m, int cycles) {
  for (int i = 0; i < cycles; ++i) {
    commit_due_writes(m.s);
    bool ok;
    if constexpr (F == Form::Strict) {
      ok = step_strict(m.s, m.mem).has_value();
    } else if constexpr (F == Form::Checked) {
      ok = step_checked(m.s, m.mem, m.census).has_value();
    } else {
      ok = step(m.s, m.mem, {m.census, true}).is_advanced();
    }
    if (!ok) std::abort();
    if ((m.s.regs[reg_index(1, 4)] & 0xFFFF) > 0xF000) m.s.regs[reg_index(1, 4)] = kData;
  }
}

template <Form F>
void BM_StepLoop(benchmark::State& state) {
  Machine* m = machine();
  run<F>(*m, 1000);  // warm-up
  constexpr int kCycles = 4096;
  uint64_t allocs = 0;  // counted around the stepping only, not the framework's own work
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    run<F>(*m, kCycles);
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(m->s.regs);
  }
  const double steps = double(state.iterations()) * kCycles;
  state.SetItemsProcessed(int64_t(steps));
  state.counters["allocs_per_cycle"] = double(allocs) / steps;
  delete m;
}

BENCHMARK(BM_StepLoop<Form::Strict>)->Name("StepLoop/strict");
BENCHMARK(BM_StepLoop<Form::Checked>)->Name("StepLoop/checked");
BENCHMARK(BM_StepLoop<Form::CensusTexts>)->Name("StepLoop/census_texts");

}  // namespace
