// The execution handlers of the resolved instructions, one function per handler family, all with
// the Handler signature: they read operands from the state, queue every register result as a
// PendingWrite with its latency and every branch as a QueuedBranch due six cycles later, and
// return success or the fault that stops the step. Only MVC to a control register and the
// returns through IRP / NRP change state at once.
//
// resolved_handler() is the registry the handler table is built from: the families whose
// execution code exists, by id; the others stay with the table's fallback.
#pragma once

#include <cstdint>

#include "cpu/isa/addressing.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/interp/handler_table.hpp"

namespace quimbo::cpu {

struct OperandLayout;

// ---- loads and stores (memory.cpp) --------------------------------------------------------------

// Load, LoadX: the value lands in the destination 5 cycles after issue.
ExecResult exec_load(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
// Store, StoreX: memory is written at once, with the source register as it is now.
ExecResult exec_store(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
// LdDw, LdNdw: both words of the pair land 5 cycles after issue.
ExecResult exec_double_load(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
// StDw, StNdw: the even register at the lower address.
ExecResult exec_double_store(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
// The D-unit family: the compact stack double-word accesses (DwStack); the computing operations
// of the unit go to exec_d_unit_ops.
ExecResult exec_d_unit(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);

// The access address of a load or store; queues the base write-back (due next cycle) for the
// modifying modes and then returns the old base for the post-modify forms.
uint32_t address_gen(CpuState& s, unsigned base_side, unsigned base, uint32_t offset, bool r_bit,
                     uint8_t mode, uint8_t kind);
// Reads an access of `kind` at `addr` (kinds 0-4 and 12; others yield 0). Misaligned half-words
// and words are recorded and aligned down; LDNW is not aligned.
MemResult<uint32_t> load_value(const MemoryMap& mem, uint8_t kind, uint32_t addr);
// Writes the low bits of `value` for a store `kind` (5-7 and 13; others write nothing).
MemResult<void> store_value(MemoryMap& mem, uint8_t kind, uint32_t addr, uint32_t value);

// The form of a Load, Store or DoubleLoad handler fixed to its slot's access kind, offset form and
// write-back (the slot's operand layout), or null where the general handler stays.
Handler memory_form(HandlerId id, const OperandLayout& l);

// ---- branches (branch.cpp) -------------------------------------------------------------------

// BDisp, CallP, BReg, BIrp, BNopReg, BNopDisp, BDec, BPos.
ExecResult exec_branch(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);

// ---- moves, NOP, control registers and loop control (move.cpp) -------------------------------

ExecResult exec_nop(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
// Mvk, Mvkh.
ExecResult exec_move_imm(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
ExecResult exec_mv(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
// The S-unit family: AddK, AddKpc, MvcTo, MvcFrom; the computing operations of the unit go to
// exec_s_unit_ops.
ExecResult exec_s_unit(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
ExecResult exec_sploop(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
ExecResult exec_spkernel(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
ExecResult exec_spmask(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
// Dint, Rint, Swe, Swenr (and the unit forms that do nothing on their unit).
ExecResult exec_no_effect(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);

// The refusal of an operation whose execution is not built yet: its slot's Decode fault with
// kExecutionNotImplemented.
ExecResult exec_not_implemented(const ResolvedInsn& in);

// Stops the process on a broken invariant of handler resolution ("internal error: entered
// unreachable code: WHAT").
[[noreturn]] void unreachable_handler(const char* what);

// The handler of a family whose execution exists, or `fallback`.
constexpr Handler resolved_handler(HandlerId id, Handler fallback) {
  switch (id) {
    case HandlerId::Nop: return &exec_nop;
    case HandlerId::MoveImm: return &exec_move_imm;
    case HandlerId::Load: return &exec_load;
    case HandlerId::DoubleLoad: return &exec_double_load;
    case HandlerId::Store: return &exec_store;
    case HandlerId::DoubleStore: return &exec_double_store;
    case HandlerId::SUnit: return &exec_s_unit;
    case HandlerId::DUnit: return &exec_d_unit;
    case HandlerId::NoEffect: return &exec_no_effect;
    case HandlerId::Branch: return &exec_branch;
    case HandlerId::Mv: return &exec_mv;
    case HandlerId::SpLoop: return &exec_sploop;
    case HandlerId::SpKernel: return &exec_spkernel;
    case HandlerId::SpMask: return &exec_spmask;
    default: return fallback;
  }
}

}  // namespace quimbo::cpu
