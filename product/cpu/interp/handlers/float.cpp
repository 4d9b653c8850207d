// Floating-point execution: single and double add, subtract, multiply and compare, the
// conversions, the reciprocal approximations and the absolute values, with the numeric rules of
// the C674x: denormal operands and results are flushed to signed zeros, a NaN result is replaced
// by a fixed pattern, rounding is to nearest even (the host's default; no control register is
// consulted and no status flag is set), and float-to-integer conversions saturate.
//
// Double operands of the add, multiply and compare forms read their high words late: a high
// word still in flight from an earlier packet may be taken from the pending-write queue.
#include <bit>
#include <cmath>

#include "cpu/interp/handlers/unit_ops.hpp"

namespace quimbo::cpu::units {
namespace {

float f32(uint32_t v) { return std::bit_cast<float>(v); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
double f64(uint64_t v) { return std::bit_cast<double>(v); }
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

uint32_t flush(uint32_t v) { return (v & 0x7F800000u) == 0 ? v & 0x80000000u : v; }
uint64_t flush(uint64_t v) { return (v & 0x7FF0000000000000ull) == 0 ? v & 0x8000000000000000ull : v; }
bool is_nan(uint32_t v) { return (v & 0x7FFFFFFFu) > 0x7F800000u; }
bool is_nan(uint64_t v) { return (v & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }

constexpr uint32_t kNanSp = 0x7FFFFFFFu;
constexpr uint64_t kNanDp = 0x7FFFFFFFFFFFFFFFull;

// A float result: NaN pattern or the flushed value.
uint32_t sp_result(float r, uint32_t nan) {
  const uint32_t v = bits(r);
  return is_nan(v) ? nan : flush(v);
}
uint64_t dp_result(double r, uint64_t nan) {
  const uint64_t v = bits(r);
  return is_nan(v) ? nan : flush(v);
}

// ---- single-precision binaries -------------------------------------------------------------------

struct SpBin {
  uint32_t (*fn)(uint32_t a, uint32_t b);  // operands already flushed
  uint32_t delay;
  bool swap_sides;  // src1 through the cross path, src2 from the own side
};
uint32_t sp_add(uint32_t a, uint32_t b) { return sp_result(f32(a) + f32(b), kNanSp); }
uint32_t sp_sub(uint32_t a, uint32_t b) { return sp_result(f32(a) - f32(b), kNanSp); }
uint32_t sp_mpy(uint32_t a, uint32_t b) { return sp_result(f32(a) * f32(b), kNanSp | ((a ^ b) & 0x80000000u)); }

namespace float_bin_kind {
constexpr SpBin AddSp = {&sp_add, 4, false};
constexpr SpBin SubSp = {&sp_sub, 4, false};
constexpr SpBin SubSpXSrc1 = {&sp_sub, 4, true};
constexpr SpBin MpySp = {&sp_mpy, 4, false};
constexpr SpBin CmpGtSp = {[](uint32_t a, uint32_t b) { return f32(a) > f32(b) ? 1u : 0u; }, 1, false};
constexpr SpBin CmpEqSp = {[](uint32_t a, uint32_t b) { return f32(a) == f32(b) ? 1u : 0u; }, 1, false};
constexpr SpBin CmpLtSp = {[](uint32_t a, uint32_t b) { return f32(a) < f32(b) ? 1u : 0u; }, 1, false};
}  // namespace float_bin_kind
#define QUIMBO_FLOAT_BIN_KIND_ENTRY_(Name, Ti, Lower) float_bin_kind::Name,
constexpr SpBin kSpBin[] = {QUIMBO_FLOAT_BIN_KINDS(QUIMBO_FLOAT_BIN_KIND_ENTRY_)};
#undef QUIMBO_FLOAT_BIN_KIND_ENTRY_
static_assert(std::size(kSpBin) == kFloatBinKindCount);

// ---- conversions ----------------------------------------------------------------------------------

// Round to nearest with the tie test of SPINT / DPINT: within `eps` of a half counts as a tie
// (to even); otherwise halves go away from zero.
double round_tie(double x, double eps) {
  const double f = std::floor(x);
  if (std::fabs(x - f - 0.5) < eps) return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
  return std::round(x);
}

uint32_t nan_to_int(bool negative) { return negative ? 0x80000000u : 0x7FFFFFFFu; }

uint32_t sp_to_int(uint32_t v, bool truncate) {
  if (is_nan(v)) return nan_to_int(v >> 31);
  const double x = f32(flush(v));
  const double r = truncate ? std::trunc(x) : round_tie(x, 0x1p-23);
  if (r >= 0x1p31) return 0x7FFFFFFFu;
  if (r <= -0x1p31) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(r));
}

uint32_t dp_to_int(uint64_t v, bool truncate) {
  if (is_nan(v)) return nan_to_int(v >> 63);
  if ((v & 0x7FF0000000000000ull) == 0) return 0;  // zero or denormal
  const double x = f64(v);
  if (std::isinf(x)) return x > 0 ? 0x7FFFFFFFu : 0x80000000u;
  const double r = truncate ? std::trunc(x) : round_tie(x, 0x1p-52);
  if (r >= 2147483647.0) return 0x7FFFFFFFu;
  if (r <= -0x1p31) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(r));
}

// A conversion reads a single register or a double pair (high word in the register named by
// src2, low word in the one named by src1), both through the cross path, and writes a single
// register or a pair on the own side.
struct Cvt {
  bool double_src;
  bool double_dst;
  uint32_t delay_lo;
  uint32_t delay_hi;  // double results only
  uint64_t (*fn)(uint64_t src);
};
namespace float_cvt_kind {
constexpr Cvt IntSp = {false, false, 4, 0, [](uint64_t v) -> uint64_t { return bits(static_cast<float>(s32(static_cast<uint32_t>(v)))); }};
constexpr Cvt IntSpU = {false, false, 4, 0, [](uint64_t v) -> uint64_t { return bits(static_cast<float>(static_cast<uint32_t>(v))); }};
constexpr Cvt SpInt = {false, false, 4, 0, [](uint64_t v) -> uint64_t { return sp_to_int(static_cast<uint32_t>(v), false); }};
constexpr Cvt SpTrunc = {false, false, 4, 0, [](uint64_t v) -> uint64_t { return sp_to_int(static_cast<uint32_t>(v), true); }};
constexpr Cvt DpSp = {true, false, 4, 0, [](uint64_t v) -> uint64_t {
  const uint32_t r = bits(static_cast<float>(f64(flush(v))));
  return is_nan(r) ? r : flush(r);
}};
constexpr Cvt SpDp = {false, true, 1, 2, [](uint64_t v) -> uint64_t { return bits(static_cast<double>(f32(flush(static_cast<uint32_t>(v))))); }};
constexpr Cvt IntDp = {false, true, 4, 5, [](uint64_t v) -> uint64_t { return bits(static_cast<double>(s32(static_cast<uint32_t>(v)))); }};
constexpr Cvt IntDpU = {false, true, 4, 5, [](uint64_t v) -> uint64_t { return bits(static_cast<double>(static_cast<uint32_t>(v))); }};
constexpr Cvt DpInt = {true, false, 4, 0, [](uint64_t v) -> uint64_t { return dp_to_int(v, false); }};
constexpr Cvt DpTrunc = {true, false, 4, 0, [](uint64_t v) -> uint64_t { return dp_to_int(v, true); }};
}  // namespace float_cvt_kind
#define QUIMBO_FLOAT_CVT_KIND_ENTRY_(Name, Ti, Lower) float_cvt_kind::Name,
constexpr Cvt kCvt[] = {QUIMBO_FLOAT_CVT_KINDS(QUIMBO_FLOAT_CVT_KIND_ENTRY_)};
#undef QUIMBO_FLOAT_CVT_KIND_ENTRY_
static_assert(std::size(kCvt) == kFloatCvtKindCount);

// ---- double-precision binaries -----------------------------------------------------------------------

// How a double binary reads its operands and when its high words may be taken from the queue.
enum class DpShape : uint8_t {
  PairPair,      // src1 pair own side, src2 pair cross path
  PairPairSwap,  // src1 pair cross path, src2 pair own side
  SingleDouble,  // src1 a single (own side), src2 a pair (cross path)
  SingleSingle,  // two singles
};
enum class LateRead : uint8_t { None, NextCycle, Mpydp };

struct DpBin {
  DpShape shape;
  LateRead late;
  bool compare;  // one-register result
  uint32_t delay_lo, delay_hi;
  uint64_t (*fn)(uint64_t a, uint64_t b);  // operands flushed; the result (a compare's in bit 0)
};
uint64_t dp_add(uint64_t a, uint64_t b) { return dp_result(f64(a) + f64(b), kNanDp); }
uint64_t dp_sub(uint64_t a, uint64_t b) { return dp_result(f64(a) - f64(b), kNanDp); }
uint64_t dp_mpy(uint64_t a, uint64_t b) {
  return dp_result(f64(a) * f64(b), kNanDp | ((a ^ b) & 0x8000000000000000ull));
}

namespace float_bin_dp_kind {
constexpr DpBin AddDp = {DpShape::PairPair, LateRead::NextCycle, false, 6, 7, &dp_add};
constexpr DpBin SubDp = {DpShape::PairPair, LateRead::NextCycle, false, 6, 7, &dp_sub};
constexpr DpBin SubDpXSrc1 = {DpShape::PairPairSwap, LateRead::NextCycle, false, 6, 7, &dp_sub};
constexpr DpBin MpyDp = {DpShape::PairPair, LateRead::Mpydp, false, 9, 10, &dp_mpy};
constexpr DpBin MpySpDp = {DpShape::SingleDouble, LateRead::NextCycle, false, 6, 7, &dp_mpy};
constexpr DpBin MpySp2Dp = {DpShape::SingleSingle, LateRead::None, false, 4, 5, &dp_mpy};
constexpr DpBin CmpEqDp = {DpShape::PairPair, LateRead::NextCycle, true, 2, 0, [](uint64_t a, uint64_t b) -> uint64_t { return f64(a) == f64(b); }};
constexpr DpBin CmpGtDp = {DpShape::PairPair, LateRead::NextCycle, true, 2, 0, [](uint64_t a, uint64_t b) -> uint64_t { return f64(a) > f64(b); }};
constexpr DpBin CmpLtDp = {DpShape::PairPair, LateRead::NextCycle, true, 2, 0, [](uint64_t a, uint64_t b) -> uint64_t { return f64(a) < f64(b); }};
}  // namespace float_bin_dp_kind
#define QUIMBO_FLOAT_BIN_DP_KIND_ENTRY_(Name, Ti, Lower) float_bin_dp_kind::Name,
constexpr DpBin kDpBin[] = {QUIMBO_FLOAT_BIN_DP_KINDS(QUIMBO_FLOAT_BIN_DP_KIND_ENTRY_)};
#undef QUIMBO_FLOAT_BIN_DP_KIND_ENTRY_
static_assert(std::size(kDpBin) == kFloatBinDpKindCount);

// The high word of a double operand, possibly from a write still in flight. Writes issued in
// this cycle never count.
uint32_t high_word(const CpuState& s, unsigned side, unsigned n, LateRead late) {
  uint32_t v = reg(s, side, n);
  if (late == LateRead::None) return v;
  const uint64_t c = s.cycle;
  uint64_t best_due = 0;
  for (const PendingWrite& w : s.pending) {
    if ((w.side & 1) != side || (w.reg & 31) != n || w.issued >= c) continue;
    if (late == LateRead::NextCycle) {
      if (w.due == c + 1) v = w.value;  // the last in queue order wins
    } else if (w.due > c && w.due <= c + 3 && w.due >= best_due) {
      best_due = w.due;  // the greatest due wins, the later of equal dues
      v = w.value;
    }
  }
  return v;
}

uint64_t read_double(const CpuState& s, unsigned side, unsigned n, LateRead late) {
  const uint32_t lo = reg(s, side, n);
  return (uint64_t{high_word(s, side, (n + 1) & 31, late)} << 32) | lo;
}
uint64_t single_as_double(uint32_t v) { return bits(static_cast<double>(f32(flush(v)))); }

// RCPDP / RSQRDP: the operand keeps only sign, exponent and the top 8 mantissa bits when it is a
// normal number; the result is the high word of the estimate rounded at bit 43, with a zero low
// word.
template <class F>
void dp_estimate(CpuState& s, Side side, unsigned lo_reg, unsigned hi_reg, unsigned dst, F f) {
  const unsigned sd = side_no(side);
  uint32_t hi = reg(s, sd, hi_reg), lo = reg(s, sd, lo_reg);
  const uint32_t exp = (hi >> 20) & 0x7FF;
  if (exp >= 1 && exp <= 2046) {
    hi &= 0xFFFFF000u;
    lo = 0;
  }
  const uint64_t v = bits(f(f64((uint64_t{hi} << 32) | lo)));
  const uint32_t r = static_cast<uint32_t>(((v >> 44) + ((v >> 43) & 1)) << 12);
  put(s, side, dst, 0, 1);
  put(s, side, (dst + 1) & 31, r, 2);
}

// RCPSP / RSQRSP result rounding: low 15 bits cleared, plus 0x8000 when bit 14 was set.
uint32_t sp_estimate_round(uint32_t r) { return (r & ~0x7FFFu) + (((r >> 14) & 1) ? 0x8000u : 0u); }
bool sp_normal(uint32_t x) {
  const uint32_t e = (x >> 23) & 0xFF;
  return e >= 1 && e <= 254;
}

}  // namespace

uint32_t rcpsp(uint32_t x) {
  if (sp_normal(x)) x &= ~0x7FFFu;
  return sp_estimate_round(bits(1.0f / f32(x)));
}

uint32_t rsqrsp(uint32_t x) {
  if (sp_normal(x)) {
    x &= ~0x7FFFu;
    return sp_estimate_round(bits(static_cast<float>(1.0 / std::sqrt(static_cast<double>(f32(x))))));
  }
  return sp_estimate_round(bits(1.0f / std::sqrt(f32(x))));
}

uint32_t abssp(uint32_t x) { return (x & 0x7F800000u) == 0 ? 0 : x & 0x7FFFFFFFu; }

void run(CpuState& s, const op::FloatBin& o) {
  const SpBin& k = kSpBin[static_cast<std::size_t>(o.kind) % kFloatBinKindCount];
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  const uint32_t a = reg(s, k.swap_sides ? xs : own, o.src1), b = reg(s, k.swap_sides ? own : xs, o.src2);
  put(s, o.side, o.dst, k.fn(flush(a), flush(b)), k.delay);
}

void run(CpuState& s, const op::FloatCvt& o) {
  const Cvt& k = kCvt[static_cast<std::size_t>(o.kind) % kFloatCvtKindCount];
  const unsigned xs = xside(o.side, o.cross);
  const uint64_t src = k.double_src ? (uint64_t{reg(s, xs, o.src2)} << 32) | reg(s, xs, o.src1) : reg(s, xs, o.src2);
  const uint64_t r = k.fn(src);
  if (k.double_dst) {
    put(s, o.side, o.dst, static_cast<uint32_t>(r), k.delay_lo);
    put(s, o.side, (o.dst + 1) & 31, static_cast<uint32_t>(r >> 32), k.delay_hi);
  } else {
    put(s, o.side, o.dst, static_cast<uint32_t>(r), k.delay_lo);
  }
}

void run(CpuState& s, const op::FloatBinDp& o) {
  const DpBin& k = kDpBin[static_cast<std::size_t>(o.kind) % kFloatBinDpKindCount];
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  uint64_t a, b;
  switch (k.shape) {
    case DpShape::PairPair:
      a = read_double(s, own, o.src1, k.late);
      b = read_double(s, xs, o.src2, k.late);
      break;
    case DpShape::PairPairSwap:
      a = read_double(s, xs, o.src1, k.late);
      b = read_double(s, own, o.src2, k.late);
      break;
    case DpShape::SingleDouble:
      a = single_as_double(reg(s, own, o.src1));
      b = read_double(s, xs, o.src2, k.late);
      break;
    case DpShape::SingleSingle:
    default:
      a = single_as_double(reg(s, own, o.src1));
      b = single_as_double(reg(s, xs, o.src2));
      break;
  }
  const uint64_t r = k.fn(flush(a), flush(b));
  if (k.compare) {
    put(s, o.side, o.dst, static_cast<uint32_t>(r), k.delay_lo);
  } else {
    put(s, o.side, o.dst, static_cast<uint32_t>(r), k.delay_lo);
    put(s, o.side, (o.dst + 1) & 31, static_cast<uint32_t>(r >> 32), k.delay_hi);
  }
}

void run(CpuState& s, const op::Rcpdp& o) {
  dp_estimate(s, o.side, o.src_lo, o.src_hi, o.dst, [](double x) { return 1.0 / x; });
}

void run(CpuState& s, const op::Rsqrdp& o) {
  dp_estimate(s, o.side, o.src_lo, o.src_hi, o.dst, [](double x) { return 1.0 / std::sqrt(x); });
}

void run(CpuState& s, const op::AbsDp& o) {
  const unsigned sd = side_no(o.side);
  put(s, o.side, o.dst, reg(s, sd, o.src_lo), 1);
  put(s, o.side, (o.dst + 1) & 31, reg(s, sd, o.src_hi) & 0x7FFFFFFFu, 2);
}

}  // namespace quimbo::cpu::units
