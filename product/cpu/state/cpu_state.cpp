#include "cpu/state/cpu_state.hpp"

namespace quimbo::cpu {

std::string PendingWrite::text() const {
  return "(" + std::to_string(slot()) + ", " + std::to_string(due) + ", " +
         std::to_string(value) + ", " + std::to_string(issued) + ")";
}

std::string QueuedBranch::text() const {
  return "(" + std::to_string(due) + ", " + std::to_string(target) + ", " +
         std::to_string(issued_pc) + ")";
}

}  // namespace quimbo::cpu
