// Taking over the machinery in flight at a plain boundary: the capture of delayed register
// writes (order, distances, limits, the empty queue, the hand-over of a committed run's writes)
// and the quiescence test with its carried branch.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/state/cpu_state.hpp"
#include "emu/translate_hook/shape.hpp"
#include "translate/run/context.hpp"
#include "translate/run/run.hpp"

namespace quimbo::emu {
namespace {

constexpr uint64_t kNow = 1ull << 33;  // room to look back more than 2^32 cycles

cpu::CpuState at_now() {
  cpu::CpuState s;
  s.cycle = kNow;
  s.pc = 0x100;
  return s;
}

cpu::PendingWrite write(uint64_t due, uint64_t issued, uint8_t side, uint8_t reg, uint32_t value) {
  return cpu::PendingWrite{due, issued, value, reg, side};
}

struct Capture {
  bool ok = false;
  EntryPendingShape shape;
};
Capture capture(const cpu::CpuState& s, bool empty_accepted = true, bool lever = true) {
  std::array<cpu::PendingWrite, kMaxPending> room{};
  Capture c;
  c.ok = capture_entry_pending(lever, s, empty_accepted, c.shape, room);
  return c;
}

// Writes leave in the order due cycle, issue cycle, register number; ties keep queue order.
TEST(HookCapture, SortsAndRecordsDistances) {
  cpu::CpuState s = at_now();
  s.pending = {write(kNow + 4, kNow - 1, 1, 3, 10), write(kNow + 1, kNow - 3, 0, 9, 11),
               write(kNow + 4, kNow - 2, 0, 5, 12), write(kNow + 4, kNow - 2, 0, 2, 13),
               write(kNow + 4, kNow - 2, 1, 2, 14)};
  const Capture c = capture(s);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.shape.count, 5u);
  const KeyItem want[] = {{1, 9, uint32_t(-3)}, {4, 2, uint32_t(-2)}, {4, 34, uint32_t(-2)}, {4, 5, uint32_t(-2)},
                          {4, 35, uint32_t(-1)}};
  const uint32_t values[] = {11, 13, 14, 12, 10};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(c.shape.items[i], want[i]) << i;
    EXPECT_EQ(c.shape.values[i], values[i]) << i;
  }
  EXPECT_EQ(s.pending[0].value, 10u);  // the CPU's queue is left as it was
}

// The hand-over of a committed run's slots is the capture of the queue the commit makes of them:
// order (ties of due and issue cycle and register number across sides, in slot order), distances
// and values; and it gives way to the capture where the capture fails or the commit would change
// a write.
TEST(HookCapture, HandoverIsTheCaptureOfTheCommittedQueue) {
  using Slot = translate::PendingSlot;
  const struct {
    const char* what;
    uint64_t cycle;
    std::vector<Slot> slots;
    bool handed;
  } cases[] = {
      {"one write", kNow, {{4, 2, 7, -1}}, true},
      {"unsorted with ties", kNow,
       {{32 + 3, 4, 10, -1}, {9, 1, 11, -3}, {5, 4, 12, -2}, {2, 4, 13, -2}, {32 + 2, 4, 14, -2}, {2, 4, 15, -2}},
       true},
      {"sixteen", kNow, std::vector<Slot>(16, Slot{7, 3, 1, 0}), true},
      {"due in the commit's own cycle", kNow, {{4, 0, 7, -1}}, false},
      {"issued before cycle 0", 2, {{4, 2, 7, -2}}, false},
      {"issued just after cycle 0", 2, {{4, 2, 7, -1}}, true},
  };
  for (const auto& c : cases) {
    translate::JitContext ctx{};
    ctx.base_cycle = c.cycle;
    ctx.pending_count = uint32_t(c.slots.size());
    std::copy(c.slots.begin(), c.slots.end(), ctx.pending);
    cpu::CpuState s;
    translate::commit_context_to_cpu(ctx, s);
    EntryPendingShape handed;
    std::array<uint8_t, kMaxPending> order;
    ASSERT_EQ(handover_shape(c.slots, c.cycle, handed, order), c.handed) << c.what;
    if (!c.handed) continue;
    // Each write names the slot it was taken from.
    for (uint32_t i = 0; i < handed.count; ++i) {
      ASSERT_LT(order[i], c.slots.size()) << c.what;
      EXPECT_EQ(handed.items[i], handover_item(c.slots[order[i]])) << c.what << " " << i;
      EXPECT_EQ(handed.values[i], c.slots[order[i]].value) << c.what << " " << i;
    }
    const Capture captured = capture(s);
    ASSERT_TRUE(captured.ok) << c.what;
    ASSERT_EQ(handed.count, captured.shape.count) << c.what;
    for (uint32_t i = 0; i < handed.count; ++i) {
      EXPECT_EQ(handed.items[i], captured.shape.items[i]) << c.what << " " << i;
      EXPECT_EQ(handed.values[i], captured.shape.values[i]) << c.what << " " << i;
    }
  }
}

TEST(HookCapture, Limits) {
  const uint64_t far = kNow + 0xFFFFFFFFull;
  const struct {
    const char* name;
    std::vector<cpu::PendingWrite> writes;
    bool empty_accepted;
    bool lever;
    bool ok;
  } cases[] = {
      {"empty accepted", {}, true, true, true},
      {"empty refused", {}, false, true, false},
      {"empty with the lever off", {}, true, false, true},
      {"one write, lever off", {write(kNow + 1, kNow, 0, 1, 0)}, true, false, false},
      {"one write, empty refused", {write(kNow + 1, kNow, 0, 1, 0)}, false, true, true},
      {"due now", {write(kNow, kNow - 1, 0, 1, 0)}, true, true, false},
      {"due before now", {write(kNow - 1, kNow - 2, 0, 1, 0)}, true, true, false},
      {"due 2^32 - 1 ahead", {write(far, kNow, 0, 1, 0)}, true, true, true},
      {"due 2^32 ahead", {write(far + 1, kNow, 0, 1, 0)}, true, true, false},
      {"issued 2^31 ago", {write(kNow + 1, kNow - (1ull << 31), 0, 1, 0)}, true, true, true},
      {"issued 2^31 + 1 ago", {write(kNow + 1, kNow - (1ull << 31) - 1, 0, 1, 0)}, true, true, false},
      {"issued 2^31 - 1 ahead", {write(kNow + 1, kNow + (1ull << 31) - 1, 0, 1, 0)}, true, true, true},
      {"issued 2^31 ahead", {write(kNow + 1, kNow + (1ull << 31), 0, 1, 0)}, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cpu::CpuState s = at_now();
    s.pending = c.writes;
    const Capture got = capture(s, c.empty_accepted, c.lever);
    EXPECT_EQ(got.ok, c.ok);
    if (!got.ok) {
      EXPECT_EQ(got.shape.count, 0u);
    }
  }
}

TEST(HookCapture, IssueDistanceJustInsideSigned32Bits) {
  cpu::CpuState s = at_now();
  s.pending = {write(s.cycle + 1, s.cycle - ((1ull << 31) - 1), 0, 1, 0)};
  const Capture c = capture(s);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.shape.items[0].c, uint32_t(-int64_t((1ull << 31) - 1)));
}

TEST(HookCapture, SixteenWritesButNotSeventeen) {
  cpu::CpuState s = at_now();
  for (uint8_t r = 0; r < 16; ++r) s.pending.push_back(write(kNow + 1 + r, kNow, r & 1, r, r));
  const Capture c = capture(s);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.shape.count, 16u);
  EXPECT_EQ(c.shape.items[15], (KeyItem{16, 32 + 15, 0}));
  s.pending.push_back(write(kNow + 30, kNow, 0, 20, 0));
  EXPECT_FALSE(capture(s).ok);
}

// One bad write anywhere fails the whole capture.
TEST(HookCapture, OneBadWriteFailsAll) {
  cpu::CpuState s = at_now();
  for (uint8_t r = 0; r < 5; ++r) s.pending.push_back(write(kNow + 2, kNow, 0, r, r));
  s.pending.push_back(write(kNow, kNow - 4, 1, 7, 0));
  EXPECT_FALSE(capture(s).ok);
}

// ---- quiescence -------------------------------------------------------------------------------

TEST(HookQuiescence, PlainBoundaries) {
  const struct {
    const char* name;
    std::vector<cpu::QueuedBranch> branches;
    uint32_t idle;
    bool blocked;
    std::optional<CarriedBranch> branch;
  } cases[] = {
      {"quiet", {}, 0, false, std::nullopt},
      {"idle cycles", {}, 2, true, std::nullopt},
      {"one branch later", {{kNow + 1, 0x400, 0x80}}, 0, true, CarriedBranch{1, 0x400}},
      {"one branch now", {{kNow, 0x400, 0x80}}, 0, true, std::nullopt},
      {"one branch far", {{kNow + 0x100000000ull, 0x400, 0x80}}, 0, true, std::nullopt},
      {"two branches", {{kNow + 1, 0x400, 0x80}, {kNow + 3, 0x500, 0x84}}, 0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cpu::CpuState s = at_now();
    s.branches = c.branches;
    s.idle_cycles = c.idle;
    const Quiescence q = quiescence(s);
    EXPECT_EQ(q.blocked, c.blocked);
    EXPECT_EQ(q.branch, c.branch);
    EXPECT_FALSE(q.drained);
  }
}

// Inside a SPLOOP a plain boundary is quiet only at a drained reload pass end; a branch with a
// loop buffer is never carried.
TEST(HookQuiescence, InsideASploop) {
  cpu::CpuState s = at_now();
  cpu::SploopBuffer& b = s.sploop;
  b.sched.emplace(4);
  b.dynlen = 4;
  b.body_start = kNow - 10;
  b.launch_ts = {0, 2, 4};
  b.reload_cond = cpu::Pred{1, 0};
  b.reload_pending = true;
  b.pass_end_t = 6;
  b.resumed = true;
  Quiescence q = quiescence(s);  // t 10 >= last 4 + dynlen 4
  EXPECT_FALSE(q.blocked);
  EXPECT_TRUE(q.drained);
  b.launch_ts.push_back(7);  // 7 + 4 > 10: still replaying
  EXPECT_TRUE(quiescence(s).blocked);
  b.launch_ts.pop_back();
  b.exit_t = 8;
  EXPECT_TRUE(quiescence(s).blocked);
  b.exit_t.reset();
  s.branches = {{kNow + 2, 0x400, 0x80}};
  q = quiescence(s);
  EXPECT_TRUE(q.blocked);
  EXPECT_FALSE(q.branch);
}

}  // namespace
}  // namespace quimbo::emu
