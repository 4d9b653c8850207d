// The .M unit: assembled multiplies and bit operations run through the M-unit handler, each
// result checked with its write delay.
#include "exec_rig.hpp"

namespace quimbo::test {
namespace {

// Each product is due after 2 cycles. The SMPY rows double the product before the range check:
// 0x8000 squared is 0x40000000, twice that no longer fits a signed word and becomes 0x7FFFFFFF,
// while 0x4000 × 0xC000 doubles to -0x20000000 and stays as 0xE0000000.
TEST(MultiplyExec, SixteenBitMultipliesAndTheirSaturation) {
  // A row holds the instruction text, the registers set beforehand, the expected writes as
  // register, value and delay in cycles, and a note. In the constant row A3 starts at 1000, so
  // reading A3 as the source would give 7000 instead of -21. In the MPYLIR row, -1 × 0x4001 plus
  // the rounding term 0x4000 is -1, which must stay -1 when shifted right by 15.
  const ExecCase cases[] = {
      {"mpy .m1 a1,a2,a3", {{A(1), 0x8000}, {A(2), 0x8000}}, {{A(3), 0x40000000, 2}}, "MPY of -32768 squared"},
      {"smpy .m1 a1,a2,a3", {{A(1), 0x8000}, {A(2), 0x8000}}, {{A(3), 0x7FFFFFFF, 2}}, "SMPY saturates the doubled product"},
      {"smpy .m1 a1,a2,a3", {{A(1), 0x4000}, {A(2), 0xC000}}, {{A(3), 0xE0000000, 2}}, "SMPY in range"},
      {"smpyh .m1 a1,a2,a3", {{A(1), 0x80000000}, {A(2), 0x80000000}}, {{A(3), 0x7FFFFFFF, 2}}, "high halves"},
      {"mpyu .m1 a1,a2,a3", {{A(1), 0xFFFF}, {A(2), 0xFFFF}}, {{A(3), 0xFFFE0001, 2}}, "unsigned halves"},
      {"mpyhl .m1 a1,a2,a3", {{A(1), 0xFFFE0000}, {A(2), 3}}, {{A(3), 0xFFFFFFFA, 2}}, "src1 high × src2 low, signed"},
      {"mpysu .m1 a1,a2,a3", {{A(1), 0xFFFF}, {A(2), 0xFFFF}}, {{A(3), 0xFFFF0001, 2}}, "signed × unsigned"},
      {"mpy .m1 -3,a2,a3", {{A(2), 7}, {A(3), 1000}}, {{A(3), static_cast<uint32_t>(-21), 2}},
       "the sign-extended constant, not a register"},
      {"mpyhir .m1 a1,a2,a3", {{A(1), 0x40000000}, {A(2), 0x00010000}}, {{A(3), 0x8000, 2}}, "rounded Q15 product"},
      {"mpylir .m1 a1,a2,a3", {{A(1), 0xFFFF}, {A(2), 0x4001}}, {{A(3), 0xFFFFFFFF, 2}}, "arithmetic shift of the rounded sum"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// Delays differ within this group: the MPYI and MPYID forms land after 9 cycles, the others after
// 4. In a pair such as a5:a4 the even register takes the low word and the odd one the high word,
// and both are due in the same cycle.
TEST(MultiplyExec, ThirtyTwoBitMultiplies) {
  // MPYI keeps only the low word: 0x10001 squared is 0x100020001, so bit 32 is dropped. The cross
  // path row also sets A2 to 100, so that reading the wrong side's register would give 300 instead
  // of 15. MPY32SU and MPY32US get the same inputs and agree in the low word; only the high word,
  // 1 against 0xFFFFFFFF, shows which operand is signed.
  const ExecCase cases[] = {
      {"mpyi .m1 a1,a2,a3", {{A(1), 0x10001}, {A(2), 0x10001}}, {{A(3), 0x00020001, 9}}, "MPYI lands after 9 cycles"},
      {"mpyid .m1 a1,a2,a5:a4", {{A(1), 0xFFFFFFFE}, {A(2), 0x40000000}},
       {{A(4), 0x80000000, 9}, {A(5), 0xFFFFFFFF, 9}}, "MPYID writes both words after 9 cycles"},
      {"mpy32 .m1 a1,a2,a3", {{A(1), 0x12345}, {A(2), 0x10}}, {{A(3), 0x123450, 4}}, "MPY32 after 4"},
      {"mpy32 .m1 a1,a2,a5:a4", {{A(1), 0xFFFFFFFF}, {A(2), 5}}, {{A(4), 0xFFFFFFFB, 4}, {A(5), 0xFFFFFFFF, 4}},
       "signed 64-bit product"},
      {"mpy32u .m1 a1,a2,a5:a4", {{A(1), 0xFFFFFFFF}, {A(2), 0xFFFFFFFF}}, {{A(4), 1, 4}, {A(5), 0xFFFFFFFE, 4}},
       "unsigned 64-bit product"},
      {"mpy32u .m1x a1,b2,a5:a4", {{A(1), 3}, {A(2), 100}, {B(2), 5}}, {{A(4), 15, 4}, {A(5), 0, 4}},
       "MPY32U reads src2 through the cross path"},
      {"mpy32su .m1 a1,a2,a5:a4", {{A(1), 2}, {A(2), 0xFFFFFFFF}}, {{A(4), 0xFFFFFFFE, 4}, {A(5), 1, 4}},
       "src2 unsigned"},
      {"mpy32us .m1 a1,a2,a5:a4", {{A(1), 2}, {A(2), 0xFFFFFFFF}}, {{A(4), 0xFFFFFFFE, 4}, {A(5), 0xFFFFFFFF, 4}},
       "src2 signed"},
      {"smpy32 .m1 a1,a2,a3", {{A(1), 0x80000000}, {A(2), 0x80000000}}, {{A(3), 0x7FFFFFFF, 4}}, "SMPY32 of the minimum"},
      {"smpy32 .m1 a1,a2,a3", {{A(1), 0x40000000}, {A(2), 0x40000000}}, {{A(3), 0x20000000, 4}}, "bits 31-62"},
      {"mpyli .m1 a1,a2,a5:a4", {{A(1), 0xFFFF}, {A(2), 0x80000000}}, {{A(4), 0x80000000, 4}, {A(5), 0, 4}},
       "low half × 32 bits"},
      {"mpyhi .m1 a1,a2,a5:a4", {{A(1), 0x80000000}, {A(2), 0x7FFFFFFF}}, {{A(4), 0x00008000, 4}, {A(5), 0xFFFFC000, 4}},
       "high half × 32 bits"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// Overflow is handled per instruction: the 32-bit DOTP2 form wraps to 0x80000000, while DDOTPL2
// and CMPY limit the same kind of sum to 0x7FFFFFFF. The AVG rows land after 1 cycle, the rest
// after 4.
TEST(MultiplyExec, PackedAndDotProducts) {
  // DDOTPL2 moves along the halves of the source pair: with 5, 2, 3 from A5 low down to A4 low and
  // 7, 17 in A2, the even sum is 2×7 + 3×17 = 65 and the odd one 5×7 + 2×17 = 69. DDOTPH2 starts
  // one half higher. The DOTPRSU2 sum, 0xFFFD0002, exceeds the signed 32-bit range, so the
  // positive 0xFFFD needs a wider intermediate.
  const ExecCase cases[] = {
      {"mpy2ir .m1 a1,a2,a5:a4", {{A(1), 0x80008000}, {A(2), 0x80000000}},
       {{A(4), 0x7FFFFFFF, 4}, {A(5), 0x7FFFFFFF, 4}}, "MPY2IR of 0x8000 and 0x80000000 saturates"},
      {"mpy2ir .m1 a1,a2,a5:a4", {{A(1), 0x40000001}, {A(2), 0x00010000}}, {{A(4), 2, 4}, {A(5), 0x8000, 4}},
       "rounded at bit 14"},
      {"smpy2 .m1 a1,a2,a5:a4", {{A(1), 0x80000002}, {A(2), 0x80000003}}, {{A(4), 12, 4}, {A(5), 0x7FFFFFFF, 4}},
       "each product doubled; 0x8000 squared saturates"},
      {"mpy2 .m1 a1,a2,a5:a4", {{A(1), 0x8000FFFF}, {A(2), 0x80000002}}, {{A(4), 0xFFFFFFFE, 4}, {A(5), 0x40000000, 4}},
       "signed half products"},
      {"mpyu4 .m1 a1,a2,a5:a4", {{A(1), 0xFF020304}, {A(2), 0xFF050607}}, {{A(4), 0x0012001C, 4}, {A(5), 0xFE01000A, 4}},
       "unsigned byte products"},
      {"mpysu4 .m1 a1,a2,a5:a4", {{A(1), 0xFF020304}, {A(2), 0xFF050607}}, {{A(4), 0x0012001C, 4}, {A(5), 0xFF01000A, 4}},
       "src1 bytes signed"},
      {"dotp2 .m1 a1,a2,a3", {{A(1), 0x80008000}, {A(2), 0x80008000}}, {{A(3), 0x80000000, 4}}, "32-bit sum wraps"},
      {"dotp2 .m1 a1,a2,a5:a4", {{A(1), 0x00010001}, {A(2), 0xFFFFFFFF}}, {{A(4), 0xFFFFFFFE, 4}, {A(5), 0xFFFFFFFF, 4}},
       "pair form keeps the high word"},
      {"dotpn2 .m1 a1,a2,a3", {{A(1), 0x00020003}, {A(2), 0x00040005}}, {{A(3), 0xFFFFFFF9, 4}}, "hi × hi - lo × lo"},
      {"dotpu4 .m1 a1,a2,a3", {{A(1), 0xFFFFFFFF}, {A(2), 0xFFFFFFFF}}, {{A(3), 0x3F804, 4}}, "unsigned bytes"},
      {"dotpsu4 .m1 a1,a2,a3", {{A(1), 0xFFFFFFFF}, {A(2), 0xFFFFFFFF}}, {{A(3), 0xFFFFFC04, 4}}, "signed × unsigned"},
      {"dotprsu2 .m1 a1,a2,a3", {{A(1), 0x7FFF7FFF}, {A(2), 0xFFFFFFFF}}, {{A(3), 0xFFFD, 4}}, "rounded sum"},
      {"dotpnrsu2 .m1 a1,a2,a3", {{A(1), 0x80000000}, {A(2), 0xFFFF0000}}, {{A(3), 0xFFFF8001, 4}},
       "negative rounded difference"},
      {"ddotpl2 .m1 a5:a4,a2,a7:a6", {{A(4), 0x00020003}, {A(5), 0x00000005}, {A(2), 0x00070011}},
       {{A(6), 65, 4}, {A(7), 69, 4}}, "DDOTPL2 sums"},
      {"ddotpl2 .m1 a5:a4,a2,a7:a6", {{A(4), 0x80008000}, {A(5), 0x00008000}, {A(2), 0x80008000}},
       {{A(6), 0x7FFFFFFF, 4}, {A(7), 0x7FFFFFFF, 4}}, "sums limited to 0x7FFFFFFF"},
      {"ddotph2 .m1 a5:a4,a2,a7:a6", {{A(4), 0x00020003}, {A(5), 0x00040005}, {A(2), 0x00070011}},
       {{A(6), 69, 4}, {A(7), 113, 4}}, "DDOTPH2 sums"},
      {"ddotpl2r .m1 a5:a4,a2,a3", {{A(4), 0x40004000}, {A(5), 0x00002000}, {A(2), 0x40004000}},
       {{A(3), 0x18002000, 4}}, "the odd sum's rounded high half above the even sum's"},
      {"ddotpl2r .m1 a5:a4,a2,a3", {{A(4), 0x80008000}, {A(5), 0x00008000}, {A(2), 0x80008000}},
       {{A(3), 0x7FFF7FFF, 4}}, "sums limited to 0x7FFF7FFF before rounding"},
      {"ddotph2r .m1 a5:a4,a2,a3", {{A(4), 0x40004000}, {A(5), 0x00002000}, {A(2), 0x40004000}},
       {{A(3), 0x08001800, 4}}, "DDOTPH2R"},
      {"ddotp4 .m1 a1,a2,a5:a4", {{A(1), 0x00020003}, {A(2), 0x04FF0180}},
       {{A(4), 0xFFFFFE82, 4}, {A(5), 5, 4}}, "src2 bytes signed"},
      {"cmpyr1 .m1 a1,a2,a3", {{A(1), 0x80008000}, {A(2), 0x80008000}}, {{A(3), 0x00007FFF, 4}},
       "imaginary part clamps to 32767"},
      {"cmpyr .m1 a1,a2,a3", {{A(1), 0x80008000}, {A(2), 0x80008000}}, {{A(3), 0x00007FFF, 4}},
       "limited to 0x7FFF7FFF, then rounded"},
      {"cmpy .m1 a1,a2,a5:a4", {{A(1), 0x80008000}, {A(2), 0x80008000}}, {{A(4), 0x7FFFFFFF, 4}, {A(5), 0, 4}},
       "imaginary limited"},
      {"cmpy .m1 a1,a2,a5:a4", {{A(1), 0x00010002}, {A(2), 0x00030004}}, {{A(4), 10, 4}, {A(5), 0xFFFFFFFB, 4}},
       "even = im, odd = re"},
      {"avg2 .m1 a1,a2,a3", {{A(1), 0x7FFF0001}, {A(2), 0x7FFFFFFE}}, {{A(3), 0x7FFF0000, 1}}, "AVG2 after 1 cycle"},
      {"avgu4 .m1 a1,a2,a3", {{A(1), 0xFF00FF01}, {A(2), 0xFF0100FF}}, {{A(3), 0xFF018080, 1}}, "rounded up"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// Amounts beyond 31 are clamped, not masked: masking 40 to five bits would shift by 8 and give
// 0xFF800000 in the first row. Saturation applies only when the value no longer fits: 0xF8000000
// shifted left by 4 is exactly -2^31 and is kept, while 0x20000000 shifted left by 2 is +2^31 and
// is limited.
TEST(MultiplyExec, VariableShifts) {
  const ExecCase cases[] = {
      {"sshvl .m1 a2,a1,a3", {{A(1), static_cast<uint32_t>(-40)}, {A(2), 0x80000000}}, {{A(3), 0xFFFFFFFF, 2}},
       "SSHVL by -40 shifts right by 31"},
      {"sshvl .m1 a2,a1,a3", {{A(1), 40}, {A(2), 1}}, {{A(3), 0x7FFFFFFF, 2}}, "SSHVL by 40 saturates"},
      {"sshvl .m1 a2,a1,a3", {{A(1), 4}, {A(2), 0xF8000000}}, {{A(3), 0x80000000, 2}}, "exactly the minimum"},
      {"sshvr .m1 a2,a1,a3", {{A(1), 40}, {A(2), 0x80000000}}, {{A(3), 0xFFFFFFFF, 2}}, "SSHVR by 40"},
      {"sshvr .m1 a2,a1,a3", {{A(1), static_cast<uint32_t>(-2)}, {A(2), 0x20000000}}, {{A(3), 0x7FFFFFFF, 2}},
       "negative amount shifts left, saturated"},
      {"rotl .m1 a2,4,a3", {{A(2), 0x12345678}}, {{A(3), 0x23456781, 2}}, "ROTL by a constant"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

TEST(MultiplyExec, BitOperations) {
  // SHFL and DEAL are inverses, so 0x0000FFFF and 0x55555555 appear in both directions. XORMPY
  // adds shifted copies without carries, 3 ^ 6 = 5 for 3 × 3, and keeps the low 32 bits.
  const ExecCase cases[] = {
      {"xpnd4 .m1 a2,a3", {{A(2), 0xFFFFFFF5}}, {{A(3), 0x00FF00FF, 2}}, "bits 0-3 only"},
      {"xpnd2 .m1 a2,a3", {{A(2), 2}}, {{A(3), 0xFFFF0000, 2}}, "bit 1 to the high half"},
      {"bitc4 .m1 a2,a3", {{A(2), 0xFF0F0301}}, {{A(3), 0x08040201, 2}}, "set bits per byte"},
      {"bitr .m1 a2,a3", {{A(2), 0x12345678}}, {{A(3), 0x1E6A2C48, 2}}, "bit reversal"},
      {"shfl .m1 a2,a3", {{A(2), 0x0000FFFF}}, {{A(3), 0x55555555, 2}}, "low half to the even bits"},
      {"shfl .m1 a2,a3", {{A(2), 0xFFFF0000}}, {{A(3), 0xAAAAAAAA, 2}}, "high half to the odd bits"},
      {"deal .m1 a2,a3", {{A(2), 0x55555555}}, {{A(3), 0x0000FFFF, 2}}, "even bits to the low half"},
      {"mvd .m1 a2,a3", {{A(2), 0xDEADBEEF}}, {{A(3), 0xDEADBEEF, 4}}, "MVD after 4 cycles"},
      {"xormpy .m1 a1,a2,a3", {{A(1), 3}, {A(2), 3}}, {{A(3), 5, 4}}, "carry-less product"},
      {"xormpy .m1 a1,a2,a3", {{A(1), 0x80000001}, {A(2), 0x101}}, {{A(3), 0x80000101, 4}}, "bit 8 of src2 counts"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// These products depend on control registers as well as operands, so the test drives the rig
// directly instead of using the case table.
TEST(MultiplyExec, GaloisFieldMultiplies) {
  struct {
    const char* insn;
    uint32_t a1, a2, want;
    const char* why;
  } cases[] = {
      {"gmpy4 .m1 a1,a2,a3", 0x02020202, 0x80808080, 0x1D1D1D1D, "GF(2^8) with 0x11D: 2 × 0x80 = 0x1D"},
      {"gmpy4 .m1 a1,a2,a3", 0x12345678, 0x01010101, 0x12345678, "multiplying by 1"},
      {"gmpy4 .m1 a1,a2,a3", 0x00000003, 0x00000003, 0x00000005, "no reduction needed"},
      {"gmpy .m1 a1,a2,a3", 0x80000000, 0x100, 0x690CE0EE, "bit 8 of src2 seeds with src1, reduced by GPLYA"},
      {"gmpy .m1 a1,a2,a3", 0x80000001, 0x3, 0x84C11DB4, "reduction in the last step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.insn) + " (" + c.why + ")");
    // A fresh rig for each row keeps registers and recorded writes from carrying over. The field
    // register is left at the rig's initial value, on which the GMPY4 rows rely.
    ExecRig rig;
    // The x^32 term is implied, not stored. For 0x80000001 × 3, doubling src1 shifts out its top
    // bit and leaves 2 ^ 0x04C11DB7 = 0x04C11DB5; adding src1 for bit 0 gives 0x84C11DB4.
    rig.s.gplya = 0x04C11DB7;
    rig.s.gplyb = 0x1EDC6F41;  // side B's polynomial must not be used by an .M1 instruction
    rig.set(A(1), c.a1);
    rig.set(A(2), c.a2);
    ASSERT_TRUE(rig.run(c.insn));
    const auto w = rig.writes_to(A(3));
    // Exactly one write is expected, and the assertion also guards the indexing below.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].value, c.want);
    EXPECT_EQ(w[0].due, rig.s.cycle + 4);
  }
  // A smaller field from GFPGFR: size field 3 (GF(2^4)), polynomial 0x13.
  ExecRig rig;
  // The low bits hold the polynomial without its top term, so 0x03 stands for 0x13. 8 × 2 = 0x10
  // then reduces to 0x10 ^ 0x13 = 0x03; in the 8-bit field it would remain 0x10.
  rig.s.gfpgfr = (3u << 24) | 0x03;
  rig.set(A(1), 0x08);
  rig.set(A(2), 0x02);
  ASSERT_TRUE(rig.run("gmpy4 .m1 a1,a2,a3"));
  EXPECT_EQ(rig.writes_to(A(3)).at(0).value, 0x03u);  // x^3 · x = x^4 = x + 1
}

}  // namespace
}  // namespace quimbo::test
