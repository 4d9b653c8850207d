// The recipe key: what it covers and what it must not see.
//
// The stream of a one-node unit is checked byte for byte against the documented layout; every
// member of the common tail, every lever and every part of the target changes the key, while
// host addresses, the order of the import names and the cache-control levers do not.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "key_bytes.hpp"
#include "translate/key/recipe_key.hpp"
#include "formats/text.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/unit.hpp"

namespace quimbo::translate {
namespace {

using test::Bytes;
using test::hex;

// ---- small fixtures ---------------------------------------------------------------------------

int helper_a(int x) { return x; }
int helper_b(int x) { return x + 1; }

// Other tests index into this target: one flips the sign of features[2], turning "-avx" into
// "+avx", and one changes shared_settings[11], the last of its twelve entries. Shortening either
// list would send those writes out of bounds. The features are also listed unsorted, which the
// reversal check at the end of the target test relies on being harmless.
TargetDescription target() {
  TargetDescription t;
  t.name = "x86-64";
  t.triple = {"x86_64", "pc", "linux", "gnu", "elf"};
  t.cpu = "x86-64";
  t.features = {"+sse2", "+cx8", "-avx"};
  t.shared_settings = {1, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 3};
  t.target_settings = {4, 5, 6};
  return t;
}

// The result is dereferenced without a check, so target() must stay a description that
// isa_fingerprint accepts.
Sha256Digest isa() { return *isa_fingerprint(target()); }

// A tail with something in every member.
struct TailFixture {
  // The tail holds a pointer to this sibling member, so a copied fixture would still point at the
  // levers of its source. The tests build a new fixture for each mutation and pass it by
  // reference, which keeps the two together.
  emu::Levers levers;
  RecipeTail tail;
  TailFixture() {
    // The values are chosen against the mutation table: regions[1] starts with store_ok false and
    // spill[0] with true, so setting the one and clearing the other are real changes. Two regions
    // are needed so that one can be dropped or moved while the list stays non-empty.
    tail.memraw = MemrawTail{{{0x7f0000001000, 0x80000000, 0x80010000, true}, {0x7f0000100000, 0x10000000, 0x10000400, false}},
                             {{0x7f0000200000, 0xC0000000, 0xC0000100, true}},
                             true};
    // Two different pcs, so that swapping them gives another list. Their order is part of the key,
    // unlike that of the import names.
    tail.denied_pcs = {0x80001000, 0x80002000};
    tail.substeady = {{0x80003000, 4}};
    tail.nan_deopt_allowed = true;
    tail.levers = &levers;
    // The two helpers have different host functions, so giving the first one helper_b really
    // changes a pointer in the test that expects the same key.
    tail.helpers = {{"callback_read", reinterpret_cast<const void*>(&helper_a), 0x80100000, 1},
                    {"callback_write", reinterpret_cast<const void*>(&helper_b), 0x80100020, 2}};
    // Not in byte order: '_' sorts before 'f' and "xl_load" before "xl_store", so the sorted list
    // is xl_load, xl_store, xlf_mpysp. A key that took the names as listed would change when the
    // first and last are swapped.
    tail.imports = {"xl_store", "xl_load", "xlf_mpysp"};
  }
};

// A unit of one node: an empty region plan ended by the cap.
Unit one_node_unit() {
  // The two stream tests write these values out by hand, so a change to the entry, exit, cycles,
  // absorbed count or stop reason here must be repeated in both.
  RegionPlan plan;
  plan.entry_pc = 0x80000100;
  plan.exit_pc = 0x80000120;
  plan.cycles = 9;
  plan.absorbed = 0;
  plan.stopped_by = Refusal::cap();
  Unit u;
  u.nodes.push_back(UnitNode{{}, plan});
  return u;
}

// The result is empty when the tail may not be keyed. The default arguments are evaluated anew at
// each call, so a caller that leaves them out gets a fresh one-node unit, no entry items and the
// fingerprint of target().
std::optional<RecipeKey> key_of(const RecipeTail& tail, const Unit& unit = one_node_unit(),
                                std::span<const KeyItem> items = {}, const Sha256Digest& fingerprint = isa()) {
  return unit_recipe_key(tail, fingerprint, unit, items);
}

// The levers at their defaults, row by row.
void default_levers(Bytes& s) {
  // The order and width of these writes are the layout itself: a flag takes one byte, the other
  // levers a 64-bit word. A lever added in the middle or a changed default shifts or alters the
  // bytes, and the stream test fails until this list follows. The cache controls hold places here
  // too, but setting them must not alter the bytes, as the lever test checks.
  for (int i = 0; i < 17; ++i) s.u8(1);
  s.u8(0);                       // 18 flags
  s.u64(0).u64(0);               // uncached pc absent, IR dump off
  s.u8(1).u8(1).u8(0);           // three flags
  s.u64(3);                      // journal mode
  s.u8(1).u8(1).u8(1);           // three flags
  s.u64(0);                      // optimisation level
  s.u8(0);                       // verifier
  s.u8(1).u8(1).u8(0);           // the cache levers at their fixed values
  for (int f : {0, 0, 1, 0, 0, 0, 0}) s.u8(uint8_t(f));
  for (int i = 0; i < 23; ++i) s.u8(1);  // 30 flags
  s.u64(0).u64(0).u64(0).u64(0);         // four absent caps
  s.u64(0);                              // deny list empty
  s.u64(0);                              // allow list absent
}

// ---- the stream -------------------------------------------------------------------------------

TEST(RecipeKey, OneNodeUnitStreamIsTheDocumentedLayout) {
  emu::Levers levers;
  // Left at its defaults, the tail has no bake and empty lists, so those fields shrink to a zero
  // flag or a zero count below. It also shows that NaN deopt is allowed and the journal mode is 3
  // unless set otherwise.
  RecipeTail tail;
  tail.levers = &levers;
  const Sha256Digest fp = isa();

  // The part of the stream that describes the translation. It is hashed by itself first, and that
  // digest then becomes one field of a second, short stream.
  Bytes s;
  s.field("cfg").u64(0).u64(1);
  s.u8(0);                                         // a straight region
  s.u32(0x80000100).u32(0x80000120).u64(0).u32(9);  // entry, exit, no packets, cycles
  s.u64(7);                                        // ended by the cap
  s.u32(0);                                        // absorbed
  s.u64(0);                                        // no edges
  s.field("entry_shape").u64(0);
  s.field("memraw").u8(0);
  s.field("denied_pcs").u64(0);
  s.field("substeady").u64(0);
  s.field("nan_deopt_allowed").u8(1);
  // The journal mode of the tail, in one byte. The levers carry a journal mode of their own,
  // written as a 64-bit word in default_levers, and the two are changed separately in the mutation
  // tests.
  s.field("journal_mode").u8(3);
  s.field("levers");
  default_levers(s);
  s.field("helpers").u64(0);
  s.field("imports").u64(0);
  s.named("isa", fp);
  const Sha256Digest recipe = *sha256(s.b);

  Bytes k;
  // The ABI number as four bytes, lowest first, so this is 2. It is spelled out instead of taken
  // from kRecipeAbi, so raising the constant makes this test fail until the bytes are updated.
  const uint8_t abi[] = {2, 0, 0, 0};
  const std::string_view id = recipe_build_id();
  k.named("abi", abi);
  k.named("build", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
  // The finished recipe digest goes in last, after the ABI and the build. Another build therefore
  // gets other keys even when the recipe bytes are the same.
  k.named("recipe", recipe);
  EXPECT_EQ(hex(key_of(tail, one_node_unit(), {}, fp)), hex(*sha256(k.b)));
}

TEST(RecipeKey, BuildIdentityIs32HexDigits) {
  const std::string_view id = recipe_build_id();
  ASSERT_EQ(id.size(), 32u);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
}

TEST(RecipeKey, BuildAndAbiSeparateKeys) {
  const Sha256Digest recipe = *sha256(std::vector<uint8_t>{1, 2, 3});
  // As long as a real build identity, so the two keys differ through the content of the text and
  // not through its length.
  const std::string other(32, '0');
  const auto base = fold_recipe_digest(recipe, recipe_build_id(), kRecipeAbi);
  EXPECT_NE(hex(base), hex(fold_recipe_digest(recipe, other, kRecipeAbi)));
  EXPECT_NE(hex(base), hex(fold_recipe_digest(recipe, recipe_build_id(), kRecipeAbi + 1)));
  EXPECT_EQ(hex(base), hex(fold_recipe_digest(recipe, recipe_build_id(), kRecipeAbi)));
}

// ---- the tail ---------------------------------------------------------------------------------

TEST(RecipeKey, EveryTailMemberChangesTheKey) {
  struct Mutation {
    const char* name;
    std::function<void(TailFixture&)> apply;
  };
  // Each row gets its own fixture, and its key must differ from the base and from those of the
  // other rows. A row must therefore change a value the fixture really holds, and no two rows may
  // end in the same tail.
  const std::vector<Mutation> mutations = {
      {"no bake", [](TailFixture& f) { f.tail.memraw.reset(); }},
      {"region start", [](TailFixture& f) { f.tail.memraw->regions[0].guest_start += 4; }},
      {"region end", [](TailFixture& f) { f.tail.memraw->regions[1].guest_end -= 4; }},
      {"region store_ok", [](TailFixture& f) { f.tail.memraw->regions[1].store_ok = true; }},
      {"region dropped", [](TailFixture& f) { f.tail.memraw->regions.pop_back(); }},
      {"region moved to the spill", [](TailFixture& f) {
         // The same three ranges remain, but the split goes from two regions and one spill to one
         // region and two spills. The key must show which list a range is in, not just the ranges
         // in sequence.
         f.tail.memraw->spill.push_back(f.tail.memraw->regions.back());
         f.tail.memraw->regions.pop_back();
       }},
      {"spill start", [](TailFixture& f) { f.tail.memraw->spill[0].guest_start = 0xC0000010; }},
      {"spill store_ok", [](TailFixture& f) { f.tail.memraw->spill[0].store_ok = false; }},
      {"denied pc", [](TailFixture& f) { f.tail.denied_pcs[1] = 0x80002004; }},
      {"denied pc added", [](TailFixture& f) { f.tail.denied_pcs.push_back(0x80009000); }},
      {"denied pcs reordered", [](TailFixture& f) { std::swap(f.tail.denied_pcs[0], f.tail.denied_pcs[1]); }},
      {"sub-steady first", [](TailFixture& f) { f.tail.substeady[0].first += 4; }},
      {"sub-steady second", [](TailFixture& f) { f.tail.substeady[0].second += 1; }},
      {"sub-steady added", [](TailFixture& f) { f.tail.substeady.push_back({1, 2}); }},
      {"nan deopt cleared", [](TailFixture& f) { f.tail.nan_deopt_allowed = false; }},
      {"journal mode", [](TailFixture& f) { f.tail.journal_mode = 1; }},
      {"helper name", [](TailFixture& f) { f.tail.helpers[0].name = "callback_reads"; }},
      {"helper dsp address", [](TailFixture& f) { f.tail.helpers[1].dsp_address += 4; }},
      {"helper arity", [](TailFixture& f) { f.tail.helpers[0].arity = 2; }},
      {"helpers reordered", [](TailFixture& f) { std::swap(f.tail.helpers[0], f.tail.helpers[1]); }},
      {"helper dropped", [](TailFixture& f) { f.tail.helpers.pop_back(); }},
      {"import added", [](TailFixture& f) { f.tail.imports.push_back("xl_load_dw"); }},
      {"import renamed", [](TailFixture& f) { f.tail.imports[2] = "xlf_addsp"; }},
      {"helper name moved into the next", [](TailFixture& f) {
         // "ab" + "c" and "a" + "bc" must not meet: texts end in 0xFF.
         f.tail.helpers[0].name = "callback_rea";
         f.tail.helpers[1].name = "dcallback_write";
       }},
      {"a lever", [](TailFixture& f) { f.levers.float_mode = false; }},
  };
  TailFixture base;
  const std::string base_key = hex(key_of(base.tail));
  // A tail that may not be keyed shows up as the text "none". Without this check and its twin in
  // the loop, a missing key could pass as a key that differs.
  ASSERT_NE(base_key, "none");
  // Starts with the base key, and insert reports false for a key already present. This compares
  // each mutation with all those before it, so two members whose bytes run together are noticed
  // even if both differ from the base.
  std::set<std::string> seen{base_key};
  for (const Mutation& m : mutations) {
    TailFixture f;
    m.apply(f);
    const std::string k = hex(key_of(f.tail));
    EXPECT_NE(k, base_key) << m.name;
    EXPECT_NE(k, "none") << m.name;
    EXPECT_TRUE(seen.insert(k).second) << m.name << " gives the key of another mutation";
  }
}

TEST(RecipeKey, HostAddressesAndMapOrderDoNotChangeTheKey) {
  struct Mutation {
    const char* name;
    std::function<void(TailFixture&)> apply;
  };
  const std::vector<Mutation> same = {
      {"regions moved in host memory", [](TailFixture& f) {
         // Host addresses can differ from one process to the next for the same guest program, so a
         // key that took them in could not be found again in a later run. The guest ranges stay as
         // they are.
         for (auto& r : f.tail.memraw->regions) r.host_address += 0x10000;
         f.tail.memraw->spill[0].host_address = 0x1234;
       }},
      {"other host functions", [](TailFixture& f) {
         f.tail.helpers[0].host_function = reinterpret_cast<const void*>(&helper_b);
         f.tail.helpers[1].host_function = nullptr;
       }},
      {"import names in another order", [](TailFixture& f) { std::swap(f.tail.imports[0], f.tail.imports[2]); }},
      {"a copy of the levers", [](TailFixture& f) {
         // Static because the tail keeps the pointer after this lambda returns; a local copy would
         // be gone by the time the key is computed. It holds the defaults, as the fixture's levers
         // do, so just the address differs.
         static const emu::Levers copy;
         f.tail.levers = &copy;
       }},
  };
  TailFixture base;
  const std::string base_key = hex(key_of(base.tail));
  for (const Mutation& m : same) {
    TailFixture f;
    m.apply(f);
    EXPECT_EQ(hex(key_of(f.tail)), base_key) << m.name;
  }
}

TEST(RecipeKey, ImportNamesAreFedSortedByTheirBytes) {
  // abd, ab, abc are fed ab, abc, abd: the prefix first.
  emu::Levers levers;
  RecipeTail a, b;
  a.levers = b.levers = &levers;
  a.imports = {"abd", "ab", "abc"};
  b.imports = {"ab", "abc", "abd"};
  EXPECT_EQ(hex(key_of(a)), hex(key_of(b)));
  // finish_recipe_key takes its hasher by move, so each key needs a hasher of its own. Both are
  // fed the same empty node shape, which leaves the import order as the one difference between the
  // two results.
  RecipeHasher h;
  digest_node_shape({}, h);
  RecipeHasher g;
  digest_node_shape({}, g);
  EXPECT_EQ(hex(finish_recipe_key(a, isa(), std::move(h))), hex(finish_recipe_key(b, isa(), std::move(g))));
}

TEST(RecipeKey, BakeWithoutItsHostMemoryHandleIsNotKeyed) {
  TailFixture f;
  // The ranges stay in place and just the handle is missing. The predicate and all three ways to a
  // key used below must agree on refusing it, so that no path hands out a key for such a bake.
  f.tail.memraw->has_pages = false;
  EXPECT_FALSE(recipe_cacheable(f.tail));
  EXPECT_FALSE(key_of(f.tail).has_value());
  EXPECT_FALSE(node_recipe_key(f.tail, isa(), {}).has_value());
  RecipeHasher h;
  EXPECT_FALSE(finish_recipe_key(f.tail, isa(), std::move(h)).has_value());
  // With the bake removed altogether the same tail is keyed again, which shows that the refusal
  // came from the bake and not from another member.
  f.tail.memraw.reset();
  EXPECT_TRUE(key_of(f.tail).has_value());
}

// ---- the levers -------------------------------------------------------------------------------

TEST(RecipeKey, EveryLeverButTheCacheControlsChangesTheKey) {
  using L = emu::Levers;
  // The name is an owning string here, unlike in the other tables, because the hook_block names
  // are put together at run time and a plain pointer to them would dangle.
  struct Mutation {
    std::string name;
    std::function<void(L&)> apply;
  };
  std::vector<Mutation> change;
  const std::vector<std::pair<const char*, bool L::*>> flags = {
      {"carry_predicated_pending", &L::carry_predicated_pending}, {"shadow_cut", &L::shadow_cut},
      {"shadow_branches", &L::shadow_branches}, {"sploop_walk_pass_end", &L::sploop_walk_pass_end},
      {"sploop_fire_landing", &L::sploop_fire_landing}, {"env_switch_a", &L::env_switch_a},
      {"env_switch_b", &L::env_switch_b}, {"env_switch_c", &L::env_switch_c}, {"env_switch_d", &L::env_switch_d},
      {"float_mode", &L::float_mode}, {"float_detail", &L::float_detail}, {"emit_switch_a", &L::emit_switch_a},
      {"emit_switch_b", &L::emit_switch_b}, {"emit_switch_c", &L::emit_switch_c},
      {"emit_switch_d", &L::emit_switch_d}, {"memraw_emit", &L::memraw_emit},
      {"run_fpcut_census", &L::run_fpcut_census}, {"emit_switch_e", &L::emit_switch_e},
      {"apply_fpcut", &L::apply_fpcut}, {"memraw_regions", &L::memraw_regions}, {"census", &L::census},
      {"direct_memory", &L::direct_memory}, {"bake_memraw", &L::bake_memraw}, {"emit_switch_f", &L::emit_switch_f},
      {"enable_verifier", &L::enable_verifier}, {"verify", &L::verify}, {"harness_hook", &L::harness_hook},
      {"inert_switch", &L::inert_switch}, {"profile_calls", &L::profile_calls},
      {"variant_census", &L::variant_census}, {"hook_switch_a", &L::hook_switch_a}, {"transition", &L::transition},
      {"lookup_cache", &L::lookup_cache}, {"entry_pending_capture", &L::entry_pending_capture},
      {"hook_switch_d", &L::hook_switch_d}, {"ban_on_faults", &L::ban_on_faults},
      {"hook_switch_e", &L::hook_switch_e}, {"harness_switch_a", &L::harness_switch_a},
      {"harness_switch_b", &L::harness_switch_b},
  };
  // The flag is inverted instead of set, so the row is a real change whatever the default is. The
  // member pointer is captured by value because the lambda is called after this loop has ended.
  for (const auto& [name, member] : flags)
    change.push_back({name, [member](L& l) { l.*member = !(l.*member); }});
  // One row for each of the 16 entries. Their keys must also differ from one another, so the
  // position of a changed entry counts, not just how many are changed.
  for (std::size_t i = 0; i < 16; ++i)
    change.push_back({"hook_block " + std::to_string(i), [i](L& l) { l.hook_block[i] = !l.hook_block[i]; }});
  // These values must differ from the defaults: the journal mode goes from 3 to 2 and the
  // optimisation level from 0 to 1. A limit of 0 must not look like the default, and an allow list
  // that is present but empty must not look like an absent one, although neither holds a pc.
  const std::vector<Mutation> more = {
      {"journal_mode", [](L& l) { l.journal_mode = 2; }},
      {"opt_level", [](L& l) { l.opt_level = 1; }},
      {"retranslate_cap", [](L& l) { l.retranslate_cap = 1; }},
      {"node_cap", [](L& l) { l.node_cap = 8; }},
      {"native_run_limit", [](L& l) { l.native_run_limit = 0; }},
      {"region_packet_cap", [](L& l) { l.region_packet_cap = 256; }},
      {"deny_pcs", [](L& l) { l.deny_pcs = {0x80000000}; }},
      {"allow_pcs empty", [](L& l) { l.allow_pcs.emplace(); }},
      {"allow_pcs one", [](L& l) { l.allow_pcs = std::vector<uint32_t>{0x80000000}; }},
  };
  change.insert(change.end(), more.begin(), more.end());

  // Settings that must leave the key alone. If one of them reached it, turning a cache off or
  // asking for an IR dump would change the key of an otherwise equal recipe.
  const std::vector<Mutation> same = {
      {"uncached_pc", [](L& l) { l.uncached_pc = 0x80000100; }},
      {"ir_dump all", [](L& l) { l.ir_dump = emu::IrDump::All; }},
      {"ir_dump pc", [](L& l) { l.ir_dump = emu::IrDump::Pc; l.ir_dump_pc = 0x80000100; }},
      {"memo_cache", [](L& l) { l.memo_cache = false; }},
      {"disk_cache", [](L& l) { l.disk_cache = false; }},
      {"cache_bypass", [](L& l) { l.cache_bypass = true; }},
  };

  const auto key_with = [](const Mutation* m) {
    // The tail points at this local, so the key has to be computed before the lambda returns; the
    // result is handed back as text that refers to neither. A null mutation gives the key of the
    // defaults.
    emu::Levers levers;
    if (m) m->apply(levers);
    RecipeTail tail;
    tail.levers = &levers;
    return hex(key_of(tail));
  };
  const std::string base = key_with(nullptr);
  std::set<std::string> seen{base};
  for (const Mutation& m : change) {
    const std::string k = key_with(&m);
    EXPECT_NE(k, base) << m.name;
    EXPECT_TRUE(seen.insert(k).second) << m.name << " gives the key of another lever";
  }
  for (const Mutation& m : same) EXPECT_EQ(key_with(&m), base) << m.name;
  // The sum is 39 flags, 16 hook_block entries and 9 further rows, where allow_pcs has two. A new
  // lever that belongs in the key needs a row above and a higher number here.
  EXPECT_EQ(change.size(), 64u);  // every lever that is not a cache control, hook_block by entry
}

// ---- the target -------------------------------------------------------------------------------

TEST(RecipeKey, EveryPartOfTheTargetChangesTheFingerprint) {
  struct Mutation {
    const char* name;
    std::function<void(TargetDescription&)> apply;
  };
  // Two rows test how the parts are kept apart: swapping os and environment leaves the same two
  // texts, "linux" and "gnu", in other places, and adding a target setting of 0 must count
  // although its value is zero. The rows that use ^= 1 flip the lowest bit, so shared_settings[11]
  // goes from 3 to 2.
  const std::vector<Mutation> change = {
      {"name", [](TargetDescription& t) { t.name = "x86"; }},
      {"arch", [](TargetDescription& t) { t.triple.arch = "i686"; }},
      {"vendor", [](TargetDescription& t) { t.triple.vendor = "unknown"; }},
      {"os", [](TargetDescription& t) { t.triple.os = "linux5"; }},
      {"environment", [](TargetDescription& t) { t.triple.environment = "musl"; }},
      {"object format", [](TargetDescription& t) { t.triple.object_format = "coff"; }},
      {"os and environment swapped", [](TargetDescription& t) { std::swap(t.triple.os, t.triple.environment); }},
      {"cpu", [](TargetDescription& t) { t.cpu = "haswell"; }},
      {"feature added", [](TargetDescription& t) { t.features.push_back("+avx2"); }},
      {"feature turned", [](TargetDescription& t) { t.features[2] = "+avx"; }},
      {"shared setting", [](TargetDescription& t) { t.shared_settings[11] ^= 1; }},
      {"target setting", [](TargetDescription& t) { t.target_settings[0] ^= 1; }},
      {"target setting added", [](TargetDescription& t) { t.target_settings.push_back(0); }},
  };
  const std::string base = hex(*isa_fingerprint(target()));
  std::set<std::string> seen{base};
  for (const Mutation& m : change) {
    TargetDescription t = target();
    m.apply(t);
    const std::string fp = hex(*isa_fingerprint(t));
    EXPECT_NE(fp, base) << m.name;
    EXPECT_TRUE(seen.insert(fp).second) << m.name;
    // The key follows the fingerprint.
    TailFixture f;
    EXPECT_NE(hex(key_of(f.tail, one_node_unit(), {}, *isa_fingerprint(t))), hex(key_of(f.tail))) << m.name;
  }
  // Reversed, the list reads -avx, +cx8, +sse2. Sorting brings both orders to the same sequence,
  // so the fingerprint must not move.
  TargetDescription shuffled = target();
  std::reverse(shuffled.features.begin(), shuffled.features.end());
  EXPECT_EQ(hex(*isa_fingerprint(shuffled)), base) << "features are fed sorted";
}

// ---- the node-shape prefix --------------------------------------------------------------------

TEST(RecipeKey, EveryPartOfANodeShapeChangesTheKey) {
  // The shapes below refer to these objects by address, so they have to live until the last key is
  // computed. One field is set in each; the rest stay at their defaults.
  SpLoopPark park;
  park.descriptor.ii = 2;
  SpLoopCruise cruise;
  cruise.cycles = 3;
  SpLoopFire fire;
  fire.ii = 2;
  SpLoopWalk walk;
  walk.ii = 2;
  const std::vector<NodePlan> nodes = {one_node_unit().nodes[0].plan};
  const std::vector<KeyItem> items = {{1, 2, 3}};
  struct Mutation {
    const char* name;
    std::function<void(NodeShapeRecipe&)> apply;
  };
  // Some rows share an object on purpose: cruise and merged cruise point at the same one, as do
  // park and merged park. Their keys can differ only if the stream tells which member the object
  // was given to.
  const std::vector<Mutation> change = {
      {"nodes", [&](NodeShapeRecipe& s) { s.nodes = nodes; }},
      {"park", [&](NodeShapeRecipe& s) { s.park = &park; }},
      {"fire", [&](NodeShapeRecipe& s) { s.fire = &fire; }},
      {"walk", [&](NodeShapeRecipe& s) { s.walk = &walk; }},
      {"cruise", [&](NodeShapeRecipe& s) { s.cruise = &cruise; }},
      {"merged cruise", [&](NodeShapeRecipe& s) { s.merged_cruise = &cruise; }},
      {"merged park", [&](NodeShapeRecipe& s) { s.merged_park = &park; }},
      {"entry items", [&](NodeShapeRecipe& s) { s.entry_items = items; }},
      {"self loop", [&](NodeShapeRecipe& s) { s.self_loop = true; }},
  };
  TailFixture f;
  const std::string base = hex(node_recipe_key(f.tail, isa(), {}));
  // The key of the one-node unit is in the set from the start as well, so no node shape in the
  // table may share a key with it.
  std::set<std::string> seen{base, hex(key_of(f.tail))};
  for (const Mutation& m : change) {
    NodeShapeRecipe s;
    m.apply(s);
    const std::string k = hex(node_recipe_key(f.tail, isa(), s));
    EXPECT_NE(k, base) << m.name;
    EXPECT_TRUE(seen.insert(k).second) << m.name;
  }
  // A node chain of the unit's one region and the unit itself are different shapes.
  NodeShapeRecipe chain;
  chain.nodes = nodes;
  EXPECT_NE(hex(node_recipe_key(f.tail, isa(), chain)), hex(key_of(f.tail)));
}

TEST(RecipeKey, EntryItemsAndEdgesAreCovered) {
  TailFixture f;
  // The base item for the three below, each of which differs from it in a single number: 2 to 3,
  // 33 to 34, or 0 to 1. A key that left one of the three out would make that variant equal to the
  // base.
  const std::vector<KeyItem> items = {{2, 33, 0}};
  const std::vector<KeyItem> other_due = {{3, 33, 0}};
  const std::vector<KeyItem> other_reg = {{2, 34, 0}};
  const std::vector<KeyItem> other_issue = {{2, 33, 1}};
  const std::string base = hex(key_of(f.tail, one_node_unit(), items));
  EXPECT_EQ(hex(key_of(f.tail, one_node_unit(), items)), base);
  for (const auto* v : {&other_due, &other_reg, &other_issue})
    EXPECT_NE(hex(key_of(f.tail, one_node_unit(), *v)), base);
  EXPECT_NE(hex(key_of(f.tail)), base);

  Unit two = one_node_unit();
  // The copy is made before the edge is added, so node 1 has no edges. Node 0 then gets one
  // dispatch edge to node 1, and the last change below repeats that edge on node 1.
  two.nodes.push_back(two.nodes[0]);
  two.nodes[0].edges.push_back({UnitEdge::kDispatch, std::nullopt, 1});
  const std::string with_edge = hex(key_of(f.tail, two));
  std::set<std::string> seen{with_edge};
  // Applied one at a time to a copy of the two-node unit. The x and y rows have the same kind and
  // target, so they are told apart by the helper name alone; the last row adds an equal edge, so
  // the key must also tell which node an edge leaves.
  const std::vector<std::function<void(Unit&)>> edge_changes = {
      [](Unit& u) { u.nodes[0].edges[0].kind = UnitEdge::kChain; },
      [](Unit& u) { u.nodes[0].edges[0].target = 0; },
      [](Unit& u) { u.nodes[0].edges[0].kind = UnitEdge::kHelper; u.nodes[0].edges[0].helper = "x"; },
      [](Unit& u) { u.nodes[0].edges[0].kind = UnitEdge::kHelper; u.nodes[0].edges[0].helper = "y"; },
      [](Unit& u) { u.nodes[0].edges.clear(); },
      [](Unit& u) { u.nodes[1].edges.push_back(u.nodes[0].edges[0]); },
  };
  for (std::size_t i = 0; i < edge_changes.size(); ++i) {
    Unit u = two;
    edge_changes[i](u);
    EXPECT_TRUE(seen.insert(hex(key_of(f.tail, u))).second) << "edge change " << i;
  }
}

TEST(RecipeKey, HelperEdgeFeedsItsKindWordAndName) {
  // An edge of kind 5 named x after its target index: 02, 05 00 00 00, 78 FF.
  Unit u = one_node_unit();
  u.nodes[0].edges.push_back({5, std::string("x"), 0});
  Bytes s;
  s.field("cfg").u64(0).u64(1);
  // The plan's bytes are the one-node unit's (see the stream test); recompute them here.
  s.u8(0).u32(0x80000100).u32(0x80000120).u64(0).u32(9).u64(7).u32(0);
  // The edge count of 1, where the plain one-node unit has 0, then the target index 0, and after
  // it the kind and the name.
  s.u64(1).u64(0).u8(2).u32(5).text("x");
  s.field("entry_shape").u64(0);
  // The bytes written by hand stop after the entry shape. finish_recipe_key adds the tail, so a
  // full fixture can be used without spelling out its bytes, and a mismatch points at the node
  // part.
  RecipeHasher h;
  h.bytes(s.b);
  TailFixture f;
  EXPECT_EQ(hex(finish_recipe_key(f.tail, isa(), std::move(h))), hex(key_of(f.tail, u)));
}

}  // namespace
}  // namespace quimbo::translate
