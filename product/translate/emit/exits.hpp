// The records of a translated function's side exits, shared by the dispatch-unit, node-shape and
// SPLOOP emitters: a write still in flight rebased to an exit, and an exit site built at a
// boundary inside a shape and emitted later into its own block.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "translate/emit/fpcut.hpp"
#include "translate/run/context.hpp"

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
  // The cycles this exit ran short of the static count its nodes_run names in the node tables
  // (a sub-steady path of a SPLOOP node runs fewer cycles than the node's static count): the
  // dynamic-cycles word it publishes is dyn_cycles less this, so the tables plus the word give
  // the cycles and packets the exit really ran.
  uint64_t short_of_tables = 0;
};

class Emitter;
struct PendingRec;

// The most writes an exit can leave in flight (the context's pending slots).
inline constexpr uint64_t kExitPendCapacity = kMaxPendingSlots;  // the context's pending slots

// Whether a write's predicate held, as an i1 (`pred` is an i1, or an i32 that holds when not 0).
llvm::Value* predicate_held(Emitter& e, llvm::Value* pred);

// Stores the writes of `pends` into the context's pending slots, in order, and returns the i32
// count for the pending-count word. Without predicated writes the slots and the count are
// constants; with one, the slot index runs at run time and a write whose predicate is zero is
// overwritten by the next one (or left beyond the count), so it is never committed.
llvm::Value* emit_store_list(Emitter& e, std::span<const ExitPend> pends);

// The queue rebased to `base`: every due and issue cycle minus base. Checks nothing.
std::vector<ExitPend> rebase_pending(std::span<const PendingRec> queue, uint64_t base);

// The state at a boundary at static cycle `base` inside a shape, as an exit site whose block is
// fresh (emitted later by emit_exit_site); the queue is not changed. A predicated write in flight
// keeps its predicate, so the site stores it only where it was made. Refused: more writes than
// the exit holds, a write due at or before base.
std::expected<ExitSite, std::string> check_unit_boundary(Emitter& e, uint32_t nodes_run, uint32_t exit_pc,
                                                         uint64_t base);

// counters[index] += 1 (u64, wrapping); `counters` is the array's address as a pointer.
void emit_counter_bump(Emitter& e, llvm::Value* counters, uint64_t index);

// The float deopt test at the current point: when the function keeps a NaN flag (`nan_flag`, an
// i32 variable) with its exit and NaN checks were emitted, a set flag leaves through `nan_exit`
// and the code goes on in a new block. Otherwise nothing is emitted.
void emit_deopt_branch(Emitter& e, llvm::Value* nan_flag, llvm::BasicBlock* nan_exit, bool nan_checks_emitted);

// What the census of a translation is made from, as the emission leaves it.
struct CensusInputs {
  bool taint_on = false;        // the fp-deopt census lever
  bool deopt_shape_ok = true;
  bool memraw = false;          // direct host memory is on
  bool journal_mode_full = false;  // the journal mode lever is 3
  bool journal_stores = true;
  bool shim_store = false;      // a store went through a helper routine
  uint64_t taint_mask = 0;
  uint32_t float_binops = 0;
  uint32_t taint_value_uses = 0;
  uint32_t taint_reg_reads = 0;
};
// The float deopt census and its verdict; absent (present = false) with the lever off.
FpCensus journal_block_reason(const CensusInputs& in);
// The inputs as the emitter `e` leaves them at the end of an emission; `shape_ok` when the shape
// has the float deopt exit.
CensusInputs census_inputs(const Emitter& e, bool shape_ok);

// The words every exit of a node shape writes, from the values given (all i32 but `cycles`, the
// i64 to add to the base cycle): registers, pending slots and count, base cycle, next pc,
// fall-through pc and flags; the pending-branch words when `branch` is set (three i32: due,
// target, issuing pc); nodes run and the dynamic count (i64) when `counts` is set.
struct ExitWords {
  std::vector<std::pair<uint64_t, llvm::Value*>> regs;
  std::span<const ExitPend> pends;
  llvm::Value* cycles = nullptr;
  llvm::Value* next_pc = nullptr;
  llvm::Value* fallthrough = nullptr;
  llvm::Value* flags = nullptr;
  const std::array<llvm::Value*, 3>* branch = nullptr;
  llvm::Value* nodes_run = nullptr;
  llvm::Value* dyn_count = nullptr;
};
void emit_exit_words(Emitter& e, const ExitWords& w);

}  // namespace quimbo::translate
