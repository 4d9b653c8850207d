/*
 * Derives the passes of a software-pipelined loop from compact records and writes what native code
 * ran of them into the CpuState. The derivations are pure: pass_fire and park_at_landing turn a
 * fire record into a ReloadDescriptor, and after_park turns fire and descriptor into the next
 * fire. The publishers run in loop order, fire, cruise, park, each building on the launches the
 * one before appended. The CPU already stands at the end of the run, so `extra` tells a publisher
 * how many cycles lie behind its own step. Publishers finish their checks before the first write,
 * so a false return leaves the state unchanged.
 */
#include "cpu/pipeline/sploop_passes.hpp"

#include <algorithm>

#include "cpu/interp/sploop_engine.hpp"
#include "cpu/interp/step.hpp"

namespace quimbo::cpu {
namespace {

constexpr uint32_t kMax = 0xFFFFFFFFu;
constexpr uint64_t kTwo32 = uint64_t{1} << 32;

// 32-bit arithmetic that remembers whether any step overflowed (or went below zero).
struct Calc {
  // No operation sets this back to true, so one test after a chain of steps covers them all.
  // Results wrap, as in add(0xFFFFFFFF, 1) == 0, and may be used only once ok has been tested.
  bool ok = true;
  uint32_t add(uint32_t a, uint32_t b) {
    const uint64_t r = uint64_t(a) + b;
    if (r > kMax) ok = false;
    return uint32_t(r);
  }
  uint32_t mul(uint32_t a, uint32_t b) {
    const uint64_t r = uint64_t(a) * b;
    if (r > kMax) ok = false;
    return uint32_t(r);
  }
  uint32_t sub(uint32_t a, uint32_t b) {
    if (b > a) ok = false;
    return a - b;
  }
  uint64_t add64(uint64_t a, uint64_t b) {
    if (a > UINT64_MAX - b) ok = false;
    return a + b;
  }
};

// Avoids the sum x + y - 1, which could wrap. y must not be zero; callers reject a zero ii first.
// ceil_div(7, 3) is 3, ceil_div(6, 3) is 2.
uint32_t ceil_div(uint32_t x, uint32_t y) { return x / y + (x % y != 0 ? 1 : 0); }
uint32_t sat_add(uint32_t a, uint32_t b) { return a > kMax - b ? kMax : a + b; }

bool quiet(const CpuState& s) {
  return s.branches.empty() && !s.sploop_event && s.nop_packets == 0 && s.idle_cycles == 0 && s.prot_idle == 0 &&
         !s.deferred_pc && !s.callp_link && s.amr == 0 && s.sploop.active();
}

// The common fields of a descriptor built from a fire record.
ReloadDescriptor from_fire(const FireRecord& f) {
  ReloadDescriptor d;
  d.body_pc = f.body_pc;
  d.resume_pc = f.resume_pc;
  d.ii = f.ii;
  d.dynlen = f.dynlen;
  d.fstgfcyc = f.fstgfcyc;
  // A fire launches as many iterations as the reload count: publish_fire demands s.rilc ==
  // f.launches, and after_park turns rilc back into launches. Times and run lengths stay at their
  // zero defaults for the caller to fill in.
  d.rilc = f.launches;
  d.reload_cond = f.reload_cond;
  return d;
}

}  // namespace

// The products are unchecked here; callers have already proved that base + n * ii fits 32 bits.
// They also set b.launched themselves, and it must stay equal to launch_ts.size() because the
// publishers test that.
void append_launch_run(SploopBuffer& b, uint32_t base, uint32_t n, uint32_t ii) {
  for (uint32_t k = 0; k < n; ++k) b.launch_ts.push_back(base + k * ii);
}

// Compares only the end of the launch list: before_run entries from first_active, then run_len
// entries from run_start, both spaced ii apart. With ii 5, first_active 5, before_run 2, run_start
// 20 and run_len 2 the list must end in 5, 10, 20, 25. Older launches are not looked at.
bool launch_tail_matches(const SploopBuffer& b, const ReloadDescriptor& d) {
  const auto& ts = b.launch_ts;
  const uint64_t need = uint64_t(d.run_len) + d.before_run;
  if (ts.size() < need) return false;
  const std::size_t run_at = ts.size() - d.run_len;
  for (uint32_t k = 0; k < d.run_len; ++k)
    if (ts[run_at + k] != d.run_start + k * d.ii) return false;
  const std::size_t before_at = run_at - d.before_run;
  for (uint32_t k = 0; k < d.before_run; ++k)
    if (ts[before_at + k] != d.first_active + k * d.ii) return false;
  return true;
}

// The next pass fires at loop time R = t + resume_in, which becomes its origin, and only if the
// current pass has drained by then. With ii 2, dynlen 6, next_boundary 102 and ahead 3, the last
// launch is at 106 and drains at 112, so R must be at least 112. Descriptors that are parked,
// ended or exiting give no next fire.
std::optional<FireRecord> after_park(const FireRecord& f, const ReloadDescriptor& d, bool parked_fire) {
  if (f.body_pc != d.body_pc || f.resume_pc != d.resume_pc || f.reload_cond != d.reload_cond || f.ii != d.ii ||
      f.dynlen != d.dynlen || f.ii >= f.dynlen || f.fstgfcyc != d.fstgfcyc)
    return std::nullopt;
  if (!parked_fire || d.exit_known || d.pass_ended != 0 || d.parked != 0 || d.rilc <= 1 || f.ii == 0)
    return std::nullopt;
  const uint32_t ii = f.ii, dynlen = f.dynlen;
  Calc c;
  const uint32_t r = c.add(d.t, d.resume_in);
  const uint32_t last_of_pass = d.ahead != 0 ? c.add(d.next_boundary, c.mul(ii, d.ahead - 1)) : d.last_launch;
  const uint32_t drain = c.add(last_of_pass, dynlen);
  if (!c.ok || r < drain) return std::nullopt;
  // These sums wrap.
  uint32_t v = std::max(d.next_boundary + ii * d.ahead, dynlen);
  // A nonzero fstgfcyc adds its own lower bound for R, counted from loop time 0. The test on fstg
  // keeps the subtraction from wrapping at stage 0. Without it, a pending landing refetch costs
  // one more cycle.
  if (f.fstgfcyc != 0) {
    const KernelStage k = split_fstgfcyc(f.fstgfcyc, ii);
    v = std::max({v, k.fcyc + ii * (k.fstg > 0 ? k.fstg - 1 : 0), drain});
  } else {
    v = v + uint32_t(d.landing_refetch);
  }
  if (r < v) return std::nullopt;
  const uint64_t at = c.add64(d.cycle, d.resume_in);
  if (!c.ok) return std::nullopt;
  FireRecord out = f;
  out.at = at;
  out.fire_pc = f.resume_pc;
  out.origin = r;
  out.launches = d.rilc;
  out.resumes = true;
  return out;
}

// Describes the loop at cycle b of a fire whose launches begin at cycle a + 1. With origin 100, a
// 3, b 10 and ii 3, the launches are at 104 and 107, t is 110 and the next boundary is 110. Of 5
// launches 3 are then ahead, and the pass ends at 119. At least one launch must still be ahead,
// otherwise there is no descriptor.
std::optional<ReloadDescriptor> pass_fire(const FireRecord& f, uint32_t a, uint32_t b) {
  const uint32_t ii = f.ii, dynlen = f.dynlen;
  if (ii == 0 || ii >= dynlen) return std::nullopt;
  Calc c;
  const uint32_t a1 = c.add(a, 1);
  if (!c.ok || b <= a1) return std::nullopt;
  const uint32_t span = b - a - 1;
  const uint32_t h = ceil_div(span, ii);
  if (h >= f.launches) return std::nullopt;
  const uint32_t ahead = f.launches - h;
  const uint32_t m = c.add(a, f.origin);
  if (m == kMax) return std::nullopt;
  const uint32_t t = c.add(f.origin, b);
  const uint32_t last = c.add(c.add(c.mul(ii, h - 1), m), 1);
  const uint32_t next = c.add(last, ii);
  const uint32_t drain = c.add(c.add(c.mul(ii, ahead - 1), next), dynlen);
  const uint32_t pass_end = c.add(c.mul(ii, ahead), next);
  const uint32_t big = c.add(std::max(pass_end, dynlen), epilog_offset(f.fstgfcyc, ii));
  // The comparison with kMax protects big + 1 below from wrapping to 0, which would win the
  // minimum.
  if (!c.ok || big == kMax) return std::nullopt;
  const uint32_t r = std::min(big + 1, drain);
  if (!(pass_end < r && t < r)) return std::nullopt;
  const uint64_t cycle = c.add64(f.at, b);
  if (!c.ok) return std::nullopt;
  ReloadDescriptor d = from_fire(f);
  d.cycle = cycle;
  d.t = t;
  d.run_start = m + 1;
  d.resume_in = r - t;
  d.last_launch = last;
  d.run_len = h;
  d.first_active = last;
  d.before_run = 0;
  d.ahead = ahead;
  d.next_boundary = next;
  d.landing_refetch = true;
  d.exit_known = false;
  return d;
}

// Describes the loop when its branch lands, `a` cycles after the landing record starts. p.first is
// the last launch, so h is the time the pass drains. If that is at least two ii away, or the
// landing is off the launch grid, the loop parks; otherwise the landing itself fires the next
// pass, which needs `final`, the case of a loop that reloads.
std::optional<ReloadDescriptor> park_at_landing(const FireRecord& f, const LandingRecord& p, uint32_t a, bool final) {
  const uint32_t ii = p.ii, dynlen = p.dynlen;
  if (p.kind >= 2 || ii == 0 || ii >= dynlen) return std::nullopt;
  Calc c;
  const uint32_t fl = c.add(a, p.origin);  // the landing t
  const uint32_t h = c.add(dynlen, p.first);
  if (!c.ok || !(p.first <= fl && fl < h)) return std::nullopt;
  const uint32_t phase = (fl - p.first) % ii;
  // The launches counted as settled must have run their full dynlen by the landing.
  if (p.settled != 0) {
    const uint32_t settled_end = c.add(c.add(p.base, c.mul(ii, p.settled - 1)), dynlen);
    if (!c.ok || settled_end > fl) return std::nullopt;
  }
  const uint32_t window = c.add(fl, c.mul(2, ii));
  if (!c.ok) return std::nullopt;
  const uint64_t cycle = c.add64(p.at, a);
  if (!c.ok) return std::nullopt;
  ReloadDescriptor d = from_fire(f);
  d.ii = ii;
  d.dynlen = dynlen;
  d.cycle = cycle;

  // With first 100, ii 4 and dynlen 20, h is 120. A landing at 108 has its window end at 116 and
  // parks; without fstgfcyc it parks until h - ii = 116, so resume_in is 8.
  if (h >= window || phase != 0) {
    uint32_t park_until = 0;
    if (p.early && f.fstgfcyc != 0) {
      if (p.count < 2) return std::nullopt;
      park_until = h;
    } else {
      if (f.fstgfcyc != 0 || h < ii) return std::nullopt;
      park_until = h - ii;
    }
    if (fl >= park_until) return std::nullopt;
    uint32_t next = c.add(p.origin, ii);
    // Moves the boundary to the first grid time not before the landing: origin 100, ii 4 and a 9
    // give 112. This is the same sum as kind 1 in cruise_step and must stay so, since publish_park
    // compares the two boundaries.
    if (final && fl >= next) next = c.add(next, c.mul(ii, ceil_div(c.sub(a, ii), ii)));
    if (!c.ok) return std::nullopt;
    const uint64_t back = uint64_t(ii) * (p.count != 0 ? p.count - 1 : 0);
    d.parked = 1;
    d.park_until = park_until;
    d.pass_ended = 1;
    d.pass_end = p.origin;
    d.t = fl;
    d.run_start = back >= p.first ? 0 : p.first - uint32_t(back);
    d.resume_in = park_until - fl;
    d.last_launch = p.first;
    d.first_active = p.first;
    d.run_len = p.count;
    d.before_run = 0;
    d.ahead = 0;
    d.next_boundary = next;
    d.landing_refetch = false;
    d.exit_known = !final;
    return d;
  }
  if (!final) return std::nullopt;
  // On the grid in the last window: the landing fires the next pass.
  const uint32_t r = f.launches;
  if (r == 0 || fl == sat_add(ii, p.first)) return std::nullopt;
  const uint64_t back = uint64_t(ii) * (p.count != 0 ? p.count - 1 : 0);
  const uint32_t first = back >= p.first ? 0 : p.first - uint32_t(back);
  uint32_t done = 0;
  // Counts the launches that have drained by the landing. Launches 100 to 120 every 4 with dynlen
  // 20 and a landing at 136 give (136 - 20 - 100) / 4 + 1 = 5 done, leaving the one at 120 active.
  if (fl >= dynlen && fl - dynlen >= first) done = std::min(p.count, (fl - dynlen - first) / ii + 1);
  const uint32_t active = p.count - done;
  const uint32_t first_active = done < p.count ? c.add(first, c.mul(ii, done)) : fl;
  const uint32_t next = c.add(fl, ii);
  const uint32_t drain = c.add(r == 1 ? fl : c.add(fl, c.mul(ii, r - 1)), dynlen);
  const uint32_t pass_end = c.add(next, c.mul(ii, r - 1));
  const uint32_t big = c.add(std::max(pass_end, dynlen), epilog_offset(f.fstgfcyc, ii));
  if (!c.ok) return std::nullopt;
  const uint32_t resume = std::min(big, drain);
  if (pass_end >= resume || resume <= fl) return std::nullopt;
  d.parked = 0;
  d.pass_ended = 0;
  d.t = fl;
  d.run_start = fl;
  d.last_launch = fl;
  d.resume_in = resume - fl;
  d.run_len = 1;
  d.first_active = first_active;
  d.before_run = active;
  d.ahead = r - 1;
  d.next_boundary = next;
  d.rilc = r;
  d.landing_refetch = f.resumes;
  d.exit_known = false;
  return d;
}

// Publishes the launches of the window from cycle a + 1 up to, but not including, b. The loop must
// be waiting for its reload: ilc is 0, reload_pending is set and the pass end is known. With
// `wait`, launches must remain, and the loop is left unresumed with a landing refetch due.
bool publish_fire(CpuState& s, const FireRecord& f, uint32_t a, uint32_t b, uint32_t expected_pc, bool wait,
                  uint32_t extra) {
  const uint32_t ii = f.ii;
  if (ii == 0) return false;
  Calc c;
  const uint32_t a1 = c.add(a, 1);
  if (!c.ok || a1 >= b) return false;
  const uint32_t n = ceil_div(b - a1, ii);
  const bool enough = wait ? n < f.launches : n <= f.launches;
  const uint64_t cycle = c.add64(c.add64(f.at, b), extra);
  if (!c.ok || s.cycle != cycle) return false;
  // With extra cycles behind the window, the pc and the branches in flight belong to a later point
  // of the run and say nothing about the window's end.
  if (extra == 0 && s.pc != expected_pc) return false;
  if (s.ilc != 0 || s.rilc != f.launches || !enough) return false;
  if (wait ? !quiet(s) : !s.sploop.active()) return false;
  if (extra == 0 && !wait && !s.branches.empty()) return false;

  SploopBuffer& bu = s.sploop;
  if (bu.ii != ii || bu.dynlen != f.dynlen || bu.fstgfcyc != f.fstgfcyc || bu.resume_pc != f.resume_pc ||
      bu.reload_cond.is_absent() || bu.reload_cond != f.reload_cond)
    return false;
  if (!bu.reload_pending || !bu.pass_end_t || bu.resumed == f.resumes || bu.exit_t || bu.park_until) return false;
  if (bu.launched != bu.launch_ts.size()) return false;
  if (bu.landing_refetch && !f.resumes) return false;
  const uint32_t base = c.add(a1, f.origin);
  const uint32_t next = c.add(base, c.mul(n, ii));
  const uint32_t launched = c.add(bu.launched, n);
  if (!c.ok) return false;

  if (f.resumes) {
    bu.resumed = true;
    bu.landing_refetch = false;
  }
  bu.reload_pending = false;
  bu.pass_end_t.reset();
  bu.launched = launched;
  append_launch_run(bu, base, n, ii);
  bu.next_boundary = next;
  if (wait) {
    bu.resumed = false;
    bu.landing_refetch = true;
  }
  // Cannot wrap: n is at most f.launches, which was checked to equal rilc.
  s.ilc = s.rilc - n;
  return true;
}

// Brings the loop to the descriptor's resume time. A pass that has ended and exits is only
// compared; one that has ended and reloads gets its next boundary moved up; one still launching
// gets its remaining ilc launches and is closed, by reload or by exit.
bool publish_park(CpuState& s, const ReloadDescriptor& d, bool reload, uint32_t extra) {
  Calc c;
  if (d.resume_in == 0) return false;
  const uint64_t cycle = c.add64(c.add64(d.cycle, extra), d.resume_in);
  if (!c.ok || s.cycle != cycle || s.pc != d.resume_pc || s.ilc != d.ahead || s.rilc != d.rilc) return false;
  if (s.rilc == 0 && d.pass_ended == 0) return false;
  if (!quiet(s)) return false;
  SploopBuffer& b = s.sploop;
  if (b.ii != d.ii || b.dynlen != d.dynlen || b.fstgfcyc != d.fstgfcyc || b.resume_pc != s.pc ||
      b.reload_cond.is_absent() || b.reload_cond != d.reload_cond || b.next_boundary != d.next_boundary)
    return false;
  if (b.launched != b.launch_ts.size() || !launch_tail_matches(b, d)) return false;
  if (b.exit_t.has_value() != d.exit_known || b.resumed) return false;
  if (b.park_until.has_value() != (d.parked != 0) || (b.park_until && *b.park_until != d.park_until)) return false;
  if (b.landing_refetch != d.landing_refetch) return false;

  if (d.pass_ended != 0 && d.exit_known) {
    // Reading exit_t is valid here because its presence was matched with exit_known above.
    const uint32_t end = b.pass_end_t ? *b.pass_end_t : *b.exit_t;
    return d.pass_end == end && !b.reload_pending;
  }
  if (d.pass_ended != 0) {
    if (!b.pass_end_t || *b.pass_end_t != d.pass_end || !b.reload_pending || d.ii == 0) return false;
    const uint32_t r = c.add(d.t, d.resume_in);
    uint32_t next = b.next_boundary;
    // Steps along the grid to the first boundary not before the resume time: from 112 with ii 4
    // and a resume at 121 it moves to 124.
    if (r > next) next = c.add(next, c.mul(d.ii, ceil_div(r - next, d.ii)));
    if (!c.ok) return false;
    b.next_boundary = next;
    return true;
  }
  if (b.pass_end_t || b.reload_pending) return false;
  if (d.exit_known) return true;
  const uint32_t e = s.ilc, ii = d.ii;
  const uint32_t pass_end = c.add(b.next_boundary, c.mul(e, ii));
  const uint32_t after = c.add(pass_end, ii);
  const uint32_t launched = c.add(b.launched, e);
  uint32_t next = after;
  if (reload) {
    const uint32_t r = c.add(d.t, d.resume_in);
    const uint32_t u = r > pass_end ? r - pass_end - 1 : 0;
    // Gives the first grid time behind the pass end that is not before r. With pass_end 119, ii 3
    // and r 128, u is 8 and next is 122 + 6 = 128. The test on ii avoids a division by zero before
    // the refusal below.
    next = c.add(after, u - (ii != 0 ? u % ii : 0));
  }
  if (!c.ok || ii == 0) return false;
  append_launch_run(b, b.next_boundary, e, ii);
  b.launched = launched;
  s.ilc = 0;
  b.pass_end_t = pass_end;
  b.next_boundary = next;
  if (reload)
    b.reload_pending = true;
  else
    b.exit_t = pass_end;
  return true;
}

// Fills a loop that has just been walked through once, n cycles from its start, where n becomes
// dynlen. The loop must still be blank, with no schedule, launches or boundary, because its
// launches are written from loop time 0.
bool install_walk_schedule(CpuState& s, const WalkRecord& w, const std::vector<std::optional<SpPacket>>& sched,
                           uint32_t fstgfcyc, uint32_t resume_pc) {
  const uint64_t n64 = sched.size();
  if (n64 < 1 || n64 >= kTwo32 || w.ii == 0) return false;
  const uint32_t n = uint32_t(n64), ii = w.ii;
  const uint32_t g = ceil_div(n, ii);
  // A delayed loop's launches at times 0 to 3 take nothing from ilc. With n 10 and ii 3, g is 4
  // and u is 2: an ilc0 of 5 leaves 3, while an ilc0 of 1 ends the pass after 3 launches, at 9.
  const uint32_t u = w.delayed ? std::min(3 / ii + 1, g) : 0;
  Calc c;
  const bool ends_inside = w.ilc0 < g - u;
  uint32_t launches = 0, new_ilc = 0, pass_end = 0;
  bool holds = false;
  if (ends_inside) {
    launches = c.add(w.ilc0, u);
    pass_end = c.mul(ii, launches);
    holds = s.rilc != 0 && !w.reload_cond.is_absent() && s.pred_holds(w.reload_cond);
    if (s.rilc != w.rilc) return false;
  } else {
    launches = g;
    new_ilc = c.sub(c.add(w.ilc0, u), g);
  }
  const uint64_t cycle = c.add64(w.at, n);
  const uint32_t next = c.mul(ii, g);
  const uint32_t next_after_exit = ends_inside ? c.add(pass_end, ii) : 0;
  if (!c.ok) return false;
  if (s.cycle != cycle || s.pc != resume_pc || s.ilc != w.ilc0 || !s.branches.empty() || !quiet(s)) return false;
  SploopBuffer& b = s.sploop;
  if (b.ii != ii || b.delayed != w.delayed || b.body_start != w.at || b.dynlen || !b.sched->empty() ||
      b.launched != 0 || !b.launch_ts.empty() || !b.cond.is_absent() || b.exit_t || b.pass_end_t ||
      b.reload_pending || b.resumed || b.cond_exit_armed || b.next_boundary != 0)
    return false;

  *b.sched = sched;
  b.dynlen = n;
  b.resume_pc = resume_pc;
  b.fstgfcyc = fstgfcyc;
  b.launched = launches;
  append_launch_run(b, 0, launches, ii);
  b.next_boundary = next;
  if (ends_inside) {
    b.pass_end_t = pass_end;
    if (holds) {
      b.reload_pending = true;
    } else {
      b.exit_t = pass_end;
      b.next_boundary = next_after_exit;
    }
  }
  s.ilc = new_ilc;
  return true;
}

// Computes what `a` cycles from `end` do to launches, ilc and boundary. Kind 2 changes nothing,
// kinds 0, 1 and 5 end the pass at `end`, kind 3 only moves the boundary, and kind 4 launches. For
// kind 4 with nb 110, ii 3, end 108 and a 9, launches fall at 110, 113 and 116 and next is 119; a
// launch due exactly at the stop time is left out.
std::optional<CruiseStep> cruise_step(uint8_t kind, uint32_t ii, uint32_t ilc, uint32_t nb, uint32_t end, uint32_t a) {
  if (ii == 0 || kind > 5) return std::nullopt;
  if (kind == 2) return CruiseStep{0, ilc, nb};
  Calc c;
  const uint32_t stop = c.add(end, a);
  if (!c.ok || nb < end) return std::nullopt;
  if (kind == 0 || kind == 1 || kind == 5) {
    if (nb != end) return std::nullopt;
    uint32_t next = c.add(ii, end);
    if (kind == 1 && a >= ii) next = c.add(next, c.mul(ii, ceil_div(a - ii, ii)));
    if (!c.ok) return std::nullopt;
    return CruiseStep{0, ilc, next};
  }
  const uint32_t k = stop < nb ? 0 : ceil_div(stop - nb, ii);
  const uint32_t next = c.add(nb, c.mul(ii, k));
  if (!c.ok) return std::nullopt;
  if (kind == 3) return CruiseStep{0, ilc, next};
  // Too few launches left means the pass would end inside the cruise, which this kind does not
  // describe.
  if (ilc < k) return std::nullopt;
  return CruiseStep{k, ilc - k, next};
}

// Publishes `a` cycles behind a fire. Its branch is either landed (`land`), or still in flight and
// then must match exactly: x->due counts from the current cycle, cr.due from the cruise's start.
// Extra cycles are accepted only after a landing.
bool publish_cruise(CpuState& s, const CruiseRecord& cr, uint32_t a, uint32_t expected_pc,
                    std::optional<ExpectedBranch> x, bool land, uint32_t extra) {
  Calc c;
  std::optional<EarliestBranch> expected;
  if (extra != 0 || land) {
    if (!land || cr.due != 0 || x) return false;
  } else if (x) {
    expected = EarliestBranch{c.add64(s.cycle, x->due), x->target};
  } else if (cr.due != 0) {
    expected = EarliestBranch{c.add64(cr.at, cr.due), cr.target};
  }
  const uint64_t cycle = c.add64(c.add64(cr.at, a), extra);
  if (!c.ok || s.cycle != cycle || s.pc != expected_pc || s.ilc != cr.ilc) return false;
  if (!expected) {
    if (!s.branches.empty()) return false;
  } else if (earliest_branch(s) != expected) {
    return false;
  }
  const SploopBuffer& b = s.sploop;
  if (!b.active() || cycle - extra < b.body_start) return false;
  const uint64_t t64 = cycle - extra - b.body_start;
  if (t64 >= kTwo32) return false;
  const uint32_t t = uint32_t(t64);
  if (b.ii != cr.ii || b.delayed != cr.delayed || b.dynlen != cr.dynlen || b.next_boundary != cr.next_boundary)
    return false;
  if (b.exit_t.has_value() != (cr.kind == 2)) return false;
  if (!b.exit_t && b.reload_pending != (cr.kind == 3)) return false;
  const bool pass_ends = cr.kind == 0 || cr.kind == 1 || cr.kind == 5;
  if (pass_ends && (b.next_boundary != cr.end || b.pass_end_t)) return false;
  // The test for zero launches must come before back(), which is undefined on an empty list.
  if (b.launched != b.launch_ts.size() || b.launched == 0 || b.launch_ts.back() != cr.last) return false;
  if (!b.resumed || b.cond_exit_armed || !b.cond.is_absent() || s.idle_cycles != cr.idle) return false;
  if (sat_add(cr.end, a) != t || cr.span < a) return false;
  // The last launch must still be running at the cruise's end, except for kind 4, which keeps
  // launching, and for a pass end explicitly marked past_drain.
  if (cr.kind != 4 && !(cr.past_drain && pass_ends) && sat_add(*b.dynlen, cr.last) < t) return false;
  const auto step = cruise_step(cr.kind, cr.ii, s.ilc, b.next_boundary, cr.end, a);
  if (!step) return false;
  const uint32_t launched = c.add(b.launched, step->launches);
  if (!c.ok) return false;

  SploopBuffer& bu = s.sploop;
  bu.launched = launched;
  append_launch_run(bu, cr.next_boundary, step->launches, cr.ii);
  bu.next_boundary = step->next_boundary;
  if (pass_ends) {
    bu.pass_end_t = cr.end;
    if (cr.kind == 0)
      bu.exit_t = cr.end;
    else
      bu.reload_pending = true;
  }
  s.ilc = step->ilc;
  s.idle_cycles = s.idle_cycles > a ? s.idle_cycles - a : 0;
  // Runs last, so that the landing sees the cruise's launches and pass end, and takes the
  // landing's own cycle rather than s.cycle, which may be `extra` cycles later.
  if (land) sploop_branch_landing(s, cycle - extra);
  return true;
}

}  // namespace quimbo::cpu
