// Decoding of one 32-bit C674x instruction word into an Insn.
#pragma once

#include <cstdint>
#include <expected>

#include "cpu/fault.hpp"
#include "cpu/insn/insn.hpp"

namespace quimbo::cpu {

// The fault details of the decoders (CpuFault::Decode carries one of these texts).
inline constexpr const char* kDecodeReservedCreg = "reserved predicate creg=7";
inline constexpr const char* kDecodeNotImplemented = "opcode not in implemented subset";
inline constexpr const char* kDecodeCompactNotImplemented =
    "compact opcode not in implemented subset";

// Decodes the 32-bit word found at pc. A pure function of its arguments: pc is only copied
// into the fault. Allocates nothing.
std::expected<Insn, CpuFault> decode32(uint32_t word, uint32_t pc) noexcept;

}  // namespace quimbo::cpu
