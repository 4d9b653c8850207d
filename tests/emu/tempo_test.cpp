// Tempo, curve and math-service arithmetic on the worked values that follow from the rules, and
// the places where a large module argument must not wrap round.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "emu/math/kernels.hpp"
#include "emu/math/service_math.hpp"
#include "emu/math/tempo.hpp"

namespace quimbo::emu {
namespace {

// Holds tempo, curve and service-math results to expected 32-bit words. This helper gives a
// float's bit pattern, so float results must match to the last bit and a NaN or signed zero can be
// compared like any other value. Most tests build a table of rows, whose calls have all run before
// `check` compares the first one. The tests share no state and can run in any order.
uint32_t w(float f) { return std::bit_cast<uint32_t>(f); }

struct Row {
  const char* what;
  uint32_t got;
  uint32_t want;
};

// A mismatch does not stop the loop, so one run reports every wrong row. All failures carry this
// function's location, which leaves the row's label as the only way to find the case.
void check(std::initializer_list<Row> rows) {
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what << ": got " << r.got << " (0x" << std::hex << r.got << ")";
}

// Index numbering differs between the functions: one beat is index 7 for the phase increment but
// index 6 for the period and sample counts, where 7 is a dotted beat. A duration over its limit is
// halved: 22,050 samples against 13,230 becomes 11,025.
TEST(Tempo, WorkedValues) {
  // Divisions truncate, the divisor's included. For the triplet eighth 500,000 / 3 gives 166,666
  // us and an increment of 584,351; dividing by the unrounded time would give 584,349.
  check({
      // One beat (index 7) at 120 BPM: 500,000 us, 97,391,548,639 / 500,000.
      {"phase, one beat at 120", tempo_phase_increment(7, 120).a4, 194'783},
      {"phase A5", tempo_phase_increment(7, 120).a5, 0},
      {"phase, index 30 is 20 beats", tempo_phase_increment(30, 120).a4, tempo_phase_increment(27, 120).a4},
      {"phase, 20 beats at 120", tempo_phase_increment(27, 120).a4, uint32_t(97'391'548'639ull / 10'000'000)},
      {"phase, a triplet eighth (2/3 of a half beat)", tempo_phase_increment(2, 120).a4,
       uint32_t(97'391'548'639ull / (500 * 60'000 * 2 / 120 / 3))},
      {"phase, tempo 0 is 1 BPM", tempo_phase_increment(7, 0).a4, tempo_phase_increment(7, 1).a4},
      {"phase, one beat at 1 BPM", tempo_phase_increment(7, 1).a4, uint32_t(97'391'548'639ull / 60'000'000)},
      // Period: one beat at 120 is 50,000 hundredths of a ms, halved to fit 300 ms.
      {"period, one beat, limit 300 ms", tempo_centi_ms(6, 300, 120), 25'000},
      {"period, one beat, limit 1000 ms", tempo_centi_ms(6, 1000, 120), 50'000},
      {"period, 64 beats (index 70 and above)", tempo_centi_ms(99, 1'000'000, 120), 64 * 50'000},
      {"period, index 10 is 4 beats", tempo_centi_ms(10, 1'000'000, 120), 4 * 50'000},
      {"period, limit 0 halves to 0", tempo_centi_ms(6, 0, 120), 0},
      {"period, tempo 0 is 1 BPM", tempo_centi_ms(6, 100'000, 0), 6'000'000},
      // Samples: one beat at 120 is 22,050 samples; 300 ms is 13,230.
      {"samples, one beat, limit 1000 ms", tempo_samples(6, 1000, 120), 22'050},
      {"samples, one beat, limit 300 ms", tempo_samples(6, 300, 120), 11'025},
      {"samples, dotted (3/2) beat", tempo_samples(7, 10'000, 120), 33'075},
      {"samples, an eighth (m = 50)", tempo_samples(3, 10'000, 120), 11'025},
  });
}

// A limit given in milliseconds is scaled in 64 bits: a large limit must not wrap round to a
// small one and cut the note short.
TEST(Tempo, LargeLimitsDoNotWrap) {
  // 42,949,673 x 100 and 9,739,155 x 441 pass 2^32.
  EXPECT_EQ(tempo_centi_ms(6, 42'949'673, 120), 50'000u);
  // In 32 bits the product in the line above would wrap to 4, and halving would shrink 50,000 to
  // 3. This line takes the largest limit the argument can hold.
  EXPECT_EQ(tempo_centi_ms(6, 0xFFFFFFFFu, 120), 50'000u);
  // 9,739,155 x 441 is 59 past 2^32, so a wrapped limit would leave only a few samples.
  EXPECT_EQ(tempo_samples(6, 9'739'155, 120), 22'050u);
  // One beat at 1 BPM lasts 60 s, and 60 x 44,100 is 2,646,000 samples.
  EXPECT_EQ(tempo_samples(6, 0xFFFFFFFFu, 1), 2'646'000u);
}

// Arguments run high end, low end, number of steps, shape, step index. The position is index /
// (steps - 1), so index 1 of 3 is the midpoint and index 1 of 5 is 0.25.
TEST(Curves, WorkedValues) {
  const uint32_t ten = w(10.0f), twenty = w(20.0f);
  // With a low end and a span of 10, the square shape at the midpoint gives 10 + 10 x 0.25 = 12.5.
  // In the full-span integer row the span wraps to -1, half of it rounds down to -1, and adding
  // that to 0x80000000 wraps to 0x7FFFFFFF.
  check({
      {"classic curve, one step gives 0", zdl_curve(twenty, ten, 1, 0, 0), 0},
      {"classic curve, unknown shape", zdl_curve(twenty, ten, 5, 8, 2), 0},
      {"classic linear midpoint", zdl_curve(twenty, ten, 3, 0, 1), w(15.0f)},
      {"classic square at the midpoint", zdl_curve(twenty, ten, 3, 1, 1), w(12.5f)},
      {"classic knee below the midpoint", zdl_curve(twenty, ten, 5, 2, 1), w(10.0f + 10.0f * 0.25f * 1.3f)},
      {"classic power shape at 0", zdl_curve(twenty, ten, 3, 5, 0), ten},
      {"classic root at the end", zdl_curve(twenty, ten, 3, 3, 2), twenty},
      {"classic arctangent at the end",
       zdl_curve(twenty, ten, 3, 4, 2), w(10.0f + std::bit_cast<float>(exact_mul(exact_mul(w(10.0f), exact_atan(w(1.0f))), w(1.2732395f))))},
      {"float curve, shape 8", zd2_curve(twenty, ten, 3, 8, 1), 0},
      {"float curve, cube at the end", zd2_curve(twenty, ten, 3, 6, 2), twenty},
      {"float curve, one step divides by zero", zd2_curve(twenty, ten, 1, 0, 1), w(10.0f + 10.0f * std::bit_cast<float>(0x7FFFFFFFu))},
      {"integer curve, linear midpoint", zd2_curve_int(100, 0, 3, 0, 1), 50},
      {"integer curve, power shape at 0", zd2_curve_int(20, 10, 3, 5, 0), 10},
      {"integer curve, power shape saturates at 1", zd2_curve_int(20, 10, 3, 5, 2), 19},
      {"integer curve, shape 7", zd2_curve_int(20, 10, 3, 7, 2), 0},
      {"integer curve, negative span", zd2_curve_int(0, 100, 3, 0, 1), 50},
      // hi - lo is taken in 32 bits, as the pedal takes it: the full signed span wraps to -1.
      {"integer curve, full signed span wraps in 32 bits", zd2_curve_int(0x7FFFFFFF, 0x80000000, 3, 0, 1),
       0x7FFFFFFFu},
  });
}

// Rows whose expected value is built from the exact_ functions pin the route taken, such as adding
// pi or swapping the ratio, and not the accuracy of those functions, which stand on both sides.
TEST(ServiceMath, WorkedValues) {
  // Denormals count as zero: 0x00800001 and 0x00800000 differ by a denormal, so that commit does
  // not move, while one float step above 1.0 does. Knob values truncate and saturate: 7.9 gives 7,
  // negatives and NaN give 0, and 4294967040 is the last float below 2^32.
  check({
      {"log10 of -0", log10_fallback(0x80000000), 0xFF7FFFFF},
      {"log10 of a denormal", log10_fallback(0x00000001), 0xC217B819},
      {"log10 of NaN", log10_fallback(0x7FC00000), 0x421A209B},
      {"log10 of +inf", log10_fallback(0x7F800000), 0x421A9BDC},
      {"log10 of 100", log10_fallback(w(100.0f)), w(2.0f)},
      {"log2 of a denormal", log2_service(0x00000010), 0xC2FC0000},
      {"log2 of +inf", log2_service(0x7F800000), 0x4300665C},
      {"log2 of 8", log2_service(w(8.0f)), w(3.0f)},
      {"pow of a NaN base", pow_fallback(0x7FC00000, w(0.5f)), w(std::exp2(64.0f))},
      {"pow through ln and exp", pow_fallback(w(2.0f), w(3.0f)),
       exact_exp(kExpBaseE, exact_mul(exact_ln(w(2.0f)), w(3.0f)))},
      {"pow of a negative base (host)", pow_fallback(w(-2.0f), w(3.0f)), w(-8.0f)},
      {"pow of 0 (host)", pow_fallback(0, w(2.0f)), 0},
      {"pow with an infinite exponent (host)", pow_fallback(w(2.0f), 0x7F800000), 0x7F800000},
      {"atan2, y zero", atan2_service(0x80000000, w(1.0f)), 0},
      {"atan2, x denormal", atan2_service(w(-3.0f), 0x00000001), kHalfPi | kSignBit},
      {"atan2, x negative adds pi", atan2_service(w(1.0f), w(-1.0f)),
       exact_add(exact_atan_kernel(exact_mul(w(1.0f), exact_recip(w(-1.0f)))), kPi)},
      {"atan2, |y| > |x|", atan2_service(w(2.0f), w(1.0f)),
       exact_sub(kHalfPi, exact_atan_kernel(exact_mul(w(1.0f), exact_recip(w(2.0f)))))},
      {"cos 0 is sin(1.5707964)", cos_service(0), exact_sin(w(1.5707964f))},
      {"cos of a denormal", cos_service(0x80000003), exact_sin(kHalfPi)},
      {"recip of -0", recip_service(0x80000000), 0xFFFFFFFF},
      {"recip of +0", recip_service(0), 0x7FFFFFFF},
      {"recip of +inf", recip_service(0x7F800000), 0},
      {"recip of 4", recip_service(w(4.0f)), w(0.25f)},
      {"0 dB is unity", db_to_gain(0), w(1.0f)},
      {"20 dB is 10", db_to_gain(w(20.0f)), w(10.0f)},
      {"NaN dB", db_to_gain(0xFFC00000), 0x7FFFFFFF},
      {"intsp of -1", int_to_single(0xFFFFFFFF), w(-1.0f)},
      {"knob 1e10", knob_value(w(1e10f)), 0xFFFFFFFF},
      {"knob -3.5", knob_value(w(-3.5f)), 0},
      {"knob 7.9", knob_value(w(7.9f)), 7},
      {"knob NaN", knob_value(0x7FC00000), 0},
      {"knob 4294967040 (largest below the cut)", knob_value(w(4294967040.0f)), 4294967040u},
      {"commit 1.0 over 1.0", commit_moves(w(1.0f), w(1.0f)), false},
      {"commit 1.0000001 over 1.0", commit_moves(w(1.0f), w(1.0000001f)), true},
      {"commit 0 over 1e-39", commit_moves(w(1e-39f), 0), false},
      {"commit NaN", commit_moves(w(1.0f), 0x7FC00000), true},
      {"commit across a denormal difference", commit_moves(0x00800001, 0x00800000), false},
  });
}

}  // namespace
}  // namespace quimbo::emu
