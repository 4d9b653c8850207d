// The listing of decoded instructions: the TI mnemonic of every operation and a one-line text
// with its operands and effective memory address, used by traces and the execution census.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "cpu/isa/insn.hpp"

namespace quimbo::cpu {

// The mnemonic of an operation, a static text ("LDW", "ADD", "SPLOOPD", ...). Field values
// outside the tables fall back to MPY (another multiply opcode), STW (a load or store code
// above 13) and ADDAW / SUBAW (another scale).
const char* mnemonic(const InsnOp& op) noexcept;

// A core state as the listing reads it: anything with the 64 registers (A0-A31, then B0-B31) as
// `regs` and AMR as `amr`. The instruction set knows no core; the interpreter's state fits.
template <class State>
concept ListingState = requires(const State& s) {
  std::span<const uint32_t, 64>(s.regs);
  uint32_t{s.amr};
};

// What the listing reads of the core: the 64 registers and AMR, for the effective addresses of
// loads and stores.
struct ListingRegs {
  std::span<const uint32_t, 64> regs;
  uint32_t amr = 0;

  uint32_t reg(Side side, uint8_t number) const {
    return regs[static_cast<size_t>(side) * 32 + (number & 31)];
  }
  template <ListingState State>
  static ListingRegs of(const State& s) {
    return {std::span<const uint32_t, 64>(s.regs), s.amr};
  }
};

// Whether a predicate holds on the registers: creg 1..6 tests B0, B1, B2, A1, A2, A0; an
// absent predicate (z = 2) or creg 0 always holds.
bool pred_holds(const ListingRegs& regs, uint8_t creg, uint8_t z);

// The operand text: loads and stores as "LDW A5@0x0000800c" (register, then the effective
// address), double words with their pair "LDDW A5:A6@0x...", FloatBin as "ADDSP A1,B2->A3",
// compact moves as "MV A1->B2"; every other operation is its mnemonic alone.
std::string format_operands(const InsnOp& op, const ListingRegs& regs);

// format_operands, prefixed with "p0|" when the instruction is predicated on a register
// (creg 1..6) and the predicate does not hold.
std::string listing_text(const Insn& insn, const ListingRegs& regs);

// The effective address of a load or store as address generation forms it from the current
// registers (the base itself for the post-modify modes); 0 for any other operation.
uint32_t listing_address(const InsnOp& op, const ListingRegs& regs);

// The same, reading a core's current registers.
template <ListingState State>
  requires(!std::is_same_v<State, ListingRegs>)
std::string format_operands(const InsnOp& op, const State& s) {
  return format_operands(op, ListingRegs::of(s));
}
template <ListingState State>
  requires(!std::is_same_v<State, ListingRegs>)
std::string listing_text(const Insn& insn, const State& s) {
  return listing_text(insn, ListingRegs::of(s));
}

}  // namespace quimbo::cpu
