// Aligned 32-bit loads and stores through MemoryMap on a map shaped like an effect's world.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cpu/mem/memory_map.hpp"

using quimbo::cpu::MemoryMap;

namespace {

constexpr uint32_t kCode = 0x00800000;
constexpr uint32_t kData = 0x00900000;
constexpr uint32_t kStack = 0x10000000;  // 256 KiB, 0x10000000..0x1003FFFF
constexpr uint32_t kStubs = 0xFFFFE000;  // host-service stub page, up to 2^32

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cpu_mem_bench: %s failed\n", what);
    std::abort();
  }
}

// About ten mappings: code, data, bss, stack, the alias target, a few small tables, the stubs.
MemoryMap effect_world() {
  MemoryMap m;
  check(m.map_region(kCode, std::vector<uint8_t>(0x10000, 0), false).has_value(), "code");
  check(m.map_zeroed(kData, 0x8000).has_value(), "data");
  check(m.map_zeroed(kData + 0x10000, 0x4000).has_value(), "bss");
  check(m.map_zeroed(kStack, 0x40000).has_value(), "stack");
  check(m.map_zeroed(0x20100000, 0x100000).has_value(), "alias target");
  check(m.map_zeroed(0x30000000, 0x400).has_value(), "knob table");
  check(m.map_zeroed(0x30001000, 0x200).has_value(), "context");
  check(m.map_zeroed(0x30002000, 0x800).has_value(), "delay line");
  check(m.map_zeroed(0x40000000, 0x100).has_value(), "host callbacks");
  check(m.map_region(kStubs, std::vector<uint8_t>(0x2000, 0), false).has_value(), "stubs");
  check(m.add_fixed_alias().has_value(), "alias");
  m.mark_code_range(kCode, kCode + 0x10000);
  return m;
}

constexpr uint32_t kWords = 1024;  // accesses per benchmark iteration

void BM_Load32(benchmark::State& state) {
  MemoryMap m = effect_world();
  if (state.range(0)) m.set_lenient(true);  // as the runtime runs module calls
  uint32_t sum = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kWords; ++i) {
      auto v = m.read_u32(kData + 4 * i);
      sum += v ? *v : 1;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWords);
}
BENCHMARK(BM_Load32)->Arg(0)->Arg(1)->ArgName("lenient");

void BM_Store32(benchmark::State& state) {
  MemoryMap m = effect_world();
  if (state.range(0)) m.set_lenient(true);
  uint32_t faults = 0;
  uint32_t value = 1;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kWords; ++i) faults += !m.write_u32(kStack + 4 * i, value + i);
    ++value;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(faults);
  state.SetItemsProcessed(int64_t(state.iterations()) * kWords);
}
BENCHMARK(BM_Store32)->Arg(0)->Arg(1)->ArgName("lenient");

// The usual pattern of effect code: load from data, store to the stack.
void BM_LoadData_StoreStack(benchmark::State& state) {
  MemoryMap m = effect_world();
  m.set_lenient(true);
  uint32_t faults = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kWords; ++i) {
      auto v = m.read_u32(kData + 4 * i);
      faults += !m.write_u32(kStack + 4 * i, v ? *v + 1 : 0);
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(faults);
  state.SetItemsProcessed(int64_t(state.iterations()) * kWords * 2);
}
BENCHMARK(BM_LoadData_StoreStack);

// Every load in another mapping than the one before, cycling through n mappings: up to four
// stay in the recent-mapping ways; more make every load search the sorted list.
void BM_Load32_RoundRobin(benchmark::State& state) {
  MemoryMap m = effect_world();
  const uint32_t bases[] = {kData, kStack, 0x30002000, 0x30000000, 0x30001000, kData + 0x10000};
  const uint32_t n = uint32_t(state.range(0));
  uint32_t sum = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kWords; ++i) {
      auto v = m.read_u32(bases[i % n] + 4 * (i & 63));
      sum += v ? *v : 1;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWords);
}
BENCHMARK(BM_Load32_RoundRobin)->Arg(2)->Arg(3)->Arg(6)->ArgName("mappings");

// Loads and stores with the store log and a watched word armed: the checked path.
void BM_LoadStore_Instrumented(benchmark::State& state) {
  MemoryMap m = effect_world();
  m.set_lenient(true);
  m.watch_read(kData + 0x7FFC);
  uint32_t faults = 0;
  for (auto _ : state) {
    m.arm_store_log();
    for (uint32_t i = 0; i < kWords; ++i) {
      auto v = m.read_u32(kData + 4 * i);
      faults += !m.write_u32(kStack + 4 * i, v ? *v + 1 : 0);
    }
    benchmark::DoNotOptimize(m.take_store_log());
  }
  benchmark::DoNotOptimize(faults);
  state.SetItemsProcessed(int64_t(state.iterations()) * kWords * 2);
}
BENCHMARK(BM_LoadStore_Instrumented);

void BM_FetchWord(benchmark::State& state) {
  MemoryMap m = effect_world();
  uint32_t sum = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kWords; ++i) {
      auto v = m.read_fetch_word(kCode + 4 * i);
      sum += v ? *v : 1;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWords);
}
BENCHMARK(BM_FetchWord);

}  // namespace
