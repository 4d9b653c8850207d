// Decoding of 16-bit compact instructions.
//
// A compact instruction lives in a header-based fetch packet; its meaning depends on the
// halfword and on the header fields RS, SAT, BR and DSZ (CompactBits). It expands into the same
// Insn that the equivalent 32-bit instruction decodes to, so nothing after decoding knows the
// difference (except the `compact` flag of the branch-with-NOP operation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "cpu/fault.hpp"
#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/insn.hpp"

namespace quimbo::cpu {

// Decodes the compact instruction H found at PC under the header fields BITS. A halfword
// outside the accepted patterns is CpuFault::Decode { pc, h, "compact opcode not in implemented
// subset" }. Pure and allocation-free.
std::expected<Insn, CpuFault> decode16(uint16_t h, uint32_t pc, const CompactBits& bits) noexcept;

// The accepted compact patterns as (mask, value) rows: (h & mask) == value selects the row.
// Exposed so that tests can check that no two rows accept the same halfword.
struct CompactPattern {
  uint16_t mask;
  uint16_t value;
  const char* name;  // the TI form, for diagnostics
};
std::size_t compact_pattern_count() noexcept;
const CompactPattern& compact_pattern(std::size_t i) noexcept;

// The unit and side that execute the compact instruction H, from its encoding; none for NOP and
// the loop-buffer forms. Loads and stores execute on .D on their base register's side.
std::optional<UnitSide> compact_unit(uint16_t h) noexcept;

}  // namespace quimbo::cpu
