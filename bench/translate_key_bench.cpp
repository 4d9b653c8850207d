// The recipe key's cost: keying every region plan of a real module (zdl/PHASER.ZDL, one node
// per unit, with a filled tail), and the recipe hasher's small writes against handing each
// 4-byte field to libcrypto on its own, which is what its 64-byte block buffer saves.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "emu/engine/engine.hpp"
#include "translate/key/recipe_key.hpp"
#include "translate/plan/region.hpp"

namespace {

namespace qt = quimbo::translate;

// Read-only input for BM_KeyModulePlans. An empty units list means the module could not be loaded
// or no start gave a plan, and the benchmark then skips itself.
struct Corpus {
  std::vector<qt::Unit> units;
  qt::RecipeTail tail;
  qt::Sha256Digest isa{};
};

// Built on the first call and kept for the process, so reading, scanning and fingerprinting stay
// outside the timed loop as long as a benchmark calls this before its loop.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::ifstream in(std::string(QUIMBO_SHARED_DIR) + "/fixtures/zdl/PHASER.ZDL", std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto engine = quimbo::emu::build_engine(bytes);
    if (!engine) return out;
    // A set, so an address that is both the entry and a symbol's value, or that several symbols
    // share, gives one unit and not several.
    std::set<uint32_t> starts{engine->image.entry};
    // In ELF, section index 0 marks an undefined symbol, whose value is no address in this image.
    for (const auto& s : engine->image.symbols)
      if (s.section_index != 0) starts.insert(s.value);
    for (uint32_t pc : starts) {
      // A start that cannot be planned is simply left out; the refusal is not kept.
      std::optional<qt::Refusal> refusal;
      auto plan = qt::scan_region(engine->memory, pc, qt::TranslateEnv{}, std::nullopt, refusal, qt::ScanLevers{});
      if (!plan) continue;
      qt::Unit u;
      u.nodes.push_back(qt::UnitNode{{}, std::move(*plan)});
      out.units.push_back(std::move(u));
    }
    out.tail.memraw = qt::MemrawTail{{{0, 0x80000000, 0x80008000, true}}, {}, true};
    out.tail.denied_pcs = {0x80001000};
    out.tail.helpers = {{"callback_note", nullptr, 0x80100000, 1}};
    out.tail.imports = {"xl_load", "xl_store", "xlf_mpysp", "xl_load_dw"};
    qt::TargetDescription t;
    t.name = "x86-64";
    t.triple = {"x86_64", "pc", "linux", "gnu", "elf"};
    t.cpu = "x86-64";
    out.isa = *qt::isa_fingerprint(t);
    return out;
  }();
  return c;
}

void BM_KeyModulePlans(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.units.empty()) {
    state.SkipWithError("zdl/PHASER.ZDL not found");
    return;
  }
  // Made once outside the loop, so its allocation is not timed and each unit is keyed with the
  // same items.
  const std::vector<qt::KeyItem> items = {{1, 3, 0}};
  for (auto _ : state)
    for (const qt::Unit& u : c.units) benchmark::DoNotOptimize(qt::unit_recipe_key(c.tail, c.isa, u, items));
  // One item is one key, so the reported rate is keys per second and not passes over the module.
  state.SetItemsProcessed(int64_t(state.iterations() * c.units.size()));
}
BENCHMARK(BM_KeyModulePlans);

constexpr std::size_t kFields = 16384;  // 64 KiB of u32 fields

// Creating and finishing the hasher is timed too, spread over the 16384 fields of one iteration.
void BM_HasherFields(benchmark::State& state) {
  for (auto _ : state) {
    qt::RecipeHasher h;
    for (uint32_t i = 0; i < kFields; ++i) h.u32(i);
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFields * 4));
}
BENCHMARK(BM_HasherFields);

// The baseline hashes the same counter values in the same number of bytes as BM_HasherFields, so
// the two byte rates compare directly. Its context is also created, finished and freed within each
// iteration.
void BM_EvpPerField(benchmark::State& state) {
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (uint32_t i = 0; i < kFields; ++i) EVP_DigestUpdate(ctx, &i, 4);
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFields * 4));
}
BENCHMARK(BM_EvpPerField);

}  // namespace
