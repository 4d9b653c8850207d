/*
 * Computes the math services' values from argument words, partly with host library functions and
 * partly with the exact kernels. Special operands are mostly settled on their bits before any
 * arithmetic. No host float mode is set here, so callers must already have flush-to-zero and
 * denormals-are-zero off.
 */
#include "emu/math/service_math.hpp"

#include <bit>
#include <cmath>

#include "emu/math/kernels.hpp"

namespace quimbo::emu {
namespace {

float f32(uint32_t v) { return std::bit_cast<float>(v); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// A logarithm on the bits of x with the services' fixed answers outside the normal range.
struct LogSpecials {
  uint32_t not_positive, denormal, nan, infinity;
};
uint32_t log_with(uint32_t x, const LogSpecials& s, float (*host)(float)) {
  // The order matters: negative NaNs leave here, and the host function sees only positive normal
  // values.
  if (static_cast<int32_t>(x) <= 0) return s.not_positive;
  const uint32_t e = exponent_field(x);
  if (e == 0) return s.denormal;
  if (e == 255) return is_nan(x) ? s.nan : s.infinity;
  return bits(host(f32(x)));
}

}  // namespace

uint32_t log10_fallback(uint32_t x) {
  return log_with(x, {0xFF7FFFFFu, 0xC217B819u, 0x421A209Bu, 0x421A9BDCu}, [](float v) { return std::log10(v); });
}

uint32_t log2_service(uint32_t x) {
  return log_with(x, {0xFF7FFFFFu, 0xC2FC0000u, 0x43000000u, 0x4300665Cu}, [](float v) { return std::log2(v); });
}

uint32_t pow_fallback(uint32_t base, uint32_t exponent) {
  // A NaN base acts as 2^128: an exponent of 0.5 gives 2^64.
  if (is_nan(base)) return bits(std::exp2(f32(exponent) * 128.0f));
  if ((base & kSignBit) == 0 && base != 0 && base != 0x7F800000u && exponent_field(exponent) != 255)
    return exact_exp(kExpBaseE, exact_mul(exact_ln(base), exponent));
  return bits(std::pow(f32(base), f32(exponent)));
}

uint32_t atan2_service(uint32_t y, uint32_t x) {
  const uint32_t ys = y & kSignBit;
  if (exponent_field(y) == 0) return 0;                 // y is a zero or denormal
  if (exponent_field(x) == 0) return kHalfPi | ys;      // x is a zero or denormal
  uint32_t r;
  // Dividing the smaller magnitude by the larger keeps the kernel's argument within its range. For
  // y = 1 and x = -1, atan(-1) + pi is about 2.356.
  if (std::fabs(f32(y)) > std::fabs(f32(x))) {
    r = exact_sub(kHalfPi | ys, exact_atan_kernel(exact_mul(x, exact_recip(y))));
  } else {
    const uint32_t c = (x & kSignBit) ? kPi | ys : ys;
    r = exact_add(exact_atan_kernel(exact_mul(y, exact_recip(x))), c);
  }
  return is_nan(r) ? kNanSingle : flush(r);
}

uint32_t cos_service(uint32_t x) {
  const uint32_t t = is_denormal(x) ? kHalfPi : exact_add(x & 0x7FFFFFFFu, 0x3FC90FDBu /* 1.5707964 */);
  return exact_sin(t);
}

uint32_t recip_service(uint32_t x) {
  // Zero gives a NaN with the sign of x; infinities and NaNs give 0.
  if ((x & 0x7FFFFFFFu) == 0) return x | 0x7FFFFFFFu;
  if (exponent_field(x) == 255) return 0;
  return exact_divide(kOne, x);
}

uint32_t db_to_gain(uint32_t db) {
  const float p = f32(flush(bits(f32(flush(db)) / 20.0f)));
  const uint32_t g = bits(std::pow(10.0f, p));
  return is_nan(g) ? kNanSingle : g;
}

uint32_t int_to_single(uint32_t i) { return bits(static_cast<float>(static_cast<int32_t>(i))); }

uint32_t host_expf(uint32_t x) { return bits(std::exp(f32(x))); }

uint32_t knob_value(uint32_t word) {
  float x = f32(word);
  if (!(x > 0.0f)) x = 0.0f;  // negative and NaN
  // Keeps the cast in range: the literal rounds to 4,294,967,040, which still fits 32 bits.
  if (x > 4.294967e9f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(x);
}

bool commit_moves(uint32_t old_word, uint32_t new_word) {
  // Two nearby tiny values can differ by a denormal, which counts as not moved.
  const uint32_t d = bits(f32(flush(old_word)) - f32(flush(new_word)));
  if (f32(d) == 0.0f) return false;
  return !is_denormal(d);
}

}  // namespace quimbo::emu
