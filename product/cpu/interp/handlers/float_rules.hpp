// The numeric rules of the C674x floating-point operations as value functions on raw bit
// patterns: denormal operands and results flushed to signed zeros, fixed NaN result patterns,
// rounding to nearest even, saturating float-to-integer conversions and the 8-bit reciprocal
// estimates. The interpreter's float handlers (float.cpp) and the run-time float helpers of
// translated code both compute with these, so that each rule has one definition.
//
// They use the host's IEEE arithmetic and expect its default mode: round to nearest even with
// flush-to-zero and denormals-are-zero off (x86 decides tininess after rounding, so a result just
// below the smallest normal would otherwise be flushed where the explicit flush keeps the
// rounded-up normal). A caller running in another mode switches it for the call.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace quimbo::cpu::fp {

inline float f32(uint32_t v) { return std::bit_cast<float>(v); }
inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
inline double f64(uint64_t v) { return std::bit_cast<double>(v); }
inline uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

// A denormal (exponent field 0) becomes the zero of its sign; every other value is kept.
inline uint32_t flush(uint32_t v) { return (v & 0x7F800000u) == 0 ? v & 0x80000000u : v; }
inline uint64_t flush(uint64_t v) {
  return (v & 0x7FF0000000000000ull) == 0 ? v & 0x8000000000000000ull : v;
}
inline bool is_nan(uint32_t v) { return (v & 0x7FFFFFFFu) > 0x7F800000u; }
inline bool is_nan(uint64_t v) { return (v & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }

inline constexpr uint32_t kNanSp = 0x7FFFFFFFu;
inline constexpr uint64_t kNanDp = 0x7FFFFFFFFFFFFFFFull;

// A float result: the NaN pattern given, or the flushed value.
inline uint32_t sp_result(float r, uint32_t nan) {
  const uint32_t v = bits(r);
  return is_nan(v) ? nan : flush(v);
}
inline uint64_t dp_result(double r, uint64_t nan) {
  const uint64_t v = bits(r);
  return is_nan(v) ? nan : flush(v);
}

// ---- single-precision binaries, on operands already flushed -------------------------------------

inline uint32_t sp_add(uint32_t a, uint32_t b) { return sp_result(f32(a) + f32(b), kNanSp); }
inline uint32_t sp_sub(uint32_t a, uint32_t b) { return sp_result(f32(a) - f32(b), kNanSp); }
// A NaN product carries the exclusive or of the operand signs.
inline uint32_t sp_mpy(uint32_t a, uint32_t b) {
  return sp_result(f32(a) * f32(b), kNanSp | ((a ^ b) & 0x80000000u));
}
inline uint32_t sp_cmpgt(uint32_t a, uint32_t b) { return f32(a) > f32(b) ? 1u : 0u; }
inline uint32_t sp_cmpeq(uint32_t a, uint32_t b) { return f32(a) == f32(b) ? 1u : 0u; }
inline uint32_t sp_cmplt(uint32_t a, uint32_t b) { return f32(a) < f32(b) ? 1u : 0u; }

// ---- conversions, on raw operands ------------------------------------------------------------------

// Round to nearest with the tie test of SPINT / DPINT: within `eps` of a half counts as a tie
// (to even); otherwise halves go away from zero.
inline double round_tie(double x, double eps) {
  const double f = std::floor(x);
  if (std::fabs(x - f - 0.5) < eps) return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
  return std::round(x);
}

inline uint32_t nan_to_int(bool negative) { return negative ? 0x80000000u : 0x7FFFFFFFu; }

// SPINT (truncate false) and SPTRUNC (truncate true).
inline uint32_t sp_to_int(uint32_t v, bool truncate) {
  if (is_nan(v)) return nan_to_int(v >> 31);
  const double x = f32(flush(v));
  const double r = truncate ? std::trunc(x) : round_tie(x, 0x1p-23);
  if (r >= 0x1p31) return 0x7FFFFFFFu;
  if (r <= -0x1p31) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(r));
}

// DPINT (truncate false) and DPTRUNC (truncate true).
inline uint32_t dp_to_int(uint64_t v, bool truncate) {
  if (is_nan(v)) return nan_to_int(v >> 63);
  if ((v & 0x7FF0000000000000ull) == 0) return 0;  // zero or denormal
  const double x = f64(v);
  if (std::isinf(x)) return x > 0 ? 0x7FFFFFFFu : 0x80000000u;
  const double r = truncate ? std::trunc(x) : round_tie(x, 0x1p-52);
  if (r >= 2147483647.0) return 0x7FFFFFFFu;
  if (r <= -0x1p31) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(r));
}

inline uint32_t int_sp(uint32_t v) { return bits(static_cast<float>(static_cast<int32_t>(v))); }
inline uint32_t int_spu(uint32_t v) { return bits(static_cast<float>(v)); }
inline uint64_t int_dp(uint32_t v) { return bits(static_cast<double>(static_cast<int32_t>(v))); }
inline uint64_t int_dpu(uint32_t v) { return bits(static_cast<double>(v)); }

// DPSP: the flushed double narrowed; a NaN as the host narrows it, anything else flushed.
inline uint32_t dp_sp(uint64_t v) {
  const uint32_t r = bits(static_cast<float>(f64(flush(v))));
  return is_nan(r) ? r : flush(r);
}
// SPDP, and the single operand of MPYSPDP / MPYSP2DP: the flushed single widened exactly.
inline uint64_t sp_dp(uint32_t v) { return bits(static_cast<double>(f32(flush(v)))); }

// ---- double-precision binaries, on operands already flushed -------------------------------------

inline uint64_t dp_add(uint64_t a, uint64_t b) { return dp_result(f64(a) + f64(b), kNanDp); }
inline uint64_t dp_sub(uint64_t a, uint64_t b) { return dp_result(f64(a) - f64(b), kNanDp); }
inline uint64_t dp_mpy(uint64_t a, uint64_t b) {
  return dp_result(f64(a) * f64(b), kNanDp | ((a ^ b) & 0x8000000000000000ull));
}
inline uint64_t dp_cmpeq(uint64_t a, uint64_t b) { return f64(a) == f64(b) ? 1u : 0u; }
inline uint64_t dp_cmpgt(uint64_t a, uint64_t b) { return f64(a) > f64(b) ? 1u : 0u; }
inline uint64_t dp_cmplt(uint64_t a, uint64_t b) { return f64(a) < f64(b) ? 1u : 0u; }

// ---- reciprocal estimates ---------------------------------------------------------------------------

// RCPDP / RSQRDP: the operand keeps only sign, exponent and the top 8 mantissa bits when it is a
// normal number; the result is the high word of the estimate rounded at bit 43, with a zero low
// word.
template <class F>
inline uint64_t dp_estimate(uint64_t x, F f) {
  uint32_t hi = static_cast<uint32_t>(x >> 32), lo = static_cast<uint32_t>(x);
  const uint32_t exp = (hi >> 20) & 0x7FF;
  if (exp >= 1 && exp <= 2046) {
    hi &= 0xFFFFF000u;
    lo = 0;
  }
  const uint64_t v = bits(f(f64((uint64_t{hi} << 32) | lo)));
  const uint32_t r = static_cast<uint32_t>(((v >> 44) + ((v >> 43) & 1)) << 12);
  return uint64_t{r} << 32;
}
inline uint64_t rcpdp(uint64_t x) {
  return dp_estimate(x, [](double d) { return 1.0 / d; });
}
inline uint64_t rsqrdp(uint64_t x) {
  return dp_estimate(x, [](double d) { return 1.0 / std::sqrt(d); });
}

// RCPSP / RSQRSP result rounding: low 15 bits cleared, plus 0x8000 when bit 14 was set.
inline uint32_t sp_estimate_round(uint32_t r) { return (r & ~0x7FFFu) + (((r >> 14) & 1) ? 0x8000u : 0u); }
inline bool sp_normal(uint32_t x) {
  const uint32_t e = (x >> 23) & 0xFF;
  return e >= 1 && e <= 254;
}

inline uint32_t rcpsp(uint32_t x) {
  if (sp_normal(x)) x &= ~0x7FFFu;
  return sp_estimate_round(bits(1.0f / f32(x)));
}

inline uint32_t rsqrsp(uint32_t x) {
  if (sp_normal(x)) {
    x &= ~0x7FFFu;
    return sp_estimate_round(bits(static_cast<float>(1.0 / std::sqrt(static_cast<double>(f32(x))))));
  }
  return sp_estimate_round(bits(1.0f / std::sqrt(f32(x))));
}

inline uint32_t abssp(uint32_t x) { return (x & 0x7F800000u) == 0 ? 0 : x & 0x7FFFFFFFu; }

}  // namespace quimbo::cpu::fp
