/*
 * Turns a filter type, frequency, Q, gain and sampling rate into five coefficient words.
 * design_biquad rejects unknown types and hands the rest to one of four section designers. Each
 * warps the frequency to k, forms a single normalising reciprocal and multiplies its sums by it.
 * The grouping of operations and the points of rounding are part of the result, so an
 * algebraically equal rewrite can change the last bits.
 */
#include "emu/math/designer.hpp"

#include <bit>
#include <cmath>

#include "emu/math/kernels.hpp"

namespace quimbo::emu {
namespace {

constexpr uint32_t sp(float f) { return std::bit_cast<uint32_t>(f); }
constexpr uint64_t dp(double d) { return std::bit_cast<uint64_t>(d); }
constexpr uint32_t kOneSp = 0x3F800000u;
constexpr uint32_t kTen = 0x41200000u;
constexpr uint32_t kTwenty = 0x41A00000u;
constexpr uint32_t kMinusTwo = 0xC0000000u;

uint32_t neg(uint32_t v) { return v ^ kSignBit; }
bool finite(uint32_t v) { return exponent_field(v) != 255; }

// tan(pi f / fs) by the pedal's route: sin(x) / sin(|x| + pi/2).
uint32_t prewarp(uint32_t f, uint32_t fs) {
  // For f = 11,025 and fs = 44,100, w is 0.25, x about 0.785 and t about 2.356. Both sines are
  // near 0.7071, so k comes out near 1.
  const uint32_t w = exact_divide(f, fs);
  const uint32_t x = exact_mul(w, sp(3.1415927f));
  const uint32_t t = is_denormal(x) ? kHalfPi : exact_add(x & 0x7FFFFFFFu, sp(1.5707964f));
  return exact_divide(exact_sin(x), exact_sin(t));
}

// 10^(g_dB / 20).
uint32_t gain_of(uint32_t g_db) {
  // 6 dB gives g = 0.3, then e^(0.3 ln 10), about 1.995. An infinite or NaN quotient goes to the
  // host's pow instead, because exact_exp would answer the largest finite single for NaN and for
  // large arguments.
  const uint32_t g = exact_divide(g_db, kTwenty);
  if (finite(g)) return exact_exp(kExpBaseE, exact_mul(exact_ln(kTen), g));
  return std::bit_cast<uint32_t>(std::pow(10.0f, std::bit_cast<float>(g)));
}

// A NaN compares false, so shelf then leaves the frequency unscaled.
bool less_than_one(uint32_t v) { return std::bit_cast<float>(flush(v)) < 1.0f; }

BiquadWords first_order(FilterType type, uint32_t k) {
  // With k = 1, inv is 0.5 and c1 is 0: the low-pass averages two samples (0.5, 0.5) and the
  // high-pass takes half their difference (0.5, -0.5).
  const uint32_t inv = exact_divide(kOneSp, exact_add(kOneSp, k));
  const uint32_t c1 = exact_mul(exact_sub(kOneSp, k), inv);
  if (type == FilterType::LowPass1) {
    const uint32_t b0 = exact_mul(inv, k);
    return {b0, b0, 0, c1, 0};
  }
  return {inv, neg(inv), 0, c1, 0};
}

BiquadWords shelf(FilterType type, uint32_t freq, uint32_t gain_db, uint32_t fs) {
  const uint32_t g = gain_of(gain_db);
  // Only a cut moves the design frequency. With g = 0.5, a corner at 1,000 Hz is designed at 500
  // Hz for the high shelf and at 2,000 Hz for the low shelf; a boost has v = 1 and keeps it.
  const uint32_t v = less_than_one(g) ? g : kOneSp;
  const uint32_t f = type == FilterType::HighShelf1 ? exact_mul(freq, v) : exact_divide(freq, v);
  const uint32_t k = flush(prewarp(f, fs));
  const uint32_t inv = exact_divide(kOneSp, exact_add(k, kOneSp));
  const uint32_t c1 = exact_mul(exact_sub(kOneSp, k), inv);
  const uint32_t gf = flush(g);
  if (type == FilterType::HighShelf1) {
    return {exact_mul(exact_add(gf, k), inv), exact_mul(exact_sub(k, gf), inv), 0, c1, 0};
  }
  const uint32_t gk = exact_mul(gf, k);
  return {exact_mul(exact_add(gk, kOneSp), inv), exact_mul(exact_sub(gk, kOneSp), inv), 0, c1, 0};
}

BiquadWords peaking(uint32_t freq, uint32_t q_word, uint32_t gain_db, uint32_t fs) {
  const uint32_t k = prewarp(freq, fs);
  const uint32_t kf = flush(k);
  const uint32_t k2 = exact_mul(kf, kf);
  const uint32_t q = exact_divide(k, q_word);
  uint32_t n, d;
  // A cut negates the dB value, so g is at least about 1 and widens the denominator term; a boost
  // widens the numerator term instead. For -6 dB, n = q and d is about 2q. At 0 dB g is exactly 1,
  // so n equals d.
  if (std::bit_cast<float>(flush(gain_db)) <= 0.0f) {  // a cut, or 0 dB
    const uint32_t g = gain_of(neg(gain_db));
    n = q, d = exact_mul(q, g);
  } else {
    const uint32_t g = gain_of(gain_db);
    n = exact_mul(q, g), d = q;
  }
  const uint32_t df = flush(d), nf = flush(n);
  const uint32_t a0 = exact_add(exact_add(df, kOneSp), k2);
  const uint32_t inv = exact_divide(kOneSp, a0);
  const uint32_t km1 = exact_sub(k2, kOneSp);
  const uint32_t b1 = exact_mul(exact_add(km1, km1), inv);
  const uint32_t b0 = exact_mul(exact_add(exact_add(nf, kOneSp), k2), inv);
  const uint32_t b2 = exact_mul(exact_add(exact_sub(kOneSp, nf), k2), inv);
  const uint32_t c2 = exact_mul(neg(exact_add(exact_sub(kOneSp, df), k2)), inv);
  return {b0, b1, b2, neg(b1), c2};
}

BiquadWords second_order(FilterType type, uint32_t freq, uint32_t q_word, uint32_t fs) {
  const uint32_t k = prewarp(freq, fs);
  const uint32_t kf = flush(k);
  const uint32_t q = flush(exact_divide(k, q_word));
  const uint32_t k2 = exact_mul(kf, kf);
  const uint32_t a0 = exact_add(exact_add(q, kOneSp), k2);
  // Every coefficient below is scaled by this one single-precision reciprocal, including those
  // worked out in double.
  const uint32_t inv = flush(exact_divide(kOneSp, is_nan(a0) ? kNanSingle : a0));

  // Band-pass returns before the double-precision part: its feedback words are rounded to single
  // at each step, so sharing c2 with the other types could change its bits.
  if (type == FilterType::BandPass) {
    const uint32_t b0 = exact_mul(q, inv);
    const uint32_t c1 = exact_mul(exact_mul(exact_sub(k2, kOneSp), kMinusTwo), inv);
    const uint32_t c2 = exact_mul(neg(exact_add(exact_sub(kOneSp, q), k2)), inv);
    return {b0, 0, neg(b0), c1, c2};
  }

  // The feedback words in double precision.
  const uint64_t inv_d = widen(inv), k2_d = widen(k2), one_d = dp(1.0);
  // Forms -((1 - q) + k2) * inv, rounded to single only once, at the end.
  const uint64_t c2_sum = exact_add_dp(exact_sub_dp(one_d, widen(q)), k2_d);
  const uint32_t c2 = narrow(exact_mul_dp(c2_sum ^ 0x8000000000000000ull, inv_d));

  if (type == FilterType::Notch) {
    const uint32_t km1 = exact_sub(k2, kOneSp);
    const uint32_t b0 = exact_mul(exact_add(k2, kOneSp), inv);
    const uint32_t b1 = exact_mul(exact_add(km1, km1), inv);
    return {b0, b1, b0, neg(b1), c2};
  }
  const uint32_t c1 = narrow(exact_mul_dp(exact_mul_dp(exact_sub_dp(k2_d, one_d), dp(-2.0)), inv_d));
  if (type == FilterType::LowPass2 || type == FilterType::LowPass2b) {
    const uint32_t b0 = exact_mul(inv, k2);
    // Doubles b0 with a host addition, so the NaN replacement and the flush follow by hand.
    const uint32_t s = std::bit_cast<uint32_t>(std::bit_cast<float>(b0) + std::bit_cast<float>(b0));
    const uint32_t b1 = is_nan(s) ? kNanSingle : flush(s);
    return {b0, b1, b0, c1, c2};
  }
  return {inv, neg(xlf_addsp(inv, inv)), inv, c1, c2};  // high-pass
}

}  // namespace

uint32_t design_rate_multiplied(uint32_t multiplier) {
  // The word is read as signed: 2 gives 88,200 and 0xFFFFFFFF gives -44,100.
  const uint32_t m = flush(std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(multiplier))));
  return exact_mul(m, kDesignRate44k);
}

std::optional<BiquadWords> design_biquad(uint32_t type, uint32_t freq, uint32_t q, uint32_t gain_db, uint32_t fs) {
  // Must precede the switch, whose default would otherwise design a second-order section for an
  // unknown type.
  if (type >= kFilterTypeCount) return std::nullopt;
  const auto t = static_cast<FilterType>(type);
  switch (t) {
    case FilterType::LowPass1:
    case FilterType::HighPass1: return first_order(t, flush(prewarp(freq, fs)));
    case FilterType::HighShelf1:
    case FilterType::LowShelf1: return shelf(t, freq, gain_db, fs);
    case FilterType::Peaking: return peaking(freq, q, gain_db, fs);
    default: return second_order(t, freq, q, fs);
  }
}

}  // namespace quimbo::emu
