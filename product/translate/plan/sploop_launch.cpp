/*
 * Turns an SPLOOP packet into a launch plan, or a refusal that says why not. plan_sploop_launch
 * checks the packet, collects the slots that run beside the SPLOOP, scans the body and derives the
 * loop's shape. Then read_shadow plans the code behind the SPKERNEL that runs while the last
 * launches drain, and decides how a branch out of it leaves the plan. The cycle formulas work on a
 * plan whose shape and shadow lists are filled in, except overlap_window, which read_shadow itself
 * needs first. The text functions turn refusals, including those of the fire and cruise planners,
 * into tagged strings.
 */
#include "translate/plan/sploop_launch.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <optional>

#include "cpu/fetch/fetch.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "cpu/interp/sploop_engine.hpp"
#include "cpu/isa/decode.hpp"
#include "cpu/mem/memory_map.hpp"
#include "translate/plan/slot_timing.hpp"
#include "translate/plan/sploop_body.hpp"
#include "translate/plan/sploop_slots.hpp"

namespace quimbo::translate {
namespace {

namespace sr = sploop_refusal;
using namespace sploop_slots;

// The result is cut at 159 characters, so callers pass only numbers and short words through it and
// join open-ended strings such as mnemonics with +.
[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...) {
  char buf[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Merges the lambdas handed to std::visit into one overload set. They must all return the same
// type, which is why those returning a bare literal spell out std::string.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The refusal of a shadow packet that plan_packet declined, at the packet's pc.
SploopRefusal overlap_refusal(const Refusal& r, uint32_t pc) {
  switch (r.kind) {
    case Refusal::Kind::Branch: return sr::BranchInBody{std::string("overlap:") + end_word(r.why.kind), pc};
    case Refusal::Kind::Sploop: return malformed("overlap-read:sploop", pc);
    case Refusal::Kind::Predicated: return malformed("overlap-read:predicated", pc);
    case Refusal::Kind::ProtectedLoad: return sr::ProtectedLoad{};
    case Refusal::Kind::Unsupported: return sr::UnsupportedOp{r.mnemonic};
    case Refusal::Kind::DecodeGap: return malformed("overlap-read:decode-gap", pc);
    case Refusal::Kind::FetchFault: return malformed("overlap-read:fetch-fault", pc);
    case Refusal::Kind::Cap: return malformed("overlap-read:cap", pc);
  }
  return malformed("overlap-read:cap", pc);
}

// The "overlap-plan:" prefix marks a branch that plan_packet accepted but this plan cannot hold;
// "overlap:" marks one that plan_packet itself declined.
SploopRefusal plan_problem(const char* what, uint32_t pc) {
  return sr::BranchInBody{std::string("overlap-plan:") + what, pc};
}

// Where a slot sits in the plan's shadow lists.
struct ShadowSlot {
  // Positions are kept as indices, not pointers, because the lists still grow by push_back after a
  // slot is noted.
  bool in_tail = false;
  std::size_t packet = 0;
  std::size_t slot = 0;
};

// A shadow exit taken into the plan: its branch, where its slot is and when it lands.
struct RecordedExit {
  // An exit is only noted while the shadow is read: whether it lands at the plan's end or later
  // depends on the final cycle count and resume_pc, known once the loop is done.
  ExitBranch branch;
  ShadowSlot at;
  uint32_t pc = 0;
  uint64_t landing = 0;
};

// A static redirect in flight in the shadow.
struct Redirect {
  uint64_t landing = 0;
  uint32_t target = 0;
};

// Reads the shadow code of the plan (its overlap and tail) and settles its exit.
std::optional<SploopRefusal> read_shadow(const cpu::MemoryMap& mem, const TranslateEnv& env, SpLoopLaunch& plan) {
  // s counts shadow cycles from the first packet behind the SPKERNEL. With a window of 0 the loop
  // below reads nothing and resume_pc stays at overlap_pc.
  const uint64_t window = overlap_window(plan);
  uint64_t s = 0;
  uint32_t pc = plan.overlap_pc;
  // The redirect in flight, valid while REDIRECTING. A flag beside a value rather than an
  // optional: g++ 12 loses track of an optional's flag in this loop and warns that its landing
  // may be read uninitialised.
  Redirect redirect;
  bool redirecting = false;
  std::optional<RecordedExit> exit;
  // Past the window, reading goes on only while a redirect is in flight, so the tail holds just
  // the packets that fill the rest of an absorbed branch's delay.
  while (s < window || redirecting) {
    const uint32_t packet_pc = pc;
    auto planned = plan_packet(mem, pc, env);
    if (!planned) return overlap_refusal(planned.error(), pc);
    PlannedPacket packet = std::move(*planned);
    const PacketBranch& branch = packet.branch;
    const bool in_tail = s >= window;
    // Taken before the push_back below, the list's size is the index this packet is about to get.
    const ShadowSlot at{in_tail, in_tail ? plan.tail.size() : plan.overlap.size(), branch.slot};
    switch (branch.kind) {
      case PacketBranch::Kind::None: break;
      case PacketBranch::Kind::Absorb:
        // Only one branch may be in flight, and none may follow a noted exit. A second absorbed
        // branch is fine once the first has landed.
        if (redirecting || exit) return plan_problem("second-redirect", pc);
        if (branch.branch.form.is_call()) return plan_problem("unabsorbable:callp", pc);
        packet.slots.at(branch.slot).exit = AbsorbedBranch{branch.branch.form};
        // A branch issued in cycle s hands over at s + 6. Issued at s = 2, it needs the packets
        // read from there to fill cycles 2 to 7 exactly, and the target's first packet starts at
        // 8.
        redirect = Redirect{s + 6, branch.branch.target.pc};
        redirecting = true;
        break;
      case PacketBranch::Kind::Exit:
      case PacketBranch::Kind::Stop: {
        if (redirecting || exit) return plan_problem("second-redirect", pc);
        const uint64_t landing = std::min<uint64_t>(s + 6, 0xFFFFFFFFu);
        const bool is_exit = branch.kind == PacketBranch::Kind::Exit;
        // A call form is the flagged exit: its implied NOP packets would run inside the loop's
        // shadow, which the plan does not model.
        const bool flagged = branch.branch.form.is_call();
        // The exit may not land before the window ends, since the buffer is still issuing then.
        // With a window of 10, a branch at s = 4 lands at 10 and is noted; one at s = 3 lands at 9
        // and is refused as exit-mid. Either switch suffices here; which one is really needed is
        // settled after the loop.
        if (window <= landing && is_exit && !flagged && (env.env_switch_a || env.env_switch_b)) {
          exit = RecordedExit{branch.branch, at, packet.slots.at(branch.slot).pc(), landing};
        } else if (!is_exit) {
          return plan_problem("unabsorbable:stop", pc);
        } else {
          return plan_problem(landing < window ? "unabsorbable:exit-mid" : "unabsorbable:exit-tail", pc);
        }
        break;
      }
    }
    const uint64_t end = s + packet.cycles;
    // A multi-cycle packet may begin inside the window and end behind it. With a window of 5, a
    // packet of 3 cycles starting at 4 ends at 7, and straddle becomes 2. A redirect landing
    // inside such a packet is refused.
    if (!in_tail && end > window) {
      if (redirecting && redirect.landing < end) return malformed("overlap-straddles-retirement", pc);
      plan.straddle = uint32_t(end - window);
    }
    pc = packet.next_pc;
    (in_tail ? plan.tail : plan.overlap).push_back(std::move(packet));
    s = end;
    if (redirecting) {
      // The landing must fall on a packet boundary. Overshooting it means the branch would cut a
      // multi-cycle packet short, and packets are planned whole. The pc has already moved on, so
      // the refusal names packet_pc.
      if (s > redirect.landing) return malformed("overlap-branch:truncated-idle", packet_pc);
      if (s == redirect.landing) {
        pc = redirect.target;
        redirecting = false;
      }
    }
  }
  plan.resume_pc = pc;
  if (!exit) return std::nullopt;

  // The exit lands at the plan's end (published), after it (absorbed with the cycles left), or
  // inside it, which no plan can express.
  auto& list = exit->at.in_tail ? plan.tail : plan.overlap;
  PlannedSlot& slot = list.at(exit->at.packet).slots.at(exit->at.slot);
  // Published: the branch takes effect just as the plan ends, so the plan's own resume_pc serves
  // as the address for the path not taken.
  if (exit->landing == s) {
    if (!env.env_switch_b) return plan_problem("publish-at-exit", exit->pc);
    ExitBranch b = exit->branch;
    b.fallthrough_pc = plan.resume_pc;
    slot.exit = b;
  } else if (exit->landing > s) {
    if (!env.env_switch_a) return plan_problem("unabsorbable:exit-tail", exit->pc);
    // With a window of 4, an exit at s = 2 lands at 8; if the shadow ends at 4, the branch is
    // handed on with 4 cycles left.
    slot.exit = PendingBranch{exit->branch, uint32_t(exit->landing - s)};
  } else {
    // Reached when a long last packet runs over the landing: an exit due at 8 while the shadow
    // ends at 11.
    return plan_problem("publish-inside-exit", exit->pc);
  }
  return std::nullopt;
}

}  // namespace

// ---- refusal texts -------------------------------------------------------------------------

std::string branch_why_text(const BranchWhy& w) {
  switch (w.kind) {
    case BranchWhy::Kind::Missing: return "missing";
    case BranchWhy::Kind::SecondBranch: return "second-branch";
    case BranchWhy::Kind::NotStatic: return "not-static";
    case BranchWhy::Kind::PredMismatch: return "pred";
    case BranchWhy::Kind::TargetMismatch: return "target";
    case BranchWhy::Kind::Straddle: return format("straddle-pkt=%u", w.packet);
    case BranchWhy::Kind::NoLaunch: return "no-launch";
    case BranchWhy::Kind::RilcSpent: {
      const std::string early = w.early ? std::to_string(*w.early) : std::string("none");
      // Five launches needed against a RILC of 3 read "rilc-spent=5/3@2->9+early=none".
      // plan_sploop_fire puts the SPMASKR's cycle in last_launch, so the number after @ is that
      // cycle.
      return format("rilc-spent=%u/%u@%u->%u+early=%s", w.launches, w.rilc, w.last_launch, w.pass_exit,
                    early.c_str());
    }
  }
  return "missing";
}

std::string cruise_why_text(const CruiseWhy& w) {
  switch (w.kind) {
    case CruiseWhy::Kind::Region: return refusal_tag(w.region);
    case CruiseWhy::Kind::SlotTouchesIlc: return "touches-ilc";
    case CruiseWhy::Kind::Ceiling: return format("ceiling-pkt=%u", w.pkt_cycles);
  }
  return "touches-ilc";
}

std::string refusal_reason(const SploopRefusal& r) {
  return std::visit(
      Overloaded{
          [](const sr::While&) -> std::string { return "while"; },
          [](const sr::Reload&) -> std::string { return "reload"; },
          [](const sr::Delayed&) -> std::string { return "delayed"; },
          [](const sr::MaskR&) -> std::string { return "maskr"; },
          [](const sr::UnsupportedOp& u) { return "unsupported:" + u.mnemonic; },
          [](const sr::ProtectedLoad&) -> std::string { return "protected-load"; },
          [](const sr::BranchInBody& b) { return "branch-in-body:" + b.stage; },
          [](const sr::BodyTooLong&) -> std::string { return "body-too-long"; },
          [](const sr::Malformed& m) { return "malformed:" + m.stage; },
          [](const sr::SingleStage& s) { return format("single-stage:ii=%u,dynlen=%u", s.ii, s.dynlen); },
          [](const sr::FireNoMaskR&) -> std::string { return "fire-no-maskr"; },
          [](const sr::FireExtraControl&) -> std::string { return "fire-extra-control"; },
          [](const sr::FirePredDef&) -> std::string { return "fire-pred-def"; },
          [](const sr::FireLanding& f) {
            // What "at" means depends on the kind: plan_sploop_fire passes a window cycle for
            // NoLaunch and RilcSpent, and a code address for the others it raises. It prints in
            // decimal either way.
            return "fire-landing:" + branch_why_text(f.why) + format(",at=%u", f.at);
          },
          [](const sr::WalkPassEnd& w) {
            return format("walk-pass-end:ii=%u,ilc=%u,dynlen=%u,ownable=%u", w.ii, w.ilc, w.dynlen, w.ownable);
          },
          [](const sr::WalkPredDef&) -> std::string { return "walk-pred-def"; },
          [](const sr::CruiseEmpty& c) {
            return "cruise-empty:" + cruise_why_text(c.why) + format(",ceiling=%u", c.ceiling);
          },
      },
      r);
}

// ---- rows and cycles -----------------------------------------------------------------------

uint32_t SpLoopBodyRow::live_slots() const {
  return uint32_t(std::count_if(slots.begin(), slots.end(), [](const SpLoopBodySlot& s) { return !s.masked; }));
}

// The cycles in which the last launch still issues after the CPU has gone on behind the kernel.
// For dynlen 10, kernel_offset 1 and ii 3 that is 6. The sum is signed because a long kernel
// offset makes it negative, which counts as 0.
uint32_t overlap_window(const SpLoopLaunch& l) {
  const int64_t w = int64_t{l.dynlen} - (int64_t{l.kernel_offset} + l.ii);
  return w > 0 ? uint32_t(w) : 0;
}

// Whole packets are summed, so the cycles by which one straddles the window's end are included.
uint64_t shadow_cycles(const SpLoopLaunch& l) {
  uint64_t s = 0;
  for (const auto* list : {&l.overlap, &l.tail})
    for (const PlannedPacket& p : *list) s += p.cycles;
  return s;
}

uint64_t launch_count(const SpLoopLaunch& l, uint32_t ilc) { return uint64_t{l.delayed_launches} + ilc; }

// The leading 1 is the launch packet. For ii 3, dynlen 10, kernel_offset 1, no delayed launches
// and a shadow of 6 cycles, an ilc of 5 gives 1 + (15 + 1) + 6 = 23. An ilc of 2 gives 1 + (10 +
// 1) + 6 = 18, as dynlen is the floor. With no launches the kernel offset is left out.
uint64_t launch_cycles(const SpLoopLaunch& l, uint32_t ilc) {
  const uint64_t launches = launch_count(l, ilc);
  const uint64_t body = launches == 0 ? l.dynlen
                                      : std::max<uint64_t>(launches * l.ii, l.dynlen) + l.kernel_offset;
  return 1 + body + shadow_cycles(l);
}

// Costs the loop at the ILC that brings the launches up to the number of stages: 4 stages with 2
// delayed launches means an ilc of 2. If the delayed launches already reach the stages, ilc is 0.
uint32_t launch_static_cycles(const SpLoopLaunch& l) {
  const uint32_t ilc = l.stages > l.delayed_launches ? l.stages - l.delayed_launches : 0;
  return uint32_t(std::min<uint64_t>(launch_cycles(l, ilc), 0xFFFFFFFFu));
}

// ---- the planner ---------------------------------------------------------------------------

std::expected<SpLoopLaunch, SploopRefusal> plan_sploop_launch(const cpu::MemoryMap& mem, uint32_t pc,
                                                              const TranslateEnv& env) {
  const auto packet = cpu::fetch_execute_packet(mem, pc);
  if (!packet) return std::unexpected(malformed("not-launch", pc));
  // An undecodable slot merely does not count as an SPLOOP here; the loop over the slots below
  // refuses it under its own tag.
  const auto is_launch = [](const cpu::FetchSlot& s) {
    const auto insn = cpu::decode_slot(s);
    return insn && insn->op.is<cpu::op::SpLoop>();
  };
  if (std::none_of(packet->slots.begin(), packet->slots.end(), is_launch))
    return std::unexpected(malformed("not-launch", pc));

  SpLoopLaunch plan;
  plan.launch_pc = pc;
  bool taken = false, delayed = false;
  unsigned branches = 0;
  for (const cpu::FetchSlot& slot : packet->slots) {
    const auto insn = cpu::decode_slot(slot);
    if (!insn) return std::unexpected(malformed("launch-decode", slot.pc));
    if (insn->op.is<cpu::op::SpKernel>() || insn->op.is<cpu::op::SpMask>()) continue;
    if (const auto* sp = insn->op.get_if<cpu::op::SpLoop>()) {
      // The while form is tested first, so a loop with both a condition of its own and a predicate
      // is reported as While.
      if (sp->cond.has_value()) return std::unexpected(sr::While{});
      if (insn->z != cpu::Pred::kAbsentZ) return std::unexpected(sr::Reload{});
      plan.ii = sp->ii;
      delayed = sp->delayed;
      taken = true;
      continue;
    }
    const cpu::ResolvedInsn r = cpu::resolve_insn(*insn, slot.pc, slot.word);
    const SlotClass cls = classify_slot(slot.pc, slot.prot != 0, r);
    // The launch packet must take exactly one cycle, as launch_cycles assumes. A branch is let
    // through here so that the switch can refuse it with the more telling branch reason.
    if (cls.kind != SlotClass::Kind::Branch && slot_timing(r).idle != 0)
      return std::unexpected(malformed("launch-multicycle-nop", slot.pc));
    if (names_control_reg(r.op, kRilc)) return std::unexpected(sr::UnsupportedOp{r.text});
    switch (cls.kind) {
      case SlotClass::Kind::Plain: plan.setup.push_back(plain_slot(r, slot)); break;
      case SlotClass::Kind::Branch:
        return std::unexpected(branch_in_body("setup", refused_branch_end(mem, r, branches++ > 0, env), pc));
      case SlotClass::Kind::ProtectedLoad: return std::unexpected(sr::ProtectedLoad{});
      default: return std::unexpected(sr::UnsupportedOp{r.text});
    }
  }
  // Must come before the steps below, which divide by ii.
  if (!taken || plan.ii == 0) return std::unexpected(malformed("launch-missing-or-zero-ii", pc));

  auto body = scan_sploop_body(mem, packet->next_pc, env);
  if (!body) return std::unexpected(std::move(body.error()));
  plan.body = std::move(body->rows);
  plan.overlap_pc = body->next_pc;
  // Counted from plan.body because the scanned rows have just been moved there.
  plan.dynlen = uint32_t(plan.body.size());
  // The SPKERNEL delay is the core's own reading of the field (one home for the encoding).
  plan.kernel_offset = cpu::epilog_offset(body->fstgfcyc, plan.ii);
  // With ii at or above dynlen, one launch is over by the time the next starts, so no two ever
  // overlap.
  if (plan.ii >= plan.dynlen) return std::unexpected(sr::SingleStage{plan.ii, plan.dynlen, plan.kernel_offset});

  // Rounded up: dynlen 10 at ii 3 gives 4 stages, the last only partly filled.
  plan.stages = (plan.dynlen + plan.ii - 1) / plan.ii;
  // The mirror image of overlap_window, so at most one of the two is non-zero. With kernel_offset
  // 8, ii 3 and dynlen 10, post_kernel is 1 and the window is 0.
  const int64_t post = int64_t{plan.kernel_offset} + plan.ii - plan.dynlen;
  plan.post_kernel = post > 0 ? uint32_t(post) : 0;
  // The launches needed to cover 4 cycles, rounded up: 4 at ii 1, 2 at ii 3, and 1 from ii 4
  // upwards.
  plan.delayed_launches = delayed ? (4 + plan.ii - 1) / plan.ii : 0;
  // Runs last because it reads overlap_pc and, through overlap_window, dynlen, kernel_offset and
  // ii.
  if (auto refused = read_shadow(mem, env, plan)) return std::unexpected(std::move(*refused));
  return plan;
}

}  // namespace quimbo::translate
