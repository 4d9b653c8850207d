/*
 * Pins the exact display and debug strings of decode and memory faults.
 */
#include "cpu/fault.hpp"

#include <gtest/gtest.h>

using quimbo::cpu::CpuFault;

TEST(CpuFault, DisplayAndDebugTexts) {
  const CpuFault d = CpuFault::decode(0x1000, 0xE0000000, "reserved creg");
  EXPECT_EQ(d.display(), "decode at 0x00001000: unimplemented opcode 0xe0000000 (reserved creg)");
  // The debug text prints numbers in decimal, so 0x1000 becomes 4096; display pads hex to eight
  // digits.
  EXPECT_EQ(d.debug(), "Decode { pc: 4096, word: 3758096384, detail: \"reserved creg\" }");
  const CpuFault m = CpuFault::mem(0xABCD, "unmapped");
  EXPECT_EQ(m.display(), "memory access at 0x0000abcd: unmapped");
  EXPECT_EQ(m.debug(), "Mem { addr: 43981, reason: \"unmapped\" }");
}
