// The control-register file as MVC sees it: registers by number with their read and write rules,
// and the time-stamp counter. The core takes no interrupts: the interrupt registers only hold
// what software sets, clears and reads back.
#pragma once

#include <cstdint>

namespace quimbo::cpu {

struct CpuState;

// Control register numbers as MVC encodes them.
enum ControlRegNumber : uint8_t {
  kCrAmr = 0,
  kCrCsr = 1,
  kCrIfr = 2,  // reads IFR; writing it is ISR (sets flags)
  kCrIcr = 3,  // write-only: clears flags
  kCrIer = 4,
  kCrIstp = 5,
  kCrIrp = 6,
  kCrNrp = 7,
  kCrTscl = 10,
  kCrTsch = 11,
  kCrIlc = 13,
  kCrRilc = 14,
  kCrGplya = 22,
  kCrGplyb = 23,
  kCrGfpgfr = 24,
};

inline constexpr uint32_t kCsrGie = 1u << 0;
inline constexpr uint32_t kCsrPgie = 1u << 1;
inline constexpr uint32_t kIerNmie = 1u << 1;
inline constexpr uint32_t kGfpgfrWriteMask = 0x070000FF;

// The value MVC reads from control register `num`; unknown numbers read 0. Reading TSCL
// latches the high half of the counter into TSCH.
uint32_t read_control_reg(CpuState& s, uint8_t num);
// Writes `value` to control register `num` at once; unknown numbers and TSCH ignore it.
// Writing TSCL starts the time-stamp counter (the value is ignored).
void write_control_reg(CpuState& s, uint8_t num, uint32_t value);

// The time-stamp counter's current 64-bit value (0 while stopped), without latching TSCH.
uint64_t tsc_value(const CpuState& s);

}  // namespace quimbo::cpu
