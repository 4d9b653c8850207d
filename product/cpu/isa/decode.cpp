/*
 * Both functions route on the same test, the presence of compact header bits, so a slot's
 * instruction and its unit come from the same reading of the word.
 */
#include "cpu/isa/decode.hpp"

#include "cpu/isa/decode16.hpp"
#include "cpu/isa/decode32.hpp"

namespace quimbo::cpu {

std::expected<Insn, CpuFault> decode_instruction(uint32_t word, uint32_t pc,
                                                 const std::optional<CompactBits>& compact) noexcept {
  if (compact) return decode16(static_cast<uint16_t>(word & 0xFFFF), pc, *compact);
  return decode32(word, pc);
}

std::optional<UnitSide> slot_unit(uint32_t word, const std::optional<CompactBits>& compact) noexcept {
  if (compact) return compact_unit(static_cast<uint16_t>(word & 0xFFFF));
  return word_unit(word);
}

}  // namespace quimbo::cpu
