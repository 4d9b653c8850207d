/*
 * Answers single-slot questions for the planners: whether an MVC names a given control register,
 * how a plain slot is stored, and how a refused branch is reported. branch_in_body takes an end
 * kind, such as refused_branch_end returns, and spells it through end_word.
 */
#include "translate/plan/sploop_slots.hpp"

namespace quimbo::translate::sploop_slots {

bool names_control_reg(const cpu::InsnOp& op, uint8_t creg) {
  if (const auto* to = op.get_if<cpu::op::MvcTo>()) return static_cast<uint8_t>(to->dst_creg) == creg;
  if (const auto* from = op.get_if<cpu::op::MvcFrom>()) return static_cast<uint8_t>(from->src2_creg) == creg;
  return false;
}

PlannedSlot plain_slot(const cpu::ResolvedInsn& insn, const cpu::FetchSlot& fetch) {
  PlannedSlot s;
  s.insn = insn;
  s.exit = Normal{};
  s.fetch = fetch;
  return s;
}

const char* end_word(RegionEnd::Kind kind) {
  switch (kind) {
    case RegionEnd::Kind::Ender: return "ender";
    case RegionEnd::Kind::InFlight: return "in-flight";
    case RegionEnd::Kind::ShadowBranch: return "shadow-branch";
    case RegionEnd::Kind::ShadowCut: return "shadow-cut";
    case RegionEnd::Kind::BoundarySplit: return "boundary-split";
    case RegionEnd::Kind::ShadowResidual: return "shadow-residual";
    case RegionEnd::Kind::Exit: return "exit";
  }
  // Reached for a kind that no case names, which then reads the same as Ender.
  return "ender";
}

RegionEnd::Kind refused_branch_end(const cpu::MemoryMap& mem, const cpu::ResolvedInsn& insn, bool second,
                                   const TranslateEnv& env) {
  // Settled before plan_branch is asked, so a second branch reads "in-flight" even where it could
  // leave as an exit by itself.
  if (second) return RegionEnd::Kind::InFlight;
  const std::optional<PacketBranch> plan = plan_branch(mem, insn.pc, insn, env);
  // A branch without a plan and one planned as another kind both fall through to Ender.
  if (plan && plan->kind == PacketBranch::Kind::Exit) return RegionEnd::Kind::Exit;
  return RegionEnd::Kind::Ender;
}

SploopRefusal branch_in_body(const char* stage, RegionEnd::Kind end, uint32_t pc) {
  return sploop_refusal::BranchInBody{std::string(stage) + ":" + end_word(end), pc};
}

SploopRefusal malformed(const char* tag, uint32_t pc) { return sploop_refusal::Malformed{tag, pc}; }

}  // namespace quimbo::translate::sploop_slots
