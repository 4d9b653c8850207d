/*
 * Gathers region starts, SPLOOP packets, routine entries and return points in one linear pass over
 * the code, then uses them to list where a planned header can go next. code_starts recognises a
 * call by pairing a branch with the ADDKPC that writes B3, and files the return point under the
 * callee. static_candidates reads those entries back when an exit goes through B3.
 */
#include "translate/plan/starts.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "cpu/isa/branch_target.hpp"
#include "cpu/isa/decode.hpp"
#include "cpu/mem/memory_map.hpp"

namespace quimbo::translate {

bool in_code(std::span<const CodeRange> code, uint32_t pc) {
  return std::any_of(code.begin(), code.end(), [pc](const CodeRange& r) { return pc >= r.lo && pc < r.hi; });
}

void CodeStarts::add_entry(uint32_t pc, std::span<const CodeRange> code) {
  // A pc of 0 is dropped even when a range covers it.
  if (pc == 0 || !in_code(code, pc)) return;
  starts.insert(pc);
  routines.insert(pc);
}

namespace {

bool writes_b3(const cpu::op::AddKpc& k) { return k.side == cpu::Side::B && (k.dst & 31) == 3; }

// The delay slots of a branch: the packets after its own in which an ADDKPC may still form the
// return address of a call.
constexpr int kDelayPackets = 5;

}  // namespace

CodeStarts code_starts(const cpu::MemoryMap& mem, std::span<const CodeRange> code) {
  CodeStarts f;
  for (const CodeRange& r : code) {
    // Declared per range, so a branch near the end of one range is not paired with an ADDKPC in
    // the next.
    std::optional<std::pair<uint32_t, int>> open_call;  // a B's target waiting for its ADDKPC
    // Held in 64 bits because hi may be 2^32, which a 32-bit pc could never reach.
    uint64_t pc = r.lo;
    while (pc < r.hi) {
      const auto packet = cpu::fetch_execute_packet(mem, static_cast<uint32_t>(pc));
      if (!packet) {
        pc += 4;
        continue;
      }
      std::optional<uint32_t> b_target;
      std::optional<uint32_t> return_point;  // an ADDKPC to B3 of this packet
      for (const cpu::FetchSlot& slot : packet->slots) {
        const auto insn = cpu::decode_slot(slot);
        if (!insn) continue;
        const cpu::InsnOp& op = insn->op;
        // Comparing with the last entry lists a packet once even if several of its slots match.
        if (op.is<cpu::op::SpLoop>() && (f.sploop_packets.empty() || f.sploop_packets.back() != pc))
          f.sploop_packets.push_back(static_cast<uint32_t>(pc));
        const bool header = op.is<cpu::op::BNopDisp>() && !op.as<cpu::op::BNopDisp>().compact &&
                            cpu::in_header_packet(mem, slot.pc);
        if (const auto t = cpu::static_branch_target(op, slot.pc, header); t && in_code(code, *t)) {
          f.starts.insert(*t);
          // A CALLP supplies its own return point, the next packet, so it needs no ADDKPC and
          // opens no call.
          if (op.is<cpu::op::CallP>()) {
            f.routines.insert(*t);
            f.returns[*t].insert(packet->next_pc);
            f.starts.insert(packet->next_pc);
          } else if (op.is<cpu::op::BDisp>() || op.is<cpu::op::BNopDisp>()) {
            b_target = *t;
          }
        }
        if (const auto* k = op.get_if<cpu::op::AddKpc>()) {
          // ADDKPC forms its address by the rule of a word displacement.
          const uint32_t a = cpu::branch_target(slot.pc, cpu::BranchDisplacement{k->cst, 2});
          if (in_code(code, a)) f.starts.insert(a);
          // The return point is kept even when it lies outside the code; just the start above is
          // filtered.
          if (writes_b3(*k)) return_point = a;
        }
      }
      const std::optional<uint32_t> callee = b_target ? b_target : open_call ? std::optional(open_call->first) : std::nullopt;
      // Matching comes before the countdown. A B in packet n sets 5, packets n+1 to n+4 bring it
      // to 1, and an ADDKPC in n+5 still matches; without one the count reaches 0 and the call
      // closes.
      if (return_point && callee) {
        f.routines.insert(*callee);
        f.returns[*callee].insert(*return_point);
        open_call.reset();
      } else if (b_target) {
        open_call = std::pair{*b_target, kDelayPackets};
      } else if (open_call && --open_call->second <= 0) {
        open_call.reset();
      }
      if (packet->next_pc <= pc) break;  // no progress (or wrapped): the range ends
      pc = packet->next_pc;
    }
  }
  return f;
}

std::vector<uint32_t> static_candidates(const RegionPlan& header, const TranslateEnv& env, const CodeStarts& code) {
  std::set<uint32_t> out;
  for (const PlannedPacket& pk : header.packets) {
    for (const PlannedSlot& s : pk.slots) {
      const auto* e = std::get_if<ExitBranch>(&s.exit);
      if (e == nullptr) continue;
      // The unsigned test holds for pred_creg 1 to 6: 0 wraps to a huge value and fails.
      const bool conditional = e->cond.kind != BranchCond::Kind::Unconditional || s.insn.pred_creg - 1u < 6u;
      if (e->target.is_static()) {
        const uint32_t t = e->target.pc;
        if (t < env.intercept_from && !env.intercepted.contains(t)) out.insert(t);
        if (e->form.is_call()) out.insert(e->form.ret_pc);
      } else if (e->target.reg == cpu::RegRef{cpu::Side::B, 3}) {
        // upper_bound finds the first routine above the header, so one step back gives the nearest
        // at or below it. With routines at 0x100 and 0x200, a header at 0x1f0 belongs to 0x100.
        auto r = code.routines.upper_bound(header.entry_pc);
        if (r != code.routines.begin()) {
          --r;
          if (const auto it = code.returns.find(*r); it != code.returns.end())
            out.insert(it->second.begin(), it->second.end());
        }
      }
      if (conditional) out.insert(e->fallthrough_pc);
    }
  }
  return {out.begin(), out.end()};
}

}  // namespace quimbo::translate
