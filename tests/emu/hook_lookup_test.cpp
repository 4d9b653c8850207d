// The translation hook's lookup: region keys, the two-way lookup cache over the per-kind maps,
// the epoch, the negative caches and lists, the per-pc shape refusals, the memory identity with
// the making of the compiler, and the filing of requests with the per-pc variant cap.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/translate_hook/hook.hpp"
#include "emu/translate_hook/hotness.hpp"
#include "translate/jit/hook_jit.hpp"

namespace quimbo::emu {
namespace {

// A compiler factory that makes real JIT objects, counting its calls, and fails while `fail` is
// set.
struct Factory {
  int calls = 0;
  bool fail = false;
  std::vector<translate::ExtraSymbol> last_symbols;
  std::vector<const translate::Jit*> made;

  JitFactory make() {
    return [this](std::vector<translate::ExtraSymbol> symbols)
               -> std::expected<std::unique_ptr<translate::Jit>, std::string> {
      ++calls;
      last_symbols = symbols;
      if (fail) return std::unexpected(std::string("no compiler"));
      auto jit = translate::create_hook_jit(std::move(symbols));
      if (jit) made.push_back(jit->get());
      return jit;
    };
  }
};

int32_t svc_one(int32_t a) { return a; }
int32_t svc_two(int32_t a, int32_t b) { return a + b; }

// Which of the factory's compilers the hook holds: 1 for the first made, 0 for none.
int jit_id(const TranslateHook& h, const Factory& f) {
  for (std::size_t i = 0; i < f.made.size(); ++i)
    if (f.made[i] == h.jit.get()) return int(i + 1);
  return 0;
}

translate::Translation translation_at(uint32_t pc) {
  translate::Translation t;
  t.entry_pc = pc;
  return t;
}

// A translator stand-in: a translation for every request unless `refuse`, counting requests.
struct Stand {
  int requests = 0;
  bool refuse = false;
  Translator make() {
    return [this](TranslateHook&, const TranslationRequest& r) -> std::optional<translate::Translation> {
      ++requests;
      if (refuse) return std::nullopt;
      return translation_at(r.pc);
    };
  }
};

TranslationRequest request(uint8_t code, uint32_t pc, KeyItems key = {}) {
  TranslationRequest r;
  r.kind_code = code;
  r.pc = pc;
  r.key = key;
  return r;
}

KeyItems items(std::initializer_list<KeyItem> list) {
  KeyItems k;
  for (const KeyItem& i : list) k.push(i);
  return k;
}

// Pending triplets as captured: n writes due 1, 2, ... cycles ahead to A0, A1, ...
EntryPendingShape pending(uint32_t n) {
  EntryPendingShape p;
  for (uint32_t i = 0; i < n; ++i) {
    p.items[i] = KeyItem{i + 1, i, uint32_t(-1)};
    p.values[i] = 1000 + i;
  }
  p.count = n;
  return p;
}

std::unique_ptr<TranslateHook> fresh_hook(Factory& f, HookSettings s = {}) { return new_translate_hook(s, false, f.make()); }

// ---- keys -------------------------------------------------------------------------------------

TEST(HookKey, ShapeItemsOfEachKind) {
  cpu::ReloadDescriptor park;
  park.t = 9;
  park.last_launch = 6;
  park.run_len = 3;
  park.ahead = 2;
  park.resume_in = 5;
  park.pass_ended = 1;
  park.before_run = 1;
  park.first_active = 12;  // after t: the subtraction saturates at 0
  FireEntry fire;
  fire.rilc = 4;
  fire.body_pc = 0x1000;
  fire.resume_pc = 0x1020;
  fire.ii = 2;
  fire.dynlen = 6;
  fire.fstgfcyc = 9;
  fire.cond_reg = 5;
  fire.negate = 1;
  WalkEntry walk;
  walk.ilc = 7;
  CruiseEntry cruise;
  cruise.t = 3;
  cruise.last_launch = 5;  // wraps: t - last = 0xFFFFFFFE
  cruise.run_len = 2;
  cruise.before_run = 1;
  cruise.first_active = 1;
  cruise.next_boundary = 4;
  cruise.ilc = 6;
  cruise.phase = kCruiseReload;
  cruise.idle = 2;
  cruise.due_rel = 8;

  const struct {
    const char* name;
    EntryShape shape;
    std::optional<CarriedBranch> branch;
    std::vector<KeyItem> want;
  } cases[] = {
      {"plain", {PlainEntry{}}, std::nullopt, {}},
      {"plain branch", {PlainEntry{}}, CarriedBranch{3, 0x2000}, {{kShapeMark, 3, 0}, {0x2000, kShapeMark, 0}}},
      {"park", {park}, std::nullopt, {{kShapeMark, 3, 0}, {3, 2, 0}, {5, 1, 0}, {1, 0, 0}}},
      // No branch outside plain; the loop beside the window is named, not only its RILC.
      {"fire", {fire}, CarriedBranch{3, 0x2000}, {{kShapeMark, 4, 0}, {0x1000, 0x1020, 2}, {6, 9, 11}}},
      {"walk", {walk}, std::nullopt, {{kShapeMark, 7, 0}}},
      {"cruise",
       {cruise},
       std::nullopt,
       {{kShapeMark, 0xFFFFFFFE, 0}, {2, 1, 0}, {2, 1, 0}, {6, 4, 0}, {2, 8, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyItems k = build_key_items(c.shape, c.branch, pending(1));
    ASSERT_EQ(k.count, c.want.size() + 1);
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(k.items[i], c.want[i]) << i;
    EXPECT_EQ(k.items[c.want.size()], (KeyItem{1, 0, 0xFFFFFFFF}));  // the pending triplet last
  }
}

TEST(HookKey, TagsKindsAndPhaseCodes) {
  cpu::ReloadDescriptor parked;
  parked.parked = 1;
  const struct {
    EntryShape shape;
    uint8_t tag;
    EntryKind kind;
    uint8_t code;
  } cases[] = {
      {{PlainEntry{}}, 2, EntryKind::Plain, 0},        {{cpu::ReloadDescriptor{}}, 0, EntryKind::Park, 2},
      {{parked}, 1, EntryKind::Park, 2},               {{FireEntry{}}, 4, EntryKind::Fire, 3},
      {{WalkEntry{}}, 5, EntryKind::Walk, 4},          {{CruiseEntry{}}, 6, EntryKind::Cruise, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shape.tag(), c.tag);
    EXPECT_EQ(c.shape.kind(), c.kind);
    EXPECT_EQ(kind_code(c.kind), c.code);
  }
  const std::pair<uint8_t, uint32_t> phases[] = {{kCruiseExitDrain, 0}, {kCruiseReloadDrain, 1}, {kCruiseOrdinary, 2},
                                                 {kCruiseNoReload, 3},  {kCruiseReload, 4}};
  for (const auto& [phase, code] : phases) EXPECT_EQ(cruise_phase_code(phase), code);
}

TEST(HookKey, ValuesOfPendingWritesAreNotInTheKey) {
  EntryPendingShape a = pending(3), b = pending(3);
  b.values = {7, 7, 7};
  EXPECT_EQ(build_key_items({PlainEntry{}}, std::nullopt, a), build_key_items({PlainEntry{}}, std::nullopt, b));
  b.items[2].a = 9;  // a different due distance is a different key
  EXPECT_FALSE(build_key_items({PlainEntry{}}, std::nullopt, a) == build_key_items({PlainEntry{}}, std::nullopt, b));
}

TEST(HookKey, HashOfWords) {
  EXPECT_EQ(hash_words(nullptr, 0), 0u);
  const uint32_t one = 1;
  EXPECT_EQ(hash_words(&one, 1), std::rotl(uint64_t(0xF1357AEA2E62A9C5ull), 26));
  const uint32_t ab[2] = {1, 2}, ba[2] = {2, 1};
  EXPECT_NE(hash_words(ab, 2), hash_words(ba, 2));
}

// ---- lookup -----------------------------------------------------------------------------------

TEST(HookLookup, MissFileHitThroughCacheAndMap) {
  Factory f;
  auto h = fresh_hook(f);
  Stand stand;
  const KeyItems key = items({{1, 2, 3}});
  EXPECT_FALSE(lookup(*h, 0, 0x1000, key).filed);
  const TranslationRef t = request_translation(*h, request(0, 0x1000, key), stand.make());
  ASSERT_TRUE(t);
  EXPECT_EQ(h->translations_made, 1u);
  // The request does not touch the cache: the first lookup is a map hit that fills way 0.
  const LookupCacheEntry& way0 = h->lookup_cache[cache_set(0x1000)];
  EXPECT_FALSE(way0.translation);
  auto r = lookup(*h, 0, 0x1000, key);
  EXPECT_TRUE(r.filed);
  EXPECT_EQ(r.translation, t);
  EXPECT_EQ(way0.translation, t);
  EXPECT_EQ(way0.epoch, h->epoch);
  // Other items, another kind or another pc miss.
  EXPECT_FALSE(lookup(*h, 0, 0x1000, items({{1, 2, 4}})).filed);
  EXPECT_FALSE(lookup(*h, 0, 0x1000, {}).filed);
  EXPECT_FALSE(lookup(*h, 4, 0x1000, key).filed);
  EXPECT_FALSE(lookup(*h, 0, 0x1004, key).filed);
  // Code 1 shares the plain map (but not the cache entry, whose kind code is 0).
  EXPECT_EQ(lookup(*h, 1, 0x1000, key).translation, t);
}

TEST(HookLookup, DeclinedRequestIsFiledWithoutTranslation) {
  Factory f;
  auto h = fresh_hook(f);
  Stand stand;
  stand.refuse = true;
  EXPECT_FALSE(request_translation(*h, request(0, 0x1000), stand.make()));
  const auto r = lookup(*h, 0, 0x1000, {});
  EXPECT_TRUE(r.filed);
  EXPECT_FALSE(r.translation);
  EXPECT_EQ(h->translations_made, 0u);
}

// Three pcs of one set: the third's map hit pushes out the entry filled first, even when that
// one was hit last (hits do not reorder the ways).
TEST(HookLookup, SetOfTwoWaysEvictsTheOlderFill) {
  Factory f;
  auto h = fresh_hook(f);
  Stand stand;
  // Flipping bit 7 and bit 2 (or bit 8 and bit 3) of a pc keeps its set.
  const uint32_t a = 0x100, b = a ^ 0x84, c = a ^ 0x108;
  ASSERT_EQ(cache_set(a), cache_set(b));
  ASSERT_EQ(cache_set(a), cache_set(c));
  ASSERT_NE(a, b);
  for (uint32_t pc : {a, b, c}) request_translation(*h, request(0, pc), stand.make());
  const std::size_t set = cache_set(a);
  lookup(*h, 0, a, {});
  lookup(*h, 0, b, {});
  EXPECT_EQ(h->lookup_cache[set].pc, b);
  EXPECT_EQ(h->lookup_cache[set + 1].pc, a);
  const uint64_t misses = h->lookup_misses;
  lookup(*h, 0, a, {});  // a cache hit: nothing moves
  EXPECT_EQ(h->lookup_misses, misses);
  EXPECT_EQ(h->lookup_cache[set].pc, b);
  lookup(*h, 0, c, {});
  EXPECT_EQ(h->lookup_cache[set].pc, c);
  EXPECT_EQ(h->lookup_cache[set + 1].pc, b);
}

// Keys of more than 18 items live in the maps only.
TEST(HookLookup, LongKeysBypassTheCache) {
  Factory f;
  auto h = fresh_hook(f);
  Stand stand;
  const struct {
    const char* name;
    EntryShape shape;
    std::optional<CarriedBranch> branch;
    uint32_t writes;
    bool cached;
  } cases[] = {
      {"plain branch 16", {PlainEntry{}}, CarriedBranch{2, 0x40}, 16, true},
      {"park 14", {cpu::ReloadDescriptor{}}, std::nullopt, 14, true},
      {"park 15", {cpu::ReloadDescriptor{}}, std::nullopt, 15, false},
      {"park 16", {cpu::ReloadDescriptor{}}, std::nullopt, 16, false},
      {"cruise 13", {CruiseEntry{}}, std::nullopt, 13, true},
      {"cruise 14", {CruiseEntry{}}, std::nullopt, 14, false},
      {"cruise 16", {CruiseEntry{}}, std::nullopt, 16, false},
  };
  uint32_t pc = 0x4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pc += 4;
    const uint8_t code = kind_code(c.shape.kind());
    const KeyItems key = build_key_items(c.shape, c.branch, pending(c.writes));
    const TranslationRef t = request_translation(*h, request(code, pc, key), stand.make());
    EXPECT_EQ(lookup(*h, code, pc, key).translation, t);
    const LookupCacheEntry& way0 = h->lookup_cache[cache_set(pc)];
    EXPECT_EQ(way0.pc == pc && way0.translation == t, c.cached);
    EXPECT_EQ(lookup(*h, code, pc, key).translation, t);  // found either way
  }
}

TEST(HookLookup, CacheLeverOffGoesToTheMaps) {
  Factory f;
  HookSettings s;
  s.lookup_cache = false;
  auto h = fresh_hook(f, s);
  Stand stand;
  const TranslationRef t = request_translation(*h, request(0, 0x1000), stand.make());
  EXPECT_EQ(lookup(*h, 0, 0x1000, {}).translation, t);
  for (const LookupCacheEntry& e : h->lookup_cache) EXPECT_FALSE(e.translation);
}

// An eviction bumps the epoch: every cached entry misses once and is refilled from the maps;
// the evicted translation stays alive while a stale cache entry still holds it.
TEST(HookLookup, EvictionStalesTheWholeCache) {
  Factory f;
  auto h = fresh_hook(f);
  Stand stand;
  TranslationRef a = request_translation(*h, request(0, 0x1000), stand.make());
  request_translation(*h, request(0, 0x2004), stand.make());
  ASSERT_NE(cache_set(0x1000), cache_set(0x2004));
  lookup(*h, 0, 0x1000, {});
  lookup(*h, 0, 0x2004, {});
  const uint64_t epoch = h->epoch;
  evict_translation(*h, 0, 0x1000);
  EXPECT_EQ(h->epoch, epoch + 1);
  EXPECT_FALSE(lookup(*h, 0, 0x1000, {}).filed);
  const uint64_t misses = h->lookup_misses;
  EXPECT_TRUE(lookup(*h, 0, 0x2004, {}).translation);  // refilled from the map
  EXPECT_EQ(h->lookup_misses, misses + 1);
  EXPECT_TRUE(lookup(*h, 0, 0x2004, {}).translation);  // and now a cache hit
  EXPECT_EQ(h->lookup_misses, misses + 1);
  EXPECT_EQ(a.use_count(), 2u);  // this test and the stale way
  reset_translations(*h);
  EXPECT_EQ(a.use_count(), 1u);
  // Evicting a pc without keys still moves the epoch.
  evict_translation(*h, 3, 0x9000);
  EXPECT_EQ(h->epoch, epoch + 3);
}

TEST(HookLookup, EnvChangeEmptiesThePlainMapOnly) {
  Factory f;
  auto h = fresh_hook(f);
  Stand stand;
  for (uint8_t code : {0, 2, 3, 4, 5}) request_translation(*h, request(code, 0x1000), stand.make());
  decline_pc(*h, 0x3000);
  h->declined_branch_entries.insert({0x3000, 2, 0x40});
  const uint64_t epoch = h->epoch;
  set_translate_env(*h, h->env);  // the same env: nothing happens
  EXPECT_EQ(h->epoch, epoch);
  translate::TranslateEnv env;
  env.max_packets = 17;
  set_translate_env(*h, env);
  EXPECT_EQ(h->epoch, epoch + 1);
  EXPECT_EQ(h->env, env);
  EXPECT_FALSE(lookup(*h, 0, 0x1000, {}).filed);
  for (uint8_t code : {2, 3, 4, 5}) EXPECT_TRUE(lookup(*h, code, 0x1000, {}).translation) << int(code);
  EXPECT_TRUE(h->declined_pcs.empty());
  EXPECT_TRUE(h->declined_branch_entries.empty());
}

// The variant cap holds for every kind: a ninth keyed variant of one pc is not asked for, and
// nothing is filed for it.
TEST(HookLookup, VariantsPerPcAreCappedForEveryKind) {
  for (uint8_t code : {0, 2, 3, 4, 5}) {
    SCOPED_TRACE(int(code));
    Factory f;
    auto h = fresh_hook(f);
    Stand stand;
    for (uint32_t ilc = 0; ilc < 8; ++ilc)
      EXPECT_TRUE(request_translation(*h, request(code, 0x1000, items({{kShapeMark, ilc, 0}})), stand.make()));
    EXPECT_TRUE(variant_capped(*h, code, 0x1000));
    EXPECT_FALSE(request_translation(*h, request(code, 0x1000, items({{kShapeMark, 8, 0}})), stand.make()));
    EXPECT_EQ(stand.requests, 8);
    EXPECT_FALSE(lookup(*h, code, 0x1000, items({{kShapeMark, 8, 0}})).filed);
    EXPECT_FALSE(variant_capped(*h, code, 0x1004));
  }
}

// Declined variants do not count toward the cap.
TEST(HookLookup, DeclinedVariantsDoNotFillTheCap) {
  Factory f;
  auto h = fresh_hook(f);
  Stand stand;
  stand.refuse = true;
  for (uint32_t ilc = 0; ilc < 12; ++ilc) request_translation(*h, request(4, 0x1000, items({{kShapeMark, ilc, 0}})), stand.make());
  EXPECT_FALSE(variant_capped(*h, 4, 0x1000));
  EXPECT_EQ(stand.requests, 12);
}

TEST(HookLookup, TranslationLivesWhileAnyHolderHasIt) {
  Factory f;
  auto h = fresh_hook(f);
  Stand stand;
  TranslationRef t = request_translation(*h, request(0, 0x1000), stand.make());
  lookup(*h, 0, 0x1000, {});
  EXPECT_EQ(t.use_count(), 3u);  // map, cache, this test
  TranslationRef running = lookup(*h, 0, 0x1000, {}).translation;
  EXPECT_EQ(t.use_count(), 4u);
  evict_translation(*h, 0, 0x1000);
  reset_translations(*h);
  EXPECT_EQ(t.use_count(), 2u);
  running.reset();
  EXPECT_EQ(t.use_count(), 1u);
  EXPECT_EQ(t->translation.entry_pc, 0x1000u);
}

// ---- refusals and lists -----------------------------------------------------------------------

TEST(HookRefusals, NegativeCachesDenyAndAllowLists) {
  Factory f;
  HookSettings s;
  s.deny_pcs = {0x10};
  auto h = fresh_hook(f, s);
  decline_pc(*h, 0x20);
  h->declined_branch_entries.insert({0x30, 2, 0x40});
  EXPECT_TRUE(negative_cached(*h, 0x20, std::nullopt));
  EXPECT_FALSE(negative_cached(*h, 0x20, CarriedBranch{2, 0x40}));
  EXPECT_TRUE(negative_cached(*h, 0x30, CarriedBranch{2, 0x40}));
  EXPECT_FALSE(negative_cached(*h, 0x30, CarriedBranch{3, 0x40}));
  EXPECT_FALSE(negative_cached(*h, 0x30, std::nullopt));
  EXPECT_TRUE(denied(*h, 0x10));
  EXPECT_FALSE(denied(*h, 0x14));
  s.allow_pcs = std::vector<uint32_t>{0x14};
  auto g = fresh_hook(f, s);
  EXPECT_TRUE(denied(*g, 0x10));  // deny wins
  EXPECT_FALSE(denied(*g, 0x14));
  EXPECT_TRUE(denied(*g, 0x18));
  s.allow_pcs = std::vector<uint32_t>{};
  EXPECT_TRUE(denied(*fresh_hook(f, s), 0x14));  // an empty allow list allows nothing
}

TEST(HookRefusals, PcFlagsAndTheirFilter) {
  Factory f;
  auto h = fresh_hook(f);
  EXPECT_EQ(pc_flags_of(*h, 0x1000), 0);
  EXPECT_TRUE(mark_pc_flags(*h, 0x1000, 1));
  EXPECT_FALSE(mark_pc_flags(*h, 0x1000, 1));
  EXPECT_TRUE(mark_pc_flags(*h, 0x1000, 5));
  EXPECT_EQ(pc_flags_of(*h, 0x1000), 5);
  EXPECT_TRUE(h->pc_filter.test((0x1000 >> 2) & 255));
  EXPECT_EQ(h->pc_filter.count(), 1u);
  // A pc of the same filter bit without its own entry has no flags.
  EXPECT_EQ(pc_flags_of(*h, 0x1400), 0);
}

// ---- memory identity and the compiler ---------------------------------------------------------

TEST(HookMemory, FirstBoundaryMakesTheCompilerOnce) {
  Factory f;
  auto h = fresh_hook(f);
  h->jit_bindings = {{0, reinterpret_cast<const void*>(&svc_one), "svc_a", 0x100},
                     {1, reinterpret_cast<const void*>(&svc_two), "svc_b", 0x200}};
  EXPECT_EQ(f.calls, 0);  // made lazily, not with the hook
  ASSERT_TRUE(memory_changed(*h, 0, 0));  // a new hook sees every identity as changed
  EXPECT_TRUE(reset_for_new_memory(*h, 0, 0));
  EXPECT_EQ(f.calls, 1);
  EXPECT_FALSE(memory_changed(*h, 0, 0));
  ASSERT_EQ(f.last_symbols.size(), 2u);
  EXPECT_EQ(f.last_symbols[1].name, "svc_b");
  EXPECT_EQ(f.last_symbols[1].dsp_address, 0x200u);
  EXPECT_EQ(f.last_symbols[1].arity, 2);
  EXPECT_EQ(f.last_symbols[0].arity, 1);
}

// A code-epoch change (a store into fetched code) clears everything but keeps the compiler; a
// layout change makes a new one.
TEST(HookMemory, CodeEpochKeepsTheCompilerLayoutReplacesIt) {
  Factory f;
  auto h = fresh_hook(f);
  Stand stand;
  ASSERT_TRUE(reset_for_new_memory(*h, 0, 7));
  request_translation(*h, request(0, 0x1000), stand.make());
  request_translation(*h, request(3, 0x1000), stand.make());
  h->banned_pcs = {0x44};
  decline_pc(*h, 0x48);
  mark_pc_flags(*h, 0x1000, 2);
  h->distinct_flagged = 3;
  h->intercept_records[0x1000].total = 2;
  h->native_runs = 5;
  ASSERT_TRUE(reset_for_new_memory(*h, 1, 7));
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(jit_id(*h, f), 1);
  for (uint8_t code : {0, 3}) EXPECT_FALSE(lookup(*h, code, 0x1000, {}).filed);
  EXPECT_TRUE(h->banned_pcs.empty());
  EXPECT_TRUE(h->declined_pcs.empty());
  EXPECT_EQ(pc_flags_of(*h, 0x1000), 0);
  EXPECT_TRUE(h->pc_filter.none());
  EXPECT_EQ(h->distinct_flagged, 0u);
  EXPECT_EQ(h->intercept_records.at(0x1000).total, 2u);  // kept
  EXPECT_EQ(h->native_runs, 5u);
  ASSERT_TRUE(reset_for_new_memory(*h, 1, 8));
  EXPECT_EQ(f.calls, 2);
  EXPECT_EQ(jit_id(*h, f), 2);
}

// A failed making leaves the maps empty, the old compiler and the old identity in place, and is
// retried only after a growing number of boundaries; after a few failures the hook gives up.
TEST(HookMemory, FailedCompilerBacksOff) {
  Factory f;
  auto h = fresh_hook(f);
  Stand stand;
  ASSERT_TRUE(reset_for_new_memory(*h, 0, 1));
  request_translation(*h, request(0, 0x1000), stand.make());
  f.fail = true;
  EXPECT_FALSE(reset_for_new_memory(*h, 0, 2));
  EXPECT_EQ(f.calls, 2);
  EXPECT_EQ(jit_id(*h, f), 1);
  EXPECT_FALSE(lookup(*h, 0, 0x1000, {}).filed);
  EXPECT_TRUE(memory_changed(*h, 0, 2));
  const auto boundaries_until_next_call = [&] {
    const int before = f.calls;
    int n = 0;
    while (f.calls == before && n < 10000) {
      EXPECT_FALSE(reset_for_new_memory(*h, 0, 2));
      ++n;
    }
    return n;
  };
  // The first failure waits kFirstWait boundaries, the second twice as many.
  EXPECT_EQ(boundaries_until_next_call(), int(translate::JitRetryPolicy::kFirstWait) + 1);
  EXPECT_EQ(boundaries_until_next_call(), 2 * int(translate::JitRetryPolicy::kFirstWait) + 1);
  for (int i = 0; i < 4 * int(translate::JitRetryPolicy::kFirstWait); ++i) EXPECT_FALSE(reset_for_new_memory(*h, 0, 2));
  f.fail = false;
  EXPECT_TRUE(reset_for_new_memory(*h, 0, 2));
  EXPECT_EQ(f.calls, 5);
  EXPECT_EQ(h->jit_creation.failures(), 0u);
  EXPECT_FALSE(memory_changed(*h, 0, 2));
}

TEST(HookMemory, CompilerThatNeverComesRetiresTheHook) {
  Factory f;
  f.fail = true;
  auto h = fresh_hook(f);
  for (int i = 0; i < 100000 && !h->retired; ++i) EXPECT_FALSE(reset_for_new_memory(*h, 0, 1));
  EXPECT_TRUE(h->retired);
  EXPECT_EQ(f.calls, int(translate::JitRetryPolicy::kMaxAttempts));
  f.fail = false;
  EXPECT_FALSE(reset_for_new_memory(*h, 0, 1));
  EXPECT_EQ(f.calls, int(translate::JitRetryPolicy::kMaxAttempts));
}

// A program that keeps rewriting its code retires the hook after a few resets.
TEST(HookMemory, TooManyResetsRetireTheHook) {
  Factory f;
  auto h = fresh_hook(f);
  ASSERT_TRUE(reset_for_new_memory(*h, 0, 1));
  for (uint32_t i = 1; i <= kMaxMemoryResets; ++i) EXPECT_TRUE(reset_for_new_memory(*h, i, 1)) << i;
  Stand stand;
  request_translation(*h, request(0, 0x1000), stand.make());
  EXPECT_FALSE(reset_for_new_memory(*h, kMaxMemoryResets + 1, 1));
  EXPECT_TRUE(h->retired);
  EXPECT_FALSE(lookup(*h, 0, 0x1000, {}).filed);  // what was made for the old code is gone
  EXPECT_FALSE(reset_for_new_memory(*h, kMaxMemoryResets + 2, 1));
  EXPECT_EQ(f.calls, 1);
}

TEST(HookMemory, NoFactoryNoCompiler) {
  auto h = new_translate_hook({}, false, nullptr);
  EXPECT_FALSE(reset_for_new_memory(*h, 0, 0));
  EXPECT_TRUE(memory_changed(*h, 0, 0));
}

// ---- construction -----------------------------------------------------------------------------

TEST(HookState, StartingState) {
  Factory f;
  auto h = fresh_hook(f);
  EXPECT_EQ(h->epoch, 1u);
  for (const LookupCacheEntry& e : h->lookup_cache) {
    EXPECT_EQ(e.epoch, 0u);
    EXPECT_EQ(e.pc, 0xFFFFFFFFu);
    EXPECT_EQ(e.count, 0u);
  }
  EXPECT_EQ(h->journal.size(), kJournalEntries);
  EXPECT_TRUE(h->context);
  EXPECT_FALSE(h->diagnostics);
  EXPECT_EQ(h->code_epoch_seen, ~uint64_t(0));
  HookSettings s;
  s.journal_mode = 1;
  s.variant_census = true;
  auto g = fresh_hook(f, s);
  EXPECT_TRUE(g->journal.empty());
  EXPECT_TRUE(g->diagnostics);
}

TEST(HookState, SettingsFromLevers) {
  emu::Levers l;
  l.lookup_cache = false;
  l.retranslate_cap = 3;
  l.deny_pcs = {4};
  const HookSettings s = HookSettings::from(l);
  EXPECT_FALSE(s.lookup_cache);
  EXPECT_EQ(s.retranslate_cap, 3u);
  EXPECT_EQ(s.deny_pcs, std::vector<uint32_t>{4});
  EXPECT_EQ(HookSettings::from(emu::Levers{}).retranslate_cap, 1u);
}

}  // namespace
}  // namespace quimbo::emu
