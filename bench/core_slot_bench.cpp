// Time to load one slot, over every fixture effect with its default knobs: the median and the
// worst load, split into module, engine and world build; init; knob materialisation with
// switch-on. Run pinned to one core: taskset -c 2 build/bench/core_slot_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/chain/slot_loader.hpp"
#include "emu/image/library_path.hpp"
#include "import/effect_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quimbo;

// Files that cannot be opened or parsed are left out, and a missing root gives an empty list,
// which the benchmark reports as an error.
std::vector<import::CatalogEntry> fixture_entries() {
  std::vector<import::CatalogEntry> out;
  const fs::path root = fs::path(QUIMBO_SHARED_DIR) / "fixtures";
  if (!fs::exists(root)) return out;
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto ext = e.path().extension();
    // The extension match is case-sensitive. Common libraries are not effects themselves; they are
    // attached to the entries below.
    if (e.is_regular_file() && (ext == ".ZDL" || ext == ".ZD2") && !emu::is_common_library(e.path()))
      paths.push_back(e.path());
  }
  // Directory iteration order is unspecified; sorting makes every run load the slots in the same
  // order.
  std::sort(paths.begin(), paths.end());
  for (const fs::path& p : paths) {
    std::vector<std::uint8_t> bytes(fs::file_size(p));
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) continue;
    const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    bytes.resize(n);
    auto entry = import::load_effect_file(p.string(), bytes);
    if (!entry) continue;
    if (auto lib = emu::common_library_for(p)) entry->library = lib->string();
    out.push_back(std::move(*entry));
  }
  return out;
}

// Takes a copy because it sorts. An even count yields the upper middle value: {1, 2, 3, 4} gives
// 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// One iteration loads every fixture once.
void BM_LoadEveryFixtureSlot(benchmark::State& state) {
  // Static, so the files are read and parsed once, before timing starts, even if the library calls
  // this function again.
  static const std::vector<import::CatalogEntry> entries = fixture_entries();
  if (entries.empty()) {
    state.SkipWithError("no fixtures below QUIMBO_SHARED_DIR");
    return;
  }
  std::vector<double> build, init, on, total;
  for (auto _ : state) {
    for (const import::CatalogEntry& e : entries) {
      core::LoadTimings t;
      auto slot = core::load_effect_slot_timed(0, e, core::default_knob_values(e), core::LoadConfig{}, t);
      benchmark::DoNotOptimize(slot);
      build.push_back(t.build);
      init.push_back(t.init);
      on.push_back(t.switch_on);
      // Summed per load, so median_us describes whole loads and need not equal the sum of the part
      // medians: loads (1,5,1), (2,1,9), (3,2,2) total 7, 12, 7 with median 7, while the part
      // medians add up to 6.
      total.push_back(t.build + t.init + t.switch_on);
    }
  }
  const auto us = [](double s) { return s * 1e6; };
  state.counters["slots"] = double(entries.size());
  state.counters["median_us"] = us(median(total));
  state.counters["worst_us"] = us(worst(total));
  state.counters["build_median_us"] = us(median(build));
  state.counters["build_worst_us"] = us(worst(build));
  state.counters["init_median_us"] = us(median(init));
  state.counters["init_worst_us"] = us(worst(init));
  state.counters["switch_on_median_us"] = us(median(on));
  state.counters["switch_on_worst_us"] = us(worst(on));
}
// The fixed count gives three samples per fixture in each list. The reported iteration time also
// covers destroying each slot, which the counters exclude.
BENCHMARK(BM_LoadEveryFixtureSlot)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
