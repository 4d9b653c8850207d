// Self-loops: a node shape whose body branches back to its own entry runs again inside the same
// call while the caller's packet budget covers another whole round. The body is a linear region
// or a chain that starts with one and ends in the branch back, with SPLOOP nodes between. The
// node-shape emitter opens the loop before the body and closes it after; the writes carried
// around the back edge must have the shape they had at entry. A routine fault in any round
// leaves through the fault block, as in the first: the hook undoes the whole run's journal and
// the interpreter starts again at the entry. A commit at the head of the faulting round would
// keep every register's value at the head alive through the round, for a path that runs only
// when the guest faults.
//
// A round of a chain with SPLOOP nodes runs its kernels' cycles beside its static ones, so its
// length is known only at run time: such a loop charges each round its static packets and the
// cycles its kernels added, keeps the packets left in the context's budget word (which the
// SPLOOP nodes of the next round read for their trip checks), and publishes in `rounds_run` the
// rounds before the one it left in, which the hook needs to count the packets. It goes round
// only while the store journal has room for another round as large as the last: a full journal
// rolls the whole run back. A loop of static rounds counts them in its dynamic cycles alone,
// which only the back edge adds to, and the hook gives it no more budget than its journal holds.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "translate/emit/emitter.hpp"
#include "translate/emit/exits.hpp"
#include "translate/emit/node_shape.hpp"

namespace quimbo::translate {

// What the node-shape emitter knows of the loop before its body is emitted.
struct SelfLoopSetup {
  std::span<const EntryPend> entry_shape;
  uint64_t packets = 0;        // static packets of one round
  uint64_t cycles = 0;         // static cycles of one round
  uint32_t entry_pc = 0;
  uint32_t exit_pc = 0;
  bool dynamic_rounds = false; // a SPLOOP node makes the rounds' lengths differ
  uint64_t budget_margin = 0;  // what a dynamic round needs left beyond its static cycles
};

struct SelfLoop {
  SelfLoopSetup setup;                        // its entry_shape left empty: see entry_shape
  std::vector<EntryPend> entry_shape;         // the loop's own copy of the entry shape
  llvm::BasicBlock* header = nullptr;
  std::array<llvm::Value*, 64> header_values{};
  std::vector<llvm::AllocaInst*> pend_vars;   // one per entry pend: its value at the next head
  llvm::Value* dyn_at_head = nullptr;         // the dynamic cycles at the head (dynamic rounds)
  llvm::Value* journal_at_head = nullptr;     // the journal cursor there (dynamic rounds)
  llvm::AllocaInst* budget = nullptr;         // remaining packets (i64), static rounds only
};

// The writes in flight where a loop goes back to its head, matched in order to the shape the head
// is entered with: each to the first unmatched entry pend of its register whose due and issue
// cycles, counted from the head, are the write's counted from `base` (the back edge's cycle); the
// issue cycle orders writes to one register that land together, so it is part of the shape. A
// predicated write is made or not at run time: one that matched an entry pend must have been
// made and one that matched none must not, which `holds` tests. The loop may go round only when
// no write is `stray` and every entry pend has its value.
struct HeadMatch {
  std::vector<llvm::Value*> values;  // per entry pend, the value of the write it matched, or null
  llvm::Value* holds = nullptr;      // i1: the predicated writes were made as the shape says
  std::optional<std::size_t> stray;  // the first unpredicated write that matched no entry pend
  bool complete() const;
};
HeadMatch match_head_shape(Emitter& e, std::span<const PendingRec> queue, uint64_t base,
                           std::span<const EntryPend> shape);

// Opens the loop at the current point (after the entry pends were queued, their values held in
// `pend_vars`): the budget or the round count, and the header.
SelfLoop open_self_loop(Emitter& e, std::vector<llvm::AllocaInst*> pend_vars, const SelfLoopSetup& setup);

// Closes the loop after the body: checks the carried writes against the entry shape, then the
// back edge while `cont` (i1) holds and the budget covers another round. Continues in the
// loop's exit block. The exit sites' registers are completed with the header values.
std::expected<void, std::string> close_self_loop(Emitter& e, SelfLoop& loop, llvm::Value* cont,
                                                 std::span<ExitSite> sites);

}  // namespace quimbo::translate
