// Integer execution on .S, .L and .D: assembled words run through their handlers, results and
// their single-cycle delay checked, grouped by kind of rule.
#include "exec_rig.hpp"

namespace quimbo::test {
namespace {

// Third field of an expected write, its delay in cycles. The ROTL row on .M in the shift test
// spells out a literal 2 instead, because this constant does not hold for it.
constexpr uint32_t k1 = 1;  // every integer result lands one cycle after issue

// Each result that leaves its range must stop at the nearest bound instead of wrapping. A 40-bit
// long sits in an odd:even pair, with bits 32-39 in the low byte of the odd register, so its
// bounds read 0x7F:0xFFFFFFFF and 0x80:0x00000000. The SSHL rows with amount 5 bracket the limit:
// 0x03FFFFFF << 5 is 0x7FFFFFE0 and still fits, while 0x04000000 << 5 is 2^31 and clamps to
// 0x7FFFFFFF.
TEST(IntegerExec, SaturatingArithmeticClampsSilently) {
  // Some rows are worth working by hand. SSHL by 40 tells capping from masking: an amount masked
  // to 5 bits would shift by 8 and give 0xFFFFFF00. SADDUS2 adds 65535 + 1, clamped to 0xFFFF, and
  // 1 + (-2), clamped to 0. SADDSUB computes 0x7FFFFFFF - (-1), which clamps, next to 0x7FFFFFFF +
  // (-1) = 0x7FFFFFFE, which does not. RPACK2 doubles 0x40000000 to 2^31, which clamps and leaves
  // 0x7FFF, and doubles 0x12345678 to 0x2468ACF0, which leaves 0x2468.
  const ExecCase cases[] = {
      {"sadd .l1 a1,a2,a3", {{A(1), 0x7FFFFFFF}, {A(2), 1}}, {{A(3), 0x7FFFFFFF, k1}}, "overflow upward"},
      {"sadd .l1 a1,a2,a3", {{A(1), 0x80000000}, {A(2), 0xFFFFFFFF}}, {{A(3), 0x80000000, k1}}, "overflow downward"},
      {"sadd .l1 a1,a2,a3", {{A(1), 0x7FFFFFFE}, {A(2), 1}}, {{A(3), 0x7FFFFFFF, k1}}, "just below the bound"},
      {"ssub .l1 a1,a2,a3", {{A(1), 0x80000000}, {A(2), 1}}, {{A(3), 0x80000000, k1}}, "subtract overflow"},
      {"ssub .l1 a1,a2,a3", {{A(1), 0}, {A(2), 0x80000000}}, {{A(3), 0x7FFFFFFF, k1}}, "0 - min saturates"},
      {"sadd .l1 a1,a5:a4,a7:a6", {{A(1), 1}, {A(4), 0xFFFFFFFF}, {A(5), 0x7F}},
       {{A(6), 0xFFFFFFFF, k1}, {A(7), 0x7F, k1}}, "40-bit sum clamps at 2^39 - 1"},
      {"sadd .l1 -1,a5:a4,a7:a6", {{A(4), 0}, {A(5), 0x80}}, {{A(6), 0, k1}, {A(7), 0x80, k1}},
       "40-bit sum clamps at -2^39"},
      {"sadd .l1 -1,a5:a4,a7:a6", {{A(4), 0}, {A(5), 0xFFFFFF00}}, {{A(6), 0xFFFFFFFF, k1}, {A(7), 0xFF, k1}},
       "bits 8-31 of the odd register are ignored; a negative long writes 0xFF above"},
      {"ssub .l1 -16,a5:a4,a7:a6", {{A(4), 0xFFFFFFFF}, {A(5), 0x7F}}, {{A(6), 0, k1}, {A(7), 0x80, k1}},
       "long subtract clamps at -2^39"},
      {"sshl .s1 a2,a1,a3", {{A(1), 31}, {A(2), 1}}, {{A(3), 0x7FFFFFFF, k1}}, "SSHL by 31 of 1"},
      {"sshl .s1 a2,a1,a3", {{A(1), 40}, {A(2), 0xFFFFFFFF}}, {{A(3), 0x80000000, k1}}, "amount capped at 31"},
      {"sshl .s1 a2,5,a3", {{A(2), 0x03FFFFFF}}, {{A(3), 0x7FFFFFE0, k1}}, "no saturation in range"},
      {"sshl .s1 a2,5,a3", {{A(2), 0x04000000}}, {{A(3), 0x7FFFFFFF, k1}}, "first value that saturates"},
      {"sadd2 .s1 a1,a2,a3", {{A(1), 0x7FFF8000}, {A(2), 0x0001FFFF}}, {{A(3), 0x7FFF8000, k1}}, "both lanes clamp"},
      {"ssub2 .l1 a1,a2,a3", {{A(1), 0x80007FFF}, {A(2), 0x0001FFFF}}, {{A(3), 0x80007FFF, k1}}, "lanes clamp"},
      {"saddu4 .s1 a1,a2,a3", {{A(1), 0xFF80017F}, {A(2), 0x0180FF01}}, {{A(3), 0xFFFFFF80, k1}}, "unsigned bytes clamp at 255"},
      {"saddus2 .s1 a1,a2,a3", {{A(1), 0xFFFF0001}, {A(2), 0x0001FFFE}}, {{A(3), 0xFFFF0000, k1}},
       "unsigned lane + signed lane clamps to 0..0xFFFF"},
      {"abs .l1 a2,a3", {{A(2), 0x80000000}}, {{A(3), 0x7FFFFFFF, k1}}, "ABS of the minimum"},
      {"abs2 .l1 a2,a3", {{A(2), 0x8000FFFF}}, {{A(3), 0x7FFF0001, k1}}, "ABS2 of 0x8000 and -1"},
      {"sat .l1 a5:a4,a3", {{A(4), 0x80000000}, {A(5), 0}}, {{A(3), 0x7FFFFFFF, k1}}, "SAT of 2^31"},
      {"sat .l1 a5:a4,a3", {{A(4), 0x7FFFFFFF}, {A(5), 0xFF}}, {{A(3), 0x80000000, k1}}, "SAT of -2^32 - 1"},
      {"sat .l1 a5:a4,a3", {{A(4), 0xFFFFFFFE}, {A(5), 0xFF}}, {{A(3), 0xFFFFFFFE, k1}}, "SAT in range"},
      {"saddsub .l1 a1,a2,a5:a4", {{A(1), 0x7FFFFFFF}, {A(2), 0xFFFFFFFF}},
       {{A(4), 0x7FFFFFFF, k1}, {A(5), 0x7FFFFFFE, k1}}, "even = sat(a - b), odd = sat(a + b)"},
      {"saddsub2 .l1 a1,a2,a5:a4", {{A(1), 0x7FFF8000}, {A(2), 0x00010001}},
       {{A(4), 0x7FFE8000, k1}, {A(5), 0x7FFF8001, k1}}, "lane-wise saturated sub / add"},
      {"spacku4 .s1 a1,a2,a3", {{A(1), 0x80000100}, {A(2), 0x00FF7FFF}}, {{A(3), 0x00FFFFFF, k1}},
       "0x8000 clamps to 0, 0x0100 and 0x7FFF to 0xFF"},
      {"spack2 .s1 a1,a2,a3", {{A(1), 0x00012345}, {A(2), 0xFFFE0000}}, {{A(3), 0x7FFF8000, k1}}, "SPACK2 clamps"},
      {"rpack2 .s1 a1,a2,a3", {{A(1), 0x40000000}, {A(2), 0x12345678}}, {{A(3), 0x7FFF2468, k1}},
       "doubled and clamped before packing the high halves"},
  };
  // This table hands check_case a second value; the other tables in the suite pass the case alone.
  for (const ExecCase& c : cases) check_case(c, 0x12340000);
}

// A register amount uses six bits, so 32 to 63 are real shifts and not wrapped ones: 0x24 is 36
// and empties the word, where a five-bit amount of 4 would give 16, while 0x41 drops to 1 and
// gives 2. Past the operand width, logical shifts yield 0 and arithmetic right shifts fill with
// the sign. ROTL differs in taking its amount modulo 32, so 36 rotates by 4.
TEST(IntegerExec, ShiftsByLargeAmounts) {
  // The long rows are easiest to check as one 40-bit number. 0xF8:0x80000000 shifted left by 4
  // loses its top four bits and leaves 0x88:0x00000000; 0x80:0x00000010 shifted right by 4 without
  // sign gives 0x08:0x00000001. In the packed rows the halves shift separately: SHR2 by 20 acts as
  // 15, turning 0x8000 into 0xFFFF and 0x7FFF into 0.
  const ExecCase cases[] = {
      {"shl .s1 a2,a1,a3", {{A(1), 32}, {A(2), 0xFFFFFFFF}}, {{A(3), 0, k1}}, "SHL by 32 gives 0"},
      {"shl .s1 a2,a1,a3", {{A(1), 0x24}, {A(2), 1}}, {{A(3), 0, k1}}, "amount taken from bits 0-5"},
      {"shl .s1 a2,a1,a3", {{A(1), 0x41}, {A(2), 1}}, {{A(3), 2, k1}}, "bits above 5 ignored"},
      {"shr .s1 a2,a1,a3", {{A(1), 40}, {A(2), 0x80000000}}, {{A(3), 0xFFFFFFFF, k1}}, "SHR by 40 acts as 31"},
      {"shr .s1 a2,a1,a3", {{A(1), 40}, {A(2), 0x7FFFFFFF}}, {{A(3), 0, k1}}, "SHR by 40 of a positive value"},
      {"shru .s1 a2,a1,a3", {{A(1), 32}, {A(2), 0xFFFFFFFF}}, {{A(3), 0, k1}}, "SHRU by 32 gives 0"},
      {"shru .s1 a2,a1,a3", {{A(1), 31}, {A(2), 0xFFFFFFFF}}, {{A(3), 1, k1}}, "SHRU by 31"},
      {"shl .s1 a2,31,a3", {{A(2), 3}}, {{A(3), 0x80000000, k1}}, "constant shift"},
      {"shr2 .s1 a2,20,a3", {{A(2), 0x80007FFF}}, {{A(3), 0xFFFF0000, k1}}, "SHR2 by 20 shifts each half by 15"},
      {"shru2 .s1 a2,16,a3", {{A(2), 0xFFFFFFFF}}, {{A(3), 0, k1}}, "SHRU2 by 16 gives 0"},
      {"shru2 .s1 a2,3,a3", {{A(2), 0x8000FFFF}}, {{A(3), 0x10001FFF, k1}}, "no carry between halves"},
      {"shru .s1 a5:a4,4,a7:a6", {{A(4), 0x00000010}, {A(5), 0xFFFFFF80}}, {{A(6), 0x00000001, k1}, {A(7), 0x08, k1}},
       "unsigned long shift; bits 8-31 of the odd register ignored"},
      {"shr .s1 a5:a4,a1,a7:a6", {{A(1), 39}, {A(4), 0}, {A(5), 0x80}}, {{A(6), 0xFFFFFFFF, k1}, {A(7), 0xFF, k1}},
       "signed long shift by 39 leaves the sign"},
      {"shr .s1 a5:a4,a1,a7:a6", {{A(1), 63}, {A(4), 5}, {A(5), 0x7F}}, {{A(6), 0, k1}, {A(7), 0, k1}},
       "signed long shift beyond 40 bits"},
      {"shl .s1 a2,8,a5:a4", {{A(2), 0xFF000001}}, {{A(4), 0x00000100, k1}, {A(5), 0xFF, k1}},
       "32-bit value zero-extended into a long"},
      {"shl .s1 a5:a4,a1,a7:a6", {{A(1), 4}, {A(4), 0x80000000}, {A(5), 0xF8}}, {{A(6), 0, k1}, {A(7), 0x88, k1}},
       "long shift keeps bits 0-39"},
      {"shl .s1 a5:a4,a1,a7:a6", {{A(1), 40}, {A(4), 1}, {A(5), 0}}, {{A(6), 0, k1}, {A(7), 0, k1}},
       "long shift by 40 clears everything"},
      {"rotl .m1 a2,a1,a3", {{A(1), 36}, {A(2), 0x80000001}}, {{A(3), 0x00000018, 2}}, "ROTL amount modulo 32"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// The same five constant bits mean different numbers on different units: .S and .L sign-extend
// them, .D does not. The pattern 0x13 is therefore 19 in the .D subtraction and 19 - 32 = -13 in
// the .S and .L ones. The operand order differs too: .D computes 100 - 19 = 81, the others -13 -
// 100 = -113.
TEST(IntegerExec, ConstantFormsDependOnTheUnit) {
  // In the two cross-path rows A2 = 100 is a decoy that the instruction does not name. If the
  // handler read register 2 from its own side, the results would be 105 and 95 instead of 12 and
  // 2.
  const ExecCase cases[] = {
      {"add .s1 -1,a2,a3", {{A(2), 10}}, {{A(3), 9, k1}}, "cst5 0x1F adds -1 on .S"},
      {"add .l1 -1,a2,a3", {{A(2), 10}}, {{A(3), 9, k1}}, "cst5 0x1F adds -1 on .L"},
      {"add .d1 a2,31,a3", {{A(2), 10}}, {{A(3), 41, k1}}, "cst5 0x1F adds 31 on .D"},
      {"sub .d1 a2,19,a3", {{A(2), 100}}, {{A(3), 81, k1}}, "src2 - 19 on .D"},
      {"sub .s1 -13,a2,a3", {{A(2), 100}}, {{A(3), static_cast<uint32_t>(-113), k1}}, "-13 - src2 on .S"},
      {"sub .l1 -13,a2,a3", {{A(2), 100}}, {{A(3), static_cast<uint32_t>(-113), k1}}, "-13 - src2 on .L"},
      {"add .l1x a1,b2,a3", {{A(1), 5}, {B(2), 7}, {A(2), 100}}, {{A(3), 12, k1}}, "src2 through the cross path"},
      {"sub .s1x b2,a1,a3", {{A(1), 5}, {B(2), 7}, {A(2), 100}}, {{A(3), 2, k1}}, "minuend through the cross path"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// NORM counts the redundant sign bits, that is the leading bits equal to the sign minus one:
// 0xFFFF0000 has 16 leading ones and gives 15. In the long form the count runs over 40 bits, so
// the value 1 has 39 leading zeros and gives 38. LMBD returns the distance from the top to the
// first bit equal to bit 0 of src1, and 32 when there is none.
TEST(IntegerExec, BitCountsAndFields) {
  // The register forms of the field instructions take csta from bits 5-9 and cstb from bits 0-4 of
  // src1, hence the (csta << 5) | cstb values. EXT and EXTU shift left by csta, then right by
  // cstb: 0x12345678 << 8 is 0x34567800, and >> 20 leaves 0x345. When SUBC does subtract, it
  // shifts the difference and appends a 1: 0x80000000 - 5 = 0x7FFFFFFB becomes 0xFFFFFFF7.
  const ExecCase cases[] = {
      {"norm .l1 a2,a3", {{A(2), 0}}, {{A(3), 31, k1}}, "NORM of 0"},
      {"norm .l1 a2,a3", {{A(2), 0xFFFFFFFF}}, {{A(3), 31, k1}}, "NORM of -1"},
      {"norm .l1 a2,a3", {{A(2), 0x40000000}}, {{A(3), 0, k1}}, "NORM of 0x40000000"},
      {"norm .l1 a2,a3", {{A(2), 0x80000000}}, {{A(3), 0, k1}}, "NORM of the minimum"},
      {"norm .l1 a2,a3", {{A(2), 0xFFFF0000}}, {{A(3), 15, k1}}, "NORM of a negative value"},
      {"norm .l1 a5:a4,a3", {{A(4), 0}, {A(5), 0}}, {{A(3), 39, k1}}, "long NORM of 0"},
      {"norm .l1 a5:a4,a3", {{A(4), 0xFFFFFFFF}, {A(5), 0xFF}}, {{A(3), 39, k1}}, "long NORM of -1"},
      {"norm .l1 a5:a4,a3", {{A(4), 1}, {A(5), 0}}, {{A(3), 38, k1}}, "long NORM of 1"},
      {"norm .l1 a5:a4,a3", {{A(4), 0}, {A(5), 0x40}}, {{A(3), 0, k1}}, "long NORM of 2^38"},
      {"lmbd .l1 a1,a2,a3", {{A(1), 1}, {A(2), 0}}, {{A(3), 32, k1}}, "LMBD 1 of 0 gives 32"},
      {"lmbd .l1 a1,a2,a3", {{A(1), 3}, {A(2), 0x00010000}}, {{A(3), 15, k1}}, "only bit 0 of src1 counts"},
      {"lmbd .l1 0,a2,a3", {{A(2), 0xFFFFFFFF}}, {{A(3), 32, k1}}, "LMBD 0 of -1 gives 32"},
      {"lmbd .l1 0,a2,a3", {{A(2), 0xFF7FFFFF}}, {{A(3), 8, k1}}, "leading ones"},
      {"subc .l1 a1,a2,a3", {{A(1), 3}, {A(2), 5}}, {{A(3), 6, k1}}, "SUBC with src1 < src2 returns src1 << 1"},
      {"subc .l1 a1,a2,a3", {{A(1), 0x80000000}, {A(2), 5}}, {{A(3), 0xFFFFFFF7, k1}}, "unsigned compare, wrap"},
      {"extu .s1 a2,8,20,a3", {{A(2), 0x12345678}}, {{A(3), 0x345, k1}}, "EXTU constant field"},
      {"ext .s1 a2,8,20,a3", {{A(2), 0x12845678}}, {{A(3), 0xFFFFF845, k1}}, "EXT sign-extends"},
      {"extu .s1 a2,a1,a3", {{A(1), (8u << 5) | 20}, {A(2), 0x12345678}}, {{A(3), 0x345, k1}}, "EXTU register form"},
      {"ext .s1 a2,a1,a3", {{A(1), (0u << 5) | 31}, {A(2), 0x80000000}}, {{A(3), 0xFFFFFFFF, k1}}, "EXT by 31"},
      {"set .s1 a2,4,8,a3", {{A(2), 0}}, {{A(3), 0x1F0, k1}}, "SET bits 4..8"},
      {"clr .s1 a2,4,8,a3", {{A(2), 0xFFFFFFFF}}, {{A(3), 0xFFFFFE0F, k1}}, "CLR bits 4..8"},
      {"set .s1 a2,0,31,a3", {{A(2), 0x1234}}, {{A(3), 0xFFFFFFFF, k1}}, "SET of the whole word"},
      {"set .s1 a2,9,4,a3", {{A(2), 0x1234}}, {{A(3), 0x1234, k1}}, "cstb < csta leaves src2"},
      {"set .s1 a2,a1,a3", {{A(1), (0u << 5) | 31}, {A(2), 0}}, {{A(3), 0xFFFFFFFF, k1}}, "register form, all bits"},
      {"clr .s1 a2,a1,a3", {{A(1), (16u << 5) | 23}, {A(2), 0xFFFFFFFF}}, {{A(3), 0xFF00FFFF, k1}}, "register form"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// Operands are picked so that a leak between lanes shows in the neighbour. In the ADD2 row 0xFFFF
// + 1 wraps to 0, and a carry would turn the high half from 2 into 3; in the SUB2 row a borrow
// would turn the high half from 1 into 0. Signed and unsigned lane compares are told apart by
// operands with the top bit set, such as 0x80 against 0x7F.
TEST(IntegerExec, PackedLanesDoNotCarry) {
  // Packed compares return a mask with the lowest lane in bit 0: in the CMPEQ4 row bytes 3 and 1
  // match, giving binary 1010, or 0xA. SHFL3 spreads its result over 48 bits of the pair: the
  // three bits at k = 0 fill positions 0-2, giving 7 in the even register, and bit 15 of src2 goes
  // to position 45, which is bit 13 of the odd register, 0x2000.
  const ExecCase cases[] = {
      {"max2 .l1 a1,a2,a3", {{A(1), 0x8000FFFF}, {A(2), 0x7FFF0001}}, {{A(3), 0x7FFF0001, k1}}, "signed halves"},
      {"min2 .s1 a1,a2,a3", {{A(1), 0x8000FFFF}, {A(2), 0x7FFF0001}}, {{A(3), 0x8000FFFF, k1}}, "signed halves"},
      {"add2 .s1 a1,a2,a3", {{A(1), 0x0001FFFF}, {A(2), 0x00010001}}, {{A(3), 0x00020000, k1}}, "no carry into the high half"},
      {"sub2 .d1 a1,a2,a3", {{A(1), 0x00010000}, {A(2), 0x00000001}}, {{A(3), 0x0001FFFF, k1}}, "no borrow from the high half"},
      {"add4 .l1 a1,a2,a3", {{A(1), 0xFF01FF01}, {A(2), 0x01FF0101}}, {{A(3), 0x00000002, k1}}, "byte lanes wrap"},
      {"sub4 .l1 a1,a2,a3", {{A(1), 0x00010203}, {A(2), 0x01010101}}, {{A(3), 0xFF000102, k1}}, "byte lanes wrap"},
      {"subabs4 .l1 a1,a2,a3", {{A(1), 0x00FF1080}, {A(2), 0xFF001080}}, {{A(3), 0xFFFF0000, k1}}, "unsigned distance"},
      {"maxu4 .l1 a1,a2,a3", {{A(1), 0x80017F00}, {A(2), 0x7F0280FF}}, {{A(3), 0x800280FF, k1}}, "unsigned bytes"},
      {"minu4 .l1 a1,a2,a3", {{A(1), 0x80017F00}, {A(2), 0x7F0280FF}}, {{A(3), 0x7F017F00, k1}}, "unsigned bytes"},
      {"cmpeq4 .s1 a1,a2,a3", {{A(1), 0x11223344}, {A(2), 0x11203340}}, {{A(3), 0xA, k1}}, "bit per equal byte"},
      {"cmpgt2 .s1 a1,a2,a3", {{A(1), 0x00018000}, {A(2), 0x80007FFF}}, {{A(3), 0x2, k1}}, "signed halves"},
      {"cmpgtu4 .s1 a1,a2,a3", {{A(1), 0x80017F00}, {A(2), 0x7F0280FF}}, {{A(3), 0x8, k1}}, "unsigned bytes"},
      {"cmpeq2 .s1 a1,a2,a3", {{A(1), 0x12345678}, {A(2), 0x12340000}}, {{A(3), 0x2, k1}}, "bit per equal half"},
      {"pack2 .l1 a1,a2,a3", {{A(1), 0x11112222}, {A(2), 0x33334444}}, {{A(3), 0x22224444, k1}}, "low halves"},
      {"packh2 .s1 a1,a2,a3", {{A(1), 0x11112222}, {A(2), 0x33334444}}, {{A(3), 0x11113333, k1}}, "high halves"},
      {"packhl2 .l1 a1,a2,a3", {{A(1), 0x11112222}, {A(2), 0x33334444}}, {{A(3), 0x11114444, k1}}, "high, low"},
      {"packlh2 .s1 a1,a2,a3", {{A(1), 0x11112222}, {A(2), 0x33334444}}, {{A(3), 0x22223333, k1}}, "low, high"},
      {"packl4 .l1 a1,a2,a3", {{A(1), 0x44332211}, {A(2), 0x88776655}}, {{A(3), 0x33117755, k1}}, "even bytes"},
      {"packh4 .l1 a1,a2,a3", {{A(1), 0x44332211}, {A(2), 0x88776655}}, {{A(3), 0x44228866, k1}}, "odd bytes"},
      {"shrmb .l1 a1,a2,a3", {{A(1), 0x000000AB}, {A(2), 0x11223344}}, {{A(3), 0xAB112233, k1}}, "byte in from the left"},
      {"shlmb .s1 a1,a2,a3", {{A(1), 0xAB000000}, {A(2), 0x11223344}}, {{A(3), 0x223344AB, k1}}, "byte in from the right"},
      {"swap4 .l1 a2,a3", {{A(2), 0x11223344}}, {{A(3), 0x22114433, k1}}, "bytes of each half exchanged"},
      {"unpklu4 .l1 a2,a3", {{A(2), 0x11223344}}, {{A(3), 0x00330044, k1}}, "low bytes zero-extended"},
      {"unpkhu4 .l1 a2,a3", {{A(2), 0x11223344}}, {{A(3), 0x00110022, k1}}, "high bytes zero-extended"},
      {"shfl3 .l1 a1,a2,a5:a4", {{A(1), 0x00010001}, {A(2), 0x00008001}}, {{A(4), 0x00000007, k1}, {A(5), 0x00002000, k1}},
       "bit k of src2, src1, src1 high at 3k, 3k + 1, 3k + 2"},
      {"addsub .l1 a1,a2,a5:a4", {{A(1), 0x80000000}, {A(2), 1}}, {{A(4), 0x7FFFFFFF, k1}, {A(5), 0x80000001, k1}},
       "wrapping sub / add"},
      {"dpack2 .l1 a1,a2,a5:a4", {{A(1), 0x11112222}, {A(2), 0x33334444}}, {{A(4), 0x22224444, k1}, {A(5), 0x11113333, k1}},
       "PACK2 and PACKH2"},
      {"dpackx2 .l1 a1,a2,a5:a4", {{A(1), 0x11112222}, {A(2), 0x33334444}}, {{A(4), 0x22223333, k1}, {A(5), 0x44441111, k1}},
       "crossed halves"},
      {"dmv .s1 a1,a2,a5:a4", {{A(1), 0x11111111}, {A(2), 0x22222222}}, {{A(4), 0x22222222, k1}, {A(5), 0x11111111, k1}},
       "even = src2, odd = src1"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// Long results are cut to 40 bits without saturation, unlike SADD and SSUB: 1 + 0xFF:0xFFFFFFFF is
// 2^40 and comes out as 0. The odd register receives only bits 32-39, so a negative result leaves
// 0xFF there and not a full sign extension.
TEST(IntegerExec, LongArithmeticAndCompares) {
  // Subtracting two words is exact in 40 bits: 0x80000000 - 1 is -2^31 - 1, stored as
  // 0xFF:0x7FFFFFFF, while 1 - 0x80000000 is 2^31 + 1, stored as 0:0x80000001. The CMPLT row with
  // 0x80000000 on both sides needs the full width, since the low words alone are equal and would
  // give 0.
  const ExecCase cases[] = {
      {"add .l1 a1,a2,a5:a4", {{A(1), static_cast<uint32_t>(-5)}, {A(2), 2}}, {{A(4), 0xFFFFFFFD, k1}, {A(5), 0xFF, k1}},
       "a negative long writes 0xFF, not 0xFFFFFFFF, into the odd register"},
      {"add .l1 a1,a2,a5:a4", {{A(1), 0x7FFFFFFF}, {A(2), 0x7FFFFFFF}}, {{A(4), 0xFFFFFFFE, k1}, {A(5), 0, k1}},
       "signed sum without wrap"},
      {"addu .l1 a1,a5:a4,a7:a6", {{A(1), 1}, {A(4), 0xFFFFFFFF}, {A(5), 0xFF}}, {{A(6), 0, k1}, {A(7), 0, k1}},
       "unsigned long sum wraps at 40 bits"},
      {"addu .l1 a1,a2,a5:a4", {{A(1), 0xFFFFFFFF}, {A(2), 0xFFFFFFFF}}, {{A(4), 0xFFFFFFFE, k1}, {A(5), 1, k1}},
       "carry into bit 32"},
      {"subu .l1 a1,a2,a5:a4", {{A(1), 0}, {A(2), 1}}, {{A(4), 0xFFFFFFFF, k1}, {A(5), 0xFF, k1}},
       "unsigned difference as a 40-bit value"},
      {"sub .l1 a1,a2,a5:a4", {{A(1), 0x80000000}, {A(2), 1}}, {{A(4), 0x7FFFFFFF, k1}, {A(5), 0xFF, k1}},
       "odd = 0xFF when src1 < src2 signed"},
      {"sub .l1 a1,a2,a5:a4", {{A(1), 1}, {A(2), 0x80000000}}, {{A(4), 0x80000001, k1}, {A(5), 0, k1}},
       "odd = 0 otherwise"},
      {"add .l1 -1,a5:a4,a7:a6", {{A(4), 0}, {A(5), 0x100}}, {{A(6), 0xFFFFFFFF, k1}, {A(7), 0xFF, k1}},
       "the high word is taken whole, bits 0-39 kept"},
      {"cmpgtu .l1 a1,a5:a4,a3", {{A(1), 0xFFFFFFFF}, {A(4), 0xFFFFFFFF}, {A(5), 1}}, {{A(3), 0, k1}},
       "unsigned 40-bit compare"},
      {"cmpgt .l1 a1,a5:a4,a3", {{A(1), 0}, {A(4), 0}, {A(5), 0x80}}, {{A(3), 1, k1}}, "signed 40-bit compare"},
      {"cmpeq .l1 a1,a5:a4,a3", {{A(1), 0xFFFFFFFF}, {A(4), 0xFFFFFFFF}, {A(5), 0xFF}}, {{A(3), 1, k1}},
       "src1 sign-extended to 40 bits"},
      {"cmpeq .l1 a1,a5:a4,a3", {{A(1), 0xFFFFFFFF}, {A(4), 0xFFFFFFFF}, {A(5), 0}}, {{A(3), 0, k1}},
       "0x00FFFFFFFF is not -1"},
      {"cmplt .l1 a1,a5:a4,a3", {{A(1), 0x80000000}, {A(4), 0x80000000}, {A(5), 0}}, {{A(3), 1, k1}},
       "compared in 40 bits: -2^31 < +2^31"},
      {"cmpltu .l1 a1,a2,a3", {{A(1), 1}, {A(2), 0x80000000}}, {{A(3), 1, k1}}, "unsigned"},
      {"cmpgt .l1 -1,a2,a3", {{A(2), 0x80000000}}, {{A(3), 1, k1}}, "sign-extended constant"},
      {"cmpgtu .l1 5,a2,a3", {{A(2), 4}}, {{A(3), 1, k1}}, "unsigned constant"},
      {"cmplt .l1 a1,a2,a3", {{A(1), 0xFFFFFFFF}, {A(2), 0}}, {{A(3), 1, k1}}, "signed"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// The index is scaled by 4 before it is added, so 3 means 0xC. From 0x1008 the linear sum is
// 0x1014; with a 16-byte block only the low four bits may change, which gives 0x1004. Going down,
// 0x1008 - 0xC = 0xFFC keeps its low digit inside the block and becomes 0x100C. With BK = 31 the
// block spans the whole 32-bit address space, so the result equals the linear one.
TEST(IntegerExec, AddressArithmeticFollowsCircularMode) {
  // B5 in mode 1 (BK0), block size 2 << 3 = 16 bytes.
  const uint32_t amr = (1u << 10) | (3u << 16);
  // These rows carry an AMR value that is put straight into the CPU state, so the loop below
  // drives an ExecRig itself instead of calling check_case.
  struct {
    const char* insn;
    // b1 matters only to the row that names B1 as its index; the constant forms pass 0. want is
    // the address expected in B6.
    uint32_t amr, b1, want;
    const char* why;
  } cases[] = {
      {"addaw .d2 b5,3,b6", amr, 0, 0x1004, "wraps inside the 16-byte block of the base"},
      {"addaw .d2 b5,3,b6", 0, 0, 0x1014, "linear without a mode"},
      {"addaw .d2 b5,b1,b6", amr, 1, 0x100C, "register index inside the block"},
      {"subaw .d2 b5,3,b6", amr, 0, 0x100C, "subtraction wraps too"},
      {"addaw .d2 b5,3,b6", (1u << 10) | (31u << 16), 0, 0x1014, "BK = 31 is linear"},
  };
  for (const auto& c : cases) {
    // Adds the instruction and the reason to any failure message, since the assertions below are
    // shared by all rows.
    SCOPED_TRACE(std::string(c.insn) + " (" + c.why + ")");
    ExecRig rig;
    rig.s.amr = c.amr;
    // The base sits in the middle of the block 0x1000-0x100F, so an offset of 12 bytes leaves the
    // block in either direction.
    rig.set(B(5), 0x1008);
    rig.set(B(1), c.b1);
    ASSERT_TRUE(rig.run(c.insn));
    const auto w = rig.writes_to(B(6));
    // Must be fatal: the lines below index w[0], which is undefined on an empty vector. It also
    // rejects a second write to B6.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].value, c.want);
    // due is an absolute cycle number, so the one-cycle delay is measured from the rig's current
    // cycle.
    EXPECT_EQ(w[0].due, rig.s.cycle + 1);
  }
  // A4 is circular only through its own mode bits; ADDAB of A4 in mode 0 is linear.
  ExecRig rig;
  // The same AMR value as above, in which B5 is circular and A4 is not.
  rig.s.amr = amr;
  // The sum wraps at 32 bits: 0xFFFFFFFF + 2 = 1, with a byte index left unscaled. Had the 16-byte
  // block been applied to A4, the result would be 0xFFFFFFF1, so this start value separates the
  // two modes.
  rig.set(A(4), 0xFFFFFFFF);
  rig.set(A(1), 2);
  ASSERT_TRUE(rig.run("addab .d1 a4,a1,a3"));
  EXPECT_EQ(rig.writes_to(A(3)).at(0).value, 1u);
}

// Handlers read the register file directly and queue their results as pending writes. Neither run
// below may make the first instruction's result visible to the second, otherwise instructions
// issued in parallel would depend on the order in which they are run.
TEST(IntegerExec, OperandsAreReadBeforeThePacketsWritesLand) {
  // Two instructions of one cycle: SAT reads the pair that DMV has only queued.
  ExecRig rig;
  rig.set(A(1), 0x11111111);
  rig.set(A(2), 0x22222222);
  // The old low word that SAT has to see. A5 is not set here, so the expected 5 also relies on its
  // low byte starting as 0.
  rig.set(A(4), 5);
  ASSERT_TRUE(rig.run("dmv .s1 a1,a2,a5:a4"));
  ASSERT_TRUE(rig.run("sat .l1 a5:a4,a3"));
  const auto w = rig.writes_to(A(3));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].value, 5u);  // the pending pair 0x11:0x22222222 would saturate
  // The register file itself still holds the old A4, which shows that DMV's result is waiting in
  // the queue and was not written through.
  EXPECT_EQ(rig.s.regs[4], 5u);
}

}  // namespace
}  // namespace quimbo::test

namespace quimbo::test {
namespace {

// Forms the assembler does not produce on their own (compact encodings, cross-path variants),
// built as operations and run through their resolved handler.
ExecRig run_op(const cpu::InsnOp& op, std::initializer_list<In> in) {
  // The rig is built here and returned by value, so the caller can inspect the writes that are
  // still pending after the handler ran.
  ExecRig rig;
  for (const In& i : in) rig.set(i.reg, i.value);
  // The resolved record is needed twice: it names the handler and is also passed to it as the
  // source of the operands.
  const cpu::ResolvedInsn r = cpu::resolve_insn(cpu::Insn{op});
  // EXPECT and not ASSERT, because googletest's fatal assertions return without a value and so do
  // not compile in a function that returns a rig.
  EXPECT_TRUE(r.handler(rig.s, rig.mem, r).has_value());
  return rig;
}

// Both register sides hold different values under the same numbers, so a handler that takes an
// operand from the wrong side tends to produce another result.
TEST(IntegerExec, OperandSidesOfBuiltForms) {
  using cpu::FuncUnit;
  using cpu::Side;
  // ADD cst5 + src2 from the other side, on every unit.
  for (FuncUnit u : {FuncUnit::S, FuncUnit::L, FuncUnit::D}) {
    // In this form 0x1F means -1 on .D as well, unlike the plain .D constant add in the test of
    // constant forms. B2 = 10 therefore gives 9; reading the constant as 31 would give 41, and
    // taking A2 would give 99.
    auto rig = run_op(cpu::op::AddU5X{0x1F, 2, 3, Side::A, u}, {{A(2), 100}, {B(2), 10}});
    EXPECT_EQ(rig.writes_to(A(3)).at(0).value, 9u) << cpu::name(u);
  }
  // SADD with the cross path serving src1: src1 from B, src2 from the own side.
  auto rig = run_op(cpu::op::SatAdd{cpu::RegOrS5::reg(1), 2, 3, Side::A, true, true, false},
                    {{A(1), 1}, {B(1), 0x7FFFFFFF}, {A(2), 5}, {B(2), 7}});
  // B1 + A2 is 0x7FFFFFFF + 5 and clamps. Taking src1 from A1 would give 6 or 8, depending on the
  // side used for src2.
  EXPECT_EQ(rig.writes_to(A(3)).at(0).value, 0x7FFFFFFFu);
  // SUBU with the cross path serving the minuend.
  rig = run_op(cpu::op::Subu{1, 2, 4, Side::A, true, true}, {{A(1), 9}, {B(1), 3}, {A(2), 4}, {B(2), 100}});
  EXPECT_EQ(rig.writes_to(A(4)).at(0).value, 0xFFFFFFFFu);  // 3 - 4
  // The difference of -1 is kept as a 40-bit value, so the odd register holds its top byte only.
  EXPECT_EQ(rig.writes_to(A(5)).at(0).value, 0xFFu);
  // CMPLT with swap: src1 through the cross path, src2 from the own side.
  rig = run_op(cpu::op::CmpLtL{1, 2, 3, Side::A, true, false, true, false}, {{A(1), 0}, {B(1), 5}, {A(2), 6}, {B(2), 0}});
  // B1 = 5 is less than A2 = 6. With the cross path serving src2 instead, A1 = 0 would meet B2 = 0
  // and the result would be 0.
  EXPECT_EQ(rig.writes_to(A(3)).at(0).value, 1u);
}

// A family handler that gets an operation it has no case for must report success and queue
// nothing, instead of returning a fault.
TEST(IntegerExec, AUnitWithoutACaseChangesNothing) {
  // The L-unit family handed an M-unit operation, and an integer form on the M unit.
  ExecRig rig;
  cpu::ResolvedInsn r = cpu::resolve_insn(cpu::Insn{cpu::op::Mpy32{1, 2, 3, cpu::Side::A, false}});
  // The handler is fetched by its id and not taken from r, which is how an .M operation reaches
  // the .L family at all.
  EXPECT_TRUE(cpu::handler_of(cpu::HandlerId::LUnit)(rig.s, rig.mem, r).has_value());
  r = cpu::resolve_insn(cpu::Insn{cpu::op::Alu{cpu::AluKind::Add, {1, 2, 3, cpu::Side::A, false, cpu::FuncUnit::M}}});
  // Resolution already routes an ADD on .M to NoEffect; the next line calls the .M family directly
  // to check that it ignores the operation too.
  EXPECT_EQ(r.handler_id, cpu::HandlerId::NoEffect);
  EXPECT_TRUE(cpu::handler_of(cpu::HandlerId::MUnit)(rig.s, rig.mem, r).has_value());
  // One check covers both calls: they share the rig and nothing is committed in between, so a
  // stray write from either would still be queued here.
  EXPECT_TRUE(rig.s.pending.empty());
}

}  // namespace
}  // namespace quimbo::test
