// The one entry point of instruction decoding: a slot's word, 32-bit or compact.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "cpu/fault.hpp"
#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/insn.hpp"

namespace quimbo::cpu {

// Decodes the instruction of one slot: the low 16 bits of word as a compact instruction when
// the slot's header bits are present, else the whole word (decode16 / decode32). pc is only
// copied into a fault.
std::expected<Insn, CpuFault> decode_instruction(uint32_t word, uint32_t pc,
                                                 const std::optional<CompactBits>& compact) noexcept;

inline std::expected<Insn, CpuFault> decode_slot(const FetchSlot& slot) noexcept {
  return decode_instruction(slot.word, slot.pc, slot.compact);
}

// The unit and side that execute the instruction of one slot, from its encoding (word_unit /
// compact_unit); none for NOP, the loop-buffer and the other control forms. Loads and stores
// report the D unit on the side of their base register. Words that do not decode still name the
// unit of their format.
std::optional<UnitSide> slot_unit(uint32_t word, const std::optional<CompactBits>& compact) noexcept;

// A slot's instruction together with the unit and side that execute it.
struct DecodedSlot {
  std::expected<Insn, CpuFault> insn;
  std::optional<UnitSide> unit;
};
inline DecodedSlot decode_slot_with_unit(const FetchSlot& slot) noexcept {
  return {decode_slot(slot), slot_unit(slot.word, slot.compact)};
}

}  // namespace quimbo::cpu
