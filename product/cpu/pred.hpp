// The predicate of an instruction: creg names the register tested, z whether it must be zero.
#pragma once

#include <cstdint>

namespace quimbo::cpu {

struct Pred {
  uint8_t creg = 0;  // 0 unconditional; 1..6 = B0, B1, B2, A1, A2, A0; 7 reserved (never decoded)
  uint8_t z = 0;     // 0 or 1; kAbsentZ marks an absent optional predicate

  static constexpr uint8_t kAbsentZ = 2;
  static constexpr Pred absent() { return {0, kAbsentZ}; }
  constexpr bool is_absent() const { return z == kAbsentZ; }
  friend constexpr bool operator==(Pred, Pred) = default;
};

// Register index (side * 32 + number) tested by creg 1..6.
constexpr uint8_t kPredRegIndex[8] = {0, 32 + 0, 32 + 1, 32 + 2, 1, 2, 0, 0};

}  // namespace quimbo::cpu
