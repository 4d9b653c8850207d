// Loop passes across native runs: the derivations of the loop state at later boundaries and the
// publishing operations that write a native run's effect back into the loop buffer.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/pipeline/sploop_passes.hpp"
#include "cpu/state/cpu_state.hpp"

namespace quimbo::cpu {
namespace {

// Records and CPU states below are built from these same values, so they agree with each other and
// a refusal comes from the one field or argument a test alters.
constexpr uint32_t kBody = 0x1000;
constexpr uint32_t kResume = 0x1040;
constexpr Pred kA2{5, 0};

// Baseline record that tests copy and adjust. With launches 2 and ii 2 the fired pass covers 4
// cycles, and each iteration stays in flight for dynlen 6 cycles after its launch.
FireRecord fire() {
  FireRecord f;
  f.at = 1000;
  f.fire_pc = kResume;
  f.body_pc = kBody;
  f.resume_pc = kResume;
  f.origin = 12;
  f.ii = 2;
  f.dynlen = 6;
  f.fstgfcyc = 32;  // fstg 1, fcyc 0
  f.launches = 2;
  f.reload_cond = kA2;
  f.resumes = true;
  return f;
}

// A loop (ii 2, 6-cycle body) that waits for a reload after its pass ended at t = 8.
CpuState waiting_loop() {
  CpuState s;
  SploopBuffer& b = s.sploop;
  b.ii = 2;
  b.delayed = true;
  b.sched.emplace(6);
  (*b.sched)[0] = SpPacket{kBody, 0};
  b.dynlen = 6;
  b.resume_pc = kResume;
  b.fstgfcyc = 32;
  b.reload_cond = kA2;
  // The last launch at 6 plus ii 2 gives the pass end at 8, and the next boundary lies one ii
  // further, at 10. Keep these in step when changing one of them.
  b.launch_ts = {0, 2, 4, 6};
  b.launched = 4;
  b.pass_end_t = 8;
  b.reload_pending = true;
  b.next_boundary = 10;
  s.rilc = 2;
  s.pc = kResume;
  return s;
}

TEST(SploopPasses, PassFireDerivesTheFiredStretch) {
  // With a = 0 and b = 3 the launches fall at 13 and 15. At t = 12 + 3 = 15 only the first has
  // been made, so one is still ahead and the boundary at 15 is open. The last launch at 15 drains
  // at 15 + 6 = 21.
  const auto d = pass_fire(fire(), 0, 3);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->cycle, 1003u);
  EXPECT_EQ(d->t, 15u);
  EXPECT_EQ(d->run_start, 13u);  // the first launch of the fired pass is at origin + a + 1
  EXPECT_EQ(d->last_launch, 13u);
  EXPECT_EQ(d->next_boundary, 15u);
  EXPECT_EQ(d->ahead, 1u);
  EXPECT_EQ(d->resume_in, 5u);  // min(max(17, 6) + 2 + 1, drain 21) - 15
  EXPECT_TRUE(d->landing_refetch);
  EXPECT_FALSE(pass_fire(fire(), 0, 1)) << "b must exceed a + 1";
  EXPECT_FALSE(pass_fire(fire(), 0, 7)) << "all launches fired already";
  EXPECT_FALSE(pass_fire(fire(), 0xFFFFFFFF, 3)) << "overflow";
}

TEST(SploopPasses, AfterPark) {
  ReloadDescriptor d;
  d.body_pc = kBody;
  d.resume_pc = kResume;
  d.reload_cond = kA2;
  d.ii = 2;
  d.dynlen = 6;
  d.fstgfcyc = 32;
  d.t = 3;
  d.resume_in = 9;
  d.ahead = 1;
  d.next_boundary = 4;
  d.cycle = 500;
  d.rilc = 2;
  // The next fire lies resume_in cycles past the descriptor: 500 + 9 = 509, at loop time 3 + 9 =
  // 12. The one launch ahead, at 4, drains at 4 + 6 = 10, before that resume. The new pass gets
  // its launch count from RILC.
  const auto f = after_park(fire(), d, true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->origin, 12u);
  EXPECT_EQ(f->at, 509u);
  EXPECT_EQ(f->launches, 2u);
  EXPECT_TRUE(f->resumes);
  EXPECT_FALSE(after_park(fire(), d, false));
  d.rilc = 1;
  EXPECT_FALSE(after_park(fire(), d, true)) << "RILC <= 1";
  d.rilc = 2;
  // Launches at 4, 6 and 8 now drain at 8 + 6 = 14, past the resume at 12.
  d.ahead = 3;  // drains after the resume
  EXPECT_FALSE(after_park(fire(), d, true));
}

TEST(SploopPasses, ParkAtLanding) {
  FireRecord f = fire();
  f.fstgfcyc = 0;
  LandingRecord p;
  p.at = 2000;
  p.origin = 10;
  p.ii = 2;
  p.dynlen = 6;
  p.first = 10;
  p.count = 2;
  // Landing at t = 11, off the grid: park until the drain minus ii.
  const auto park = park_at_landing(f, p, 1, true);
  // The expected run of two launches from 8 ends at 10 and drains at 16, so the park lasts until
  // 16 - 2 = 14, which is 3 cycles after t = 11.
  ASSERT_TRUE(park);
  EXPECT_EQ(park->parked, 1u);
  EXPECT_EQ(park->park_until, 14u);
  EXPECT_EQ(park->resume_in, 3u);
  EXPECT_EQ(park->run_start, 8u);
  EXPECT_FALSE(park->exit_known);
  // Landing on the grid in the last window fires the next pass.
  f.fstgfcyc = 32;
  p.first = 4;
  p.origin = 4;
  const auto fired = park_at_landing(f, p, 4, true);
  // Here t = 4 + 4 = 8, an even distance from the origin. The next pass makes its first launch at
  // 8, leaving one ahead at 10.
  ASSERT_TRUE(fired);
  EXPECT_EQ(fired->parked, 0u);
  EXPECT_EQ(fired->t, 8u);
  EXPECT_EQ(fired->ahead, 1u);
  EXPECT_EQ(fired->next_boundary, 10u);
  p.kind = 2;
  EXPECT_FALSE(park_at_landing(f, p, 4, true));
}

TEST(SploopPasses, PublishFire) {
  const FireRecord f = fire();
  CpuState s = waiting_loop();
  s.sploop.resumed = false;
  s.cycle = 1005;
  // Cycle 1005 is the record's 1000 plus 5, so t = 17 and both launches, at 13 and 15, are past.
  // They are appended to the four old ones, and the wait for a reload ends.
  ASSERT_TRUE(publish_fire(s, f, 0, 5, kResume, false, 0)) << "n = launches is accepted without wait";
  EXPECT_EQ(s.sploop.launch_ts, (std::vector<uint32_t>{0, 2, 4, 6, 13, 15}));
  EXPECT_EQ(s.sploop.launched, 6u);
  EXPECT_EQ(s.sploop.next_boundary, 17u);
  EXPECT_TRUE(s.sploop.resumed);
  EXPECT_FALSE(s.sploop.reload_pending);
  EXPECT_FALSE(s.sploop.pass_end_t);
  EXPECT_EQ(s.ilc, 0u);

  CpuState w = waiting_loop();
  w.cycle = 1005;
  // A refused publication must leave the launch list as it was. That also lets the next call reuse
  // this loop, where only the pc differs from the accepted call.
  const CpuState before = w.clone();
  EXPECT_FALSE(publish_fire(w, f, 0, 5, kResume, true, 0)) << "with wait the same n is refused";
  EXPECT_EQ(w.sploop.launch_ts, before.sploop.launch_ts);
  EXPECT_FALSE(publish_fire(w, f, 0, 5, kResume + 4, false, 0)) << "wrong pc";
}

TEST(SploopPasses, PublishParkOrdinaryPhase) {
  CpuState s;
  SploopBuffer& b = s.sploop;
  b.ii = 2;
  b.sched.emplace(6);
  b.dynlen = 6;
  b.resume_pc = kResume;
  b.reload_cond = kA2;
  b.launch_ts = {6, 8};
  b.launched = 2;
  b.next_boundary = 10;
  s.ilc = 3;
  s.rilc = 2;
  s.pc = kResume;
  // The publication happens at the descriptor's resume, 200 + 5 = 205.
  s.cycle = 205;
  ReloadDescriptor d;
  d.cycle = 200;
  d.resume_in = 5;
  d.resume_pc = kResume;
  d.ahead = 3;
  d.rilc = 2;
  d.ii = 2;
  d.dynlen = 6;
  d.reload_cond = kA2;
  d.next_boundary = 10;
  d.run_start = 6;
  d.run_len = 2;
  d.t = 9;
  ASSERT_TRUE(publish_park(s, d, false, 0));
  // The three launches ahead start at the boundary 10 and step by ii: 10, 12, 14. They use up ILC
  // 3, and the pass ends one ii after the last, at 16.
  EXPECT_EQ(b.launch_ts, (std::vector<uint32_t>{6, 8, 10, 12, 14}));
  EXPECT_EQ(b.launched, 5u);
  EXPECT_EQ(s.ilc, 0u);
  EXPECT_EQ(b.pass_end_t, 16u);
  EXPECT_EQ(b.next_boundary, 18u);
  EXPECT_EQ(b.exit_t, 16u);
  EXPECT_FALSE(publish_park(s, d, false, 0)) << "the state has moved on";
}

TEST(SploopPasses, InstallWalkSchedule) {
  CpuState s;
  SploopBuffer& b = s.sploop;
  b.ii = 1;
  b.delayed = true;
  b.body_start = 50;
  // The schedule exists but is empty and no launch is recorded, which is the fresh state the
  // install needs. The second call below finds it filled and is refused.
  b.sched.emplace();
  s.cycle = 56;
  s.pc = kResume;
  s.ilc = 1;
  WalkRecord w;
  w.at = 50;
  w.ii = 1;
  w.ilc0 = 1;
  w.delayed = true;
  const std::vector<std::optional<SpPacket>> sched(6, SpPacket{kBody, 0});
  ASSERT_TRUE(install_walk_schedule(s, w, sched, 0, kResume));
  // The last launch at 4 plus ii 1 puts the pass end at 5, already behind the current t = 56 - 50
  // = 6. The body length comes from the six entries of the schedule.
  EXPECT_EQ(b.launch_ts, (std::vector<uint32_t>{0, 1, 2, 3, 4}));  // four unconditional + ILC 1
  EXPECT_EQ(b.pass_end_t, 5u);
  EXPECT_EQ(b.exit_t, 5u);
  EXPECT_EQ(b.next_boundary, 6u);
  EXPECT_EQ(b.dynlen, 6u);
  EXPECT_EQ(s.ilc, 0u);
  EXPECT_FALSE(install_walk_schedule(s, w, sched, 0, kResume)) << "not a fresh loop any more";
}

TEST(SploopPasses, PublishCruiseChecksTheQueuedBranch) {
  auto make = [](uint32_t target) {
    CpuState s;
    SploopBuffer& b = s.sploop;
    b.ii = 2;
    b.sched.emplace(6);
    b.dynlen = 6;
    b.body_start = 280;
    b.launch_ts = {16, 18, 20};
    b.launched = 3;
    b.exit_t = 22;
    b.pass_end_t = 22;
    b.next_boundary = 24;
    b.resumed = true;
    s.cycle = 304;
    s.pc = 0x2000;
    // The branch is due at 310, matching the record's 300 + 10, so its target alone decides
    // between the two calls below.
    s.branches.push_back({310, target, 0x1ff0});
    return s;
  };
  CruiseRecord c;
  c.at = 300;
  c.end = 20;
  c.ii = 2;
  c.dynlen = 6;
  c.last = 20;
  c.next_boundary = 24;
  c.due = 10;
  c.target = 0x500;
  c.span = 8;
  c.kind = 2;
  CpuState wrong = make(0x600);
  EXPECT_FALSE(publish_cruise(wrong, c, 4, 0x2000, std::nullopt, false, 0));
  CpuState right = make(0x500);
  EXPECT_TRUE(publish_cruise(right, c, 4, 0x2000, std::nullopt, false, 0));
}

TEST(SploopPasses, CruiseStep) {
  // Boundaries 10, 12 and 14 fall within the 5 cycles from 10. Each launches, so ILC drops from 5
  // to 2 and the next boundary is 16. With ILC 2 the same three launches cannot be paid for.
  EXPECT_EQ(cruise_step(4, 2, 5, 10, 10, 5), (CruiseStep{3, 2, 16}));
  EXPECT_FALSE(cruise_step(4, 2, 2, 10, 10, 5)) << "more launches than ILC";
  // With 3 as the first argument the same boundaries pass without a launch: the next one is still
  // 16, but ILC keeps its 5.
  EXPECT_EQ(cruise_step(3, 2, 5, 10, 10, 5), (CruiseStep{0, 5, 16}));
  // With 0 the boundary moves by a single ii, from 10 to 12, however long the stretch; with 1 it
  // moves past the whole stretch to 16.
  EXPECT_EQ(cruise_step(0, 2, 0, 10, 10, 5), (CruiseStep{0, 0, 12}));
  EXPECT_EQ(cruise_step(1, 2, 0, 10, 10, 5), (CruiseStep{0, 0, 16}));
  // With 2 both the boundary and ILC come back unchanged.
  EXPECT_EQ(cruise_step(2, 2, 1, 7, 10, 5), (CruiseStep{0, 1, 7}));
  // A zero ii gives no boundary step, so it is refused.
  EXPECT_FALSE(cruise_step(0, 0, 0, 10, 10, 5));
  EXPECT_FALSE(cruise_step(0, 2, 0, 12, 10, 5)) << "a pass end off its boundary";
}

}  // namespace
}  // namespace quimbo::cpu
