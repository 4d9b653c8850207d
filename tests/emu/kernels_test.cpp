// The exact float kernels on the values whose results follow from the DSP's rules alone (the
// bit-for-bit comparison with the emulated DSP is kernels_dsp_test.cpp), and the entry points
// that translated code calls.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <bit>
#include <cstdint>

#include "emu/math/kernels.hpp"

namespace quimbo::emu {
namespace {

uint32_t w(float f) { return std::bit_cast<uint32_t>(f); }

struct Row {
  const char* what;
  uint32_t got;
  uint32_t want;
};

TEST(ExactKernels, RuleValues) {
  const Row rows[] = {
      {"1/0 gives the NaN pattern", exact_divide(w(1.0f), 0), 0x7FFFFFFF},
      {"-1/0 carries the sign", exact_divide(w(-1.0f), 0), 0xFFFFFFFF},
      {"a denormal divisor is a zero of its sign", exact_divide(w(1.0f), 0x80000001), 0xFFFFFFFF},
      {"6/3", exact_divide(w(6.0f), w(3.0f)), w(2.0f)},
      {"sqrt works on |x|", exact_sqrt(w(-4.0f)), w(2.0f)},
      {"sqrt(-0) is +0", exact_sqrt(0x80000000), 0},
      {"sqrt(+inf)", exact_sqrt(0x7F800000), 0x7FFFFFFF},
      {"sqrt of a denormal", exact_sqrt(0x00000005), 0},
      {"rsqrt(4)", exact_rsqrt(w(4.0f)), w(0.5f)},
      {"e^100 saturates", exact_exp(kExpBaseE, w(100.0f)), 0x7F7FFFFF},
      {"e^NaN saturates", exact_exp(kExpBaseE, 0x7FC00000), 0x7F7FFFFF},
      {"2^1e-5 takes the short path", exact_exp(kExpBase2, w(1e-5f)),
       exact_add(exact_mul(kExpBase2.l, w(1e-5f)), kOne)},
      {"2^10", exact_exp(kExpBase2, w(10.0f)), w(1024.0f)},
      {"e^0 is 1", exact_exp(kExpBaseE, 0), kOne},
      {"ln 1 is 0", exact_ln(kOne), 0},
      {"ln -1", exact_ln(w(-1.0f)), 0xFF7FFFFF},
      {"ln +0", exact_ln(0), 0xFF7FFFFF},
      {"ln of a denormal", exact_ln(0x00000001), 0xC2AEAC50},
      {"ln NaN", exact_ln(0x7FC00000), 0x42B17218},
      {"ln +inf", exact_ln(0x7F800000), 0x42B1FFFF},
      {"atan 1e9 is pi/2", exact_atan(w(1e9f)), kHalfPi},
      {"atan -inf is -pi/2", exact_atan(0xFF800000), kHalfPi | kSignBit},
      {"atan 1e-5 is its input", exact_atan(w(1e-5f)), w(1e-5f)},
      {"atan -2 through the reciprocal", exact_atan(w(-2.0f)),
       exact_sub(kHalfPi | kSignBit, exact_atan_kernel(w(-0.5f)))},
      // 2^21 and above give +0; 2e6 lies below 2^21 and is reduced like any other value.
      {"sin 2^21 is +0", exact_sin(w(2097152.0f)), 0},
      {"sin 3e6 is +0", exact_sin(w(3e6f)), 0},
      {"sin NaN is +0", exact_sin(0xFFC00000), 0},
      {"sin -0 is -0", exact_sin(0x80000000), 0x80000000},
      {"xlf_addsp flushes a denormal input", xlf_addsp(w(1e-39f), 0), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what << std::hex << ": 0x" << r.got;
}

std::optional<uint32_t> fixed_route(uint32_t, uint32_t) { return 0x12345678u; }
std::optional<uint32_t> absent_route(uint32_t, uint32_t) { return std::nullopt; }
unsigned g_mxcsr_in_route = 0;
std::optional<uint32_t> mode_probe_route(uint32_t, uint32_t) {
  g_mxcsr_in_route = _mm_getcsr();
  return std::nullopt;
}

TEST(ExactKernels, EntryPointsAndTheDivideRoute) {
  EXPECT_EQ(counted_divf(w(1.0f), w(4.0f)), w(0.25f));
  EXPECT_EQ(counted_exp(w(1e-6f)), exact_exp(kExpBaseE, w(1e-6f)));

  ASSERT_EQ(thread_divide_route(), nullptr);
  EXPECT_EQ(routed_divf(w(1.0f), w(4.0f)), w(0.25f)) << "no route: the exact division";
  set_thread_divide_route(&fixed_route);
  EXPECT_EQ(routed_divf(w(1.0f), w(4.0f)), 0x12345678u) << "the firmware's answer wins";
  set_thread_divide_route(&absent_route);
  EXPECT_EQ(routed_divf(w(1.0f), w(4.0f)), w(0.25f)) << "a route that did not run falls back";

  // The caller's flush-to-zero / denormals-are-zero modes are off during the call, back after.
  const unsigned before = _mm_getcsr();
  _mm_setcsr(before | 0x8040u);
  set_thread_divide_route(&mode_probe_route);
  EXPECT_EQ(routed_divf(w(1.0f), 0x00000001), 0x7FFFFFFFu);
  EXPECT_EQ(g_mxcsr_in_route & 0x8040u, 0u);
  EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
  _mm_setcsr(before);
  set_thread_divide_route(nullptr);
}

// Translated code runs with flush-to-zero and denormals-are-zero on and calls these entry points
// directly: they compute as with both off (quotients and exponentials just below 2^-126 keep the
// value the DSP gives) and hand the caller's mode back.
TEST(ExactKernels, EntryPointsIgnoreTheCallersFlushModes) {
  const unsigned before = _mm_getcsr();
  uint32_t s = 0x2545F491u;
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    s = s * 1664525u + 1013904223u;
    const uint32_t mantissa = s & 0x7FFFFFu;
    // a / b near 2^-126: a just above 2^-126 times b, b around 1..2; exp of values near -87.3.
    const uint32_t b = 0x3F800000u | mantissa;
    const uint32_t a = std::bit_cast<uint32_t>(0x1p-126f * std::bit_cast<float>(b) * (1.0f + float(i % 64 - 32) * 0x1p-23f));
    const uint32_t x = std::bit_cast<uint32_t>(-87.33654f - float(i % 4096) * 0x1p-17f);
    _mm_setcsr(before & ~0x8040u);
    const uint32_t div_want = counted_divf(a, b), exp_want = counted_exp(x);
    _mm_setcsr(before | 0x8040u);
    const uint32_t div_got = counted_divf(a, b), exp_got = counted_exp(x);
    const unsigned after = _mm_getcsr();
    _mm_setcsr(before);
    ASSERT_EQ(div_got, div_want) << std::hex << a << " / " << b;
    ASSERT_EQ(exp_got, exp_want) << std::hex << "exp " << x;
    ASSERT_EQ(after & 0x8040u, 0x8040u);
    ++checked;
  }
  EXPECT_EQ(checked, 20000);
}

}  // namespace
}  // namespace quimbo::emu
