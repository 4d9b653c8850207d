// Moves, NOP counts, control-register access and the loop-control events. Every register result
// here is single-cycle: queued to become visible to the next packet. MVC to a control register
// is the one immediate write.
#include <algorithm>

#include "cpu/interp/handlers/handlers.hpp"
#include "cpu/interp/handlers/unit_ops.hpp"
#include "cpu/isa/move_imm.hpp"
#include "cpu/state/control_regs.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "cpu/interp/sploop_engine.hpp"

namespace quimbo::cpu {
namespace {

constexpr uint32_t kSingleCycle = 1;

uint8_t side_bit(Side s) { return static_cast<uint8_t>(s) & 1; }

}  // namespace

ExecResult exec_nop(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  if (!in.op.is<op::Nop>()) unreachable_handler("NOP handler called for non-NOP op");
  // The packet holding NOP n is the first of its n cycles.
  s.idle_cycles = std::max<uint32_t>(s.idle_cycles, in.layout.idle);
  return {};
}

ExecResult exec_move_imm(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  const OperandLayout& l = in.layout;
  uint32_t v;
  if (in.op.is<op::Mvk>()) {
    v = mvk_value(l.cst);
  } else if (in.op.is<op::Mvkh>()) {
    // The field holds the high half itself; the low half is the register's current value.
    v = mvkh_value(s.read_reg(l.reg_side, l.reg), l.cst);
  } else {
    unreachable_handler("move-immediate handler called for other op");
  }
  s.queue_write(l.reg_side, l.reg, v, kSingleCycle);
  return {};
}

ExecResult exec_mv(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  const auto* o = in.op.get_if<op::Mv>();
  if (o == nullptr) unreachable_handler("MV handler called for non-MV op");
  s.queue_write(side_bit(o->dst_side), o->dst, s.read_reg(side_bit(o->src_side), o->src), kSingleCycle);
  return {};
}

ExecResult exec_s_unit(CpuState& s, MemoryMap& mem, const ResolvedInsn& in) {
  const InsnOp& op = in.op;
  switch (op.tag()) {
    case OpTag::AddK: {
      const auto& o = op.as<op::AddK>();
      const unsigned side = side_bit(o.side);
      const uint32_t v = s.read_reg(side, o.dst) + static_cast<uint32_t>(int32_t(int16_t(o.cst)));
      s.queue_write(side, o.dst, v, kSingleCycle);
      return {};
    }
    case OpTag::AddKpc: {
      const auto& o = op.as<op::AddKpc>();
      const uint32_t v = (s.slot_pc & ~0x1Fu) + static_cast<uint32_t>(o.cst) * 4;
      s.queue_write(side_bit(o.side), o.dst, v, kSingleCycle);
      s.idle_cycles = std::max(s.idle_cycles, std::min<uint32_t>(o.cycles, kMaxNopCount));
      return {};
    }
    case OpTag::MvcTo: {
      const auto& o = op.as<op::MvcTo>();
      const unsigned from = side_bit(o.side) ^ (o.cross ? 1u : 0u);
      write_control_reg(s, static_cast<uint8_t>(o.dst_creg), s.read_reg(from, o.src2));
      return {};
    }
    case OpTag::MvcFrom: {
      const auto& o = op.as<op::MvcFrom>();
      s.queue_write(side_bit(o.side), o.dst, read_control_reg(s, static_cast<uint8_t>(o.src2_creg)),
                    kSingleCycle);
      return {};
    }
    default:
      return exec_s_unit_ops(s, mem, in);  // the computing operations of the unit
  }
}

ExecResult exec_sploop(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  const auto* o = in.op.get_if<op::SpLoop>();
  if (o == nullptr) unreachable_handler("SPLOOP handler called for non-SPLOOP op");
  // SPLOOPW carries its loop condition and has no reload condition; SPLOOP and SPLOOPD are
  // reloaded under their own predicate.
  const Pred cond = o->cond.has_value() ? o->cond.value() : Pred::absent();
  const Pred reload = o->cond.has_value() ? Pred::absent() : Pred{in.pred_creg, in.pred_z};
  s.sploop_event = SploopEvent::begin(o->delayed, o->ii, cond, reload);
  return {};
}

ExecResult exec_spkernel(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  const auto* o = in.op.get_if<op::SpKernel>();
  if (o == nullptr) unreachable_handler("SPKERNEL handler called for non-SPKERNEL op");
  s.sploop_event = SploopEvent::kernel(o->fstgfcyc);
  return {};
}

ExecResult exec_spmask(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  // The mask of a plain SPMASK is applied by the loop buffer when it replays the packet.
  if (const auto* o = in.op.get_if<op::SpMask>(); o && o->reload) sploop_spmaskr_reload(s);
  return {};
}

ExecResult exec_no_effect(CpuState&, MemoryMap&, const ResolvedInsn&) { return {}; }

}  // namespace quimbo::cpu
