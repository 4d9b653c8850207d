// Floating-point execution: the places where the C674x differs from plain IEEE arithmetic
// (denormal flushing, NaN result patterns, the SPINT / DPINT tie rule, saturating conversions,
// the reciprocal estimates) and the write delays, including the late read of the high word of
// double operands. Each case names the rule it checks.
#include <cmath>
#include <limits>

#include "exec_rig.hpp"

namespace quimbo::test {
namespace {

// Both NaN constants have their lowest bit set, so a result that let an operand's payload through
// would differ from the fixed patterns 0x7FFFFFFF and 0xFFFFFFFF. They differ from each other in
// the sign bit, which the multiply and conversion rows depend on.
const uint32_t kInf = 0x7F800000, kNegInf = 0xFF800000, kQNan = 0x7FC00001, kNegNan = 0xFFC00000;
// The smallest denormal magnitude, 2^-149, in both signs. Flushing turns them into 0x00000000 and
// 0x80000000, so an expected value can tell whether the sign was kept.
const uint32_t kDenorm = 0x00000001, kNegDenorm = 0x80000001;

// A row holds the instruction, the registers set beforehand, the expected writes as register,
// value and cycles until landing, and the rule. Adds and subtracts expect a NaN with a clear sign.
// The multiply takes its sign from both operands: -0 × +inf is 1 XOR 0, giving 0xFFFFFFFF, while
// the negative NaN × -1.0 is 1 XOR 1, giving 0x7FFFFFFF.
TEST(FloatExec, SingleNanResultsUseFixedPatterns) {
  const ExecCase cases[] = {
      {"addsp .l1 a1,a2,a3", {{A(1), kInf}, {A(2), kNegInf}}, {{A(3), 0x7FFFFFFF, 4}},
       "an invalid add gives 0x7FFFFFFF"},
      {"addsp .s1 a1,a2,a3", {{A(1), kQNan}, {A(2), fbits(1.0f)}}, {{A(3), 0x7FFFFFFF, 4}},
       "a NaN operand gives 0x7FFFFFFF, its payload is dropped (S unit too)"},
      {"subsp .l1 a1,a2,a3", {{A(1), kInf}, {A(2), kInf}}, {{A(3), 0x7FFFFFFF, 4}}, "inf - inf"},
      {"mpysp .m1 a1,a2,a3", {{A(1), 0x80000000}, {A(2), kInf}}, {{A(3), 0xFFFFFFFF, 4}},
       "MPYSP NaN: bits 0-30 set, sign = XOR of the operand signs (-0 × +inf)"},
      {"mpysp .m1 a1,a2,a3", {{A(1), kNegNan}, {A(2), fbits(-1.0f)}}, {{A(3), 0x7FFFFFFF, 4}},
       "MPYSP NaN sign from the operands, not the NaN"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// Flushing happens on operands and again on results, and the rows separate the two. 0x00400000 is
// 2^-127, and its exact product with 2^100 is the normal number 2^-27, so the expected 0 can come
// only from flushing the operand. In the subtract row both operands are normal and their
// difference is 2^-149, so there the result is what gets flushed. The ties add 2^-24, half a unit
// in the last place at 1.0: 0x3F800000 stays and 0x3F800001 goes up to 0x3F800002.
TEST(FloatExec, SingleDenormalsFlushToSignedZeros) {
  const ExecCase cases[] = {
      {"addsp .l1 a1,a2,a3", {{A(1), kDenorm}, {A(2), 0}}, {{A(3), 0, 4}}, "a denormal operand is read as zero"},
      {"addsp .l1 a1,a2,a3", {{A(1), kNegDenorm}, {A(2), 0x80000000}}, {{A(3), 0x80000000, 4}},
       "flushed to a zero of the same sign: -0 + -0"},
      {"mpysp .m1 a1,a2,a3", {{A(1), fbits(1e-20f)}, {A(2), fbits(-1e-20f)}}, {{A(3), 0x80000000, 4}},
       "a product below the normal range becomes a signed zero"},
      {"mpysp .m1 a1,a2,a3", {{A(1), 0x00400000}, {A(2), fbits(0x1p100f)}}, {{A(3), 0, 4}},
       "a denormal operand is flushed before multiplying (2^-127 × 2^100 would be normal)"},
      {"subsp .l1 a1,a2,a3", {{A(1), 0x00800001}, {A(2), 0x00800000}}, {{A(3), 0, 4}},
       "a denormal difference is flushed"},
      {"addsp .l1 a1,a2,a3", {{A(1), fbits(1.5f)}, {A(2), fbits(2.25f)}}, {{A(3), fbits(3.75f), 4}}, "ordinary sum"},
      {"addsp .l1 a1,a2,a3", {{A(1), 0x3F800000}, {A(2), 0x33800000}}, {{A(3), 0x3F800000, 4}},
       "1 + 2^-24: the tie rounds to even"},
      {"addsp .l1 a1,a2,a3", {{A(1), 0x3F800001}, {A(2), 0x33800000}}, {{A(3), 0x3F800002, 4}},
       "(1 + 2^-23) + 2^-24: the tie rounds to even, upward"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// Compares write an integer 1 or 0 to one register, after 1 cycle for singles and 2 for doubles.
// The greater-than rows with denormals would give 1 under plain IEEE rules, since 5 × 2^-149
// exceeds -2^-149 and the double 2^-1074 exceeds 0. Flushing makes both sides zero, hence the
// expected 0.
TEST(FloatExec, SingleComparesFlushAndRejectNan) {
  const ExecCase cases[] = {
      {"cmpeqsp .s1 a1,a2,a3", {{A(1), 0}, {A(2), 0x80000000}}, {{A(3), 1, 1}}, "+0 equals -0"},
      {"cmpeqsp .s1 a1,a2,a3", {{A(1), kDenorm}, {A(2), 0}}, {{A(3), 1, 1}}, "a denormal equals +0 after flushing"},
      {"cmpeqsp .s1 a1,a2,a3", {{A(1), kQNan}, {A(2), kQNan}}, {{A(3), 0, 1}}, "NaN never equals"},
      {"cmpgtsp .s1 a1,a2,a3", {{A(1), kQNan}, {A(2), fbits(1.0f)}}, {{A(3), 0, 1}}, "NaN is not greater"},
      {"cmpltsp .s1 a1,a2,a3", {{A(1), fbits(1.0f)}, {A(2), kQNan}}, {{A(3), 0, 1}}, "nor less"},
      {"cmpgtsp .s1 a1,a2,a3", {{A(1), 0x00000005}, {A(2), kNegDenorm}}, {{A(3), 0, 1}}, "two flushed zeros"},
      {"cmpltsp .s1 a1,a2,a3", {{A(1), fbits(-1.0f)}, {A(2), fbits(2.0f)}}, {{A(3), 1, 1}}, "ordinary compare"},
      {"cmpltdp .s1 a5:a4,a7:a6,a3", {{A(4), 0}, {A(5), 0x7FF80000}, {A(6), 0}, {A(7), dhi(1.0)}}, {{A(3), 0, 2}},
       "double compare with a NaN gives 0, after 2 cycles"},
      {"cmpeqdp .s1 a5:a4,a7:a6,a3", {{A(4), 0}, {A(5), 0x80000000}, {A(6), 0}, {A(7), 0}}, {{A(3), 1, 2}},
       "double +0 equals -0"},
      {"cmpgtdp .s1 a5:a4,a7:a6,a3", {{A(4), 1}, {A(5), 0}, {A(6), 0}, {A(7), 0}}, {{A(3), 0, 2}},
       "a double denormal is flushed before comparing"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// The row 0x3F000001 is where a plain IEEE round-to-nearest fails. It is 0.5 + 2^-24, which IEEE
// rounds to 1, but the wider tie window treats it as a half and picks the even 0. Infinities and
// NaNs saturate by their sign bit. Negative results are stored as two's complement words, so -2 is
// expected as 0xFFFFFFFE.
TEST(FloatExec, SingleToIntegerRoundsTiesToEvenAndSaturates) {
  struct {
    const char* insn;
    uint32_t x, want;
    const char* why;
  } cases[] = {
      {"spint .l1 a2,a3", fbits(2.5f), 2, "tie 2.5 to even 2"},
      {"spint .l1 a2,a3", fbits(3.5f), 4, "tie 3.5 to even 4"},
      {"spint .l1 a2,a3", fbits(-2.5f), static_cast<uint32_t>(-2), "tie -2.5 to even -2"},
      {"spint .l1 a2,a3", fbits(-3.5f), static_cast<uint32_t>(-4), "tie -3.5 to even -4"},
      {"spint .l1 a2,a3", 0x3F000001, 0, "0.50000006 is within 2^-23 of a half: a tie, to even 0"},
      {"spint .l1 a2,a3", fbits(2.75f), 3, "not a tie: nearest"},
      {"spint .l1 a2,a3", fbits(-2.25f), static_cast<uint32_t>(-2), "not a tie: nearest"},
      {"spint .l1 a2,a3", fbits(3e9f), 0x7FFFFFFF, "saturates above 2^31"},
      {"spint .l1 a2,a3", fbits(-3e9f), 0x80000000, "saturates below -2^31"},
      {"spint .l1 a2,a3", fbits(2147483648.0f), 0x7FFFFFFF, "2^31 saturates"},
      {"spint .l1 a2,a3", kQNan, 0x7FFFFFFF, "a positive NaN gives 0x7FFFFFFF"},
      {"spint .l1 a2,a3", kInf, 0x7FFFFFFF, "+inf saturates"},
      {"sptrunc .l1 a2,a3", fbits(3e9f), 0x7FFFFFFF, "SPTRUNC of 3e9"},
      {"sptrunc .l1 a2,a3", kNegNan, 0x80000000, "a negative NaN gives 0x80000000"},
      {"sptrunc .l1 a2,a3", fbits(-2.9f), static_cast<uint32_t>(-2), "toward zero"},
      {"sptrunc .l1 a2,a3", kNegDenorm, 0, "a denormal is zero"},
  };
  // The rows share the source a2, the destination a3 and the 4-cycle delay, all filled in here. A
  // row that names other registers in its text would not match these.
  for (const auto& c : cases) check_case({c.insn, {{A(2), c.x}}, {{A(3), c.want, 4}}, c.why});
}

// Above 2^24 singles are 2 apart, so 2^24 + 1 lies midway between 0x4B800000 and 0x4B800001 and
// takes the even pattern; 2^24 + 3 lies between 0x4B800001 and 0x4B800002 and goes up. Doubles
// hold every 32-bit integer exactly, so those rows involve no rounding. The single -2^-149 would
// be a normal double, so SPDP has to flush it before widening to arrive at -0.0.
TEST(FloatExec, IntegerToFloatRoundsToNearestEven) {
  const ExecCase cases[] = {
      {"intsp .l1 a2,a3", {{A(2), 16777217}}, {{A(3), 0x4B800000, 4}}, "2^24 + 1: tie to even 2^24"},
      {"intsp .l1 a2,a3", {{A(2), 16777219}}, {{A(3), 0x4B800002, 4}}, "2^24 + 3: tie to even 2^24 + 4"},
      {"intsp .l1 a2,a3", {{A(2), 0xFFFFFFFF}}, {{A(3), fbits(-1.0f), 4}}, "signed source"},
      {"intspu .l1 a2,a3", {{A(2), 0xFFFFFFFF}}, {{A(3), 0x4F800000, 4}}, "unsigned source rounds up to 2^32"},
      {"spdp .s1 a2,a5:a4", {{A(2), fbits(1.5f)}}, {{A(4), 0, 1}, {A(5), dhi(1.5), 2}},
       "SPDP: low word after 1 cycle, high word after 2"},
      {"spdp .s1 a2,a5:a4", {{A(2), kNegDenorm}}, {{A(4), 0, 1}, {A(5), 0x80000000, 2}},
       "a denormal single becomes -0.0"},
      {"intdp .l1 a2,a5:a4", {{A(2), 0xFFFFFFFF}}, {{A(4), 0, 4}, {A(5), dhi(-1.0), 5}}, "INTDP after 4 / 5"},
      {"intdpu .l1 a2,a5:a4", {{A(2), 0xFFFFFFFF}}, {{A(4), dlo(4294967295.0), 4}, {A(5), dhi(4294967295.0), 5}},
       "unsigned, exact"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// The limits apply after rounding: 2147483646.6 becomes 2147483647 and -2147483648.4 becomes
// -2^31, both still in range. NaNs and the double denormal are written as raw bits so that sign
// and payload are exact. For DPSP, 1 + 3 × 2^-24 lies midway between 0x3F800001 and 0x3F800002 and
// takes the even one.
TEST(FloatExec, DoubleConversions) {
  struct {
    const char* insn;
    uint64_t x;
    uint32_t want;
    const char* why;
  } cases[] = {
      {"dpsp .l1 a5:a4,a3", dbits(1e300), kInf, "overflow gives +infinity"},
      {"dpsp .l1 a5:a4,a3", dbits(-1e300), kNegInf, "and -infinity"},
      {"dpsp .l1 a5:a4,a3", dbits(1e-40), 0, "a result in the single denormal range is flushed"},
      {"dpsp .l1 a5:a4,a3", dbits(-1e-310), 0x80000000, "a double denormal is flushed first, keeping its sign"},
      {"dpsp .l1 a5:a4,a3", dbits(1.0 + 0x1p-24), 0x3F800000, "tie to even"},
      {"dpsp .l1 a5:a4,a3", dbits(1.0 + 3 * 0x1p-24), 0x3F800002, "tie to even, upward"},
      {"dpint .l1 a5:a4,a3", dbits(2.5), 2, "tie to even"},
      {"dpint .l1 a5:a4,a3", dbits(3.5), 4, "tie to even"},
      {"dpint .l1 a5:a4,a3", dbits(-2.5), static_cast<uint32_t>(-2), "tie to even"},
      {"dpint .l1 a5:a4,a3", dbits(2147483646.6), 0x7FFFFFFF, "rounded to 2147483647"},
      {"dpint .l1 a5:a4,a3", dbits(1e10), 0x7FFFFFFF, "saturates"},
      {"dpint .l1 a5:a4,a3", dbits(-2147483648.4), 0x80000000, "rounded to -2^31"},
      {"dpint .l1 a5:a4,a3", dbits(-1e10), 0x80000000, "saturates below"},
      {"dpint .l1 a5:a4,a3", 0xFFF8000000000000ull, 0x80000000, "a negative NaN"},
      {"dpint .l1 a5:a4,a3", 0x7FF8000000000000ull, 0x7FFFFFFF, "a positive NaN"},
      {"dpint .l1 a5:a4,a3", dbits(-INFINITY), 0x80000000, "-infinity"},
      {"dpint .l1 a5:a4,a3", 0x8000000000000001ull, 0, "a denormal gives 0"},
      {"dptrunc .l1 a5:a4,a3", dbits(2147483647.9), 0x7FFFFFFF, "toward zero"},
      {"dptrunc .l1 a5:a4,a3", dbits(-2.9), static_cast<uint32_t>(-2), "toward zero"},
  };
  // The 64-bit source is split across the pair a5:a4, low half in a4. For example
  // 0x8000000000000001 becomes a4 = 1 and a5 = 0x80000000.
  for (const auto& c : cases)
    check_case({c.insn, {{A(4), uint32_t(c.x)}, {A(5), uint32_t(c.x >> 32)}}, {{A(3), c.want, 4}}, c.why});
}

// A double result is two separate writes, the low word landing one cycle before the high word, so
// each row lists both with their own delay. The delays differ by instruction, from 4 / 5 for
// MPYSP2DP to 9 / 10 for MPYDP.
TEST(FloatExec, DoubleArithmetic) {
  // Places v in a register pair the way the operand text a5:a4 reads it: low word in register lo,
  // high word in lo + 1. pair(4, 1.0) sets a4 to 0 and a5 to 0x3FF00000.
  const auto pair = [](unsigned lo, double v) {
    return std::vector<In>{{A(lo), dlo(v)}, {A(lo + 1), dhi(v)}};
  };
  // Takes the first list by value, so it can be extended and returned without touching the
  // caller's copy.
  const auto join = [](std::vector<In> a, const std::vector<In>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The SUBDP row subtracts 2^-1022 from the next double above it; the difference 2^-1074 is
  // denormal and goes to zero. In the MPYSPDP denormal row the exact product, -2^-148, is a normal
  // double, so -0 shows that the single was flushed before widening. The last row squares the
  // largest single: two 24-bit significands need at most 48 bits, which fits the 53 of a double.
  const ExecCase cases[] = {
      {"adddp .l1 a5:a4,a7:a6,a9:a8", join(pair(4, 1.0), pair(6, 2.0)), {{A(8), 0, 6}, {A(9), dhi(3.0), 7}},
       "ADDDP after 6 / 7"},
      {"adddp .l1 a5:a4,a7:a6,a9:a8", join(pair(4, INFINITY), pair(6, -INFINITY)),
       {{A(8), 0xFFFFFFFF, 6}, {A(9), 0x7FFFFFFF, 7}}, "an invalid add gives 0x7FFFFFFFFFFFFFFF"},
      {"subdp .l1 a5:a4,a7:a6,a9:a8",
       {{A(4), 1}, {A(5), 0x00100000}, {A(6), 0}, {A(7), 0x00100000}}, {{A(8), 0, 6}, {A(9), 0, 7}},
       "a denormal difference is flushed"},
      {"adddp .l1 a5:a4,a7:a6,a9:a8", join({{A(4), 5}, {A(5), 0}}, pair(6, 1.0)),
       {{A(8), 0, 6}, {A(9), dhi(1.0), 7}}, "a denormal operand is read as zero"},
      {"mpydp .m1 a5:a4,a7:a6,a9:a8", join(pair(4, 1.5), pair(6, -3.0)), {{A(8), 0, 9}, {A(9), dhi(-4.5), 10}},
       "MPYDP after 9 / 10"},
      {"mpydp .m1 a5:a4,a7:a6,a9:a8", join(pair(4, -0.0), pair(6, INFINITY)),
       {{A(8), 0xFFFFFFFF, 9}, {A(9), 0xFFFFFFFF, 10}}, "NaN: all bits but the sign set, sign = XOR"},
      {"mpydp .m1 a5:a4,a7:a6,a9:a8", join(pair(4, 1e-160), pair(6, -1e-160)),
       {{A(8), 0, 9}, {A(9), 0x80000000, 10}}, "a product below the normal range becomes -0"},
      {"mpyspdp .m1 a1,a5:a4,a7:a6", join({{A(1), fbits(1.5f)}}, pair(4, 2.0)), {{A(6), 0, 6}, {A(7), dhi(3.0), 7}},
       "single × double after 6 / 7"},
      {"mpyspdp .m1 a1,a5:a4,a7:a6", join({{A(1), kNegDenorm}}, pair(4, 2.0)),
       {{A(6), 0, 6}, {A(7), 0x80000000, 7}}, "the single is flushed first"},
      {"mpysp2dp .m1 a1,a2,a5:a4", {{A(1), fbits(1.5f)}, {A(2), fbits(3.0f)}}, {{A(4), 0, 4}, {A(5), dhi(4.5), 5}},
       "two singles after 4 / 5"},
      {"mpysp2dp .m1 a1,a2,a5:a4", {{A(1), 0x7F7FFFFF}, {A(2), 0x7F7FFFFF}},
       {{A(4), dlo(double(0x1.fffffep127f) * double(0x1.fffffep127f)), 4},
        {A(5), dhi(double(0x1.fffffep127f) * double(0x1.fffffep127f)), 5}},
       "exact in double, no single overflow"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

// The high word of a double operand may come from a write still in flight.
TEST(FloatExec, DoubleOperandsReadTheirHighWordLate) {
  // Times are offsets from the rig's current cycle, so a row does not depend on where the rig's
  // clock starts.
  struct Pending {
    unsigned reg;
    uint64_t due_after, issued_before;  // due = cycle + due_after, issued = cycle - issued_before
    double value;                       // its high word is queued
  };
  // Two conditions decide whether a queued write is seen: it was issued in an earlier packet
  // (issued_before of at least 1), and it lands within 1 cycle for ADDDP or 3 for MPYDP. With 1.0
  // in both operands, a seen 4.0 gives the sum 5.0 or the product 4.0; an unseen one leaves 2.0 or
  // 1.0. Among several candidates the greatest due wins, then the later queued: 8.0 due at +2
  // loses to 4.0 due at +3.
  struct {
    const char* insn;
    std::vector<Pending> pending;
    double want;
    const char* why;
  } cases[] = {
      {"adddp .l1 a5:a4,a7:a6,a9:a8", {{7, 1, 2, 4.0}}, 5.0, "a write landing next cycle from an earlier packet is seen"},
      {"adddp .l1 a5:a4,a7:a6,a9:a8", {{7, 1, 0, 4.0}}, 2.0, "a write issued in this packet is not"},
      {"adddp .l1 a5:a4,a7:a6,a9:a8", {{7, 2, 1, 4.0}}, 2.0, "nor one landing two cycles on"},
      {"adddp .l1 a5:a4,a7:a6,a9:a8", {{5, 1, 3, 8.0}, {5, 1, 2, 16.0}}, 17.0,
       "src1's high word too; of two, the later queued"},
      {"adddp .l1 a5:a4,a7:a6,a9:a8", {{6, 1, 2, 4.0}}, 2.0, "low words are never read late"},
      {"mpydp .m1 a5:a4,a7:a6,a9:a8", {{7, 3, 1, 4.0}}, 4.0, "MPYDP sees writes landing up to 3 cycles on"},
      {"mpydp .m1 a5:a4,a7:a6,a9:a8", {{7, 3, 1, 4.0}, {7, 2, 1, 8.0}}, 4.0, "the greatest due wins"},
      {"mpydp .m1 a5:a4,a7:a6,a9:a8", {{7, 2, 1, 4.0}, {7, 2, 1, 8.0}}, 8.0, "equal dues: the later queued"},
      {"mpydp .m1 a5:a4,a7:a6,a9:a8", {{7, 4, 1, 4.0}}, 1.0, "4 cycles on is too late"},
      {"mpydp .m1 a5:a4,a7:a6,a9:a8", {{7, 3, 0, 4.0}}, 1.0, "issued in this packet: not seen"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so this tag is what tells which row failed.
    SCOPED_TRACE(std::string(c.insn) + " (" + c.why + ")");
    // A new rig for each row keeps registers and queued writes from carrying over into the next.
    ExecRig rig;
    // Used just to word the failure message; the expected value comes from the row.
    const bool mpy = std::string(c.insn).starts_with("mpydp");
    // src1 = 1.0; src2 = 1.0 for ADDDP (sum 2.0) and for MPYDP (product 1.0).
    rig.set(A(4), dlo(1.0));
    rig.set(A(5), dhi(1.0));
    rig.set(A(6), dlo(1.0));
    // This is the settled high word of src2, the value the instruction must use when the queued
    // write does not qualify.
    rig.set(A(7), dhi(1.0));
    // Entries go in row order, which the rows with equal dues depend on. The subtraction is
    // unsigned and issued_before reaches 3, so the rig's cycle must be at least 3 or the issue
    // time wraps to a huge value.
    for (const Pending& p : c.pending)
      rig.s.pending.push_back({rig.s.cycle + p.due_after, rig.s.cycle - p.issued_before, dhi(p.value),
                               static_cast<uint8_t>(p.reg), 0});
    // Taken before the run, so the growth of the queue can be checked afterwards.
    const size_t queued = rig.s.pending.size();
    ASSERT_TRUE(rig.run(c.insn));
    // The two new entries are the low and high words of the result in a8 and a9. Had the late read
    // removed the write it used, the count would fall short.
    ASSERT_EQ(rig.s.pending.size(), queued + 2);  // the queue itself is left as it was
    const auto hi = rig.writes_to(A(9));
    // This must stop the test before hi[0] is read, since an empty list has no such element.
    ASSERT_EQ(hi.size(), 1u);
    EXPECT_EQ(hi[0].value, dhi(c.want)) << (mpy ? "product" : "sum");
  }
}

// RCPSP clears the low 15 bits of its operand, takes the reciprocal, then rounds away the low 15
// bits of the result. 1/3 is 0x3EAAAAAB with bit 14 clear, so it is cut to 0x3EAA8000. 1/7 is
// 0x3E124925 with bit 14 set, so 0x3E120000 gains 0x8000 and becomes 0x3E128000.
TEST(FloatExec, ReciprocalEstimatesAndAbsoluteValues) {
  // RCPDP rounds in the same way but higher up: bit 43 of the double is bit 11 of the high word.
  // 1/7 has high word 0x3FC24924 with that bit set, giving 0x3FC25000; 1/3 has 0x3FD55555 with it
  // clear, giving 0x3FD55000. The absolute-value rows differ on denormals: ABSSP flushes them,
  // while ABSDP clears the sign and leaves the other bits.
  const ExecCase cases[] = {
      {"rcpsp .s1 a2,a3", {{A(2), fbits(2.0f)}}, {{A(3), fbits(0.5f), 1}}, "RCPSP of 2.0 is 0.5"},
      {"rcpsp .s1 a2,a3", {{A(2), 0}}, {{A(3), kInf, 1}}, "RCPSP of +0 is +inf"},
      {"rcpsp .s1 a2,a3", {{A(2), fbits(3.0f)}}, {{A(3), 0x3EAA8000, 1}}, "low 15 bits of the result cleared"},
      {"rcpsp .s1 a2,a3", {{A(2), 0x40407FFF}}, {{A(3), 0x3EAA8000, 1}}, "low 15 bits of a normal operand cleared"},
      {"rcpsp .s1 a2,a3", {{A(2), fbits(7.0f)}}, {{A(3), 0x3E128000, 1}}, "0x8000 added when bit 14 was set"},
      {"rsqrsp .s1 a2,a3", {{A(2), fbits(4.0f)}}, {{A(3), fbits(0.5f), 1}}, "RSQRSP of 4.0 is 0.5"},
      {"abssp .s1 a2,a3", {{A(2), kNegDenorm}}, {{A(3), 0, 1}}, "ABSSP of a denormal is +0"},
      {"abssp .s1 a2,a3", {{A(2), fbits(-2.0f)}}, {{A(3), fbits(2.0f), 1}}, "sign cleared"},
      {"abssp .s1 a2,a3", {{A(2), 0xFFC00001}}, {{A(3), 0x7FC00001, 1}}, "a NaN keeps its payload"},
      {"absdp .s1 a5:a4,a7:a6", {{A(4), 1}, {A(5), 0x80000000}}, {{A(6), 1, 1}, {A(7), 0, 2}},
       "ABSDP keeps a negative denormal's magnitude; 1 / 2 cycles"},
      {"rcpdp .s1 a5:a4,a7:a6", {{A(4), 0}, {A(5), dhi(2.0)}}, {{A(6), 0, 1}, {A(7), dhi(0.5), 2}},
       "RCPDP of 2.0; low word 0"},
      {"rcpdp .s1 a5:a4,a7:a6", {{A(4), 0}, {A(5), dhi(7.0)}}, {{A(6), 0, 1}, {A(7), 0x3FC25000, 2}},
       "rounded at bit 43 of the estimate"},
      {"rcpdp .s1 a5:a4,a7:a6", {{A(4), 0xFFFFFFFF}, {A(5), dhi(3.0) | 0xFFF}}, {{A(6), 0, 1}, {A(7), 0x3FD55000, 2}},
       "only the top 8 mantissa bits of the operand count"},
      {"rsqrdp .s1 a5:a4,a7:a6", {{A(4), 0}, {A(5), dhi(4.0)}}, {{A(6), 0, 1}, {A(7), dhi(0.5), 2}},
       "RSQRDP of 4.0"},
  };
  for (const ExecCase& c : cases) check_case(c);
}

}  // namespace
}  // namespace quimbo::test
