// The effect module readers over the real modules of the shared fixtures: one full read (header,
// inner object, descriptor table or census) of every module per iteration.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "formats/zd2.hpp"
#include "formats/zdl.hpp"

namespace {

namespace fs = std::filesystem;
using Module = std::vector<std::uint8_t>;

std::vector<Module> modules(bool zd2) {
  std::vector<Module> out;
  const fs::path dir = fs::path(QUIMBO_SHARED_DIR) / "fixtures" / (zd2 ? "zd2" : "zdl");
  std::error_code ec;
  // With the error_code overload a missing folder gives an end iterator instead of an exception,
  // so the list comes back empty and run reports it.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    // The comparison includes the dot and is case-sensitive, so a file ending in .zd2 is passed
    // over.
    if (e.path().extension() != (zd2 ? ".ZD2" : ".ZDL")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// One flag picks both the folder and the loader, so modules reach only the loader of their own
// format. They are read into memory first, which keeps disk access out of the timing.
void run(benchmark::State& state, bool zd2) {
  const std::vector<Module> mods = modules(zd2);
  if (mods.empty()) {
    state.SkipWithError("no fixtures");
    return;
  }
  std::size_t bytes = 0;
  for (const Module& m : mods) bytes += m.size();
  for (auto _ : state) {
    for (const Module& m : mods) {
      if (zd2) {
        benchmark::DoNotOptimize(quimbo::formats::load_zd2(m));
      } else {
        benchmark::DoNotOptimize(quimbo::formats::load_zdl(m));
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // A plain count, not a rate: dividing the time per iteration by it gives the average time per
  // module.
  state.counters["modules"] = static_cast<double>(mods.size());
}

void BM_LoadAllZdl(benchmark::State& state) { run(state, false); }
void BM_LoadAllZd2(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_LoadAllZdl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAllZd2)->Unit(benchmark::kMillisecond);
