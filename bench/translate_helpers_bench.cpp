// The cost of a float helper call from translated code: the routine's own work against the
// switch of the host's flush modes it makes when its caller runs with them on (translated
// code always does), and a store helper inside a run (journalled) against one outside.
// Pin it to one core (taskset -c N) and compare the rows of one run.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <vector>

#include "cpu/interp/handlers/float_rules.hpp"
#include "cpu/mem/memory_map.hpp"
#include "translate/run/helpers.hpp"
#include "translate/run/run.hpp"

namespace {

using namespace quimbo;

constexpr uint32_t kDefault = 0x1F80, kFlush = 0x1F80 | 0x8040;

// The rule alone, as inline code computes it.
void BM_MpyRule(benchmark::State& st) {
  uint32_t a = 0x3F800001, b = 0x3F7FFFFF;
  for (auto _ : st) {
    benchmark::DoNotOptimize(a);
    a = cpu::fp::sp_mpy(cpu::fp::flush(a), cpu::fp::flush(b)) | 0x3F000000;
  }
}
BENCHMARK(BM_MpyRule);

// The helper called from code running in the given mode (0: default, 1: flush modes on).
void BM_MpyHelper(benchmark::State& st) {
  _mm_setcsr(st.range(0) ? kFlush : kDefault);
  uint32_t a = 0x3F800001, b = 0x3F7FFFFF;
  for (auto _ : st) {
    benchmark::DoNotOptimize(a);
    a = translate::xlf_mpysp(a, b) | 0x3F000000;
  }
  _mm_setcsr(kDefault);
}
BENCHMARK(BM_MpyHelper)->Arg(0)->Arg(1);

void BM_RsqrHelper(benchmark::State& st) {
  _mm_setcsr(st.range(0) ? kFlush : kDefault);
  uint32_t a = 0x40800000;
  for (auto _ : st) {
    benchmark::DoNotOptimize(a);
    a = translate::xlf_rsqrsp(a) | 0x40000000;
  }
  _mm_setcsr(kDefault);
}
BENCHMARK(BM_RsqrHelper)->Arg(0)->Arg(1);

// STW through the helper: outside a run (0) and inside one, journalled (1). The run's journal is
// emptied every 4096 stores.
translate::MemFault g_fault{};
benchmark::State* g_state = nullptr;

uint32_t store_loop(translate::JitContext* ctx, void* memory, translate::MemFault* fault, uint64_t) {
  uint32_t i = 0;
  for (auto _ : *g_state) {
    translate::xl_store(memory, fault, 7, 0x1000 + (i & 0xFFC), i);
    if ((++i & 4095) == 0) ctx->journal_used = 0;
  }
  return 0;
}

void BM_StoreHelper(benchmark::State& st) {
  cpu::MemoryMap mem;
  if (!mem.map_zeroed(0x1000, 0x1000)) st.SkipWithError("map");
  if (st.range(0) == 0) {
    uint32_t i = 0;
    for (auto _ : st) {
      translate::xl_store(&mem, &g_fault, 7, 0x1000 + (i & 0xFFC), i);
      ++i;
    }
    return;
  }
  std::vector<translate::JournalEntry> journal(4096);
  translate::JitContext ctx{};
  ctx.journal = reinterpret_cast<uint64_t>(journal.data());
  ctx.journal_capacity = 4096;
  translate::Translation t;
  t.entry = &store_loop;
  g_state = &st;
  translate::run_translation(t, ctx, &mem, g_fault);
}
BENCHMARK(BM_StoreHelper)->Arg(0)->Arg(1);

}  // namespace
