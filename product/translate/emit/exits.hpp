// The records of a translated function's side exits, shared by the dispatch-unit, node-shape and
// SPLOOP emitters: a write still in flight rebased to an exit, and an exit site built at a
// boundary inside a shape and emitted later into its own block.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace llvm {
class BasicBlock;
class Value;
}  // namespace llvm

namespace quimbo::translate {

// One write in flight at an exit, relative to the exit's base cycle.
struct ExitPend {
  uint64_t reg = 0;               // side * 32 + number
  int64_t due = 0;                // landing cycle, at least 1 once checked
  int64_t issued = 0;             // issue cycle, negative before the base
  llvm::Value* value = nullptr;   // i32
  llvm::Value* pred = nullptr;    // i1 or i32, set for a predicated write
};

// One side exit of a shape.
struct ExitSite {
  std::vector<std::pair<uint64_t, llvm::Value*>> saved_regs;  // written registers, ascending
  std::vector<ExitPend> pends;
  uint64_t base = 0;                  // static cycles from the entry to the boundary
  uint64_t mask = 0;                  // written_mask at the boundary
  llvm::BasicBlock* block = nullptr;  // holds the exit's code
  uint32_t nodes_run = 0;
  uint32_t exit_pc = 0;
  llvm::Value* dyn_cycles = nullptr;
  llvm::Value* dyn_slots = nullptr;
  uint32_t pc_from_vars = 0;          // 1: pc and flags come from the Emitter's exit variables
};

}  // namespace quimbo::translate
