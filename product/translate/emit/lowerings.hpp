// The lowering of each operation: one `lower(Slot&, const op::Name&)` per row of insn_ops.def
// that the translator lowers. The table in lower.cpp is generated from the rows and looks these
// up by type, so the declarations here are what makes a Native row compile.
//
// The interpreter's handlers (cpu/interp/handlers/) are the reference for every lowering: the
// same operand sides, the same high-word register of a pair, the same delays (an interpreter
// latency L is L - 1 delay slots here).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "cpu/isa/insn.hpp"
#include "translate/emit/emitter.hpp"

namespace quimbo::translate {

// The slot being lowered: the emitter, the cycle of its packet, its predicate (an i1, or null
// when unconditional) and its pc.
struct Slot {
  Emitter& e;
  uint64_t cycle;
  llvm::Value* pred;
  uint32_t pc;

  llvm::IRBuilder<>& ir() { return e.ir(); }
  llvm::Value* reg(unsigned side, unsigned n) { return e.read_reg(side, n); }
  // Queues a result with `delay` delay slots (0: visible from the next cycle) under the slot's
  // predicate.
  void put(unsigned side, unsigned n, llvm::Value* v, uint64_t delay = 0) {
    e.write_reg(cycle, side, n, delay, v, pred);
  }
  // A 40-bit long result: bits 0-31 to n, bits 32-39 zero-extended into (n + 1) mod 32.
  void put_long(unsigned side, unsigned n, llvm::Value* v64);
  // A 64-bit result: low word to n, high word to (n + 1) mod 32, both with `delay`.
  void put_pair64(unsigned side, unsigned n, llvm::Value* v64, uint64_t delay);
};

using Lowered = std::expected<void, std::string>;

constexpr unsigned side_no(cpu::Side s) { return static_cast<unsigned>(s) & 1; }
constexpr unsigned xside(cpu::Side s, bool cross) { return side_no(s) ^ (cross ? 1u : 0u); }

// Moves, constants and no-effect operations.
Lowered lower(Slot& s, const cpu::op::Nop& o);
Lowered lower(Slot& s, const cpu::op::Mvk& o);
Lowered lower(Slot& s, const cpu::op::Mvkh& o);
Lowered lower(Slot& s, const cpu::op::Mv& o);
Lowered lower(Slot& s, const cpu::op::Dint& o);
Lowered lower(Slot& s, const cpu::op::Rint& o);

// The ALU forms and their kinds.
Lowered lower(Slot& s, const cpu::op::Alu& o);
Lowered lower(Slot& s, const cpu::op::AluImm& o);
Lowered lower(Slot& s, const cpu::op::AddU5& o);
Lowered lower(Slot& s, const cpu::op::AddU5X& o);
Lowered lower(Slot& s, const cpu::op::SubU5& o);
Lowered lower(Slot& s, const cpu::op::AddKpc& o);
Lowered lower(Slot& s, const cpu::op::CmpLong& o);
Lowered lower(Slot& s, const cpu::op::Unary& o);

// Constants, bit fields, control registers.
Lowered lower(Slot& s, const cpu::op::AddK& o);
Lowered lower(Slot& s, const cpu::op::BitField& o);
Lowered lower(Slot& s, const cpu::op::BitFieldRange& o);
Lowered lower(Slot& s, const cpu::op::ExtField& o);
Lowered lower(Slot& s, const cpu::op::BitFieldReg& o);
Lowered lower(Slot& s, const cpu::op::MvcTo& o);
Lowered lower(Slot& s, const cpu::op::MvcFrom& o);
Lowered lower(Slot& s, const cpu::op::SubXSrc1& o);
Lowered lower(Slot& s, const cpu::op::Lmbd& o);

// The 40-bit long arithmetic and saturation of the L unit.
Lowered lower(Slot& s, const cpu::op::SatAdd& o);
Lowered lower(Slot& s, const cpu::op::SatSub& o);
Lowered lower(Slot& s, const cpu::op::CmpLtL& o);
Lowered lower(Slot& s, const cpu::op::Sat& o);
Lowered lower(Slot& s, const cpu::op::Subu& o);
Lowered lower(Slot& s, const cpu::op::Addu& o);
Lowered lower(Slot& s, const cpu::op::SubLong& o);
Lowered lower(Slot& s, const cpu::op::AddLong& o);
Lowered lower(Slot& s, const cpu::op::AddS5Long& o);
Lowered lower(Slot& s, const cpu::op::SubS5Long& o);

// The multiplies of the M unit.
Lowered lower(Slot& s, const cpu::op::Mpy& o);
Lowered lower(Slot& s, const cpu::op::Mvd& o);
Lowered lower(Slot& s, const cpu::op::MpyWide& o);
Lowered lower(Slot& s, const cpu::op::Mpy32& o);
Lowered lower(Slot& s, const cpu::op::MpyLi& o);
Lowered lower(Slot& s, const cpu::op::Mpyhi& o);
Lowered lower(Slot& s, const cpu::op::Smpy32& o);
Lowered lower(Slot& s, const cpu::op::Mpy32su& o);
Lowered lower(Slot& s, const cpu::op::Mpy32ss& o);
Lowered lower(Slot& s, const cpu::op::Mpy32us& o);
Lowered lower(Slot& s, const cpu::op::RotL& o);

// Loads and stores through the memory routines, and the D unit's address arithmetic.
Lowered lower(Slot& s, const cpu::op::Load& o);
Lowered lower(Slot& s, const cpu::op::LoadX& o);
Lowered lower(Slot& s, const cpu::op::Store& o);
Lowered lower(Slot& s, const cpu::op::StoreX& o);
Lowered lower(Slot& s, const cpu::op::LdDw& o);
Lowered lower(Slot& s, const cpu::op::LdNdw& o);
Lowered lower(Slot& s, const cpu::op::StDw& o);
Lowered lower(Slot& s, const cpu::op::StNdw& o);
Lowered lower(Slot& s, const cpu::op::DwStack& o);
Lowered lower(Slot& s, const cpu::op::AddScaled& o);
Lowered lower(Slot& s, const cpu::op::SubScaled& o);

// Single-precision arithmetic, compares and conversions, inline or through the float routines.
Lowered lower(Slot& s, const cpu::op::FloatBin& o);
Lowered lower(Slot& s, const cpu::op::FloatCvt& o);

// Double-precision arithmetic and compares, the double estimates and absolute value.
Lowered lower(Slot& s, const cpu::op::FloatBinDp& o);
Lowered lower(Slot& s, const cpu::op::Rcpdp& o);
Lowered lower(Slot& s, const cpu::op::Rsqrdp& o);
Lowered lower(Slot& s, const cpu::op::AbsDp& o);

}  // namespace quimbo::translate
