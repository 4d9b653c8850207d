// Lowering one planned slot into the function an Emitter builds.
//
// Which operations are lowered is a fact of each row of the instruction table
// (cpu/isa/insn_ops.def, its Lower column): the table of lowerings here is generated from the
// same rows, and a row marked Native whose lowering does not exist fails to compile. Rows whose
// lowering lives in a family still to come say so by name (`pending_lowering`), and emitting
// them is refused, so their regions stay with the interpreter. Rows marked Interp are never
// lowered.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "cpu/interp/decode_cache.hpp"
#include "translate/emit/emitter.hpp"
#include "translate/plan/region.hpp"

namespace quimbo::translate {

// Nothing, or the reason the slot could not be lowered (the translation is then declined).
using LowerResult = std::expected<void, std::string>;

// Lowers one slot at `cycle` through its exit role: a Normal slot by its operation. Every
// register result is queued on the emitter with the operation's delay slots and predicate.
LowerResult emit_op(Emitter& e, uint64_t cycle, const PlannedSlot& slot);

// Before a loop kernel of `trips` trips (i64) whose unmasked slots are `kernel`: checks once,
// for each unpredicated single load or store whose base register steps by a constant (written
// only by that access's own address update, and by no write in flight, listed in `in_flight` as
// side * 32 + number), that every address it makes over the trips lies in one raw region, and
// records the result in `e.prechecked`. Needs direct memory armed; emits at the builder.
void precheck_kernel_accesses(Emitter& e, std::span<const PlannedSlot* const> kernel,
                              std::span<const uint8_t> in_flight, llvm::Value* trips);

// Before the linear region `plan` is lowered from `cycle`: groups its unpredicated loads and
// stores with constant offsets (or an offset register the region set by MVK) by the value of
// their base register the plan expects them to read (a base is followed through its own
// updates, and a group ends where anything else may write it) into `e.windows`, each checked
// once against one raw region, loads and stores together. Needs direct memory armed; emits
// nothing.
void plan_access_windows(Emitter& e, const RegionPlan& plan, uint64_t cycle);

// Before the linear region `plan` is lowered, with direct stores armed: one check that the
// journal has room for every entry the region's stores may make (two per store), leaving
// through the deopt exit as a full journal does, so that its direct stores journal without a
// check each (`journal_room`). The lowering of the region ends the reservation.
void reserve_region_journal(Emitter& e, const RegionPlan& plan);

// The memory state of one linear region's lowering from `cycle`: its access windows and its
// journal reservation, made before its packets are lowered and dropped after them.
void open_region_memory(Emitter& e, const RegionPlan& plan, uint64_t cycle);
void close_region_memory(Emitter& e);

// Lowers the operation of a resolved instruction at pc (the Normal role).
LowerResult emit_insn(Emitter& e, uint64_t cycle, const cpu::ResolvedInsn& insn, uint32_t pc);

// How the lowering table treats an operation (its row's Lower column, applied to the operands).
enum class LowerStatus : uint8_t {
  Lowered,   // emit_insn lowers it
  Pending,   // marked Native; its lowering family is not built yet (pending_lowering says which)
  Interp,    // left to the interpreter
};
LowerStatus lower_status(const cpu::InsnOp& op) noexcept;
// The status of an operation's row as a whole (a by_kind or ilc_rilc row counts as Lowered
// when it has a lowering, whichever of its kinds or operands that lowering refuses).
LowerStatus row_status(cpu::OpTag tag) noexcept;
// The family a Pending operation waits for ("memory access", "floating point", ...), else null.
const char* pending_lowering(const cpu::InsnOp& op) noexcept;

// The address a load or store accesses, from the base register, the offset (a constant, or a
// register number when `offset_reg` or mode bit 2 is set, scaled by `scale`) and the mode;
// for the modifying modes it queues the base write-back (due next cycle, under `pred`). The
// address is linear: circular addressing through AMR is not lowered.
llvm::Value* lower_address(Emitter& e, uint64_t cycle, unsigned base_side, unsigned base, uint32_t offset,
                           bool offset_reg, uint8_t mode, uint32_t scale, llvm::Value* pred);

// The branch part of a planned exit: the condition under which it is taken (null: always) and
// its target. It queues the branch instruction's own effects: a CALLP's return address (at the
// head of the queue, landing next cycle) and a BDEC's counter decrement (whenever the predicate
// holds, whatever the counter's sign, as the interpreter does).
struct ExitBranchValues {
  llvm::Value* cond = nullptr;  // i1
  llvm::Value* target = nullptr;  // i32
};
ExitBranchValues lower_exit_branch(Emitter& e, const ExitBranch& branch, uint64_t cycle, llvm::Value* pred);

}  // namespace quimbo::translate
