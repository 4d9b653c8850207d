// Branches: every taken branch is queued to land six cycles after it issues (the five packets in
// between are its delay slots) and is listed in the step's branch events. The NOP counts of the
// BNOP forms and CALLP's five implied NOP packets are left to stepping, which also applies the
// BNOP count when the predicate fails.
#include <algorithm>

#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/branch_target.hpp"
#include "cpu/interp/handlers/handlers.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/control_regs.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/decode_cache.hpp"

namespace quimbo::cpu {
namespace {

constexpr uint64_t kBranchDelay = 6;

uint8_t side_bit(Side s) { return static_cast<uint8_t>(s) & 1; }

void raise_idle(CpuState& s, uint32_t count) {
  s.idle_cycles = std::max(s.idle_cycles, std::min(count, kMaxNopCount));
}

void queue_branch(CpuState& s, uint32_t target, const BranchEvent& ev) {
  s.branches.push_back(QueuedBranch{s.cycle + kBranchDelay, target, s.slot_pc});
  s.branch_events.push_back(ev);
}

// A branch to a fetch-packet-relative target (branch_target.hpp).
void branch_displacement(CpuState& s, const char* mnemonic, BranchDisplacement d) {
  const uint32_t target = branch_target(s.slot_pc, d);
  BranchEvent ev;
  ev.mnemonic = mnemonic;
  ev.due = s.cycle + kBranchDelay;
  ev.pc = s.slot_pc;
  ev.target = target;
  ev.kind = BranchEvent::kDisplacement;
  ev.detail = d.shift;
  ev.base = fetch_packet_base(s.slot_pc);
  ev.displacement = d.disp;
  queue_branch(s, target, ev);
}

// The displacement of a branch that the resolved operation is known to be.
BranchDisplacement displacement_of(const CpuState& s, const MemoryMap& mem, const InsnOp& op) {
  // Only a 32-bit BNOP needs to know whether its fetch packet has a compact header.
  const bool header = op.is<op::BNopDisp>() && !op.as<op::BNopDisp>().compact && in_header_packet(mem, s.slot_pc);
  return *branch_displacement(op, header);
}

// A branch to a register read through the cross path; bit 0 of the address is ignored.
void branch_register(CpuState& s, const char* mnemonic, uint8_t src2, Side side, bool cross) {
  const unsigned from = side_bit(side) ^ (cross ? 1u : 0u);
  const uint32_t target = s.read_reg(from, src2) & ~1u;
  BranchEvent ev;
  ev.mnemonic = mnemonic;
  ev.due = s.cycle + kBranchDelay;
  ev.pc = s.slot_pc;
  ev.target = target;
  ev.kind = BranchEvent::kRegister;
  ev.detail = src2 & 31;
  ev.source_side = static_cast<uint8_t>(from);
  ev.base = target;
  queue_branch(s, target, ev);
}

}  // namespace

ExecResult exec_branch(CpuState& s, MemoryMap& mem, const ResolvedInsn& in) {
  const InsnOp& op = in.op;
  switch (op.tag()) {
    case OpTag::BDisp: {
      branch_displacement(s, "B", displacement_of(s, mem, op));
      return {};
    }
    case OpTag::BReg: {
      const auto& o = op.as<op::BReg>();
      branch_register(s, "B", o.src2, o.side, o.cross);
      return {};
    }
    case OpTag::BIrp: {
      const bool nmi = op.as<op::BIrp>().nmi;
      const uint32_t target = nmi ? s.nrp : s.irp;
      BranchEvent ev;
      ev.mnemonic = "B";
      ev.due = s.cycle + kBranchDelay;
      ev.pc = s.slot_pc;
      ev.target = target;
      ev.kind = BranchEvent::kReturnPointer;
      ev.detail = nmi ? kCrNrp : kCrIrp;
      ev.base = target;
      queue_branch(s, target, ev);
      if (nmi) {
        s.ier |= kIerNmie;
      } else {
        s.csr = (s.csr & ~kCsrGie) | ((s.csr & kCsrPgie) ? kCsrGie : 0);
      }
      return {};
    }
    case OpTag::BNopReg: {
      const auto& o = op.as<op::BNopReg>();
      branch_register(s, "BNOP", o.src2, o.side, o.cross);
      raise_idle(s, o.n);
      return {};
    }
    case OpTag::BNopDisp: {
      const auto& o = op.as<op::BNopDisp>();
      branch_displacement(s, "BNOP", displacement_of(s, mem, op));
      raise_idle(s, o.cycles);
      return {};
    }
    case OpTag::CallP: {
      const auto& o = op.as<op::CallP>();
      branch_displacement(s, "CALLP", displacement_of(s, mem, op));
      s.nop_packets = 5;
      s.callp_link = side_bit(o.link_side);
      return {};
    }
    case OpTag::BDec: {
      const auto& o = op.as<op::BDec>();
      const unsigned side = side_bit(o.side);
      const int32_t v = static_cast<int32_t>(s.read_reg(side, o.dst));
      if (v >= 0) branch_displacement(s, "BDEC", displacement_of(s, mem, op));
      s.queue_write(side, o.dst, static_cast<uint32_t>(v) - 1, 1);
      return {};
    }
    case OpTag::BPos: {
      const auto& o = op.as<op::BPos>();
      if (static_cast<int32_t>(s.read_reg(side_bit(o.side), o.dst)) >= 0)
        branch_displacement(s, "BPOS", displacement_of(s, mem, op));
      return {};
    }
    default:
      unreachable_handler("branch handler called for non-branch op");
  }
}

}  // namespace quimbo::cpu
