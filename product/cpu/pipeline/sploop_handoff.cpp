/*
 * Judges whether an active loop buffer can be summed up as a reload descriptor, and says why when
 * it cannot. Blocker masks collect the work in flight; reload_descriptor tests them and the
 * buffer, then returns a filled descriptor or the first refusal, which sploop_blocks_hook turns
 * into a yes or no. explain_reload_refusal walks the same state on its own and collects a short
 * reason list. The CPU state is only read here, and loop times count cycles from the body start.
 * The helpers at the end compare schedules and render values as text.
 */
#include "cpu/pipeline/sploop_handoff.hpp"

#include <algorithm>
#include <cstdio>

#include "cpu/interp/sploop_engine.hpp"
#include "cpu/interp/step.hpp"

namespace quimbo::cpu {
namespace {

constexpr uint32_t kMax = 0xFFFFFFFFu;
constexpr uint64_t kTwo32 = uint64_t{1} << 32;
// The cycles in which an SPLOOPD launches without reading ILC (the loop buffer's rule).
constexpr uint32_t kDelayedFreeCycles = 4;

// The test comes before the addition, so the sum itself cannot wrap.
uint32_t sat_add(uint32_t a, uint32_t b) { return a > kMax - b ? kMax : a + b; }
uint32_t sat_mul(uint32_t a, uint32_t b) {
  const uint64_t p = uint64_t(a) * b;
  return p > kMax ? kMax : uint32_t(p);
}
uint32_t sat_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// Gives 0 for an empty launch list; callers that must tell this from a launch at time 0 test the
// list themselves.
uint32_t last_launch(const SploopBuffer& b) { return b.launch_ts.empty() ? 0 : b.launch_ts.back(); }

// Loop time saturating at 0 before the body start (64 bits, so nothing wraps).
uint64_t loop_time(const CpuState& s) {
  return s.cycle >= s.sploop.body_start ? s.cycle - s.sploop.body_start : 0;
}

std::unexpected<ReloadRefusal> refuse(uint8_t code, uint32_t value = 0, const char* phase = nullptr) {
  ReloadRefusal r;
  r.code = code;
  r.value = value;
  r.phase = phase;
  return std::unexpected(r);
}

// No countdown, event, branch, CALLP link or AMR mode in flight.
bool quiet_apart_from_loop(const CpuState& s) {
  // Holds exactly when stall_blockers returns 0, so the two sets of conditions have to change
  // together. Neither looks at delayed writes.
  return s.branches.empty() && !s.sploop_event && s.nop_packets == 0 && s.idle_cycles == 0 && s.prot_idle == 0 &&
         !s.deferred_pc && !s.callp_link && s.amr == 0;
}

}  // namespace

const std::array<BlockerInfo, 11>& blocker_table() {
  static const std::array<BlockerInfo, 11> table = {{
      {kBlockPend, "pend", "delayed writes still in flight"},
      {kBlockBranch, "branch", "branch in flight"},
      {kBlockSploop, "sploop", "sploop still draining"},
      {kBlockSploopDone, "sploop-done", "sploop retired but not cleared"},
      {kBlockSploopEvent, "sploop-ev", "sploop event queued"},
      {kBlockNop, "nop", "nop packets outstanding"},
      {kBlockIdle, "idle", "idle cycles outstanding"},
      {kBlockProtIdle, "prot-idle", "protected idle outstanding"},
      {kBlockCallp, "callp", "callp link pending"},
      {kBlockAmr, "amr", "amr nonzero"},
      {kBlockPendNow, "pend-now", "delayed writes due this cycle (not yet committed)"},
  }};
  return table;
}

BlockerMask stall_blockers(const CpuState& s) {
  BlockerMask m = 0;
  if (!s.branches.empty()) m |= kBlockBranch;
  if (s.sploop_event) m |= kBlockSploopEvent;
  if (s.nop_packets != 0) m |= kBlockNop;
  if (s.idle_cycles != 0) m |= kBlockIdle;
  // A deferred pc shares this bit with the protected idle count, so the mask alone cannot tell
  // which of them is set.
  if (s.prot_idle != 0 || s.deferred_pc) m |= kBlockProtIdle;
  if (s.callp_link) m |= kBlockCallp;
  if (s.amr != 0) m |= kBlockAmr;
  return m;
}

BlockerMask quiescence_blockers(const CpuState& s) {
  BlockerMask m = stall_blockers(s);
  // At cycle 100 a write due at 101 sets kBlockPend and one due at 100 sets kBlockPendNow; both
  // bits can be set at once.
  s.pending.for_each_write([&](const PendingWrite& w, uint64_t) { m |= w.due > s.cycle ? kBlockPend : kBlockPendNow; });
  const SploopBuffer& b = s.sploop;
  if (b.active()) {
    // The last launch needs dynlen more cycles to drain: with a last launch at 12 and dynlen 8, a
    // resumed buffer with a known exit counts as retired from loop time 20 on.
    const bool retired = b.resumed && b.exit_t && b.dynlen && loop_time(s) >= uint64_t(last_launch(b)) + *b.dynlen;
    m |= retired ? kBlockSploopDone : kBlockSploop;
  }
  return m;
}

// The tests run in a fixed order and the first failure decides the code, so a state with several
// obstacles reports one. The early tests also guard the later dereferences of dynlen, resume_pc
// and the first schedule entry, so they must stay ahead of them.
std::expected<ReloadDescriptor, ReloadRefusal> reload_descriptor(const CpuState& s) {
  const SploopBuffer& b = s.sploop;
  if (!b.active()) return refuse(0);
  if (b.reload_cond.is_absent()) return refuse(1);
  if (!b.dynlen) return refuse(2);
  if (!b.resume_pc) return refuse(3);
  if (b.sched->empty() || !b.sched->front()) return refuse(4);
  if (s.pc != *b.resume_pc) return refuse(5);
  if (const BlockerMask m = stall_blockers(s); m != 0) return refuse(6, m);
  if (!b.cond.is_absent()) return refuse(7);
  if (!b.delayed) return refuse(8);
  if (b.cond_exit_armed) return refuse(9);
  if (b.ii == 0) return refuse(10);
  const uint32_t dynlen = *b.dynlen;
  if (b.sched->size() != dynlen) return refuse(12, uint32_t(b.sched->size()));
  if (dynlen <= b.ii) return refuse(11, dynlen);
  // Both bounds are needed before the narrowing below: a cycle before the body start would wrap,
  // and a distance of 2^32 or more would lose its high bits.
  if (s.cycle < b.body_start || s.cycle - b.body_start >= kTwo32) return refuse(16);
  const uint32_t t = uint32_t(s.cycle - b.body_start);
  if (b.launched != b.launch_ts.size() || b.launch_ts.empty()) return refuse(18);
  const auto run = launch_run_summary(b, t, dynlen);
  if (!run) return refuse(17, 0, "pass-start");
  const uint32_t last = run->last;
  // The subtraction saturates because last may still lie after t here; that is tested only on the
  // next line.
  if (run->segments > 2) return refuse(19, sat_sub(t, last));
  if (last > t) return refuse(17, 0, "before-last-launch");

  ReloadDescriptor d;
  uint32_t end = 0, r = 0;
  // Three phases follow: exit known, pass ended without a known exit, and pass still running. Each
  // sets end, the loop time of the pass end, and r, the loop time that resume_in counts towards. A
  // park time, when present, replaces the computed r.
  if (b.exit_t) {
    if (b.resumed) return refuse(24);
    if (b.reload_pending) return refuse(23);
    end = b.pass_end_t ? *b.pass_end_t : *b.exit_t;
    d.pass_ended = 1;
    d.ahead = 0;
    r = b.park_until ? *b.park_until : sploop_next_time(b, end);
  } else if (b.pass_end_t) {
    if (b.resumed) {
      ReloadRefusal f;
      f.code = 22;
      // Detail 3 means the last launch has drained, 1 that it has not: with last 10 and dynlen 8,
      // t = 18 gives 3 and t = 17 gives 1.
      f.detail = sat_add(last, dynlen) <= t ? 3 : 1;
      return std::unexpected(f);
    }
    if (!b.reload_pending) return refuse(23);
    if (s.ilc != 0) return refuse(14, s.ilc);
    r = b.park_until ? *b.park_until : sploop_drain_time(b, *b.pass_end_t, last);
    if (b.next_boundary < t) return refuse(17, 0, "past-boundary");
    d.pass_ended = 1;
    d.ahead = 0;
    end = *b.pass_end_t;
  } else {
    if (b.reload_pending) return refuse(23);
    if (b.next_boundary < t) return refuse(17, 0, "past-boundary");
    // An SPLOOPD still launches without reading ILC at its boundaries before t = 4, so ILC is
    // not yet the count of the launches to come.
    if (b.delayed && b.next_boundary < kDelayedFreeCycles) return refuse(17, 0, "delayed-start");
    if (b.resumed) return refuse(24);
    // While the pass runs, the next boundary must lie exactly one interval after the last launch.
    // With last 12 and ii 4 that is 16; a boundary of 20 is refused with a difference of 4.
    const uint32_t expected = sat_add(last, b.ii);
    if (b.next_boundary != expected) {
      ReloadRefusal f;
      f.code = 20;
      f.value = last + b.ii;
      f.difference = int64_t(b.next_boundary) - int64_t(expected);
      return std::unexpected(f);
    }
    if (s.rilc == 0) return refuse(15);
    d.ahead = s.ilc;
    // ILC counts the launches still to come, the first of them at next_boundary. With last 12, ii
    // 4, next_boundary 16, ILC 3 and dynlen 10, the final launch is at 24, the drain ends at 34
    // and the pass ends at 28. With ILC 0 the launch already made is the final one, so the drain
    // ends at 22.
    const uint32_t last_of_pass = s.ilc != 0 ? sat_add(b.next_boundary, sat_mul(s.ilc - 1, b.ii)) : last;
    const uint32_t drain_end = sat_add(last_of_pass, dynlen);
    end = sat_add(b.next_boundary, sat_mul(s.ilc, b.ii));
    const uint32_t r0 = b.park_until ? *b.park_until : sploop_next_time(b, end);
    // The drain end caps r, and r must still lie after the pass end. With end 28 and drain end 34,
    // an r0 of 40 becomes 34, while an r0 of 28 is refused.
    r = std::min(r0, drain_end);
    if (r <= end) return refuse(27, r);
    d.pass_ended = 0;
  }
  // Keeps resume_in at 1 or more and its unsigned subtraction from wrapping.
  if (r <= t) return refuse(17, 0, "empty");

  d.parked = b.park_until ? 1 : 0;
  // Read this together with parked, since 0 also stands for an absent park time.
  d.park_until = b.park_until.value_or(0);
  d.pass_end = end;
  d.cycle = s.cycle;
  d.body_pc = b.sched->front()->pc;
  d.resume_pc = *b.resume_pc;
  d.t = t;
  d.run_start = run->run_start;
  d.resume_in = r - t;
  d.ii = b.ii;
  d.dynlen = dynlen;
  d.last_launch = last;
  d.run_len = run->run_len;
  d.first_active = run->first_active;
  d.before_run = run->before_run;
  d.next_boundary = b.next_boundary;
  d.fstgfcyc = b.fstgfcyc;
  d.rilc = s.rilc;
  d.reload_cond = b.reload_cond;
  d.landing_refetch = b.landing_refetch;
  d.exit_known = b.exit_t.has_value();
  return d;
}

bool sploop_blocks_hook(const CpuState& s) {
  const SploopBuffer& b = s.sploop;
  if (!b.active() || b.reload_cond.is_absent()) return false;
  const uint64_t t = loop_time(s);
  const uint64_t drained = uint64_t(last_launch(b)) + b.dynlen.value_or(0);
  if (b.dynlen) {
    if (b.resumed && t < drained) return false;  // the buffer still drains after the resume
  } else if (s.cycle == b.body_start) {
    // With dynlen unknown, the body start is the one cycle let through; at others
    // reload_descriptor refuses with code 2.
    return false;
  }
  // reload_descriptor refuses a resumed buffer whose pass has ended, with code 22 at the latest,
  // so the drained and otherwise quiet case has to be let through before that call.
  if (b.reload_pending && b.pass_end_t && !b.exit_t && b.resumed && b.dynlen && t >= drained &&
      quiet_apart_from_loop(s))
    return false;
  return !reload_descriptor(s).has_value();
}

// ---- reason lists -----------------------------------------------------------------------------

void reasons_insert_pair(ReasonList<ReasonCode>& list, uint32_t code, uint32_t value) {
  // The first entry for a code wins: adding {8, 1} and then {8, 2} keeps the value 1. A new code
  // is dropped when the list is full.
  for (uint8_t i = 0; i < list.count; ++i)
    if (list.entries[i].code == code) return;
  if (list.count < list.entries.size()) list.entries[list.count++] = ReasonCode{code, value};
}

void reasons_insert(ReasonList<ReasonCode>& list, uint32_t code) {
  reasons_insert_pair(list, code, 0);
  // Set even if the code was already listed or found no room.
  list.flag = true;
}

void note_overflow(ReasonList<ReasonCode>& list) { reasons_insert(list, 10); }

namespace {
// Kinds 0 to 4 exclude one another, so a list built with reasons_add keeps only the first of them.
// Kind 17 matches nothing, not even itself, and may therefore repeat.
bool same_class(uint32_t a, uint32_t b) {
  if (a == 17 || b == 17) return false;
  if (a <= 4 && b <= 4) return true;
  return a == b;
}
}  // namespace

void reasons_add(ReasonList<ReasonEntry>& list, ReasonEntry e) {
  for (uint8_t i = 0; i < list.count; ++i)
    if (same_class(list.entries[i].kind, e.kind)) return;
  if (list.count < list.entries.size()) list.entries[list.count++] = e;
}

void reasons_add_flagged(ReasonList<ReasonEntry>& list, ReasonEntry e) {
  reasons_add(list, e);
  list.flag = true;
}

// Collects several reasons where reload_descriptor stops at the first. It returns early, with the
// flag set, where later steps would lack a value they need. The kinds are numbered apart from the
// refusal codes: an inactive buffer is 5 here and 0 there.
ReasonList<ReasonEntry> explain_reload_refusal(const CpuState& s) {
  ReasonList<ReasonEntry> out;
  const SploopBuffer& b = s.sploop;
  if (!b.active()) {
    reasons_add_flagged(out, {5, 0, 0});
    return out;
  }
  if (!b.dynlen) {
    reasons_add_flagged(out, {6, 0, 0});
    return out;
  }
  const uint32_t dynlen = *b.dynlen;
  if (!b.resumed) reasons_add(out, {6, 0, 0});
  if (s.cycle < b.body_start || s.cycle - b.body_start >= kTwo32) {
    reasons_add_flagged(out, {15, 0, 0});
    return out;
  }
  const uint32_t t = uint32_t(s.cycle - b.body_start);
  if (b.launched != b.launch_ts.size()) reasons_add(out, {12, 0, 0});
  if (b.launch_ts.empty()) {
    reasons_add_flagged(out, {12, 0, 0});
    return out;
  }
  const uint32_t last = last_launch(b);
  const uint32_t drain_end = sat_add(last, dynlen);
  // The value is how long ago the drain ended: with last 10, dynlen 8 and t = 21 it is 3.
  if (t >= drain_end) reasons_add(out, {7, t - drain_end, 0});
  const auto run = launch_run_summary(b, t, dynlen);
  if (!run) {
    reasons_add_flagged(out, {12, 0, 0});
    return out;
  }
  if (run->segments > 2) reasons_add(out, {13, run->segments, 0});
  if (const BlockerMask m = stall_blockers(s) & 0x3BD; m != 0) reasons_add(out, {8, m, 0});

  // Cycles until the earliest branch is due, with 0 for no branch. A branch already due returns
  // below, so a real distance is at least 1 and the two cannot be confused.
  uint32_t h = 0;
  if (const auto eb = earliest_branch(s)) {
    if (eb->due <= s.cycle || eb->due - s.cycle > kMax) {
      reasons_add_flagged(out, {8, 2, 0});
      return out;
    }
    h = uint32_t(eb->due - s.cycle);
  }
  if (!b.cond.is_absent()) reasons_add(out, {9, 0, 0});
  if (b.ii == 0) reasons_add(out, {10, 0, 0});
  if (b.sched->size() != dynlen) reasons_add(out, {11, uint32_t(b.sched->size()), 0});
  if (b.cond_exit_armed) reasons_add(out, {14, 0, 0});

  uint32_t w = 0;
  if (b.reload_pending || b.exit_t) {
    w = sat_sub(drain_end, t);
  } else {
    if (t <= 3 && b.delayed) reasons_add(out, {16, 0, 0});
    // With next_boundary 16, ii 4, ILC 3 and t = 14, until is 28 and w is 14. A zero interval, a
    // boundary already passed or an end beyond 32 bits leaves w at 0.
    const uint64_t until = uint64_t(b.next_boundary) + uint64_t(b.ii) * s.ilc;
    if (b.ii != 0 && b.next_boundary >= t && until <= kMax) w = uint32_t(until) - t;
  }

  const uint32_t v = sat_sub(drain_end, t);
  // The cycle in which the branch is due is not counted: h = 5 and v = 9 give 4, and h = 1 gives
  // 0.
  const uint32_t e = h == 0 ? v : std::min(h - 1, v);
  const bool reload_ok = s.rilc != 0 && !b.reload_cond.is_absent() && s.pred_holds(b.reload_cond);
  const bool late = !b.reload_pending && !b.exit_t && w == 0;
  const bool hinted = late && t == b.next_boundary && s.hook_hint && e != 0;
  const uint32_t gap = h == 0 ? w : std::min(h - 1, w);
  if (!hinted && gap == 0) {
    // A zero gap with a nonzero w means h is 1, so a branch is due in the next cycle. Kind 0 looks
    // at all queued branches, not just the earliest, for one that targets the resume pc.
    if (w != 0) {
      uint32_t kind = 2;
      if (b.resume_pc && std::any_of(s.branches.begin(), s.branches.end(),
                                     [&](const QueuedBranch& q) { return q.target == *b.resume_pc; }))
        kind = 0;
      else if (h < s.idle_cycles)
        kind = 1;
      reasons_add(out, {kind, s.idle_cycles, w});
    } else if (!late) {
      // Here a reload is pending or the exit is known, and w is 0 because the drain is over, so e
      // is 0 as well.
      reasons_add(out, {3, e, uint32_t(reload_ok)});
    } else if (t > b.next_boundary) {
      reasons_add(out, {4, t - b.next_boundary, uint32_t(reload_ok)});
    } else {
      reasons_add(out, {3, e, uint32_t(reload_ok)});
    }
  }
  // If a size mismatch has already added kind 11, that entry keeps its value and only the flag
  // changes.
  if (b.sched->empty() || !b.sched->front()) reasons_add_flagged(out, {11, 0, 0});
  return out;
}

// ---- verify-mode helpers ----------------------------------------------------------------------

bool sched_equal(const Schedule& a, const Schedule& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Comparing presence first makes two empty slots equal and keeps the next line from comparing
    // a packet with an empty slot.
    if (a[i].has_value() != b[i].has_value()) return false;
    if (a[i] && *a[i] != *b[i]) return false;
  }
  return true;
}

void fmt_field_diff(std::vector<std::string>& lines, std::string_view name, std::string_view interp,
                    std::string_view native) {
  // Equal texts add no line, so a list that stays empty means no field differed.
  if (interp == native) return;
  std::string line(name);
  line += ": interp ";
  line += interp;
  line += " != native ";
  line += native;
  lines.push_back(std::move(line));
}

namespace {

// Renders a list in the debug form: "[a, b]" or, in the alternate form, one element a line,
// each indented by four blanks and followed by a comma.
template <class List, class Render>
std::string debug_list(const List& list, bool alternate, Render render) {
  if (list.empty()) return "[]";
  std::string out = alternate ? "[\n" : "[";
  bool first = true;
  for (const auto& item : list) {
    if (alternate) {
      std::string text = render(item, true);
      std::string indented = "    ";
      // Indenting after each inner newline keeps a packet that spans several lines nested under
      // its list.
      for (char c : text) {
        indented += c;
        if (c == '\n') indented += "    ";
      }
      out += indented + ",\n";
    } else {
      if (!first) out += ", ";
      out += render(item, false);
    }
    first = false;
  }
  out += "]";
  return out;
}

std::string packet_text(const std::optional<SpPacket>& p, bool alternate) {
  if (!p) return "None";
  // The longest alternate text, with two ten-digit numbers, is 81 characters plus the terminator;
  // a further field needs a new count.
  char buf[96];
  if (alternate)
    std::snprintf(buf, sizeof buf, "Some(\n    SpPacket {\n        pc: %u,\n        masked: %u,\n    },\n)",
                  unsigned(p->pc), unsigned(p->masked));
  else
    std::snprintf(buf, sizeof buf, "Some(SpPacket { pc: %u, masked: %u })", unsigned(p->pc), unsigned(p->masked));
  return buf;
}

}  // namespace

std::string debug_sched(const Schedule& sched, bool alternate) { return debug_list(sched, alternate, packet_text); }

std::string fmt_u32_list(const std::vector<uint32_t>& list, bool alternate) {
  return debug_list(list, alternate, [](uint32_t v, bool) { return std::to_string(v); });
}

}  // namespace quimbo::cpu
