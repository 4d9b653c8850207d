// Importing a ZDL-era updater of 200 real effect modules (with the common library, a TIPA image
// and a factory image) into a fresh store: without display derivation, with it through a fake
// display routine (the effect engine cannot run module code yet; the fake measures the
// derivation's own work: the knob loop, the decoding, the table's encoding and its blob), and
// the re-import of an archive already stored. The peak_heap counter is the most heap that the
// import held at once, counted by the replaced operator new.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include <benchmark/benchmark.h>

#include "../tests/import/updater_writer.hpp"
#include "import/store/content_store.hpp"
#include "import/updater_import.hpp"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  const std::int64_t live = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                            static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
namespace qi = quimbo::import;
namespace up = quimbo::test::updater;

const std::vector<std::uint8_t>& updater_zip() {
  static const std::vector<std::uint8_t> zip = up::zdl_era_zip(up::zdl_era_files(200));
  return zip;
}

const qi::DisplayRoutine kFake = [](qi::ByteView, std::size_t knob, std::uint32_t value)
    -> std::expected<std::string, std::string> { return std::to_string(knob) + ":" + std::to_string(value); };

fs::path bench_store() { return fs::temp_directory_path() / ("quimbo-import-bench-" + std::to_string(::getpid())); }

void import_fresh(benchmark::State& state, const qi::DisplayRoutine& routine) {
  const auto& zip = updater_zip();
  const fs::path store = bench_store();
  std::size_t effects = 0;
  std::int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(store);
    if (!qi::open_store(store)) state.SkipWithError("cannot open the store");
    g_peak.store(g_live.load());
    const std::int64_t base = g_live.load();
    state.ResumeTiming();
    const auto record = qi::import_updater_zip(store, zip, "bench.zip", routine);
    if (!record) {
      state.SkipWithError(record.error().text().c_str());
      break;
    }
    effects = record->effects.size();
    peak = std::max(peak, g_peak.load() - base);
  }
  fs::remove_all(store);
  state.counters["effects"] = static_cast<double>(effects);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["archive_MiB"] = static_cast<double>(zip.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * zip.size()));
}

void BM_ImportFresh(benchmark::State& state) { import_fresh(state, qi::engine_display_routine()); }
void BM_ImportFreshWithDisplays(benchmark::State& state) { import_fresh(state, kFake); }

void BM_Reimport(benchmark::State& state) {
  const auto& zip = updater_zip();
  const fs::path store = bench_store();
  fs::remove_all(store);
  if (!qi::open_store(store) || !qi::import_updater_zip(store, zip, "bench.zip", {})) {
    state.SkipWithError("first import failed");
  }
  for (auto _ : state) benchmark::DoNotOptimize(qi::import_updater_zip(store, zip, "bench.zip", {}));
  fs::remove_all(store);
}

BENCHMARK(BM_ImportFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportFreshWithDisplays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reimport)->Unit(benchmark::kMillisecond);

}  // namespace
