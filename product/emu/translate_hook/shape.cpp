/*
 * Turns the CPU state at a boundary into small entry records whose distances count from the
 * current cycle or the loop's body start, or declines the shape. The three loop derivations read
 * the same loop buffer and share the helpers for loop time and the end of the last pass, which
 * also keep fire and cruise apart. The quiescence test sorts the remaining states into clear,
 * drained or blocked, with a lone branch carried along. The capture and its handover counterpart
 * must order and encode writes identically, since one stands in for the other. The CPU state is
 * only read.
 */
#include "emu/translate_hook/shape.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "cpu/interp/sploop_engine.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/pipeline/sploop_handoff.hpp"

namespace quimbo::emu {
namespace {

using cpu::SploopBuffer;

// Loop time: cycle - body_start when that is defined and fits 32 bits.
std::optional<uint32_t> loop_time(const cpu::CpuState& cpu) {
  const uint64_t start = cpu.sploop.body_start;
  if (cpu.cycle < start || cpu.cycle - start > 0xFFFFFFFFull) return std::nullopt;
  return uint32_t(cpu.cycle - start);
}

// The end of the last launch's pass through the body, saturating.
uint32_t drain_end(const SploopBuffer& b) {
  // An unknown dynlen counts as 0. With the last launch at 20 and a dynlen of 12 the pass ends at
  // 32.
  const uint32_t dynlen = b.dynlen.value_or(0);
  if (b.launch_ts.empty()) return dynlen;
  const uint64_t e = uint64_t(b.launch_ts.back()) + dynlen;
  return e > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(e);
}

// Guards the later reads of (*b.sched)[0]->pc, so the schedule, its size and its first slot are
// tested in that order.
bool first_packet_present(const SploopBuffer& b) { return b.sched && !b.sched->empty() && (*b.sched)[0].has_value(); }

// A due cycle 1 to 2^32 - 1 cycles after `cycle`, as a relative distance.
std::optional<uint32_t> due_distance(uint64_t due, uint64_t cycle) {
  // Testing due <= cycle first keeps the unsigned difference from wrapping. Due 105 at cycle 100
  // gives 5; due 100 gives none.
  if (due <= cycle || due - cycle > 0xFFFFFFFFull) return std::nullopt;
  return uint32_t(due - cycle);
}

// The stalls a cruise may start under, because its record carries them: the branch as due_rel and
// target, the idle cycles as idle.
constexpr cpu::BlockerMask kCruiseStalls = cpu::kBlockBranch | cpu::kBlockIdle;

}  // namespace

std::optional<bool> reload_outcome(const cpu::CpuState& cpu, cpu::Pred cond) {
  // The range test also comes before the table lookup. Callers treat "none" differently: a fire
  // refuses it, a cruise takes it as holding.
  if (cond.creg < 1 || cond.creg > 6) return std::nullopt;
  return (cpu.regs[cpu::kPredRegIndex[cond.creg]] != 0) != (cond.z != 0);
}

// Accepts a loop whose reload is pending, whose last pass has run out and whose condition holds
// now. The first tests establish the optionals and the schedule that the later ones dereference,
// so they must stay ahead.
std::optional<FireEntry> derive_fire(const HookSettings& s, const cpu::CpuState& cpu, uint8_t pc_flags) {
  const SploopBuffer& b = cpu.sploop;
  if (pc_flags & kNoFire) return std::nullopt;
  const auto t = loop_time(cpu);
  if (b.reload_cond.is_absent() || !b.dynlen || !b.resume_pc || !first_packet_present(b) || !t) return std::nullopt;
  if (!b.reload_pending || !b.pass_end_t || b.exit_t) return std::nullopt;
  // A loop not yet resumed qualifies only as a parked fire: the pc stands exactly at the resume
  // address and the loop's exit time has been reached. The record marks this with parked = 1.
  if (!b.resumed) {
    const auto exit = cpu::sploop_exit_time(b);
    if (!s.parked_fire || cpu.pc != *b.resume_pc || !exit || *exit > *t) return std::nullopt;
  }
  if (drain_end(b) > *t) return std::nullopt;
  if (cpu::stall_blockers(cpu) != 0 || !b.cond.is_absent() || !b.delayed || b.cond_exit_armed || b.ii == 0)
    return std::nullopt;
  // The schedule must have one slot per cycle of dynlen, passes must overlap (dynlen above ii),
  // and launch_ts must hold every launch counted. A landing refetch refuses only a resumed loop.
  if (b.sched->size() != *b.dynlen || *b.dynlen <= b.ii || b.launched != b.launch_ts.size() || b.park_until ||
      (b.landing_refetch && b.resumed))
    return std::nullopt;
  if (cpu.ilc != 0 || cpu.rilc < 2) return std::nullopt;
  // Comparing the optional with true refuses both a false condition and an unreadable one.
  if (reload_outcome(cpu, b.reload_cond) != true) return std::nullopt;
  FireEntry f;
  f.cycle = cpu.cycle;
  f.pc = cpu.pc;
  f.body_pc = (*b.sched)[0]->pc;
  f.resume_pc = *b.resume_pc;
  f.t = *t;
  f.ii = b.ii;
  f.dynlen = *b.dynlen;
  f.fstgfcyc = b.fstgfcyc;
  f.rilc = cpu.rilc;
  f.negate = b.reload_cond.z;
  f.cond_reg = b.reload_cond.creg;
  f.parked = b.resumed ? 0 : 1;
  return f;
}

// Accepts only the loop's very first cycle, with nothing buffered or launched and dynlen still
// unknown, so the record needs just the counters, ii and the reload condition.
std::optional<WalkEntry> derive_walk(const HookSettings& s, const cpu::CpuState& cpu, uint8_t pc_flags) {
  const SploopBuffer& b = cpu.sploop;
  if (!s.walk_entries || (pc_flags & kNoWalk) || !b.active() || b.dynlen) return std::nullopt;
  if (cpu.cycle != b.body_start || !b.sched->empty() || b.launched != 0 || !b.launch_ts.empty()) return std::nullopt;
  if (cpu::stall_blockers(cpu) != 0 || !b.cond.is_absent() || b.ii == 0 || b.exit_t || b.pass_end_t) return std::nullopt;
  if (b.reload_pending || b.resumed || b.cond_exit_armed || b.next_boundary != 0) return std::nullopt;
  // With ilc at 0 only a delayed loop may be walked.
  if (!b.delayed && cpu.ilc == 0) return std::nullopt;
  return WalkEntry{cpu.cycle, cpu.pc, b.ii, cpu.ilc, cpu.rilc, b.reload_cond, uint8_t(b.delayed)};
}

// Describes a resumed loop with launches still running, and works out in c.ahead how many cycles
// lie before the next event the record cannot cross. A result of 0 means no cruise.
std::optional<CruiseEntry> derive_cruise(const HookSettings& s, const cpu::CpuState& cpu, uint8_t pc_flags) {
  const SploopBuffer& b = cpu.sploop;
  if (!s.cruise_entries) return std::nullopt;
  const auto t = loop_time(cpu);
  if (!b.active() || !b.dynlen || !b.resumed || !t) return std::nullopt;
  if (b.launched == 0 || b.launched != b.launch_ts.size()) return std::nullopt;
  const uint32_t end = drain_end(b);
  // The reverse of the fire's test, which needs drain_end at or before t, so no state fits both.
  if (*t >= end) return std::nullopt;
  const auto run = cpu::launch_run_summary(b, *t, *b.dynlen);
  if (!run || run->segments > 3) return std::nullopt;  // at most two irregular gaps
  if (cpu::stall_blockers(cpu) & ~kCruiseStalls) return std::nullopt;

  CruiseEntry c;
  const auto branch = cpu::earliest_branch(cpu);
  if (branch) {
    const auto rel = due_distance(branch->due, cpu.cycle);
    if (!rel) return std::nullopt;
    c.due_rel = *rel;
    c.target = branch->target;
  }
  if (!b.cond.is_absent() || b.ii == 0 || b.sched->size() != *b.dynlen || b.cond_exit_armed) return std::nullopt;

  // While an exit or a reload drains, the reach runs to the end of the last pass: end 32 at t 20
  // gives 12.
  uint32_t reach = 0;
  if (b.exit_t) {
    c.phase = kCruiseExitDrain;
    reach = end - *t;
  } else if (b.reload_pending) {
    c.phase = kCruiseReloadDrain;
    reach = end - *t;
  } else if (*t <= 3 && b.delayed) {
    // The drain phases are tested first, so this refuses only ordinary cruising in cycles 0 to 3
    // of a delayed loop.
    return std::nullopt;
  } else {
    c.phase = kCruiseOrdinary;
    // Computed in 64 bits so that overflow shows. With ii 4, ilc 5, next_boundary 8 and t 6 the
    // sum is 28 and the reach 22. A boundary already passed, or a sum beyond 32 bits, leaves the
    // reach at 0.
    const uint64_t product = uint64_t(b.ii) * cpu.ilc;
    const uint64_t sum = product + b.next_boundary;
    if (b.next_boundary >= *t && product <= 0xFFFFFFFFull && sum <= 0xFFFFFFFFull) reach = uint32_t(sum - *t);
  }
  // Stops one cycle short of the branch's due cycle. due_rel is at least 1, so the subtraction
  // cannot wrap; a branch due next cycle gives 0.
  c.ahead = branch ? std::min(c.due_rel - 1, reach) : reach;
  // Standing on a boundary with no iterations left, the cruise may still cover the rest of the
  // last pass, provided the phase says whether a reload follows.
  if (c.phase == kCruiseOrdinary && reach == 0 && b.next_boundary == *t && s.cruise_refinement) {
    const uint32_t d = branch ? std::min(c.due_rel - 1, end - *t) : end - *t;
    if (d != 0) {
      const auto holds = reload_outcome(cpu, b.reload_cond);
      // A condition that cannot be read counts as holding, but an absent one or a rilc of 0 means
      // no reload.
      const bool reload = cpu.rilc != 0 && !b.reload_cond.is_absent() && holds.value_or(true);
      c.phase = reload ? kCruiseReload : kCruiseNoReload;
      c.ahead = d;
    }
  }
  if (c.ahead == 0 || !first_packet_present(b) || (pc_flags & kNoCruise)) return std::nullopt;

  c.cycle = cpu.cycle;
  c.body_pc = (*b.sched)[0]->pc;
  c.pc = cpu.pc;
  c.t = *t;
  c.ii = b.ii;
  c.dynlen = *b.dynlen;
  // Not empty here: launched is nonzero and equals the size of launch_ts.
  c.last_launch = b.launch_ts.back();
  c.next_boundary = b.next_boundary;
  c.ilc = cpu.ilc;
  c.idle = cpu.idle_cycles;
  c.run_len = run->run_len;
  c.first_active = run->first_active;
  c.before_run = run->before_run;
  c.delayed = uint8_t(b.delayed);
  return c;
}

// A carried branch is reported with blocked still true, so a caller must look at branch before
// giving up on a blocked state.
Quiescence quiescence(const cpu::CpuState& cpu) {
  Quiescence q;
  if (cpu::stall_blockers(cpu) & ~cpu::BlockerMask(cpu::kBlockBranch)) {
    q.blocked = true;
    return q;
  }
  const SploopBuffer& b = cpu.sploop;
  if (cpu.branches.empty()) {
    if (!b.active()) return q;
    // Before the body starts the loop time is taken as 0 instead of wrapping.
    const uint32_t t = cpu.cycle < b.body_start ? 0 : uint32_t(cpu.cycle - b.body_start);
    const uint32_t last = b.launch_ts.empty() ? 0 : b.launch_ts.back();
    const bool drained = !b.reload_cond.is_absent() && b.reload_pending && b.pass_end_t && !b.exit_t && b.resumed &&
                         b.dynlen && uint32_t(last + *b.dynlen) <= t;
    q.blocked = !drained;
    q.drained = drained;
    return q;
  }
  q.blocked = true;
  // Only a single branch outside any loop can be carried, and only when due strictly later;
  // otherwise branch stays empty.
  if (cpu.branches.size() == 1 && !b.active())
    if (const auto rel = due_distance(cpu.branches[0].due, cpu.cycle)) q.branch = CarriedBranch{*rel, cpu.branches[0].target};
  return q;
}

bool capture_entry_pending(bool capture_on, const cpu::CpuState& cpu, bool empty_accepted, EntryPendingShape& out,
                           std::span<cpu::PendingWrite> room) {
  out.count = 0;
  const std::size_t n = cpu.pending.size();
  // Checked before anything is copied, since the loop below fills room and order without bounds
  // tests.
  if (n > kMaxPending || n > room.size()) return false;
  // Tested ahead of the lever, so an empty queue can be accepted even with the capture off.
  if (n == 0) return empty_accepted;
  if (!capture_on) return false;
  // The writes with their issue order, sorted by a stable insertion sort (ties in issue order): at
  // most 16 writes, and nothing to allocate on the boundary path. Only the first n orders are
  // read, so the array is left uninitialised: clearing it cost as much as the sort.
  std::array<uint64_t, kMaxPending> order;
  std::size_t got = 0;
  cpu.pending.for_each_write([&](const cpu::PendingWrite& w, uint64_t o) {
    room[got] = w;
    order[got++] = o;
  });
  const auto writes = room.first(n);
  const auto before = [](const cpu::PendingWrite& a, uint64_t ao, const cpu::PendingWrite& b, uint64_t bo) {
    if (a.due != b.due) return a.due < b.due;
    if (a.issued != b.issued) return a.issued < b.issued;
    // The side is not compared: A3 and B3 with equal due and issue cycles stay in issue order.
    // handover_shape masks its register number to match.
    if (a.reg != b.reg) return a.reg < b.reg;
    return ao < bo;
  };
  for (std::size_t i = 1; i < n; ++i) {
    const cpu::PendingWrite w = writes[i];
    const uint64_t o = order[i];
    std::size_t j = i;
    for (; j > 0 && before(w, o, writes[j - 1], order[j - 1]); --j) {
      writes[j] = writes[j - 1];
      order[j] = order[j - 1];
    }
    writes[j] = w;
    order[j] = o;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const cpu::PendingWrite& w = writes[i];
    const auto due = due_distance(w.due, cpu.cycle);
    // A write issued at 97, seen at cycle 100, gives -3, stored as 0xFFFFFFFD. The range test
    // works on the unsigned difference, taken in whichever direction does not wrap.
    const int64_t issued = int64_t(w.issued - cpu.cycle);  // two's complement distance
    const bool issued_near = w.issued >= cpu.cycle ? w.issued - cpu.cycle <= uint64_t(std::numeric_limits<int32_t>::max())
                                                   : cpu.cycle - w.issued <= uint64_t(1) << 31;
    if (!due || !issued_near) {
      // Items before this one are already written; the zero count makes them void.
      out.count = 0;
      return false;
    }
    out.items[i] = KeyItem{*due, uint32_t(w.slot()), uint32_t(int32_t(issued))};
    out.values[i] = w.value;
  }
  out.count = uint32_t(n);
  return true;
}

bool handover_shape(std::span<const translate::PendingSlot> slots, uint64_t cycle, EntryPendingShape& out,
                    std::array<uint8_t, kMaxPending>& order) {
  out.count = 0;
  const std::size_t n = slots.size();
  if (n == 0 || n > kMaxPending) return false;
  // The queue's writes as the commit makes them: register number and side from the slot's
  // index, due and issue cycles relative to `cycle`; ordered as the capture orders them (due,
  // issue, register number, then the order they were queued in, which is the slots' order).
  for (std::size_t i = 0; i < n; ++i) {
    const translate::PendingSlot& p = slots[i];
    // Here due is already relative, so 0 means not strictly later. At cycle 10 an issue distance
    // of -10 is refused too, as it lands on cycle 0.
    if (p.due == 0 || int64_t(cycle) + p.issued <= 0) return false;
    order[i] = uint8_t(i);
  }
  const auto before = [&](uint8_t a, uint8_t b) {
    const translate::PendingSlot& x = slots[a];
    const translate::PendingSlot& y = slots[b];
    if (x.due != y.due) return x.due < y.due;
    if (x.issued != y.issued) return x.issued < y.issued;
    if ((x.reg & 31) != (y.reg & 31)) return (x.reg & 31) < (y.reg & 31);
    return a < b;
  };
  // Sorts slot indices and leaves the slots alone, so order ends up as the map from shape position
  // to slot. Dues 5, 2, 5 with the other keys equal give 1, 0, 2.
  for (std::size_t i = 1; i < n; ++i) {
    const uint8_t o = order[i];
    std::size_t j = i;
    for (; j > 0 && before(o, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = o;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const translate::PendingSlot& p = slots[order[i]];
    out.items[i] = handover_item(p);
    out.values[i] = p.value;
  }
  out.count = uint32_t(n);
  return true;
}

}  // namespace quimbo::emu
