// The effect pool: deriving it for a store of the two synthetic updaters and for one of fifty
// generated updaters (each with its own firmware, factory image and two real effect modules),
// and reading it back from pool.json, alone and as the whole cached call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "formats/fw_writer.hpp"
#include "fwreader/firmware_builder.hpp"
#include "import/pool/build.hpp"
#include "import/pool/cache.hpp"
#include "import/pool/document.hpp"
#include "import/store/content_store.hpp"
#include "import/store/stored_package.hpp"

namespace {

namespace fs = std::filesystem;
namespace qi = quimbo::import;
namespace fw = quimbo::test::fw;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, since the iterator of a failed stream equals
// the end iterator at once.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing directory gives an empty list, which the constructor of Stores then counts as too few
// modules. The extension is compared with its case, so ".zdl" does not match ".ZDL".
std::vector<fs::path> modules(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  if (fs::is_directory(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ext) out.push_back(e.path());
    }
  }
  // The order of a directory listing is unspecified; sorting makes each index pick the same module
  // on every run over the same fixtures.
  std::sort(out.begin(), out.end());
  return out;
}

// HIGH is the upper half of the float constant that the code compares with: 0x4120 makes
// 0x41200000, which is 10.0. The lower half is zero, from the mvk that has to come before the
// mvkh.
Bytes ceiling_image(std::uint32_t high) {
  using namespace quimbo::test::fwcode;
  return tipa_image({code_segment(0xC0000000, {addsp(4, 6, 4), mvk(7, 0), mvkh(7, high), nop(), cmpgtsp(7, 4, 1), kReturn})},
                    0xC0000000);
}

qi::ContentId put(const fs::path& store, const Bytes& b) { return *qi::put_blob(store, b); }

// A ZDL-era updater package named NAME with EFFECTS, a BIN, a firmware image and a factory image.
void add_zdl_package(const fs::path& store, const std::string& name, std::uint32_t seed,
                     const std::vector<fs::path>& effects) {
  fw::BinWriter bin;
  bin.table_header(0x3000).block_count(200);
  // The seed changes the file's length (12270 bytes for seed 0, 12277 for seed 7), so packages
  // with different seeds get different updater blobs. The value returned here goes into the second
  // file call, so the two calls cannot be swapped.
  std::uint16_t next = bin.file("SYSTEM.BIN", Bytes(3 * 4090 + seed, 0x11), 0);
  bin.file("CMN_DRV.ZDL", Bytes(100, 0x22), next);
  bin.block_count(200);
  Bytes updater = bin.bytes();
  fw::append_text(updater, "G1on G1on");
  fw::append(updater, ceiling_image(0x4120));
  fw::FlashImage flash;
  // The patch name carries the seed too, so the factory images differ from package to package.
  flash.patches = {{"P" + std::to_string(seed), {fw::ZdlSlot{true, 0x6A0002, 0, {}}}, 90, {}}};

  qi::StoredPackage pkg;
  pkg.schema = "quimbo-store-4";
  // There is no archive to hash here, so the source id is taken from the name; packages of one
  // store therefore need distinct names.
  pkg.source = qi::ContentId::of(fw::text_bytes(name));
  pkg.original_name = name;
  pkg.updater = put(store, updater);
  // The constant here is 8 + (seed % 64) / 16: seed 0 gives 0x4100, or 8.0, and seed 32 gives
  // 0x4120, or 10.0. Seeds below 64 all give different images.
  pkg.world = put(store, ceiling_image(static_cast<std::uint32_t>(0x4100 + seed % 64)));
  pkg.factory = put(store, fw::initial_flash_image(flash));
  for (const fs::path& e : effects) pkg.effects.push_back({put(store, read_file(e)), e.filename().string()});
  qi::write_stored_package(store, pkg);
}

// A ZD2-era package with a factory bank.
void add_zd2_package(const fs::path& store, const std::string& name, const std::vector<fs::path>& effects) {
  // Nothing in the updater or the bank depends on the name, so these blobs have the same bytes in
  // every package of this kind. The name, the source id and the effects tell the packages apart.
  Bytes updater = fw::text_bytes("ZOOM G1 FOUR ");
  fw::append(updater, fw::ptcf_bank({fw::factory_ptcf("A", {1, 2, 3, 4})}));
  fw::append(updater, ceiling_image(0x4120));
  qi::StoredPackage pkg;
  pkg.schema = "quimbo-store-4";
  pkg.source = qi::ContentId::of(fw::text_bytes(name));
  pkg.original_name = name;
  pkg.updater = put(store, updater);
  pkg.zd2_bank = put(store, fw::ptcf_bank({fw::factory_ptcf("A", {1, 2}), fw::factory_ptcf("B", {3})}));
  for (const fs::path& e : effects) pkg.effects.push_back({put(store, read_file(e)), e.filename().string()});
  qi::write_stored_package(store, pkg);
}

// Owns the temporary folder that holds both stores. They are built once, in the constructor, and
// removed with the object.
class Stores {
 public:
  Stores() {
    root_ = fs::temp_directory_path() / ("quimbo-pool-bench-" + std::to_string(std::random_device{}()));
    const fs::path fixtures = fs::path(QUIMBO_SHARED_DIR) / "fixtures";
    const auto zdl = modules(fixtures / "zdl", ".ZDL");
    const auto zd2 = modules(fixtures / "zd2" / "G1_FOUR", ".ZD2");
    // Returning here leaves ok_ false and the store paths empty, so the benchmarks must check ok()
    // before they use a path.
    if (zdl.size() < 4 || zd2.size() < 2) return;
    two_ = root_ / "two";
    qi::open_store(two_);
    add_zdl_package(two_, "G1on_v1.21_Win.zip", 0, {zdl[0], zdl[1]});
    add_zd2_package(two_, "G1_FOUR_v1.10.zip", {zd2[0], zd2[1]});
    fifty_ = root_ / "fifty";
    qi::open_store(fifty_);
    for (std::uint32_t i = 0; i < 50; ++i) {
      const std::string name = "G1on_v1." + std::to_string(10 + i) + "_Win.zip";
      // Every fifth package is of the ZD2 kind (i = 4, 9, ... 49), which makes ten of them and
      // forty of the ZDL kind.
      if (i % 5 == 4) {
        add_zd2_package(fifty_, "G1_FOUR_v1." + std::to_string(i) + ".zip",
                        {zd2[(2 * i) % zd2.size()], zd2[(2 * i + 1) % zd2.size()]});
      } else {
        // The indices wrap round the fixtures, so modules recur across packages. With six modules,
        // i = 5 takes numbers 4 and 5, and i = 6 starts again at 0 and 1. The two of one package
        // always differ, as there are at least two modules.
        add_zdl_package(fifty_, name, i, {zdl[(2 * i) % zdl.size()], zdl[(2 * i + 1) % zdl.size()]});
      }
    }
    ok_ = true;
  }
  ~Stores() {
    // The overload with an error code does not throw for a failed deletion, which in a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool ok() const { return ok_; }
  const fs::path& two() const { return two_; }
  const fs::path& fifty() const { return fifty_; }

 private:
  fs::path root_, two_, fifty_;
  bool ok_ = false;
};

// Built at the first call, which the benchmarks make before their timed loops, and destroyed at
// normal process exit.
Stores& stores() {
  static Stores s;
  return s;
}

void rebuild(benchmark::State& state, const fs::path& store) {
  if (!stores().ok()) {
    state.SkipWithError("shared fixtures missing");
    return;
  }
  std::size_t entries = 0;
  for (auto _ : state) {
    auto pool = qi::build_pool(store);
    // Only the last round's count is reported. The pool is destroyed at the end of each round,
    // inside the timing.
    entries = pool->catalog.entries.size();
    benchmark::DoNotOptimize(pool);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_PoolRebuildTwoUpdaters(benchmark::State& state) { rebuild(state, stores().two()); }
void BM_PoolRebuildFiftyUpdaters(benchmark::State& state) { rebuild(state, stores().fifty()); }

// Parsing pool.json of the fifty-updater store into a pool.
void BM_PoolJsonRead(benchmark::State& state) {
  if (!stores().ok()) return state.SkipWithError("shared fixtures missing");
  // Run once outside the timing so that the document is there to be read.
  qi::load_or_build_pool(qi::ContentStore{stores().fifty()});
  const Bytes bytes = read_file(qi::pool_document_path(stores().fifty()));
  const std::string text(bytes.begin(), bytes.end());
  for (auto _ : state) {
    // The text is already in memory, so the loop measures the parse without the file read.
    auto snapshot = qi::read_snapshot(text);
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The whole cached call: listing, key, file read and parse, path checks.
void BM_PoolLoadCached(benchmark::State& state) {
  if (!stores().ok()) return state.SkipWithError("shared fixtures missing");
  qi::load_or_build_pool(qi::ContentStore{stores().fifty()});
  for (auto _ : state) {
    // The untimed call above has already filled the cache, so this measures the cached path, with
    // the making of the ContentStore included.
    auto pool = qi::load_or_build_pool(qi::ContentStore{stores().fifty()});
    benchmark::DoNotOptimize(pool);
  }
}

BENCHMARK(BM_PoolRebuildTwoUpdaters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolRebuildFiftyUpdaters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolJsonRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolLoadCached)->Unit(benchmark::kMillisecond);

}  // namespace
