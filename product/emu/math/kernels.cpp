/*
 * Rebuilds the DSP's arithmetic on bit patterns. The small operations each do one host operation,
 * then replace NaNs and flush denormals; the larger kernels are chains of them, starting from
 * coarse seeds or a reduced argument. The order of every chain decides its rounding, so terms
 * can't be regrouped freely. The kernels rely on the caller for the host float modes, while the
 * counted and routed entry points set them for themselves. The only state is the per-thread divide
 * route.
 */
#include "emu/math/kernels.hpp"

#include <bit>
#include <cmath>

#include "cpu/host_float_mode.hpp"

namespace quimbo::emu {
namespace {

float f32(uint32_t v) { return std::bit_cast<float>(v); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
double f64(uint64_t v) { return std::bit_cast<double>(v); }
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

// A single constant's bit pattern.
constexpr uint32_t sp(float f) { return std::bit_cast<uint32_t>(f); }
constexpr uint64_t dp(double d) { return std::bit_cast<uint64_t>(d); }

// An 8-bit reciprocal-estimate seed: the low 15 bits dropped, rounded up when bit 14 was set, a
// denormal outcome flushed.
uint32_t seed_round(uint32_t s) { return flush((s & ~0x7FFFu) + 2 * (s & 0x4000u)); }

// The exponent decremented by one (r / 2 for normal r), flushed when it reaches 0.
uint32_t half(uint32_t r) { return flush(r - 0x800000u); }

// Reciprocal square root seed for a normal operand: the estimate of the operand with its sign
// and low 15 bits cleared, computed in double and rounded to single.
uint32_t rsqrt_seed_normal(uint32_t x) {
  // Needs a normal operand: exact_sqrt returns early for other operands and exact_rsqrt seeds them
  // differently.
  return bits(static_cast<float>(1.0 / std::sqrt(static_cast<double>(f32(x & 0x7FFF8000u)))));
}

// Two Newton steps of the reciprocal square root of a from seed r.
uint32_t rsqrt_steps(uint32_t a, uint32_t r) {
  constexpr uint32_t k15 = sp(1.5f);
  // Each step is r * (1.5 - (r / 2) * (a * r)), which leaves the true root in place: for a = 4 and
  // r = 0.5 the bracket is 1.5 - 0.25 * 2 = 1.
  for (int i = 0; i < 2; ++i) r = exact_mul(r, exact_sub(k15, exact_mul(half(r), exact_mul(a, r))));
  return r;
}

// 2^(j/4) here and 2^(j/16) below; exact_exp multiplies one entry of each. More digits would
// change the products.
constexpr double kT4[4] = {1.0, 1.189207115, 1.414213562, 1.681792831};
constexpr double kT16[4] = {1.0, 1.044273782, 1.090507733, 1.138788635};
// Entry j is -ln(1 + j/8), for the leading three mantissa bits of exact_ln's reciprocal estimate.
constexpr double kLnTable[8] = {0.0,           -0.1177830356, -0.2231435513, -0.3184537311,
                                -0.4054651081, -0.4855078157, -0.5596157879, -0.6286086594};

}  // namespace

uint32_t exact_mul(uint32_t a, uint32_t b) {
  a = flush(a), b = flush(b);
  // Infinity times -0 gives 0xFFFFFFFF: flushing keeps operand signs, so the exclusive-or still
  // sees them.
  const uint32_t p = bits(f32(a) * f32(b));
  return is_nan(p) ? kNanSingle | ((a ^ b) & kSignBit) : flush(p);
}
uint32_t exact_add(uint32_t a, uint32_t b) {
  const uint32_t s = bits(f32(flush(a)) + f32(flush(b)));
  return is_nan(s) ? kNanSingle : flush(s);
}
uint32_t exact_sub(uint32_t a, uint32_t b) {
  const uint32_t s = bits(f32(flush(a)) - f32(flush(b)));
  return is_nan(s) ? kNanSingle : flush(s);
}
uint64_t exact_mul_dp(uint64_t a, uint64_t b) {
  a = flush64(a), b = flush64(b);
  const uint64_t p = bits(f64(a) * f64(b));
  return is_nan64(p) ? kNanDouble | ((a ^ b) & 0x8000000000000000ull) : flush64(p);
}
uint64_t exact_add_dp(uint64_t a, uint64_t b) {
  const uint64_t s = bits(f64(flush64(a)) + f64(flush64(b)));
  return is_nan64(s) ? kNanDouble : flush64(s);
}
uint64_t exact_sub_dp(uint64_t a, uint64_t b) {
  const uint64_t s = bits(f64(flush64(a)) - f64(flush64(b)));
  return is_nan64(s) ? kNanDouble : flush64(s);
}

uint64_t widen(uint32_t v) { return bits(static_cast<double>(f32(flush(v)))); }
uint32_t narrow(uint64_t v) { return flush(bits(static_cast<float>(f64(flush64(v))))); }

uint32_t float_to_int(uint32_t v, bool truncate_toward_zero) {
  if (is_nan(v)) return (v & kSignBit) ? 0x80000000u : 0x7FFFFFFFu;
  const float x = f32(flush(v));
  float n;
  if (truncate_toward_zero) {
    n = std::trunc(x);
  } else {
    const float fl = std::floor(x);
    // Ties go to the even neighbour: 2.5 has floor 2 and stays 2, 3.5 has floor 3 and becomes 4,
    // and -2.5 has floor -3 and becomes -2.
    n = std::fabs(x - fl - 0.5f) < 1.1920929e-7f ? (std::fmod(fl, 2.0f) == 0.0f ? fl : std::ceil(x))
                                                  : std::round(x);
  }
  // Both limits come before the cast, since converting an out-of-range float to an integer is
  // undefined in C++.
  if (n >= 2147483648.0f) return 0x7FFFFFFFu;
  if (n <= -2147483648.0f) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(n));
}

uint32_t exact_recip(uint32_t b) {
  const uint32_t d = flush(b);
  const uint32_t e = exponent_field(d);
  // A zero seeds infinity and an infinity seeds zero. In both cases d * y is then NaN, so the
  // result is a NaN, not the usual infinity or zero.
  const float s = (e >= 1 && e <= 254) ? 1.0f / f32(d & ~0x7FFFu) : 1.0f / f32(d);
  uint32_t y = seed_round(bits(s));
  constexpr uint32_t two = sp(2.0f);
  // Each step squares the relative error: d * y = 1 - 2^-8 becomes about 1 - 2^-16, up to
  // rounding.
  for (int i = 0; i < 2; ++i) y = exact_mul(y, exact_sub(two, exact_mul(d, y)));
  return y;
}

// Rounds twice, so it can differ from the host's a / b in the last bit. Any a divided by zero or
// by infinity gives NaN, as exact_recip does.
uint32_t exact_divide(uint32_t a, uint32_t b) { return exact_mul(exact_recip(b), a); }

uint32_t exact_sqrt(uint32_t x) {
  const uint32_t e = exponent_field(x);
  if (e == 0) return 0;
  if (e == 255) return kNanSingle;
  // The sign is dropped, so -4 gives 2, as 4 does: a times its reciprocal root, 4 * 0.5.
  const uint32_t a = x & 0x7FFFFFFFu;
  return exact_mul(a, rsqrt_steps(a, seed_round(rsqrt_seed_normal(x))));
}

uint32_t exact_rsqrt(uint32_t x) {
  const uint32_t e = exponent_field(x);
  const uint32_t a = e == 0 ? 0 : x & 0x7FFFFFFFu;
  // A denormal seeds from its real value, but the steps see a = 0 and multiply the seed by 1.5
  // twice. A zero ends as NaN.
  const uint32_t s =
      (e == 0 || e == 255) ? bits(1.0f / std::sqrt(f32(x & 0x7FFFFFFFu))) : rsqrt_seed_normal(x);
  return rsqrt_steps(a, seed_round(s));
}

uint32_t exact_exp(const ExpRecord& rec, uint32_t x) {
  x = flush(x);
  const uint32_t t = exact_mul(rec.k, x);
  // Worked with kExpBase2 (k = 16) and x = 1.3: t = 20.8, u = 21.3, n = 21 and r = 1.3 - 21/16 =
  // -0.0125. Then 21 splits into 1 whole power, 1 quarter and 1 sixteenth: 2^(1 + 1/4 + 1/16).
  const uint32_t u = exact_add(t, sp(0.5f));
  const uint32_t z = exact_mul(rec.l, x);
  if ((z & 0x7F000000u) < 0x39000000u) return exact_add(z, kOne);  // |z| < 2^-13

  uint32_t n = float_to_int(u, true);
  // A negative integer u steps down too: u = -3 gives n = -4, and r becomes half a step above
  // instead of half below.
  if (f32(flush(u)) < 0.0f) n -= 1;  // toward minus infinity; wraps like the DSP's integers
  // Overflow and NaN both answer the largest finite single, never infinity.
  if (is_nan(z) || f32(flush(z)) > 88.72283f) return 0x7F7FFFFFu;

  const uint32_t f = bits(static_cast<float>(static_cast<int32_t>(n)));
  // C1 has at most 12 significant bits in the three records, so C1 * f is exact for |n| below
  // 4,096; C2 then supplies the remainder.
  const uint32_t r = exact_sub(exact_sub(x, exact_mul(rec.c1, f)), exact_mul(rec.c2, f));
  const uint32_t q = exact_mul(r, r);
  const uint32_t c = exact_mul(q, r);
  const uint32_t p = exact_add(exact_add(exact_mul(c, rec.p3), exact_mul(q, rec.p2)), exact_mul(r, rec.p1));

  // p is base^r - 1; adding the 1 in double keeps its low bits until the final rounding.
  const uint64_t d = exact_add_dp(widen(p), dp(1.0));
  uint64_t s = exact_mul_dp(dp(kT4[(static_cast<int32_t>(n) >> 2) & 3]), dp(kT16[n & 3]));
  // Scale by 2^(n >> 4): n >> 4 added to the exponent field, in the high word, with wrap-around.
  const uint32_t hi = static_cast<uint32_t>(s >> 32) + (n & ~15u) * 0x10000u;
  s = flush64((uint64_t{hi} << 32) | (s & 0xFFFFFFFFu));
  return narrow(exact_mul_dp(d, s));
}

uint32_t exact_ln(uint32_t x) {
  // The signed comparison catches zero and every word with the sign bit set, negative NaNs
  // included.
  if (static_cast<int32_t>(x) <= 0) return 0xFF7FFFFFu;
  const uint32_t e = exponent_field(x);
  if (e == 0) return 0xC2AEAC50u;                        // -87.336548: ln of the smallest normal
  if (e == 255) return is_nan(x) ? 0x42B17218u : 0x42B1FFFFu;

  const uint64_t d = widen(x);
  const uint32_t de = static_cast<uint32_t>(d >> 52) & 0x7FF;
  const double w = (de >= 1 && de <= 2046) ? 1.0 / f64(d & 0xFFFFF00000000000ull) : 1.0 / f64(d);
  const uint64_t wb = bits(w);
  const uint64_t m = (wb & ~0xFFFFFFFFFFFull) + 2 * (wb & 0x80000000000ull);

  // g is a coarse 1/x, so ln x = ln(1 + r) - ln g. For x = 3: j = 2, big_e = -2, g = 1.25/4 =
  // 0.3125, r = -0.0625 and base is about 1.16315; adding ln 0.9375 gives 1.0986.
  const unsigned j = static_cast<unsigned>(m >> 49) & 7;
  const int32_t big_e = static_cast<int32_t>((m >> 52) & 0x7FF) - 1023;
  const uint64_t g = flush64(m & 0xFFFE000000000000ull);  // sign, exponent, 3 mantissa bits

  const uint32_t r = narrow(exact_sub_dp(exact_mul_dp(g, flush64(d)), dp(1.0)));
  const uint64_t base = exact_sub_dp(dp(kLnTable[j]), exact_mul_dp(dp(static_cast<double>(big_e)), dp(0.693147180559945)));

  const uint32_t q = exact_mul(r, r);
  const uint32_t c = exact_mul(r, q);
  const uint32_t b = exact_add(exact_mul(r, sp(0.19081688f)), sp(-0.25059053f));
  const uint32_t d2 = exact_add(exact_mul(q, sp(-0.23028938f)), b);
  const uint32_t g4 = exact_mul(exact_mul(q, q), d2);
  const uint32_t s = exact_add(g4, exact_mul(c, sp(0.33331645f)));
  const uint32_t p = exact_add(s, exact_mul(q, sp(-0.5000002f)));
  return narrow(exact_add_dp(exact_add_dp(widen(r), base), widen(p)));
}

uint32_t exact_atan_kernel(uint32_t x) {
  x = flush(x);
  const uint32_t z = exact_mul(x, x);
  const uint32_t z2 = exact_mul(z, z);
  const uint32_t z3 = exact_mul(z2, z);
  const uint32_t z4 = exact_mul(z2, z2);
  const uint32_t z5 = exact_mul(z3, z2);
  const uint32_t z6 = exact_mul(z2, z4);
  const uint32_t p1 =
      exact_add(exact_add(exact_mul(z2, sp(0.0023015821f)), exact_mul(z, sp(-0.01394551f))), sp(0.03937088f));
  const uint32_t q2 = exact_add(exact_mul(z2, sp(0.19989301f)), exact_mul(z, sp(-0.3333293f)));
  const uint32_t q5 = exact_add(exact_mul(z5, sp(-0.07235669f)),
                                exact_add(exact_mul(z3, sp(-0.14175077f)), exact_mul(z4, sp(0.10521499f))));
  const uint32_t p = exact_add(exact_add(q2, exact_mul(p1, z6)), q5);
  return exact_add(x, exact_mul(p, x));
}

uint32_t exact_atan(uint32_t x) {
  const uint32_t e = exponent_field(x);
  const uint32_t sign = x & kSignBit;
  if (e >= 153) return kHalfPi | sign;  // |x| >= 2^26, infinities and NaNs
  if (e <= 113) return x;               // |x| < 2^-13
  uint32_t r;
  if (f32(x & 0x7FFFFFFFu) > 1.05f) {
    // Uses atan x = ±pi/2 - atan(1/x), keeping the kernel's argument below 1. For x = -2: -1.5708
    // + 0.4636 = -1.1071.
    r = exact_sub(kHalfPi | sign, exact_atan_kernel(exact_recip(x)));
  } else {
    r = exact_add(exact_atan_kernel(x), sign);
  }
  return is_nan(r) ? kNanSingle : flush(r);
}

uint32_t exact_sin(uint32_t x) {
  if ((x & 0x7E000000u) > 0x49800000u) return 0;  // |x| >= 2^21, NaNs and infinities
  const uint32_t a = is_denormal(x) ? 0 : x & 0x7FFFFFFFu;
  const uint32_t q = flush(bits(f32(a) * 0.31830987f));
  const uint32_t n = float_to_int(q, false);
  const uint32_t f = bits(static_cast<float>(static_cast<int32_t>(n)));
  // Subtracts n * pi in two parts, 3.140625 and the small rest, to lose fewer bits than one
  // rounded pi would.
  uint32_t r = exact_sub(exact_sub(a, exact_mul(f, sp(3.140625f))), exact_mul(f, sp(0.0009676536f)));
  // Below 2^-11 in magnitude, r itself serves as its sine.
  if ((r & 0x7E000000u) > 0x39800000u) {
    const uint32_t q2 = exact_mul(r, r);
    const uint32_t q4 = exact_mul(q2, q2);
    const uint32_t ca = exact_add(exact_mul(q4, sp(2.6019031e-6f)), sp(0.0083330255f));
    const uint32_t cb = exact_add(exact_mul(q4, sp(-0.00019807418f)), sp(-0.16666657f));
    const uint32_t s = exact_add(exact_mul(cb, q2), exact_mul(q4, ca));
    r = exact_add(r, exact_mul(s, r));
  }
  // The sign flips when exactly one of "x is negative" and "n is odd" holds. For x = 4, n = 1 and
  // r = 0.8584, so 0.7568 becomes -0.7568.
  return (x >> 31) != (n & 1) ? r ^ kSignBit : r;
}

// ---- entry points -------------------------------------------------------------------------------

// Translated code calls these directly with flush-to-zero and denormals-are-zero on.
uint32_t counted_divf(uint32_t a, uint32_t b) {
  cpu::HostFloatModeGuard modes;
  return exact_divide(a, b);
}
uint32_t counted_exp(uint32_t a) {
  cpu::HostFloatModeGuard modes;
  return exact_exp(kExpBaseE, a);
}

namespace {
// Each thread starts without a route; setting one replaces the last, so a caller that must restore
// it reads it first.
thread_local DivideRoute t_divide_route = nullptr;
}  // namespace

void set_thread_divide_route(DivideRoute route) { t_divide_route = route; }
DivideRoute thread_divide_route() { return t_divide_route; }

uint32_t routed_divf(uint32_t a, uint32_t b) {
  cpu::HostFloatModeGuard modes;
  if (t_divide_route) {
    // The route runs under the guard too; an empty answer falls through to the exact division.
    if (const std::optional<uint32_t> r = t_divide_route(a, b)) return *r;
  }
  return exact_divide(a, b);
}


}  // namespace quimbo::emu
