// The native code cache: lookup time (a hit in this process's own pair, a hit in the last of
// eight loaded packs, a miss), the writer's backlog at its peak while a translating thread
// stores as fast as it can, and the time pruning takes with and without a compaction.
#include <benchmark/benchmark.h>

#include "cache_fixture.hpp"
#include "translate/cache/pack_files.hpp"

namespace {

using namespace quimbo::test;

void fill_pairs(const fs::path& dir, uint32_t pairs, uint32_t per_pair, std::size_t code) {
  for (uint32_t p = 0; p < pairs; ++p) {
    auto w = qt::create_pack_files(dir);
    for (uint32_t i = 0; i < per_pair; ++i) {
      const uint32_t k = p * per_pair + i;
      qt::append_native_entry(*w, key_of(k), *qt::serialise_native_entry(key_of(k), sample_entry(k, code)));
    }
  }
}

void BM_LookupOwnPair(benchmark::State& state) {
  ScratchRoot s;
  auto cache = cache_over(s.root);
  for (uint32_t i = 0; i < 1000; ++i) cache->store(key_of(i), sample_entry(i, 1024));
  cache->flush(std::chrono::seconds(60));
  uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache->lookup(key_of(i++ % 1000)));
}
BENCHMARK(BM_LookupOwnPair);

void BM_LookupLoadedPack(benchmark::State& state) {
  ScratchRoot s;
  fill_pairs(s.pack_dir(), 8, 500, 1024);
  auto cache = cache_over(s.root);
  uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache->lookup(key_of(3500 + i++ % 500)));
}
BENCHMARK(BM_LookupLoadedPack);

void BM_LookupMiss(benchmark::State& state) {
  ScratchRoot s;
  fill_pairs(s.pack_dir(), 8, 500, 1024);
  auto cache = cache_over(s.root);
  uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache->lookup(key_of(100000 + i++)));
}
BENCHMARK(BM_LookupMiss);

// Stores 2000 units of range(0) code bytes back to back; the counter is the queue's peak.
void BM_WriterBacklog(benchmark::State& state) {
  const std::size_t code = static_cast<std::size_t>(state.range(0));
  std::vector<qt::NativeEntry> entries;
  for (uint32_t i = 0; i < 2000; ++i) entries.push_back(sample_entry(i, code));
  std::size_t peak = 0;
  std::optional<ScratchRoot> s;
  std::unique_ptr<qt::NativeCache> cache;
  for (auto _ : state) {
    state.PauseTiming();  // the last round's folder goes outside the timing
    cache.reset();
    s.reset();
    s.emplace();
    cache = cache_over(s->root);
    state.ResumeTiming();
    for (uint32_t i = 0; i < entries.size(); ++i) cache->store(key_of(i), entries[i]);
    cache->flush(std::chrono::seconds(120));
    peak = std::max(peak, cache->counters().peak_queue_bytes);
  }
  state.counters["peak_backlog_KiB"] = static_cast<double>(peak) / 1024;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries.size()));
}
BENCHMARK(BM_WriterBacklog)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

// Pruning at shut-down: eight pairs of 250 entries compacted, or (range 0) a second pruning
// that only flushes and tidies.
void BM_Prune(benchmark::State& state) {
  const bool compact = state.range(0) != 0;
  std::optional<ScratchRoot> s;
  std::unique_ptr<qt::NativeCache> cache;
  for (auto _ : state) {
    state.PauseTiming();
    cache.reset();
    s.reset();
    s.emplace();
    fill_pairs(s->pack_dir(), 8, 250, 1024);
    cache = cache_over(s->root);
    if (!compact) cache->prune();
    state.ResumeTiming();
    cache->prune();
  }
}
BENCHMARK(BM_Prune)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
