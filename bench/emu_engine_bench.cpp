// Engine building over every fixture module (median and worst per module, bare engine and whole
// effect world), and the harness's cost for a call of an empty module function.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "emu/effect/world.hpp"
#include "emu/harness/harness.hpp"
#include "emu/image/library_path.hpp"

namespace qe = quimbo::emu;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds the module files and their libraries in memory, so the timed loops read nothing from disk.
// Modules point into the libraries map, whose nodes do not move when later entries are added; a
// copied Corpus would still point into the original's map.
struct Corpus {
  std::map<fs::path, qe::LibraryImage> libraries;
  struct Module {
    std::vector<std::uint8_t> bytes;
    const qe::LibraryImage* library = nullptr;
  };
  std::vector<Module> modules;

  Corpus() {
    const fs::path dir = fs::path(QUIMBO_SHARED_DIR) / "fixtures";
    std::error_code ec;
    std::vector<fs::path> paths;
    // With the error code, a missing directory gives an empty range instead of an exception, and
    // the benchmark then reports that there are no modules.
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".ZDL" || ext == ".ZD2")) paths.push_back(e.path());
    }
    // Directory order is unspecified; sorting makes every run build the modules in the same order.
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
      Module m{read_file(p), nullptr};
      // Modules that share a library load it once. A module for which no library path is found
      // keeps a null pointer and is still listed, while one whose library fails to load is left
      // out.
      if (const auto lp = qe::common_library_for(p)) {
        auto it = libraries.find(*lp);
        if (it == libraries.end()) {
          auto lib = qe::load_library_image(read_file(*lp));
          if (!lib) continue;
          it = libraries.emplace(*lp, std::move(*lib)).first;
        }
        m.library = &it->second;
      }
      modules.push_back(std::move(m));
    }
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

// One pass over the corpus per iteration; the counters are the median and worst time of one
// module, in microseconds, over all passes.
template <bool World>
void BM_BuildEveryModule(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.modules.empty()) {
    state.SkipWithError("no fixture modules");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    for (const Corpus::Module& m : c.modules) {
      const auto t0 = std::chrono::steady_clock::now();
      // The result is destroyed at the end of its branch, before the clock is read again, so each
      // sample covers building and tearing down.
      if constexpr (World) {
        auto w = qe::build_effect_world(m.bytes, m.library);
        benchmark::DoNotOptimize(w);
      } else {
        auto e = qe::build_engine(m.bytes, m.library);
        benchmark::DoNotOptimize(e);
      }
      times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  // Samples of all modules and passes are pooled: 10 modules over 3 passes give 30 times, and the
  // median is the one at index 15, the upper of the middle two. The early return above ensures
  // there is at least one module to sample.
  std::sort(times.begin(), times.end());
  state.counters["modules"] = double(c.modules.size());
  state.counters["median_us"] = times[times.size() / 2];
  state.counters["worst_us"] = times.back();
}
BENCHMARK(BM_BuildEveryModule<false>)->Name("BuildEngine/every_module")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildEveryModule<true>)->Name("BuildEffectWorld/every_module")->Unit(benchmark::kMillisecond);

// A call of a function that returns at once: the harness's own cost per call.
void BM_EmptyCall(benchmark::State& state) {
  const fs::path so = fs::path(__FILE__).parent_path().parent_path() / "tests/fixtures/engine/harness.so";
  auto e = qe::build_engine(read_file(so));
  // The order matters: the short circuit means the engine is dereferenced only once it has been
  // built, and the stub window is mapped after the effect world.
  if (!e || !qe::map_effect_world(*e, qe::Flavour::Zdl) || !qe::map_stub_window(*e)) {
    state.SkipWithError("cannot build the harness module");
    return;
  }
  uint32_t entry = 0;
  // The entry address is looked up by symbol name, so it follows the function if the fixture is
  // linked differently.
  for (const auto& s : e->image.symbols) {
    if (s.name == "empty") entry = s.value;
  }
  // The benchmark argument is cast directly to the enumeration, so the values 0, 2 and 3
  // registered below must be kept in step with CallKind.
  const auto kind = static_cast<qe::CallKind>(state.range(0));
  for (auto _ : state) {
    auto r = qe::call_module_function(*e, entry, {}, 1000, kind);
    benchmark::DoNotOptimize(r);
  }
  state.counters["cycles"] = double(e->cpu.cycle);
}
BENCHMARK(BM_EmptyCall)->Arg(0)->Arg(2)->Arg(3)->ArgName("kind");

}  // namespace
