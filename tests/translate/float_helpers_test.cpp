// The float helpers against known C674x results and against the interpreter's handlers, called
// under the host's default float mode and under flush-to-zero / denormals-are-zero (the mode of
// translated code). The exhaustive and 10^8-operand comparison is float_sweep (label long); this
// is its sample: every edge operand (pairs of them for the binary helpers) and a few 10^5 random
// operands per helper.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>

#include "float_oracle.hpp"

namespace quimbo::test {
namespace {

// Checks each float helper two ways: against fixed bit patterns, and against an interpreter call
// for the same case on edge and random operands. The cases come from float_cases(), and each one
// builds the call objects that are then run over many operands. A last test checks that the random
// band operands really tell the float modes apart. MXCSR is state of the running thread, so tests
// that set it put kDefaultMxcsr back before going on. The four modes here cover 0x8000
// (flush-to-zero) and 0x0040 (denormals-are-zero) each alone, besides the default and kFlushMxcsr.
const uint32_t kModes[] = {kDefaultMxcsr, kFlushMxcsr, kDefaultMxcsr | 0x8000, kDefaultMxcsr | 0x0040};

// Finds the first case with this helper name and mode. ADD_FAILURE does not stop the test, so
// after a miss the caller carries on with the front case, and its later mismatches are only a
// consequence of the missing name. That fallback needs float_cases() to be non-empty.
const FloatCase& case_of(const char* helper, uint32_t mode = 0) {
  for (const FloatCase& c : float_cases())
    if (std::string(c.helper) == helper && c.mode == mode) return c;
  ADD_FAILURE() << "no case for " << helper;
  return float_cases().front();
}

// A product computed where the compiler cannot move it across a change of the float mode.
[[gnu::noipa]] uint32_t product(uint32_t a, uint32_t b) {
  // Operands and result are bit patterns, so the product rounds and flushes by whatever MXCSR
  // holds at the moment of the call.
  return std::bit_cast<uint32_t>(std::bit_cast<float>(a) * std::bit_cast<float>(b));
}

// One row of the table: operands and expected result as raw bits. A single sits in the low 32
// bits, and a helper with one operand gets 0 for b. The whole 64-bit result is compared, so a
// 32-bit result is written zero-extended: -2 is 0xFFFFFFFE, not sixteen hex digits.
struct Known {
  const char* helper;
  uint32_t mode;  // xlf_cmpdp's mode
  uint64_t a, b;
  uint64_t want;
  const char* why;
};

// Results the C674x rules fix, each under every combination of the flush modes at call.
TEST(FloatHelpers, GiveTheC674xResults) {
  // The rows just below the smallest normal rest on a tie. 0x00800000 times 0x3F7FFFFF is 2^-126 -
  // 2^-150, halfway between the largest denormal and 2^-126, and round-to-even picks 2^-126, which
  // is 0x00800000 again.
  const Known known[] = {
      {"xlf_rsqrsp", 0, 0x3F800000, 0, 0x3F800000, "1/sqrt(1) = 1"},
      {"xlf_rsqrsp", 0, 0x40800000, 0, 0x3F000000, "1/sqrt(4) = 0.5"},
      {"xlf_rsqrsp", 0, 0x80000000, 0, 0xFF800000, "-0 gives -infinity"},
      {"xlf_rsqrsp", 0, 0x7F800000, 0, 0x00000000, "+infinity gives +0"},
      {"xlf_rsqrsp", 0, 0x00000001, 0, 0x64B50000, "a denormal keeps its value: 1/sqrt(2^-149), 8 bits"},
      {"xlf_rcpsp", 0, 0x40000000, 0, 0x3F000000, "1/2 exactly"},
      {"xlf_rcpsp", 0, 0x00000000, 0, 0x7F800000, "1/0 = +infinity"},
      {"xlf_rcpsp", 0, 0x40400000, 0, 0x3EAA8000, "1/3 to 8 mantissa bits (0.3330078125)"},
      {"xlf_rcpsp", 0, 0x00400000, 0, 0x7F000000, "1/2^-127 = 2^127: a denormal is not read as zero"},
      {"xlf_rcpdp", 0, 0x3FF0000000000000ull, 0, 0x3FF0000000000000ull, "1/1 = 1"},
      {"xlf_rcpdp", 0, 0x0008000000000000ull, 0, 0x7FE0000000000000ull, "1/2^-1023 = 2^1023"},
      {"xlf_rsqrdp", 0, 0x4010000000000000ull, 0, 0x3FE0000000000000ull, "1/sqrt(4) = 0.5"},
      {"xlf_mpyspdp", 0, 0x7FC00000, 0xBFF0000000000000ull, 0xFFFFFFFFFFFFFFFFull,
       "a NaN product carries the exclusive or of the signs"},
      {"xlf_mpyspdp", 0, 0x40000000, 0x0000000000000001ull, 0, "a denormal double is flushed"},
      {"xlf_dpsp", 0, 0x3800000000000000ull, 0, 0, "2^-127 narrows to a denormal: +0"},
      {"xlf_dpsp", 0, 0xB800000000000000ull, 0, 0x80000000, "-2^-127: -0"},
      {"xlf_dpsp", 0, 0x380FFFFFE0000000ull, 0, 0x00800000,
       "2^-126 (1 - 2^-24) rounds up to the smallest normal (flush-to-zero would give 0)"},
      {"xlf_mpysp", 0, 0x00800000, 0x3F7FFFFF, 0x00800000,
       "2^-126 (1 - 2^-24) as a product rounds up to the smallest normal"},
      {"xlf_mpysp", 0, 0x80800000, 0x3F7FFFFF, 0x80800000, "and its negative"},
      {"xlf_mpydp", 0, 0x0010000000000000ull, 0x3FEFFFFFFFFFFFFFull, 0x0010000000000000ull,
       "2^-1022 (1 - 2^-53) rounds up to the smallest normal double"},
      {"xlf_subsp", 0, 0x00000005, 0x00000005 | 0x80000000, 0, "equal denormals of opposite signs give +0"},
      {"xlf_subsp", 0, 0x3F800000, 0x00000001, 0x3F800000, "1 - denormal = 1 exactly"},
      {"xlf_subsp", 0, 0xFFC00000, 0x3F800000, 0x7FFFFFFF, "any NaN difference is 0x7FFFFFFF"},
      {"xlf_mpysp", 0, 0x7FC00000, 0xBF800000, 0xFFFFFFFF, "NaN times a negative: sign set"},
      {"xlf_addsp", 0, 0x7F800000, 0xFF800000, 0x7FFFFFFF, "inf - inf"},
      {"xlf_spint", 0, 0x40200000, 0, 2, "2.5 -> 2"},
      {"xlf_spint", 0, 0x40600000, 0, 4, "3.5 -> 4"},
      {"xlf_spint", 0, 0xC0200000, 0, 0xFFFFFFFE, "-2.5 -> -2"},
      {"xlf_spint", 0, 0x3F000001, 0, 0, "0.50000006 counts as a tie -> 0"},
      {"xlf_spint", 0, 0x4F32D05E, 0, 0x7FFFFFFF, "3.0e9 saturates"},
      {"xlf_spint", 0, 0xCF32D05E, 0, 0x80000000, "-3.0e9 saturates"},
      {"xlf_spint", 0, 0xFFC00000, 0, 0x80000000, "a NaN with its sign set"},
      {"xlf_spint", 0, 0x7FC00000, 0, 0x7FFFFFFF, "a NaN with its sign clear"},
      {"xlf_spint", 0, 0x4F000000, 0, 0x7FFFFFFF, "2^31 saturates"},
      {"xlf_spint", 0, 0xCF000000, 0, 0x80000000, "-2^31 is in range"},
      {"xlf_sptrunc", 0, 0xC02CCCCD, 0, 0xFFFFFFFE, "-2.7 -> -2"},
      {"xlf_dpint", 0, 0x4004000000000000ull, 0, 2, "2.5 -> 2"},
      {"xlf_dpint", 0, 0x400C000000000000ull, 0, 4, "3.5 -> 4"},
      {"xlf_dpint", 0, 0xC004000000000000ull, 0, 0xFFFFFFFE, "-2.5 -> -2"},
      {"xlf_dpint", 0, 0x3FE0000000000001ull, 0, 0, "0.5 + 2^-53 counts as a tie -> 0"},
      {"xlf_dpint", 0, 0x41DFFFFFFFA00000ull, 0, 0x7FFFFFFE, "2147483646.5 -> the even 2147483646"},
      {"xlf_dpint", 0, 0x0000000000000001ull, 0, 0, "a denormal gives 0"},
      {"xlf_dpint", 0, 0xFFF8000000000000ull, 0, 0x80000000, "a NaN with its sign set"},
      {"xlf_dpint", 0, 0xFFF0000000000000ull, 0, 0x80000000, "-infinity saturates"},
      {"xlf_dptrunc", 0, 0xC00599999999999Aull, 0, 0xFFFFFFFE, "-2.7 -> -2"},
      {"xlf_dptrunc", 0, 0x41DFFFFFFFF9999Aull, 0, 0x7FFFFFFF, "2147483647.9 -> 2^31 - 1"},
      {"xlf_dptrunc", 0, 0xC1E00000001CCCCDull, 0, 0x80000000, "-2147483648.9 saturates"},
      {"xlf_cmpeqsp", 0, 0x00000000, 0x80000000, 1, "+0 = -0"},
      {"xlf_cmpeqsp", 0, 0x00000001, 0x00000000, 1, "a denormal equals 0"},
      {"xlf_cmpeqsp", 0, 0x7FC00000, 0x7FC00000, 0, "NaN never equals"},
      {"xlf_cmpdp", 5, 0xBFF0000000000000ull, 0x3FF0000000000000ull, 1, "mode 5 compares less-than"},
      {"xlf_cmpdp", 1, 0x7FF8000000000000ull, 0x3FF0000000000000ull, 0, "NaN is not greater"},
      {"xlf_intspu", 0, 0xFFFFFFFF, 0, 0x4F800000, "2^32 - 1 rounds to 2^32"},
      {"xlf_intdpu", 0, 0xFFFFFFFF, 0, 0x41EFFFFFFFE00000ull, "4294967295.0 exactly"},
      {"xlf_intsp", 0, 0x80000000, 0, 0xCF000000, "-2^31"},
      {"xlf_spdp", 0, 0x7FC00001, 0, 0x7FF8000020000000ull, "a NaN widens as the host widens it"},
      {"xlf_spdp", 0, 0x807FFFFF, 0, 0x8000000000000000ull, "a denormal widens to a signed zero"},
  };
  for (const Known& k : known) {
    const FloatCase& c = case_of(k.helper, k.mode);
    HelperCall helper(c);
    // A failed ASSERT leaves the test at once, so the rows after it are not run.
    ASSERT_TRUE(helper.found()) << k.helper;
    for (const uint32_t mode : kModes) {
      _mm_setcsr(mode);
      const uint64_t got = helper(k.a, k.b);
      // Read before the default mode is restored, or the check below would see that mode instead
      // of what the helper left. The mask drops the six sticky exception flags, which ordinary
      // arithmetic may set, and keeps the rounding, mask and flush bits.
      const uint32_t after = _mm_getcsr() & ~0x3Fu;
      // Restored before the EXPECT lines so that the test library's own code runs in the default
      // mode.
      _mm_setcsr(kDefaultMxcsr);
      EXPECT_EQ(hex_of(got), hex_of(k.want)) << k.helper << ": " << k.why << " (mxcsr " << hex_of(mode) << ")";
      EXPECT_EQ(hex_of(after), hex_of(mode)) << k.helper << " left the caller's mode changed";
    }
  }
}

// Every edge operand, and for the binary helpers every pair of them.
TEST(FloatHelpers, MatchTheInterpreterOnEdgeOperands) {
  for (const FloatCase& c : float_cases()) {
    HelperCall helper(c);
    InterpCall interp(c);
    ASSERT_TRUE(helper.found() && interp.found()) << c.helper << " / " << c.insn;
    std::vector<uint64_t> as, bs;
    // The two operands are chosen separately because a helper may mix widths, as xlf_mpyspdp does
    // with a single a and a double b. Singles are widened to 64 bits here.
    if (single_a(c.form)) as.assign(edge_singles().begin(), edge_singles().end());
    else as.assign(edge_doubles().begin(), edge_doubles().end());
    // A single dummy b makes the inner loop run once for each a.
    if (unary(c.form)) bs = {0};
    else if (single_b(c.form)) bs.assign(edge_singles().begin(), edge_singles().end());
    else bs.assign(edge_doubles().begin(), edge_doubles().end());
    int failures = 0;
    for (const uint64_t a : as) {
      for (const uint64_t b : bs) {
        const std::string diff = compare_once(c, helper, interp, a, b);
        // An empty string means the two sides agree. The count goes up for every mismatch, but
        // only the first five of a case are printed; the check after the loops reports the full
        // number.
        if (!diff.empty() && ++failures <= 5) ADD_FAILURE() << diff;
      }
    }
    EXPECT_EQ(failures, 0) << c.helper << " (" << c.insn << ")";
  }
}

// A few 10^5 random operands per helper, a quarter of the binary ones aimed at the band below
// the smallest normal.
TEST(FloatHelpers, MatchTheInterpreterOnSampledOperands) {
  constexpr int kSamples = 200000;
  // The constant seed makes runs repeatable. The generator is shared by all cases, so adding or
  // reordering cases changes the operands that later ones draw.
  Rng rng{0x5EED};
  for (const FloatCase& c : float_cases()) {
    HelperCall helper(c);
    InterpCall interp(c);
    ASSERT_TRUE(helper.found() && interp.found()) << c.helper;
    int failures = 0;
    for (int i = 0; i < kSamples; ++i) {
      const auto [a, b] = random_operands(c, rng);
      const std::string diff = compare_once(c, helper, interp, a, b);
      if (!diff.empty() && ++failures <= 5) ADD_FAILURE() << diff;
    }
    EXPECT_EQ(failures, 0) << c.helper << " (" << c.insn << ")";
  }
}

// The reason the helpers switch the mode: with flush-to-zero on, x86 flushes the products just
// below 2^-126 that the interpreter rounds up to the smallest normal. The sample must reach them.
TEST(FloatHelpers, SampleReachesTheBandWhereFlushToZeroDiffers) {
  Rng rng{0xBA7D};
  int differing = 0;
  for (int i = 0; i < 20000; ++i) {
    // Drawn while the default mode is set, since each round ends by restoring it.
    const auto [a, b] = band_single_pair(rng);
    _mm_setcsr(kDefaultMxcsr);
    const uint32_t exact = product(uint32_t(a), uint32_t(b));
    _mm_setcsr(kFlushMxcsr);
    const uint32_t flushed = product(uint32_t(a), uint32_t(b));
    _mm_setcsr(kDefaultMxcsr);
    // Counts positive products only: a negative one gives 0x80800000 and 0x80000000, which match
    // neither test. For example, 0x00800000 times 0x3F7FFFFF gives 0x00800000 in the default mode
    // and 0 with flush-to-zero, so it counts.
    if (exact == 0x00800000u && flushed == 0) ++differing;
  }
  // More than 100 of the 20000 pairs, over 0.5 percent, must differ; otherwise agreement on
  // sampled operands would say little about this band.
  EXPECT_GT(differing, 100);
}

}  // namespace
}  // namespace quimbo::test
