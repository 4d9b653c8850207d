// Checks a SPLOOP launch plan against the interpreter's run of the same loop.
//
// The loop is run from its SPLOOP packet on a fresh core whose registers all point into a
// scratch area (so loads and stores of any pointer stay inside it) with ILC set, traced cycle
// by cycle, up to the cycle X = launch + launch_cycles(plan, ILC) at which the plan says
// control continues at resume_pc. The plan and the run must agree on everything the plan
// states about those cycles:
// - the packets the CPU issues, each at its cycle: the launch packet at 0, the body's packets
//   at 1 + their row, and the overlap and tail packets from the resume of fetching on (from the
//   end of the body when the loop never launches);
// - the slots the loop buffer replays in each cycle, in order: those of the rows that
//   fire_slots_at gives for the launches 1 .. L - 1 (launch 0 is the fetched iteration), their
//   unmasked slots in the packet's execution order (NOPs replay nothing);
// - ILC 0 when fetching resumes (the code behind the loop may set it again);
// - at X: the pc (resume_pc, or the pc a redirect landing at X leaves before it lands), no
//   stall owed, the loop buffer with nothing left to issue, and the branches in flight:
//   exactly the plan's exit (published at X, or pending due_rel cycles after it) when the run
//   took it, or an absorbed redirect landing at X; nothing else.
// - the cruise of the loop from the resume of fetching (check_cruise).
// A fault of the run, or a step past X with a difference, is reported as the first mismatch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpu/interp/sploop_engine.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/interp/trace.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/pred.hpp"
#include "cpu/state/cpu_state.hpp"
#include "translate/plan/sploop_body.hpp"
#include "translate/plan/sploop_launch.hpp"
#include "translate/plan/sploop_schedule.hpp"

namespace quimbo::translate::test {

// What the cruise checks met: cruises planned and checked, and refusals by tag.
struct CruiseTally {
  std::size_t checked = 0;
  std::map<std::string, std::size_t> refused;
};

struct RunSetup {
  uint32_t scratch = 0;          // every register points here (the area must be mapped, writable)
  bool zero_predicates = false;  // A0-A2 and B0-B2 start at 0 instead
  CruiseTally* cruises = nullptr;  // counts the cruise checks when given
};

inline std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// The pcs of the slots a body row replays, in the order the core runs them.
inline std::vector<uint32_t> replayed_pcs(const SpLoopBodyRow& row) {
  std::vector<cpu::FetchSlot> slots;
  for (const SpLoopBodySlot& s : row.slots) slots.push_back(s.slot.fetch);
  const auto order = cpu::packet_exec_order(slots);
  std::vector<uint32_t> pcs;
  for (std::size_t k = 0; k < row.slots.size(); ++k) {
    const SpLoopBodySlot& s = row.slots[order ? (*order)[k] : k];
    if (s.masked || s.slot.insn.op.is<cpu::op::Nop>()) continue;
    pcs.push_back(s.slot.pc());
  }
  return pcs;
}

// A one-line account of a plan for mismatch reports.
inline std::string describe_plan(const SpLoopLaunch& p) {
  std::string d = "ii " + std::to_string(p.ii) + " dynlen " + std::to_string(p.dynlen) + " stages " +
                  std::to_string(p.stages) + " delayed " + std::to_string(p.delayed_launches) + " kernel_offset " +
                  std::to_string(p.kernel_offset) + " window " + std::to_string(overlap_window(p)) + " straddle " +
                  std::to_string(p.straddle) + " resume " + hex(p.resume_pc) + ";";
  for (const auto* list : {&p.overlap, &p.tail}) {
    d += list == &p.overlap ? " overlap" : " tail";
    for (const PlannedPacket& k : *list) {
      d += " " + hex(k.pc) + "/" + std::to_string(k.cycles);
      for (const PlannedSlot& slot : k.slots) {
        if (std::holds_alternative<AbsorbedBranch>(slot.exit)) d += "(absorb)";
        if (std::holds_alternative<ExitBranch>(slot.exit)) d += "(exit)";
        if (const auto* e = std::get_if<PendingBranch>(&slot.exit)) d += "(pending+" + std::to_string(e->due_rel) + ")";
      }
    }
  }
  return d;
}

// The shapes a plan holds, by name.
inline std::vector<std::pair<std::string, bool>> plan_shapes(const SpLoopLaunch& p) {
  bool absorb = false, exit = false, pending = false, masked = false, idle = false;
  for (const auto* list : {&p.overlap, &p.tail})
    for (const PlannedPacket& k : *list)
      for (const PlannedSlot& slot : k.slots) {
        absorb |= std::holds_alternative<AbsorbedBranch>(slot.exit);
        exit |= std::holds_alternative<ExitBranch>(slot.exit);
        pending |= std::holds_alternative<PendingBranch>(slot.exit);
      }
  for (const SpLoopBodyRow& r : p.body) {
    masked |= r.masked != 0;
    idle |= r.kind == SpLoopBodyRow::kIdle;
  }
  return {{"setup slots", !p.setup.empty()},
          {"idle body rows", idle},
          {"masked body slots", masked},
          {"SPLOOPD", p.delayed_launches != 0},
          {"a kernel offset", p.kernel_offset != 0},
          {"post-kernel cycles", p.post_kernel != 0},
          {"an overlap", !p.overlap.empty()},
          {"a tail", !p.tail.empty()},
          {"a straddle", p.straddle != 0},
          {"an absorbed redirect", absorb},
          {"an exit published at the end", exit},
          {"an exit pending after the end", pending}};
}

// Where the plan's shadow exit or redirect stands at its end.
struct PlannedFlight {
  std::optional<uint32_t> exit_pc;  // the exit slot's pc
  uint32_t exit_due = 0;            // cycles after X
  bool exit_always = false;         // unpredicated and unconditional: the run must take it
  std::optional<uint32_t> redirect_target;  // an absorbed redirect that lands exactly at X
  uint32_t redirect_from = 0;               // the pc the CPU stands at before it lands
};

inline PlannedFlight planned_flight(const SpLoopLaunch& plan) {
  PlannedFlight f;
  uint64_t s = 0, end = shadow_cycles(plan);
  uint32_t last_next = plan.overlap_pc;
  for (const auto* list : {&plan.overlap, &plan.tail}) {
    for (const PlannedPacket& p : *list) {
      for (const PlannedSlot& slot : p.slots) {
        if (const auto* e = std::get_if<ExitBranch>(&slot.exit)) {
          f.exit_pc = slot.pc();
          f.exit_due = 0;
          f.exit_always = slot.insn.pred_creg - 1u >= 6u && e->cond.kind == BranchCond::Kind::Unconditional;
        } else if (const auto* pend = std::get_if<PendingBranch>(&slot.exit)) {
          f.exit_pc = slot.pc();
          f.exit_due = pend->due_rel;
          f.exit_always = slot.insn.pred_creg - 1u >= 6u && pend->branch.cond.kind == BranchCond::Kind::Unconditional;
        } else if (std::holds_alternative<AbsorbedBranch>(slot.exit) && s + 6 == end) {
          f.redirect_target = plan.resume_pc;
        }
      }
      s += p.cycles;
      last_next = p.next_pc;
    }
  }
  f.redirect_from = last_next;
  return f;
}

// Sets the source register of every MVC to ILC in the launch packet and the body to `ilc`, so
// that a loop that writes its own ILC runs with the count asked for.
inline void feed_ilc_moves(const SpLoopLaunch& plan, cpu::CpuState& s, uint32_t ilc) {
  const auto feed = [&](const PlannedSlot& slot) {
    if (const auto* m = slot.insn.op.get_if<cpu::op::MvcTo>(); m && static_cast<uint8_t>(m->dst_creg) == 13) {
      const unsigned side = (static_cast<unsigned>(m->side) ^ (m->cross ? 1u : 0u)) & 1u;
      s.regs[cpu::reg_index(side, m->src2)] = ilc;
    }
  };
  for (const PlannedSlot& slot : plan.setup) feed(slot);
  for (const SpLoopBodyRow& row : plan.body)
    for (const SpLoopBodySlot& b : row.slots) feed(b.slot);
}

// True when the launch packet or the body writes ILC.
inline bool writes_ilc(const SpLoopLaunch& plan) {
  const auto mvc = [](const PlannedSlot& slot) {
    const auto* m = slot.insn.op.get_if<cpu::op::MvcTo>();
    return m && static_cast<uint8_t>(m->dst_creg) == 13;
  };
  for (const PlannedSlot& slot : plan.setup)
    if (mvc(slot)) return true;
  for (const SpLoopBodyRow& row : plan.body)
    for (const SpLoopBodySlot& b : row.slots)
      if (mvc(b.slot)) return true;
  return false;
}

std::string run_and_compare(const SpLoopLaunch& plan, cpu::MemoryMap& mem, uint32_t ilc, const RunSetup& setup);

// The cruise of the same loop from the resume of fetching: a request as the hook would make it
// there (the launches have stopped: one run of L launches ending at (L - 1) x ii, the shadow at
// overlap_pc, a ceiling of the overlap window). The cruise's rows must be the packets the run
// issued from the resume on, each at its cycle, and cruise_slots_at must give what the buffer
// replayed in each of its cycles.
inline std::string check_cruise(const SpLoopLaunch& plan, const cpu::MemoryMap& mem, uint64_t launches,
                                uint64_t resume, const std::vector<std::pair<uint64_t, uint32_t>>& fetched,
                                const std::vector<std::vector<uint32_t>>& replays, CruiseTally* tally) {
  const uint32_t window = overlap_window(plan);
  if (launches == 0 || window == 0) return {};
  CruiseRequest r;
  r.body_pc = plan.body.front().packet_pc;
  r.shadow_pc = plan.overlap_pc;
  r.origin = uint32_t(resume - 1);  // loop time t = cycle - (launch cycle + 1)
  r.ii = plan.ii;
  r.dynlen = plan.dynlen;
  r.last_time = uint32_t((launches - 1) * plan.ii);
  r.last_count = uint32_t(launches);
  r.ceiling = window;
  r.mode = CruiseRequest::kExited;
  const auto cruise = plan_sploop_cruise(mem, r, TranslateEnv{});
  if (!cruise) {  // a shadow the cruise cannot start with (a branch it may not publish, ...)
    if (tally) ++tally->refused[refusal_reason(cruise.error())];
    return {};
  }
  if (tally) ++tally->checked;
  std::vector<std::pair<uint64_t, uint32_t>> want, got;
  for (std::size_t k = 0; k < cruise->rows.size(); ++k)
    if (cruise->rows[k].kind == SpLoopBodyRow::kPacket) want.push_back({resume + k, cruise->rows[k].packet_pc});
  for (const auto& f : fetched)
    if (f.first >= resume && f.first < resume + cruise->cycles) got.push_back(f);
  if (got != want) return "cruise of " + std::to_string(cruise->cycles) + " cycles: its packets are not the run's";
  for (uint32_t k = 0; k < cruise->cycles; ++k) {
    std::vector<uint32_t> rows;
    for (uint32_t row : cruise_slots_at(*cruise, k))
      for (uint32_t pc : replayed_pcs(plan.body.at(row))) rows.push_back(pc);
    if (resume + k >= replays.size() || replays[resume + k] != rows)
      return "cruise cycle " + std::to_string(k) + ": cruise_slots_at is not what the buffer replays";
  }
  return {};
}

// Runs the loop of `plan` in `mem` (lenient, so that stray accesses are let through) with
// ILC = ilc and returns the first mismatch with the plan, or an empty text when they agree
// throughout. What the run writes to memory is undone afterwards.
inline std::string check_launch(const SpLoopLaunch& plan, cpu::MemoryMap& mem, uint32_t ilc, const RunSetup& setup) {
  const bool lenient = mem.lenient();
  mem.set_lenient(true);
  mem.arm_journal();
  std::string m = run_and_compare(plan, mem, ilc, setup);
  mem.undo_journal();
  mem.set_lenient(lenient);
  return m;
}

inline std::string run_and_compare(const SpLoopLaunch& plan, cpu::MemoryMap& mem, uint32_t ilc, const RunSetup& setup) {
  cpu::CpuState s;
  s.regs.fill(setup.scratch);
  if (setup.zero_predicates)
    for (unsigned creg = 1; creg <= 6; ++creg) s.regs[cpu::kPredRegIndex[creg]] = 0;
  feed_ilc_moves(plan, s, ilc);
  s.pc = plan.launch_pc;
  s.ilc = ilc;

  const uint64_t launches = launch_count(plan, ilc);
  const uint64_t x = launch_cycles(plan, ilc);
  const uint64_t body_time = launches == 0 ? plan.dynlen : x - 1 - shadow_cycles(plan);

  // The packets the CPU issues, by cycle.
  std::vector<std::pair<uint64_t, uint32_t>> want_fetch{{0, plan.launch_pc}};
  for (std::size_t r = 0; r < plan.body.size(); ++r)
    if (plan.body[r].kind == SpLoopBodyRow::kPacket) want_fetch.push_back({1 + r, plan.body[r].packet_pc});
  uint64_t at = 1 + body_time;
  for (const auto* list : {&plan.overlap, &plan.tail}) {
    for (const PlannedPacket& p : *list) {
      want_fetch.push_back({at, p.pc});
      at += p.cycles;
    }
  }
  // The replays: launches 1 .. L - 1, at ii, 2 ii, ...
  SpLoopFire fire;
  fire.body = plan.body;
  fire.ii = plan.ii;
  fire.fire_start = plan.ii - 1;
  fire.fire_end = uint32_t(std::min<uint64_t>(launches * plan.ii, 0xFFFFFFFFu));

  std::vector<std::pair<uint64_t, uint32_t>> got_fetch;
  std::vector<std::vector<uint32_t>> replays_by_cycle;
  cpu::ExecCensus census;
  cpu::ExecTrace trace;
  // The loop has used up ILC by the time fetching resumes (code behind it may set it again).
  const uint64_t resume = 1 + body_time;
  for (uint64_t c = 0; c < x; ++c) {
    if (s.cycle != c) return "the core's cycle is " + std::to_string(s.cycle) + " at step " + std::to_string(c);
    if (c == resume && s.ilc != 0) return "ILC " + std::to_string(s.ilc) + " when fetching resumes";
    cpu::commit_due_writes(s);
    const cpu::StepResult r = cpu::step_traced(s, mem, {census, false}, trace);
    if (r.is_fault()) return "fault at cycle " + std::to_string(c) + ": " + r.fault().display();
    const cpu::TraceStep& step = r.traced();
    if (!step.words.empty()) got_fetch.push_back({c, step.pc});
    std::vector<uint32_t> replayed;
    for (const std::string& t : step.texts)
      if (t.rfind("sp|", 0) == 0) replayed.push_back(uint32_t(std::stoul(t.substr(3), nullptr, 16)));
    std::vector<uint32_t> want;
    if (c >= 1 && launches >= 2) {
      for (uint32_t row : fire_slots_at(fire, uint32_t(c - 1)))
        for (uint32_t pc : replayed_pcs(plan.body.at(row))) want.push_back(pc);
    }
    replays_by_cycle.push_back(replayed);
    if (replayed != want) {
      std::string m = "cycle " + std::to_string(c) + " replays";
      for (uint32_t pc : replayed) m += " " + hex(pc);
      m += " instead of";
      for (uint32_t pc : want) m += " " + hex(pc);
      return m;
    }
  }
  if (got_fetch != want_fetch) {
    std::string m = "issued packets differ:";
    for (std::size_t i = 0; i < std::max(got_fetch.size(), want_fetch.size()); ++i) {
      const auto show = [](const std::vector<std::pair<uint64_t, uint32_t>>& v, std::size_t i) {
        return i < v.size() ? std::to_string(v[i].first) + "@" + hex(v[i].second) : std::string("-");
      };
      if (i < got_fetch.size() && i < want_fetch.size() && got_fetch[i] == want_fetch[i]) continue;
      m += " [" + std::to_string(i) + "] run " + show(got_fetch, i) + " plan " + show(want_fetch, i);
      break;
    }
    return m;
  }

  if (std::string m = check_cruise(plan, mem, launches, resume, got_fetch, replays_by_cycle, setup.cruises); !m.empty()) return m;

  // The state at X, before its writes and landings commit.
  const PlannedFlight flight = planned_flight(plan);
  const uint32_t want_pc = flight.redirect_target ? flight.redirect_from : plan.resume_pc;
  if (s.pc != want_pc) return "pc " + hex(s.pc) + " at the plan's end instead of " + hex(want_pc);
  if (s.idle_cycles != 0 || s.prot_idle != 0 || s.nop_packets != 0) return "a stall is still owed at the plan's end";
  if (resume == x && s.ilc != 0) return "ILC " + std::to_string(s.ilc) + " at the plan's end";
  if (s.sploop_event) return "a loop event is pending at the plan's end";
  if (s.sploop.active()) {
    const auto& b = s.sploop;
    const uint64_t t = s.cycle - b.body_start;
    const uint64_t drained = (b.launch_ts.empty() ? 0 : uint64_t(b.launch_ts.back())) + b.dynlen.value_or(0);
    // Launching has stopped, every launch has drained, and fetching resumes in this cycle at
    // the latest (the tick of X resumes and retires a loop whose resume time is X).
    const auto resume_at = cpu::sploop_exit_time(b);
    if (!b.exit_t || !b.dynlen || t < drained || (!b.resumed && (!resume_at || *resume_at > t)))
      return "the loop buffer still issues at the plan's end";
  }
  std::vector<cpu::QueuedBranch> want_branches;
  if (flight.redirect_target) want_branches.push_back({x, *flight.redirect_target, 0});
  bool exit_taken = false;
  for (const cpu::QueuedBranch& q : s.branches) {
    if (flight.exit_pc && q.issued_pc == *flight.exit_pc && q.due == x + flight.exit_due && !exit_taken) {
      exit_taken = true;
      continue;
    }
    if (flight.redirect_target && q.due == x && q.target == *flight.redirect_target) continue;
    return "branch " + q.text() + " in flight at the plan's end is not the plan's";
  }
  if (flight.exit_always && !exit_taken) return "the plan's exit is not in flight at the plan's end";
  if (flight.redirect_target) {
    bool found = false;
    for (const cpu::QueuedBranch& q : s.branches) found |= q.due == x && q.target == *flight.redirect_target;
    if (!found) return "the redirect that should land at the plan's end is not in flight";
  }
  return {};
}

}  // namespace quimbo::translate::test
