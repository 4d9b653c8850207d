#include "translate/plan/unit.hpp"

namespace quimbo::translate {

uint32_t node_entry_pc(const NodePlan&) { return 0; }
uint32_t node_exit_pc(const NodePlan&) { return 0; }
uint32_t node_static_cycles(const NodePlan&) { return 0; }
uint64_t node_slot_count(const NodePlan&) { return 0; }
bool node_has_pending_branch(const NodePlan&) { return false; }
bool node_has_exit_branch(const NodePlan&) { return false; }

std::optional<Unit> admit_unit(const cpu::MemoryMap&, uint32_t, std::span<const uint32_t>, const TranslateEnv&, bool,
                               std::vector<UnitRefusal>&, uint64_t) {
  return std::nullopt;
}
std::optional<Unit> admit_unit(const cpu::MemoryMap& mem, uint32_t header_pc, std::span<const uint32_t> candidates,
                               const TranslateEnv& env, bool rejoin, std::vector<UnitRefusal>& refusals) {
  return admit_unit(mem, header_pc, candidates, env, rejoin, refusals, 8);
}
Unit grow_unit(const cpu::MemoryMap&, Unit unit, std::span<const uint32_t>, const TranslateEnv&, uint64_t) {
  return unit;
}
Unit grow_unit(const cpu::MemoryMap& mem, Unit unit, std::span<const uint32_t> candidates, const TranslateEnv& env) {
  return grow_unit(mem, std::move(unit), candidates, env, 8);
}

}  // namespace quimbo::translate
