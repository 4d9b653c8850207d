// Address generation of the loads and stores: the offset scale of each access kind, AMR's
// circular addressing and the effective address of the addressing modes. The handlers, the
// listing and fxinspect all take their addresses from here.
//
// A mode is the 4-bit field of the encoding: bit 0 adds the offset (else subtracts), bit 2
// takes the offset from a register, bit 3 writes the new address back to the base, and bit 1
// (with bit 3) accesses the old base (post-modify). The compact forms name their modes the
// same way.
#pragma once

#include <cstdint>
#include <iterator>

namespace quimbo::cpu {

// The access kind codes of Load, LoadX, Store and StoreX: LDB LDBU LDH LDHU LDW STB STH STW,
// 12 LDNW, 13 STNW. Code 8 stands for a double word whose offset counts double words (the
// interpreter's operand layout uses it for LDDW / STDW and the scaled LDNDW / STNDW); 9 to 11
// and 14 up are no access and scale by 1.
inline constexpr uint8_t kAccessScale[14] = {1, 1, 2, 2, 4, 1, 2, 4, 8, 1, 1, 1, 4, 4};

inline constexpr uint8_t kByteKind = 1;        // LDBU: a byte-scaled offset
inline constexpr uint8_t kDoubleWordKind = 8;  // a double-word-scaled offset

// The offset scale of an access kind (bytes 1, half-words 2, words 4, double words 8).
constexpr uint32_t access_scale(uint8_t kind) noexcept {
  return kind < std::size(kAccessScale) ? kAccessScale[kind] : 1;
}

// The circular-addressing rule of AMR for base register `base` (A4-A7, B4-B7): `addr` computed
// from the base value `b` wraps inside the block of `b` when AMR selects a block size for that
// register; any other register, or a linear mode, leaves `addr` as it is.
constexpr uint32_t circular_address(uint32_t amr, unsigned base_side, unsigned base, uint32_t b,
                                    uint32_t addr) noexcept {
  base &= 31;
  if (amr == 0 || base < 4 || base > 7) return addr;  // AMR 0: every register is linear
  const unsigned field = 2 * (base - 4) + ((base_side & 1) ? 8 : 0);
  const uint32_t mode = (amr >> field) & 3;
  if (mode != 1 && mode != 2) return addr;  // 0 and 3 are linear
  const uint32_t k = (amr >> (mode == 1 ? 16 : 21)) & 31;
  if (k == 31) return addr;  // a block of 2^32 bytes: linear
  const uint32_t mask = (2u << k) - 1;
  return (b & ~mask) | (addr & mask);
}

// The compact double-word stack accesses (DwStack) address from B15, their offsets counting
// words.
inline constexpr uint8_t kStackBase = 15;
inline constexpr uint32_t kStackOffsetScale = 4;

// Whether a mode takes its offset from a register (with the r bit of the encoding).
constexpr bool offset_is_register(uint8_t mode, bool r_bit) noexcept { return r_bit || (mode & 4); }

// Whether a mode writes the new address back to the base register, and whether it then
// accesses the old base (post-modify).
constexpr bool writes_back(uint8_t mode) noexcept { return (mode & 8) != 0; }
constexpr bool accesses_old_base(uint8_t mode) noexcept { return (mode & 0b1010) == 0b1010; }

// The address formed from the base register's value `b` and the offset's value `o` (the
// register's value, or the constant as encoded): b +/- scale * o, wrapped by AMR for the
// circular registers. It is the address accessed, except that the post-modify modes access `b`.
constexpr uint32_t modified_address(uint32_t amr, unsigned base_side, unsigned base, uint32_t b, uint32_t o,
                                    uint8_t mode, uint32_t scale) noexcept {
  const uint32_t a = (mode & 1) ? b + scale * o : b - scale * o;
  return circular_address(amr, base_side, base, b, a);
}

// The address a load or store accesses (without its write-back).
constexpr uint32_t access_address(uint32_t amr, unsigned base_side, unsigned base, uint32_t b, uint32_t o,
                                  uint8_t mode, uint32_t scale) noexcept {
  return accesses_old_base(mode) ? b : modified_address(amr, base_side, base, b, o, mode, scale);
}

}  // namespace quimbo::cpu
