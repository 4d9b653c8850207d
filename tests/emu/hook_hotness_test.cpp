// The hotness rules on synthetic exit patterns: each rule fires at its threshold, at most as
// often as it may per pc, and not for the translation shapes it leaves alone; the fault ban and
// eviction.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "emu/translate_hook/hook.hpp"
#include "emu/translate_hook/hotness.hpp"

namespace quimbo::emu {
namespace {

constexpr uint32_t kPc = 0x1000;

struct Rig {
  std::unique_ptr<TranslateHook> hook;
  explicit Rig(HookSettings s = {}) : hook(new_translate_hook(s, false, nullptr)) {}

  // Installs a translation at pc (kind code `code`) shaped by `shape`.
  TranslationRef install(const translate::Translation& shape, uint8_t code = 0, uint32_t pc = kPc) {
    TranslationRequest r;
    r.pc = pc;
    r.kind_code = code;
    return request_translation(*hook, r, [&](TranslateHook&, const TranslationRequest&) { return shape; });
  }
  bool installed(uint8_t code = 0, uint32_t pc = kPc) { return lookup(*hook, code, pc, {}).translation.get() != nullptr; }
};

translate::Translation chain(uint32_t exit_pc, uint32_t nodes = 2) {
  translate::Translation t;
  t.entry_pc = kPc;
  t.exit_pc = exit_pc;
  t.node_count = nodes;
  return t;
}

// ---- flagged runs -------------------------------------------------------------------------------

// A short branch-free translation is re-made once it has run fully more than 3 times and a new
// flagged exit has appeared since it was made.
TEST(HookHotness, FlaggedRunEvictsAfterANewFlaggedExit) {
  Rig r;
  translate::Translation free_chain = chain(0x2000);
  free_chain.branch_free = true;
  TranslationRef a = r.install(free_chain);
  for (int i = 0; i < 3; ++i) note_flagged_run(*r.hook, kPc, *a, true);
  EXPECT_EQ(r.hook->distinct_flagged, 0u);
  EXPECT_TRUE(r.installed());
  note_flagged_run(*r.hook, kPc, *a, true);  // 4th: its exit becomes known, a new member
  EXPECT_EQ(r.hook->distinct_flagged, 1u);
  EXPECT_FALSE(r.installed());
  // Its replacement, made after that member appeared, is left alone however often it runs.
  TranslationRef b = r.install(free_chain);
  EXPECT_EQ(b->distinct_flagged_at_creation, 1u);
  for (int i = 0; i < 10; ++i) note_flagged_run(*r.hook, kPc, *b, true);
  EXPECT_TRUE(r.installed());
  EXPECT_EQ(r.hook->distinct_flagged, 1u);  // the same exit again is no new member
}

TEST(HookHotness, FlaggedRunLeavesOtherShapesAlone) {
  const struct {
    const char* name;
    bool branch_free;
    uint32_t nodes;
    bool all_nodes;
    bool evicted;
  } cases[] = {
      {"short chain", true, 7, true, true},
      {"eight nodes", true, 8, true, false},
      {"with branches", false, 2, true, false},
      {"partial runs", true, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    translate::Translation t = chain(0x2000, c.nodes);
    t.branch_free = c.branch_free;
    TranslationRef a = r.install(t);
    for (int i = 0; i < 6; ++i) note_flagged_run(*r.hook, kPc, *a, c.all_nodes);
    EXPECT_EQ(!r.installed(), c.evicted);
  }
}

// ---- self exits -------------------------------------------------------------------------------

TEST(HookHotness, RecordedSelfExitEvictsOncePerPc) {
  Rig r;
  TranslationRef a = r.install(chain(kPc));
  note_recorded_exit(*r.hook, kPc, *a, 0x2000, 0);  // not back at its entry: not counted
  for (int i = 0; i < 3; ++i) note_recorded_exit(*r.hook, kPc, *a, kPc, 0);
  EXPECT_TRUE(r.installed());
  note_recorded_exit(*r.hook, kPc, *a, kPc, 0);
  EXPECT_FALSE(r.installed());
  EXPECT_TRUE(r.hook->self_exit_evicted.contains(kPc));
  TranslationRef b = r.install(chain(kPc));
  for (int i = 0; i < 8; ++i) note_recorded_exit(*r.hook, kPc, *b, kPc, 0);
  EXPECT_TRUE(r.installed());  // at most once per pc
}

TEST(HookHotness, RecordedSelfExitSkips) {
  translate::Translation looped = chain(kPc), dynamic = chain(kPc), branchy = chain(kPc);
  looped.looped = true;
  dynamic.dynamic = true;
  branchy.has_branch_state = true;
  for (const auto* t : {&looped, &dynamic, &branchy}) {
    Rig r;
    TranslationRef a = r.install(*t);
    for (int i = 0; i < 6; ++i) note_recorded_exit(*r.hook, kPc, *a, kPc, 0);
    EXPECT_TRUE(r.installed());
  }
  HookSettings s;
  s.recorded_exit_with_pending = false;
  Rig r(s);
  TranslationRef a = r.install(chain(kPc));
  for (int i = 0; i < 6; ++i) note_recorded_exit(*r.hook, kPc, *a, kPc, 2);
  EXPECT_TRUE(r.installed());
  for (int i = 0; i < 4; ++i) note_recorded_exit(*r.hook, kPc, *a, kPc, 0);
  EXPECT_FALSE(r.installed());
}

// ---- intercepted exits ------------------------------------------------------------------------

TEST(HookHotness, InterceptedExitRecordsAndEvicts) {
  Rig r;
  r.hook->jit_bindings = {{0, nullptr, "svc_tick", 0x80}, {1, nullptr, "svc_mix", 0x90}};
  TranslationRef a = r.install(chain(0x2000));
  note_intercepted_exit(*r.hook, kPc, *a, 0x70, 0, 0x1234);  // no binding there
  note_intercepted_exit(*r.hook, kPc, *a, 0x90, 1, 0x1234);  // pending writes in flight
  note_intercepted_exit(*r.hook, kPc, *a, 0x90, 0, 0);       // no return address
  EXPECT_FALSE(r.hook->intercept_records.contains(kPc));
  note_intercepted_exit(*r.hook, kPc, *a, 0x90, 0, 0x1234);
  note_intercepted_exit(*r.hook, kPc, *a, 0x90, 0, 0x1234);
  note_intercepted_exit(*r.hook, kPc, *a, 0x80, 0, 0x1240);
  EXPECT_TRUE(r.installed());
  note_intercepted_exit(*r.hook, kPc, *a, 0x90, 0, 0x1234);
  EXPECT_FALSE(r.installed());
  const InterceptRecords& rec = r.hook->intercept_records.at(kPc);
  EXPECT_EQ(rec.total, 4u);
  ASSERT_EQ(rec.records.size(), 2u);
  EXPECT_EQ(rec.records[0].symbol, "svc_mix");
  EXPECT_EQ(rec.records[0].count, 3u);
  EXPECT_EQ(rec.records[1].return_address, 0x1240u);
  // The replacement is not evicted again: the rule gives up on it.
  TranslationRef b = r.install(chain(0x2000));
  note_intercepted_exit(*r.hook, kPc, *b, 0x90, 0, 0x1234);
  EXPECT_TRUE(r.installed());
  EXPECT_TRUE(b->intercept_done);
}

// The records of a pc outlive its translations: each replacement still adds the one record its
// first intercepted exit brings before it gives up, up to eight.
TEST(HookHotness, InterceptedExitRecordsAtMostEight) {
  Rig r;
  r.hook->jit_bindings = {{0, nullptr, "svc", 0x80}};
  TranslationRef a = r.install(chain(0x2000));
  uint32_t ret = 0x100;
  for (int i = 0; i < 5; ++i) note_intercepted_exit(*r.hook, kPc, *a, 0x80, 0, ret++);
  EXPECT_EQ(r.hook->intercept_records.at(kPc).records.size(), 5u);
  EXPECT_TRUE(a->intercept_done);
  for (int k = 0; k < 6; ++k) {
    TranslationRef b = r.install(chain(0x2000));
    note_intercepted_exit(*r.hook, kPc, *b, 0x80, 0, ret++);
    EXPECT_TRUE(b->intercept_done);
  }
  EXPECT_EQ(r.hook->intercept_records.at(kPc).records.size(), kInterceptRecords);
  EXPECT_EQ(r.hook->intercept_records.at(kPc).total, 11u);
}

TEST(HookHotness, InterceptedExitGivesUpOnShapes) {
  translate::Translation shapes[6];
  shapes[0].looped = true;
  shapes[1].dynamic = true;
  shapes[2].any_sploop_node = true;
  shapes[3].branch_free = true;
  shapes[4].has_branch_state = true;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Rig r;
    if (i < 5) r.hook->jit_bindings = {{0, nullptr, "svc", 0x80}};  // shape 5: no bindings at all
    TranslationRef a = r.install(shapes[i]);
    for (int k = 0; k < 5; ++k) note_intercepted_exit(*r.hook, kPc, *a, 0x80, 0, 0x10);
    EXPECT_TRUE(a->intercept_done);
    EXPECT_TRUE(r.installed());
  }
}

// ---- unexpected exits -------------------------------------------------------------------------

// Exits to other pcs are counted per translation; at the 4th, the pcs seen more than once become
// the pc's hints (most frequent first) and the translation is evicted.
TEST(HookHotness, UnexpectedExitsBecomeHints) {
  Rig r;
  TranslationRef a = r.install(chain(0x2000));
  for (uint32_t exit : {0x3000u, 0x4000u, 0x4000u}) note_unexpected_exit(*r.hook, kPc, *a, exit, 0);
  EXPECT_TRUE(r.installed());
  note_unexpected_exit(*r.hook, kPc, *a, kPc, 0);  // back at its entry: not counted
  note_unexpected_exit(*r.hook, kPc, *a, 0x3000, 0);
  EXPECT_FALSE(r.installed());
  EXPECT_EQ(r.hook->exit_hints.at(kPc), (std::vector<uint32_t>{0x3000, 0x4000}));  // tie: lower pc first
  TranslationRef b = r.install(chain(0x2000));
  note_unexpected_exit(*r.hook, kPc, *b, 0x5000, 0);
  EXPECT_TRUE(b->unexpected_done);  // one set of hints per pc
  EXPECT_TRUE(r.installed());
}

TEST(HookHotness, UnexpectedExitsWithoutRepeatsKeepCounting) {
  Rig r;
  TranslationRef a = r.install(chain(0x2000));
  for (uint32_t i = 0; i < 20; ++i) note_unexpected_exit(*r.hook, kPc, *a, 0x3000 + 4 * i, 0);
  EXPECT_TRUE(r.installed());
  EXPECT_EQ(a->unexpected_exits.size(), kExitListLength);
  EXPECT_EQ(a->unexpected_exit_runs, 20u);
  note_unexpected_exit(*r.hook, kPc, *a, 0x3000, 0);  // a repeat of a recorded pc
  EXPECT_FALSE(r.installed());
  EXPECT_EQ(r.hook->exit_hints.at(kPc), std::vector<uint32_t>{0x3000});
}

TEST(HookHotness, UnexpectedExitSkips) {
  HookSettings s;
  s.unexpected_exit_with_pending = false;
  Rig r(s);
  TranslationRef a = r.install(chain(0x2000));
  for (int i = 0; i < 6; ++i) note_unexpected_exit(*r.hook, kPc, *a, 0x3000, 1);
  EXPECT_EQ(a->unexpected_exit_runs, 0u);
  translate::Translation sploop = chain(0x2000);
  sploop.any_sploop_node = true;
  TranslationRef b = r.install(sploop, 0, kPc + 4);
  note_unexpected_exit(*r.hook, kPc + 4, *b, 0x3000, 0);
  EXPECT_TRUE(b->unexpected_done);
}

// ---- dynamic exits ----------------------------------------------------------------------------

translate::Translation dispatch_unit() {
  translate::Translation t = chain(0x2000, 5);
  t.dynamic = true;
  t.all_linked = true;
  return t;
}

TEST(HookHotness, DynamicExitsRetranslateUpToTheCap) {
  Rig r;
  TranslationRef a = r.install(dispatch_unit());
  for (uint32_t exit : {0x3000u, 0x3000u, 0x4000u}) note_dynamic_exit(*r.hook, kPc, *a, exit, true);
  note_dynamic_exit(*r.hook, kPc, *a, 0x5000, false);  // a partial run is not counted
  EXPECT_TRUE(r.installed());
  note_dynamic_exit(*r.hook, kPc, *a, 0x4000, true);
  EXPECT_FALSE(r.installed());
  EXPECT_EQ(r.hook->dynamic_hint_lists.at(kPc), (std::vector<std::vector<uint32_t>>{{0x3000, 0x4000}}));
  EXPECT_EQ(r.hook->retranslations.at(kPc), 1u);
  EXPECT_FALSE(r.hook->dynamic_exit_census.contains(kPc));
  // The default cap of 1: the replacement is not re-made again.
  TranslationRef b = r.install(dispatch_unit());
  for (int i = 0; i < 8; ++i) note_dynamic_exit(*r.hook, kPc, *b, 0x6000, true);
  EXPECT_TRUE(r.installed());
  EXPECT_TRUE(b->dynamic_done);
}

TEST(HookHotness, DynamicExitsWithAHigherCap) {
  HookSettings s;
  s.retranslate_cap = 3;
  Rig r(s);
  TranslationRef a = r.install(dispatch_unit());
  for (int i = 0; i < 4; ++i) note_dynamic_exit(*r.hook, kPc, *a, 0x3000, true);
  EXPECT_FALSE(r.installed());
  // The same exits again give no new hints: the pc is given up on.
  TranslationRef b = r.install(dispatch_unit());
  for (int i = 0; i < 4; ++i) note_dynamic_exit(*r.hook, kPc, *b, 0x3000, true);
  EXPECT_TRUE(r.installed());
  EXPECT_EQ(r.hook->retranslations.at(kPc), 3u);
  EXPECT_TRUE(b->dynamic_done);
  // A new exit pattern in a later unit of a pc with a count below the cap makes a second list.
  Rig q(s);
  TranslationRef c = q.install(dispatch_unit());
  for (int i = 0; i < 4; ++i) note_dynamic_exit(*q.hook, kPc, *c, 0x3000, true);
  TranslationRef d = q.install(dispatch_unit());
  for (int i = 0; i < 4; ++i) note_dynamic_exit(*q.hook, kPc, *d, 0x7000, true);
  EXPECT_FALSE(q.installed());
  EXPECT_EQ(q.hook->dynamic_hint_lists.at(kPc).size(), 2u);
  EXPECT_EQ(q.hook->retranslations.at(kPc), 2u);
}

TEST(HookHotness, DynamicExitSkips) {
  translate::Translation not_linked = dispatch_unit(), free_unit = dispatch_unit(), plain = chain(0x2000);
  not_linked.all_linked = false;
  free_unit.branch_free = true;
  for (const auto* t : {&not_linked, &free_unit, &plain}) {
    Rig r;
    TranslationRef a = r.install(*t);
    for (int i = 0; i < 6; ++i) note_dynamic_exit(*r.hook, kPc, *a, 0x3000, true);
    EXPECT_TRUE(a->dynamic_done);
    EXPECT_TRUE(r.installed());
  }
  HookSettings s;
  s.dynamic_retranslation = false;
  Rig r(s);
  TranslationRef a = r.install(dispatch_unit());
  for (int i = 0; i < 6; ++i) note_dynamic_exit(*r.hook, kPc, *a, 0x3000, true);
  EXPECT_TRUE(r.installed());
}

// ---- sub-steady SPLOOP exits ------------------------------------------------------------------

TEST(HookHotness, SubsteadyPairsAfterTwentyFourExits) {
  Rig r;
  r.install(translate::Translation{}, 5);
  for (int i = 0; i < 23; ++i) note_sploop_exit(*r.hook, kPc, 0x2000, 3, 5);
  EXPECT_TRUE(r.installed(5));
  note_sploop_exit(*r.hook, kPc, 0x2000, 3, 5);
  EXPECT_FALSE(r.installed(5));  // evicted from the map of the boundary's kind
  EXPECT_EQ(r.hook->substeady_pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{0x2000, 3}}));
  // A known pair, an exit pc of 0 and an ILC of 0 count nothing.
  r.install(translate::Translation{}, 5);
  for (int i = 0; i < 30; ++i) {
    note_sploop_exit(*r.hook, kPc, 0x2000, 3, 5);
    note_sploop_exit(*r.hook, kPc, 0, 3, 5);
    note_sploop_exit(*r.hook, kPc, 0x2000, 0, 5);
  }
  EXPECT_TRUE(r.installed(5));
  EXPECT_EQ(r.hook->substeady_pairs.size(), 1u);
}

TEST(HookHotness, SubsteadyPairsAtMostThreePerExit) {
  Rig r;
  for (uint32_t ilc = 1; ilc <= 5; ++ilc)
    for (int i = 0; i < 24; ++i) note_sploop_exit(*r.hook, kPc, 0x2000, ilc, 0);
  for (int i = 0; i < 24; ++i) note_sploop_exit(*r.hook, kPc, 0x3000, 9, 0);
  EXPECT_EQ(r.hook->substeady_pairs,
            (std::vector<std::pair<uint32_t, uint32_t>>{{0x2000, 1}, {0x2000, 2}, {0x2000, 3}, {0x3000, 9}}));
}

// ---- faults -----------------------------------------------------------------------------------

TEST(HookHotness, FaultBanAtTheEighthFault) {
  HookSettings s;
  s.census = true;  // the ban counts itself in the diagnostics
  Rig r(s);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(fault_ban(*r.hook, 0x40));
  EXPECT_FALSE(fault_ban(*r.hook, 0x44));  // counted per fault pc
  EXPECT_TRUE(fault_ban(*r.hook, 0x40));
  EXPECT_TRUE(fault_ban(*r.hook, 0x40));  // stays banned
  EXPECT_EQ(r.hook->banned_pcs, std::vector<uint32_t>{0x40});
  EXPECT_EQ(r.hook->diagnostics->bans, 1u);
  EXPECT_FALSE(fault_ban(*r.hook, 0));  // no fault pc recorded
  HookSettings off;
  off.fault_ban = false;
  Rig q(off);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(fault_ban(*q.hook, 0x40));
  EXPECT_TRUE(q.hook->banned_pcs.empty());
}

TEST(HookHotness, EvictTouchesOnlyItsKindsMap) {
  Rig r;
  r.install(translate::Translation{}, 0);
  r.install(translate::Translation{}, 4);
  evict_translation(*r.hook, 1, kPc);  // code 1 is the plain map
  EXPECT_FALSE(r.installed(0));
  EXPECT_TRUE(r.installed(4));
  const uint64_t epoch = r.hook->epoch;
  evict_translation(*r.hook, 9, kPc);  // no such map: only the epoch moves
  EXPECT_EQ(r.hook->epoch, epoch + 1);
  EXPECT_TRUE(r.installed(4));
}

}  // namespace
}  // namespace quimbo::emu
