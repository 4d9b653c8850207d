/*
 * Checks the processor state on its own, without running an instruction: its starting values, the
 * queue of delayed register writes, predicate tests, cloning, the recycling of loop-buffer storage
 * and the event texts. Every test builds its own objects, so order does not matter. Register
 * numbers are flat throughout: side times 32 plus number, A registers first, so B4 is regs[36].
 */
#include "cpu/state/cpu_state.hpp"

#include <gtest/gtest.h>

namespace quimbo::cpu {
namespace {

TEST(CpuState, NewStateStartsClear) {
  const CpuState s;
  for (uint32_t r : s.regs) EXPECT_EQ(r, 0u);
  EXPECT_EQ(s.pc, 0u);
  EXPECT_EQ(s.cycle, 0u);
  EXPECT_EQ(s.slot_pc, 0u);
  // The one register checked here that must not start at zero.
  EXPECT_EQ(s.gfpgfr, 0x0700001Du);
  const uint32_t others[] = {s.amr,  s.csr,  s.ifr,  s.ier,   s.istp,  s.irp,
                             s.nrp,  s.ilc,  s.rilc, s.tsch,  s.gplya, s.gplyb};
  for (uint32_t v : others) EXPECT_EQ(v, 0u);
  EXPECT_EQ(s.tsc_base, 0u);
  EXPECT_FALSE(s.tsc_running);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(s.branches.empty());
  EXPECT_TRUE(s.branch_events.empty());
  // A sum of unsigned counters checks them in one line; a counter that starts at a small non-zero
  // value makes it fail.
  EXPECT_EQ(s.nop_packets + s.idle_cycles + s.prot_idle, 0u);
  EXPECT_FALSE(s.deferred_pc || s.callp_link || s.branch_from);
  EXPECT_FALSE(s.sploop.active());
  EXPECT_FALSE(s.sploop_event.has_value());
  EXPECT_FALSE(s.spare_storage.has_value());
  EXPECT_FALSE(s.trace.has_value());
  EXPECT_TRUE(s.replay_cache.empty());
  EXPECT_TRUE(s.decode_cache.empty());
  EXPECT_EQ(s.decode_epoch + s.decode_flushes + s.decode_misses + s.replay_cache_epoch +
                s.replayed_packets,
            0u);
  EXPECT_FALSE(s.hook_hint);
}

TEST(CpuState, QueuedWritesStayInvisibleUntilCommitted) {
  CpuState s;
  s.cycle = 41;
  s.regs[reg_index(1, 4)] = 7;
  s.queue_write(1, 4, 99, 1);
  s.queue_write(1, 36, 5, 4);  // only the low 5 bits of the number count: B4 again
  s.queue_write(3, 0, 1, 2);   // and only the low bit of the side: B0
  // Nothing has committed the queue, so the old 7 must still be read although two writes to B4 are
  // waiting.
  EXPECT_EQ(s.read_reg(1, 4), 7u);
  ASSERT_EQ(s.pending.size(), 3u);
  // Due cycle, issue cycle, value, number, side: issued in cycle 41 with delay 1, so due in 42.
  EXPECT_EQ(s.pending[0], (PendingWrite{42, 41, 99, 4, 1}));
  EXPECT_EQ(s.pending[1], (PendingWrite{45, 41, 5, 4, 1}));
  // Side 3 keeps its low bit, 1, so the slot is 1 * 32 + 0 = 32.
  EXPECT_EQ(s.pending[2].slot(), 32u);
  // The text puts the slot first and the issue cycle last, unlike the field order, and prints in
  // decimal.
  EXPECT_EQ(s.pending[0].text(), "(36, 42, 99, 41)");
  EXPECT_EQ((QueuedBranch{47, 0x1000, 0x0FE0}).text(), "(47, 4096, 4064)");
  // Without the mask this would reach regs[36], which holds 7, and fail against the 0 in A4.
  EXPECT_EQ(s.read_reg(0, 36), s.regs[4]);  // A4
}

TEST(CpuState, PredicatesTestTheirRegister) {
  // creg 1..6 test B0, B1, B2, A1, A2, A0.
  const unsigned reg_of[7] = {0, 32, 33, 34, 1, 2, 0};
  for (uint8_t creg = 1; creg <= 6; ++creg) {
    for (uint8_t z = 0; z <= 1; ++z) {
      // 1 and 0x80000000 show that the whole word is tested, not one end of it.
      for (uint32_t value : {0u, 1u, 0x80000000u}) {
        CpuState s;
        // With value 0, a predicate that read the wrong register would see non-zero and give the
        // opposite answer.
        for (uint32_t& r : s.regs) r = 0xFFFFFFFF;  // every other register non-zero
        s.regs[reg_of[creg]] = value;
        const bool expect = z ? value == 0 : value != 0;
        EXPECT_EQ(s.pred_holds(Pred{creg, z}), expect)
            << "creg " << int(creg) << " z " << int(z) << " value " << value;
      }
    }
  }
  CpuState s;
  EXPECT_TRUE(s.pred_holds(Pred{0, 0}));      // unconditional
  EXPECT_TRUE(s.pred_holds(Pred::absent()));  // no predicate
  EXPECT_TRUE(s.pred_holds(Pred{6, 1}));      // A0 is 0 and z set
  EXPECT_FALSE(s.pred_holds(Pred{1, 0}));     // B0 is 0 and z clear
}

TEST(CpuState, CloneCopiesEveryListIndependently) {
  CpuState s;
  s.regs[10] = 3;
  s.cycle = 12;
  s.queue_write(0, 1, 2, 1);
  s.branches.push_back({18, 0x2000, 0x1000});
  s.branch_events.push_back(BranchEvent{"B", 18, 0x1000, 0x2000, 0, 2, 0, 0x1000, 0x400});
  s.trace.emplace().push_back("cycle 1 INSTALL");
  s.sploop_event = SploopEvent::kernel(9);
  s.sploop.sched.emplace().push_back(SpPacket{0x1000, 3});
  s.sploop.launch_ts = {0, 2};
  s.decode_epoch = 4;
  s.replay_cache.push_back({replay_key(0x1000, 3), SharedPacket()});

  // Changes go to the clone and the checks read the source, so a list shared between the two would
  // show up.
  CpuState c = s.clone();
  c.pending[0].value = 77;
  c.branches.clear();
  c.trace->push_back("more");
  c.sploop.sched->clear();
  c.regs[10] = 4;
  EXPECT_EQ(s.pending[0].value, 2u);
  EXPECT_EQ(s.branches.size(), 1u);
  EXPECT_EQ(s.trace->size(), 1u);
  EXPECT_EQ(s.sploop.sched->size(), 1u);
  EXPECT_EQ(s.regs[10], 3u);
  EXPECT_EQ(c.decode_epoch, 4u);
  EXPECT_EQ(c.branch_events[0].mnemonic, std::string("B"));
  EXPECT_EQ(c.sploop_event, s.sploop_event);
  EXPECT_EQ(c.replay_cache.size(), 1u);
}

// clear() empties the buffer but passes its vectors' capacity to the spare, so a later loop can
// avoid allocating.
TEST(SploopBuffer, ClearKeepsTheLargerStorage) {
  std::optional<SploopSpare> spare;
  SploopBuffer b;
  b.sched.emplace(100);
  b.launch_ts.assign(10, 1);
  b.clear(spare);
  EXPECT_FALSE(b.active());
  ASSERT_TRUE(spare.has_value());
  EXPECT_TRUE(spare->sched.empty());
  EXPECT_GE(spare->sched.capacity(), 100u);
  EXPECT_GE(spare->launch_ts.capacity(), 10u);
  EXPECT_TRUE(b.launch_ts.empty());

  // A smaller loop keeps the spare storage; a larger launch list replaces it.
  b.sched.emplace(5);
  b.launch_ts.assign(50, 2);
  b.clear(spare);
  // The two vectors are judged separately: the schedule keeps its 100 over the new 5, while the
  // launch list goes from 10 to 50.
  EXPECT_GE(spare->sched.capacity(), 100u);
  EXPECT_GE(spare->launch_ts.capacity(), 50u);
  EXPECT_TRUE(spare->launch_ts.empty());
  EXPECT_FALSE(b.active());
}

// The loop trace embeds this text in its PARK lines, which are compared literally, so spacing and
// field order matter.
TEST(SploopEvent, DebugTexts) {
  EXPECT_EQ(SploopEvent::begin(false, 2, Pred::absent(), Pred::absent()).debug(),
            "Begin { delayed: false, ii: 2, cond: None, reload_cond: None }");
  EXPECT_EQ(SploopEvent::begin(true, 1, Pred{1, 0}, Pred{6, 1}).debug(),
            "Begin { delayed: true, ii: 1, cond: Some(Pred { creg: 1, z: false }), "
            "reload_cond: Some(Pred { creg: 6, z: true }) }");
  EXPECT_EQ(SploopEvent::kernel(9).debug(), "Kernel { fstgfcyc: 9 }");
}

}  // namespace
}  // namespace quimbo::cpu
