// The hand-off of SPLOOP state to translated code: the blocker mask, the reload descriptor with
// its refusal codes, the harness's gate, the diagnostic reason list and the verify helpers.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/pipeline/sploop_handoff.hpp"
#include "cpu/state/cpu_state.hpp"

namespace quimbo::cpu {
namespace {

constexpr uint32_t kBody = 0x1000;
constexpr uint32_t kResume = 0x1040;
constexpr uint64_t kStart = 100;

// A SPLOOPD (ii 2, 6-cycle body, reload condition A2, A2 = 1) whose fetch stopped at its
// kernel, at loop time t, with the given launches.
CpuState loop_at(uint32_t t, std::vector<uint32_t> launches, uint32_t dynlen = 6) {
  CpuState s;
  SploopBuffer& b = s.sploop;
  b.ii = 2;
  b.delayed = true;
  b.reload_cond = Pred{5, 0};
  s.regs[2] = 1;  // A2
  b.sched.emplace(dynlen);
  (*b.sched)[0] = SpPacket{kBody, 0};
  b.dynlen = dynlen;
  b.resume_pc = kResume;
  b.fstgfcyc = 32;  // fstg 1, fcyc 0: resume 2 cycles into the epilog
  b.body_start = kStart;
  b.launched = uint32_t(launches.size());
  b.launch_ts = std::move(launches);
  b.next_boundary = b.launch_ts.empty() ? 0 : b.launch_ts.back() + 2;
  s.cycle = kStart + t;
  s.pc = kResume;
  s.ilc = 3;
  s.rilc = 2;
  return s;
}

TEST(SploopHandoff, BlockerMask) {
  CpuState s;
  EXPECT_EQ(quiescence_blockers(s), 0u);
  s.cycle = 10;
  s.queue_write(0, 1, 5, 1);  // due next cycle
  EXPECT_EQ(quiescence_blockers(s), kBlockPend);
  s.pending[0].due = 10;  // due now, not committed yet
  EXPECT_EQ(quiescence_blockers(s), kBlockPendNow);
  s.pending.clear();
  s.branches.push_back({16, 0x40, 0});
  s.idle_cycles = 2;
  s.deferred_pc = 0x20;
  s.amr = 1;
  s.callp_link = 1;
  s.nop_packets = 1;
  s.sploop_event = SploopEvent::kernel(0);
  EXPECT_EQ(stall_blockers(s), 0x3F2u);
  EXPECT_EQ(quiescence_blockers(s), 0x3F2u);
  CpuState l = loop_at(3, {0, 2});
  EXPECT_EQ(quiescence_blockers(l), kBlockSploop);
  l.sploop.exit_t = 4;
  l.sploop.resumed = true;
  l.cycle = kStart + 8;  // last + dynlen
  EXPECT_EQ(quiescence_blockers(l), kBlockSploopDone);
  EXPECT_STREQ(blocker_table()[10].tag, "pend-now");
  EXPECT_STREQ(blocker_table()[3].description, "sploop retired but not cleared");
}

TEST(SploopHandoff, OrdinaryPhaseDescriptor) {
  CpuState s = loop_at(3, {0, 2});
  const auto d = reload_descriptor(s);
  ASSERT_TRUE(d) << int(d.error().code);
  EXPECT_EQ(d->pass_ended, 0u);
  EXPECT_EQ(d->pass_end, 10u);  // next boundary 4 + ILC 3 x ii 2
  EXPECT_EQ(d->resume_in, 9u);  // R = min(10 + 2, drain 8 + 6) = 12
  EXPECT_EQ(d->ahead, 3u);
  EXPECT_EQ(d->body_pc, kBody);
  EXPECT_EQ(d->run_start, 0u);
  EXPECT_EQ(d->run_len, 2u);
  EXPECT_FALSE(d->exit_known);
  EXPECT_FALSE(sploop_blocks_hook(s));
  s.rilc = 0;
  EXPECT_EQ(reload_descriptor(s).error().code, 15);
  EXPECT_TRUE(sploop_blocks_hook(s));
  s.rilc = 2;
  s.cycle = kStart + 5;  // the boundary at 4 has not been taken
  const auto late = reload_descriptor(s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, 17);
  EXPECT_STREQ(late.error().phase, "past-boundary");
  // Without an epilog offset the resume falls on the pass end: nothing for native code to run.
  s.cycle = kStart + 3;
  s.sploop.fstgfcyc = 0;
  EXPECT_EQ(reload_descriptor(s).error().code, 27);
  // The SPLOOPD's boundary at 2 still launches without reading ILC: ILC is not yet the count of
  // the launches to come (one short), so the core offers no descriptor there.
  CpuState early = loop_at(1, {0});
  const auto free_launch = reload_descriptor(early);
  ASSERT_FALSE(free_launch);
  EXPECT_EQ(free_launch.error().code, 17);
  EXPECT_STREQ(free_launch.error().phase, "delayed-start");
  early.sploop.delayed = false;  // a plain SPLOOP is refused for that before (code 8)
  EXPECT_EQ(reload_descriptor(early).error().code, 8);
}

TEST(SploopHandoff, ExitDrainAndPark) {
  CpuState s = loop_at(9, {0, 2, 4, 6});
  s.ilc = 0;
  s.sploop.exit_t = 8;
  s.sploop.pass_end_t = 8;
  auto d = reload_descriptor(s);
  ASSERT_TRUE(d) << int(d.error().code);
  EXPECT_EQ(d->pass_ended, 1u);
  EXPECT_TRUE(d->exit_known);
  EXPECT_EQ(d->resume_in, 1u);  // R = max(8, 6) + 2
  EXPECT_EQ(d->first_active, 6u);
  s.cycle = kStart + 10;
  const auto empty = reload_descriptor(s);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, 17);
  EXPECT_STREQ(empty.error().phase, "empty");
  s.sploop.park_until = 30;
  d = reload_descriptor(s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->parked, 1u);
  EXPECT_EQ(d->park_until, 30u);
  EXPECT_EQ(d->resume_in, 20u);
  s.sploop.resumed = true;
  EXPECT_EQ(reload_descriptor(s).error().code, 24);
}

TEST(SploopHandoff, RefusalOrder) {
  struct Case {
    const char* what;
    void (*change)(CpuState&);
    uint8_t code;
  };
  const Case cases[] = {
      {"no loop", [](CpuState& s) { s.sploop.sched.reset(); }, 0},
      {"no reload condition", [](CpuState& s) { s.sploop.reload_cond = Pred::absent(); }, 1},
      {"no kernel", [](CpuState& s) { s.sploop.dynlen.reset(); }, 2},
      {"no resume pc", [](CpuState& s) { s.sploop.resume_pc.reset(); }, 3},
      {"empty first entry", [](CpuState& s) { (*s.sploop.sched)[0].reset(); }, 4},
      {"elsewhere", [](CpuState& s) { s.pc = kBody; }, 5},
      {"idle", [](CpuState& s) { s.idle_cycles = 1; }, 6},
      {"SPLOOPW", [](CpuState& s) { s.sploop.cond = Pred{1, 0}; }, 7},
      {"SPLOOP", [](CpuState& s) { s.sploop.delayed = false; }, 8},
      {"armed", [](CpuState& s) { s.sploop.cond_exit_armed = true; }, 9},
      {"short schedule", [](CpuState& s) { s.sploop.sched->pop_back(); }, 12},
      {"short body", [](CpuState& s) { s.sploop.ii = 6; }, 11},
      {"before the body", [](CpuState& s) { s.cycle = 5; }, 16},
      {"count", [](CpuState& s) { s.sploop.launched = 7; }, 18},
      {"pending reload while launching", [](CpuState& s) { s.sploop.reload_pending = true; }, 23},
      {"irregular boundary", [](CpuState& s) { s.sploop.next_boundary = 6; }, 20},
      {"ILC left at a pass end",
       [](CpuState& s) {
         s.sploop.pass_end_t = 3;
         s.sploop.reload_pending = true;
       },
       14},
  };
  for (const Case& c : cases) {
    CpuState s = loop_at(3, {0, 2});
    c.change(s);
    const auto d = reload_descriptor(s);
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error().code, c.code) << c.what;
  }
  CpuState s = loop_at(3, {0, 2});
  s.idle_cycles = 1;
  EXPECT_EQ(reload_descriptor(s).error().value, kBlockIdle);
  s = loop_at(3, {0, 2});
  s.sploop.next_boundary = 6;
  EXPECT_EQ(reload_descriptor(s).error().difference, 2);
}

TEST(SploopHandoff, TwoSegmentsAcceptedThreeRefused) {
  CpuState s = loop_at(9, {0, 2, 4, 7, 9}, 20);
  s.ilc = 2;
  const auto d = reload_descriptor(s);
  ASSERT_TRUE(d) << int(d.error().code);
  EXPECT_EQ(d->run_start, 7u);
  EXPECT_EQ(d->run_len, 2u);
  EXPECT_EQ(d->first_active, 2u);
  EXPECT_EQ(d->before_run, 2u);
  CpuState t = loop_at(12, {0, 2, 4, 7, 9, 12}, 20);
  const auto r = reload_descriptor(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 19);
}

TEST(SploopHandoff, HookGate) {
  CpuState none;
  EXPECT_FALSE(sploop_blocks_hook(none));
  CpuState s = loop_at(3, {0, 2});
  s.rilc = 0;
  EXPECT_TRUE(sploop_blocks_hook(s));
  s.sploop.reload_cond = Pred::absent();
  EXPECT_FALSE(sploop_blocks_hook(s)) << "a loop without a reload condition never blocks";
  // Drained, waiting for a reload, quiet: the hook may take the boundary.
  CpuState w = loop_at(20, {0, 2, 4});
  w.ilc = 0;
  w.sploop.pass_end_t = 6;
  w.sploop.reload_pending = true;
  w.sploop.resumed = true;
  EXPECT_FALSE(sploop_blocks_hook(w));
  w.branches.push_back({200, 0x10, 0});
  EXPECT_TRUE(sploop_blocks_hook(w));
  // Recording: only the body's first cycle is offered.
  CpuState r = loop_at(0, {0});
  r.sploop.dynlen.reset();
  EXPECT_FALSE(sploop_blocks_hook(r));
  r.cycle += 1;
  EXPECT_TRUE(sploop_blocks_hook(r));
}

TEST(SploopHandoff, ExplainRefusal) {
  const auto none = explain_reload_refusal(CpuState{});
  ASSERT_EQ(none.count, 1);
  EXPECT_EQ(none.entries[0].kind, 5u);
  EXPECT_TRUE(none.flag);
  EXPECT_EQ(none.entries[1].kind, 17u) << "empty slots";

  // Still launching, not resumed, the next boundary now with ILC = 0: one timing entry.
  CpuState s = loop_at(4, {0, 2});
  s.ilc = 0;
  const auto r = explain_reload_refusal(s);
  ASSERT_EQ(r.count, 2);
  EXPECT_EQ(r.entries[0].kind, 6u);
  EXPECT_EQ(r.entries[1], (ReasonEntry{3, 4, 1}));  // E = drain 8 - t 4; reload possible
  EXPECT_FALSE(r.flag);
}

TEST(SploopHandoff, ReasonInserts) {
  ReasonList<ReasonCode> codes;
  reasons_insert_pair(codes, 3, 7);
  reasons_insert_pair(codes, 3, 9);
  EXPECT_EQ(codes.count, 1);
  EXPECT_EQ(codes.entries[0].value, 7u);
  EXPECT_FALSE(codes.flag);
  note_overflow(codes);
  EXPECT_TRUE(codes.flag);
  EXPECT_EQ(codes.entries[1].code, 10u);
  for (uint32_t c = 100; c < 140; ++c) reasons_insert_pair(codes, c, 0);
  EXPECT_EQ(codes.count, 32) << "a full list drops inserts";

  struct Detail {
    uint8_t kind;
    uint32_t x;
  };
  ReasonList<Detail> details;
  reasons_push_detail(details, Detail{4, 1});
  reasons_push_detail(details, Detail{4, 2});
  reasons_push_detail(details, Detail{28, 1});
  reasons_push_detail_flagged(details, Detail{28, 2});
  EXPECT_EQ(details.count, 3);
  EXPECT_TRUE(details.flag);

  ReasonList<ReasonEntry> entries;
  reasons_add(entries, {1, 0, 0});
  reasons_add(entries, {3, 0, 0});  // same class as 1
  reasons_add(entries, {7, 0, 0});
  reasons_add(entries, {17, 0, 0});
  reasons_add(entries, {17, 0, 0});
  EXPECT_EQ(entries.count, 4);
}

TEST(SploopHandoff, VerifyHelpers) {
  const Schedule a = {SpPacket{4096, 0}, std::nullopt, SpPacket{4100, 3}};
  Schedule b = a;
  EXPECT_TRUE(sched_equal(a, b));
  b[2]->masked = 1;
  EXPECT_FALSE(sched_equal(a, b));
  b[2].reset();
  EXPECT_FALSE(sched_equal(a, b));
  EXPECT_EQ(debug_sched(a), "[Some(SpPacket { pc: 4096, masked: 0 }), None, Some(SpPacket { pc: 4100, masked: 3 })]");
  EXPECT_EQ(debug_sched({std::nullopt, SpPacket{1, 2}}, true),
            "[\n    None,\n    Some(\n        SpPacket {\n            pc: 1,\n            masked: 2,\n        },\n    ),\n]");
  EXPECT_EQ(fmt_u32_list({1, 2, 3}), "[1, 2, 3]");
  EXPECT_EQ(fmt_u32_list({1, 2}, true), "[\n    1,\n    2,\n]");
  EXPECT_EQ(fmt_u32_list({}), "[]");
  std::vector<std::string> lines;
  fmt_field_diff(lines, "ilc", "3", "3");
  fmt_field_diff(lines, "ilc", "3", "2");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ilc: interp 3 != native 2");
}

}  // namespace
}  // namespace quimbo::cpu
