// Decoding of one 32-bit C674x instruction word into an Insn.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "cpu/fault.hpp"
#include "cpu/isa/insn.hpp"

namespace quimbo::cpu {

// The fault details of the decoders (CpuFault::Decode carries one of these texts).
inline constexpr const char* kDecodeReservedCreg = "reserved predicate creg=7";
inline constexpr const char* kDecodeNotImplemented = "opcode not in implemented subset";
inline constexpr const char* kDecodeCompactNotImplemented =
    "compact opcode not in implemented subset";

// Decodes the 32-bit word found at pc. A pure function of its arguments: pc is only copied
// into the fault. Allocates nothing.
std::expected<Insn, CpuFault> decode32(uint32_t word, uint32_t pc) noexcept;

// The formats of the 32-bit encoding outside the special words (NOP, loop buffer, interrupt
// control): the fixed bits (word & mask) == value of each, the unit the format executes on, and
// how its side is named. The rows cover every word once. fxinspect prints them (`formats`) for
// the random word generator of the decoder's reference table.
struct WordFormat {
  enum class SideBit : uint8_t {
    Own,        // bit 1
    Base,       // bit 7: a load or store executes on its base register's side
    B14OrB15,   // the B side (base B14 / B15), or bit 1 in the unconditional space (ADDAB / ADDAH /
                // ADDAW, which execute on their destination's side)
  };
  uint32_t mask;
  uint32_t value;
  const char* name;
  FuncUnit unit;
  SideBit side;
};
std::span<const WordFormat> word_formats() noexcept;

// The fixed bits of the special words the decoder recognises before any format: the SPLOOP
// family, SPKERNEL, SPMASK and NOP (the rows' unit is meaningless: these words name none).
std::span<const WordFormat> special_word_formats() noexcept;

// The unit and side that execute a 32-bit word, from its format; none for the special words.
// A word of the .L format whose opcode is 0x70 to 0x77 is a floating-point addition on .S.
std::optional<UnitSide> word_unit(uint32_t word) noexcept;

}  // namespace quimbo::cpu
