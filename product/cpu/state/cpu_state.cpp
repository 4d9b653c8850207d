/*
 * Renders a queued branch as text, with its addresses in decimal.
 */
#include "cpu/state/cpu_state.hpp"

namespace quimbo::cpu {

std::string QueuedBranch::text() const {
  return "(" + std::to_string(due) + ", " + std::to_string(target) + ", " +
         std::to_string(issued_pc) + ")";
}

}  // namespace quimbo::cpu
