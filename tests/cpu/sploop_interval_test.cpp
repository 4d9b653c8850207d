// Loop intervals: the passes a native run's advance covers, and the refusals of their
// publication that come before the CPU is consulted. Their publication on the interpreter's own
// run of a reloading loop is in tests/emu/hook_sploop_test.cpp.
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "cpu/pipeline/sploop_interval.hpp"
#include "cpu/state/cpu_state.hpp"

namespace quimbo::cpu {
namespace {

TEST(SploopInterval, PassCount) {
  struct Case {
    const char* what;
    std::optional<uint32_t> length, park;
    uint32_t window;
    bool self_loop;
    uint64_t advance;
    bool head;
    IntervalPasses want;
  };
  const Case cases[] = {
      {"not looped, head reached", 5, 7, 10, false, 1000, true, {1, false}},
      {"not looped, head not reached", 5, 7, 10, false, 3, false, {0, true}},
      {"looped, less than a period", 5, 7, 10, true, 21, true, {0, false}},
      {"looped, whole periods", 5, 7, 10, true, 44, true, {2, false}},
      {"looped, a partial pass behind them", 5, 7, 10, true, 40, false, {1, true}},
      {"looped, advance short of the head", 5, 7, 10, true, 14, false, {0, true}},
      {"cruise-less tail", std::nullopt, 6, 10, true, 33, true, {2, false}},
      {"empty period counts as one cycle", 0, std::nullopt, 0, true, 9, true, {9, false}},
      {"sums past 32 bits do not wrap", 0xFFFFFFFFu, 0xFFFFFFFFu, 2, true, 0xFFFFFFFFu, true, {0, false}},
      {"advance past 32 bits", 0, 0, 1, true, uint64_t{1} << 40, true, {uint64_t{1} << 40, false}},
  };
  for (const Case& c : cases) {
    const IntervalPlan plan{c.length, c.park, c.window, false};
    EXPECT_EQ(interval_pass_count(plan, c.self_loop, c.advance, c.head), c.want) << c.what;
  }
}

// A pass (ii 2, 6-cycle body, 2 launches, its SPMASKR at window cycle 0) whose derivation
// refuses, or passes on to the fire, which a CPU with no loop then refuses.
TEST(SploopInterval, RefusalsBeforeAnyPublication) {
  FireRecord f;
  f.at = 1000;
  f.fire_pc = f.resume_pc = 0x1040;
  f.body_pc = 0x1000;
  f.origin = 12;
  f.ii = 2;
  f.dynlen = 6;
  f.launches = 2;
  f.reload_cond = Pred{5, 0};
  f.resumes = true;
  constexpr auto kUnset = IntervalRefusal(0xFF);
  struct Case {
    const char* what;
    uint32_t ii, window;
    std::optional<uint32_t> length;
    bool exact_close;
    uint64_t full;
    bool partial;
    std::optional<IntervalRefusal> want;  // none: refused with the reason left as it was
  };
  const Case cases[] = {
      {"no pass", 2, 4, 3, false, 0, false, std::nullopt},
      {"no cruise length", 2, 4, std::nullopt, false, 1, false, IntervalRefusal::kCruise},
      {"ii 0", 0, 4, 3, false, 0, true, IntervalRefusal::kCruise},
      {"window within the SPMASKR's cycle", 2, 1, 3, false, 0, true, IntervalRefusal::kCruise},
      {"more launches than the RILC", 2, 7, 3, false, 0, true, IntervalRefusal::kCruise},
      {"exact close without its flag", 2, 5, 3, false, 0, true, IntervalRefusal::kCruise},
      {"exact close with its flag", 2, 5, 3, true, 0, true, IntervalRefusal::kFire},
      {"still launching", 2, 4, 3, false, 0, true, IntervalRefusal::kFire},
      {"more passes than the cap", 2, 4, 3, false, kMaxIntervalPasses, true, IntervalRefusal::kFire},
  };
  for (const Case& c : cases) {
    FireRecord fc = f;
    fc.ii = c.ii;
    const IntervalPlan plan{c.length, 4, c.window, c.exact_close};
    IntervalContext ctx;
    ctx.full_passes = c.full;
    ctx.partial = c.partial;
    ctx.advance = 1u << 20;
    CpuState s;
    s.cycle = 1000 + (1u << 20);
    IntervalRefusal reason = kUnset;
    EXPECT_FALSE(publish_interval(s, fc, 0, plan, ctx, reason)) << c.what;
    EXPECT_EQ(reason, c.want.value_or(kUnset)) << c.what;
    EXPECT_FALSE(s.sploop.active()) << c.what;
  }
}

}  // namespace
}  // namespace quimbo::cpu
