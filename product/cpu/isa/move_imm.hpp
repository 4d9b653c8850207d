// The values the move-immediate operations write: MVK (and MVKL) the 16-bit constant
// sign-extended, MVKH the constant as the high half over the register's low half.
#pragma once

#include <cstdint>

namespace quimbo::cpu {

constexpr uint32_t mvk_value(uint16_t cst) noexcept { return static_cast<uint32_t>(int32_t{static_cast<int16_t>(cst)}); }
constexpr uint32_t mvkh_value(uint32_t old, uint16_t cst) noexcept { return (uint32_t{cst} << 16) | (old & 0xFFFFu); }

}  // namespace quimbo::cpu
