// Float kernels that compute exactly what the pedal's DSP and math routines compute, bit for bit.
//
// The C674x floating-point unit flushes denormal operands and results to zeros of the same sign
// and returns fixed NaN patterns; the pedal's routines build divisions, roots, logarithms,
// exponentials and trigonometric functions from 8-bit seeds (the RCPSP / RSQRSP / RCPDP
// estimates) refined by Newton steps and short polynomials. Every function here takes and
// returns 32-bit words holding singles (doubles only inside), keeps no state and never fails.
//
// The host's flush-to-zero and denormals-are-zero modes must be off while these run
// (cpu::HostFloatModeGuard switches them off for a scope).
#pragma once

#include <cstdint>
#include <optional>

namespace quimbo::emu {

// ---- the C674x arithmetic rules -----------------------------------------------------------------

inline constexpr uint32_t kNanSingle = 0x7FFFFFFFu;
inline constexpr uint64_t kNanDouble = 0x7FFFFFFFFFFFFFFFull;
inline constexpr uint32_t kHalfPi = 0x3FC90FDBu;  // pi/2 as a single
inline constexpr uint32_t kPi = 0x40490FDBu;
inline constexpr uint32_t kOne = 0x3F800000u;
inline constexpr uint32_t kSignBit = 0x80000000u;

// A denormal becomes a zero of its sign; anything else is unchanged.
constexpr uint32_t flush(uint32_t v) { return (v & 0x7F800000u) == 0 ? v & kSignBit : v; }
constexpr uint64_t flush64(uint64_t v) {
  return (v & 0x7FF0000000000000ull) == 0 ? v & 0x8000000000000000ull : v;
}
constexpr bool is_nan(uint32_t v) { return (v & 0x7FFFFFFFu) > 0x7F800000u; }
constexpr bool is_nan64(uint64_t v) { return (v & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }
constexpr bool is_denormal(uint32_t v) { return (v & 0x7F800000u) == 0 && (v & 0x007FFFFFu) != 0; }
constexpr uint32_t exponent_field(uint32_t v) { return (v >> 23) & 0xFFu; }

// One single operation on flushed operands, the result flushed; a NaN product becomes
// 0x7FFFFFFF with the exclusive-or of the operand signs, a NaN sum 0x7FFFFFFF.
uint32_t exact_mul(uint32_t a, uint32_t b);
uint32_t exact_add(uint32_t a, uint32_t b);
uint32_t exact_sub(uint32_t a, uint32_t b);
// The same rules on doubles.
uint64_t exact_mul_dp(uint64_t a, uint64_t b);
uint64_t exact_add_dp(uint64_t a, uint64_t b);
uint64_t exact_sub_dp(uint64_t a, uint64_t b);

// Single to double (a denormal gives a zero of its sign) and back (round to nearest, flushed).
uint64_t widen(uint32_t v);
uint32_t narrow(uint64_t v);
// Float to signed 32-bit integer with saturation: a NaN gives 0x7FFFFFFF, or 0x80000000 when
// its sign bit is set; values at or beyond +-2^31 saturate. `truncate_toward_zero` picks
// truncation; otherwise rounding to nearest where values within 2^-23 of a half go to even.
uint32_t float_to_int(uint32_t v, bool truncate_toward_zero);

// ---- the kernels ----------------------------------------------------------------------------------

// An exponential's constants, as bit patterns: K steps per unit of x, 1/K split into C1 + C2,
// L = ln(base), and the polynomial P1, P2, P3.
struct ExpRecord {
  uint32_t k, c1, c2, l, p1, p2, p3;
};
inline constexpr ExpRecord kExpBase2{0x41800000u, 0x3D800000u, 0x00000000u, 0x3F317218u,
                                     0x3F317217u, 0x3E75FDEFu, 0x3D63708Eu};
inline constexpr ExpRecord kExpBase10{0x42549A78u, 0x3C9A2000u, 0x349A84FCu, 0x40135D8Eu,
                                      0x40135D8Du, 0x4029A925u, 0x40024615u};
inline constexpr ExpRecord kExpBaseE{0x41B8AA3Bu, 0x3D317000u, 0x3605FDF4u, 0x3F800000u,
                                     0x3F7FFFFEu, 0x3EFFFFFFu, 0x3E2ABCE4u};

uint32_t exact_recip(uint32_t b);               // 1/b
uint32_t exact_divide(uint32_t a, uint32_t b);  // a/b
uint32_t exact_sqrt(uint32_t x);
uint32_t exact_rsqrt(uint32_t x);
uint32_t exact_exp(const ExpRecord& record, uint32_t x);  // base to the power x
uint32_t exact_ln(uint32_t x);
uint32_t exact_atan_kernel(uint32_t x);  // |x| <= 1.05 by construction of its callers
uint32_t exact_atan(uint32_t x);
uint32_t exact_sin(uint32_t x);
inline uint32_t xlf_addsp(uint32_t a, uint32_t b) { return exact_add(a, b); }

// ---- entry points that translated code calls directly ---------------------------------------------

// Both compute with the host's flush-to-zero and denormals-are-zero off and restore the
// caller's modes.
uint32_t counted_divf(uint32_t a, uint32_t b);  // exact_divide
uint32_t counted_exp(uint32_t a);               // exact_exp with the base-e record

// The firmware route of routed_divf: given the two words, runs the firmware's division service
// on the calling thread's firmware world and returns its A4, or nothing when the thread has no
// world, the world has no such routine or the run did not finish. The call harness installs the
// route of the engine it runs (Engine::divide_route) per thread while module code runs; until
// then no route is set.
using DivideRoute = std::optional<uint32_t> (*)(uint32_t a, uint32_t b);
void set_thread_divide_route(DivideRoute route);
DivideRoute thread_divide_route();

// The firmware-routed division: the thread's route when it answers, else exact_divide. The
// host's flush-to-zero and denormals-are-zero modes are off for the call and restored after it.
uint32_t routed_divf(uint32_t a, uint32_t b);

}  // namespace quimbo::emu
