/*
 * Checks the control registers as the program sees them by number, through write_control_reg and
 * read_control_reg on a fresh CpuState. A table covers plain storage, registers with set, clear or
 * mask rules, and numbers that have no register behind them. The time stamp counter has its own
 * test because its value comes from the cycle count and a stored base. There the order of reads
 * matters: reading TSCL latches the high half that TSCH returns later.
 */
#include "cpu/state/control_regs.hpp"

#include <gtest/gtest.h>

#include "cpu/state/cpu_state.hpp"

namespace quimbo::cpu {
namespace {

TEST(ControlRegs, ReadAndWriteRulesByNumber) {
  struct Case {
    const char* name;
    // Applied in order before the one read, so a row can build on an earlier write: 0x30 set
    // through IFR and 0x10 cleared through ICR leaves 0x20.
    std::vector<std::pair<uint8_t, uint32_t>> writes;
    uint8_t read;
    uint32_t expected;
  };
  const Case cases[] = {
      {"ISR sets, ICR clears", {{kCrIfr, 0x30}, {kCrIcr, 0x10}}, kCrIfr, 0x20},
      {"ICR reads 0", {{kCrIfr, 0x30}}, kCrIcr, 0},
      {"IER bit 0 reads set", {{kCrIer, 0}}, kCrIer, 1},
      {"IER keeps the rest", {{kCrIer, 0x12}}, kCrIer, 0x13},
      {"GFPGFR is masked", {{kCrGfpgfr, 0xFFFFFFFF}}, kCrGfpgfr, 0x070000FF},
      {"GFPGFR initial", {}, kCrGfpgfr, 0x0700001D},
      {"CSR takes all bits", {{kCrCsr, 0xFFFFFFFF}}, kCrCsr, 0xFFFFFFFF},
      {"AMR", {{kCrAmr, 0x00050004}}, kCrAmr, 0x00050004},
      {"ISTP", {{kCrIstp, 0x400}}, kCrIstp, 0x400},
      {"IRP", {{kCrIrp, 0x1234}}, kCrIrp, 0x1234},
      {"NRP", {{kCrNrp, 0x5678}}, kCrNrp, 0x5678},
      {"ILC", {{kCrIlc, 9}}, kCrIlc, 9},
      {"RILC", {{kCrRilc, 8}}, kCrRilc, 8},
      {"GPLYA", {{kCrGplya, 7}}, kCrGplya, 7},
      {"GPLYB", {{kCrGplyb, 6}}, kCrGplyb, 6},
      {"TSCH ignores writes", {{kCrTsch, 5}}, kCrTsch, 0},
      {"register 12", {{12, 5}}, 12, 0},
      {"register 31", {{31, 5}}, 31, 0},
      {"register 8", {{8, 5}}, 8, 0},
      {"register 25", {{25, 5}}, 25, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuState s;
    for (auto [num, value] : c.writes) write_control_reg(s, num, value);
    EXPECT_EQ(read_control_reg(s, c.read), c.expected);
  }
  // Writes to unknown registers change nothing at all.
  CpuState s;
  const CpuState before = s.clone();
  // 255 lies outside the 5-bit range of register numbers and must be ignored like the gaps inside
  // it.
  for (uint8_t num : {8, 9, 12, 15, 21, 25, 31, 255}) write_control_reg(s, num, 0xFFFFFFFF);
  EXPECT_EQ(s.regs, before.regs);
  EXPECT_EQ(s.amr + s.csr + s.ifr + s.ier + s.istp + s.irp + s.nrp + s.ilc + s.rilc + s.tsch +
                s.gplya + s.gplyb,
            0u);
  // Checked apart from the sum because it does not start at 0.
  EXPECT_EQ(s.gfpgfr, kGfpgfrInitial);
  EXPECT_FALSE(s.tsc_running);
}

TEST(ControlRegs, TimeStampCounter) {
  CpuState s;
  s.tsch = 0xAB;
  s.cycle = 50;
  EXPECT_EQ(read_control_reg(s, kCrTscl), 0u);  // not started: 0, TSCH untouched
  EXPECT_EQ(s.tsch, 0xABu);

  s.cycle = 100;
  write_control_reg(s, kCrTscl, 0x12345);  // the value is ignored
  EXPECT_TRUE(s.tsc_running);
  // Counting starts in the cycle after the write, so the base is 101 while the cycle is still 100.
  // A plain subtraction would wrap here, hence the read of 0 below.
  EXPECT_EQ(s.tsc_base, 101u);
  // Read later in the starting packet: 0, not 2^64 - 1.
  EXPECT_EQ(read_control_reg(s, kCrTscl), 0u);
  EXPECT_EQ(read_control_reg(s, kCrTsch), 0u);
  s.cycle = 105;
  write_control_reg(s, kCrTscl, 0);  // a second start changes nothing
  EXPECT_EQ(s.tsc_base, 101u);
  s.cycle = 110;
  // 110 - 101 = 9; a restart at 105 would have given less.
  EXPECT_EQ(read_control_reg(s, kCrTscl), 9u);
  EXPECT_EQ(tsc_value(s), 9u);

  // TSCH holds the high half latched by the latest TSCL read.
  s.cycle = 101 + 0x300000005ull;
  EXPECT_EQ(read_control_reg(s, kCrTsch), 0u);
  EXPECT_EQ(read_control_reg(s, kCrTscl), 5u);
  EXPECT_EQ(read_control_reg(s, kCrTsch), 3u);
  // The high half of the counter is now 4, but with no new TSCL read TSCH keeps 3.
  s.cycle += 0x100000000ull;
  EXPECT_EQ(read_control_reg(s, kCrTsch), 3u);
}

}  // namespace
}  // namespace quimbo::cpu
