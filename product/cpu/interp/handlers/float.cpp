// Floating-point execution: single and double add, subtract, multiply and compare, the
// conversions, the reciprocal approximations and the absolute values, with the numeric rules of
// the C674x: denormal operands and results are flushed to signed zeros, a NaN result is replaced
// by a fixed pattern, rounding is to nearest even (the host's default; no control register is
// consulted and no status flag is set), and float-to-integer conversions saturate.
//
// Double operands of the add, multiply and compare forms read their high words late: a high
// word still in flight from an earlier packet may be taken from the pending-write queue.
#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "cpu/interp/decode_cache.hpp"
#include "cpu/interp/handlers/float_rules.hpp"
#include "cpu/interp/handlers/unit_ops.hpp"

namespace quimbo::cpu::units {
namespace {

using namespace fp;

// ---- single-precision binaries -------------------------------------------------------------------

struct SpBin {
  uint32_t (*fn)(uint32_t a, uint32_t b);  // operands already flushed
  uint32_t delay;
  bool swap_sides;  // src1 through the cross path, src2 from the own side
};

namespace float_bin_kind {
constexpr SpBin AddSp = {&sp_add, 4, false};
constexpr SpBin SubSp = {&sp_sub, 4, false};
constexpr SpBin SubSpXSrc1 = {&sp_sub, 4, true};
constexpr SpBin MpySp = {&sp_mpy, 4, false};
constexpr SpBin CmpGtSp = {&sp_cmpgt, 1, false};
constexpr SpBin CmpEqSp = {&sp_cmpeq, 1, false};
constexpr SpBin CmpLtSp = {&sp_cmplt, 1, false};
}  // namespace float_bin_kind
#define QUIMBO_FLOAT_BIN_KIND_ENTRY_(Name, Ti, Lower) float_bin_kind::Name,
constexpr SpBin kSpBin[] = {QUIMBO_FLOAT_BIN_KINDS(QUIMBO_FLOAT_BIN_KIND_ENTRY_)};
#undef QUIMBO_FLOAT_BIN_KIND_ENTRY_
static_assert(std::size(kSpBin) == kFloatBinKindCount);

// A single-precision binary of one kind with its operands from the slot's layout: what
// run(CpuState&, const op::FloatBin&) does for that kind, without the look-up of the kind.
template <std::size_t K>
ExecResult float_bin_as(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  constexpr SpBin k = kSpBin[K];
  const OperandLayout& l = in.layout;
  const unsigned own = l.reg_side, xs = l.reg_side ^ (l.cross ? 1u : 0u);
  const uint32_t a = reg(s, k.swap_sides ? xs : own, l.src1), b = reg(s, k.swap_sides ? own : xs, l.src2);
  s.queue_write(own, l.reg, k.fn(flush(a), flush(b)), k.delay);
  return {};
}

template <std::size_t... K>
constexpr std::array<Handler, sizeof...(K)> float_bin_forms(std::index_sequence<K...>) {
  return {&float_bin_as<K>...};
}
constexpr auto kFloatBinForms = float_bin_forms(std::make_index_sequence<kFloatBinKindCount>{});

// ---- conversions ----------------------------------------------------------------------------------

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
constexpr Cvt IntSp = {false, false, 4, 0, [](uint64_t v) -> uint64_t { return int_sp(static_cast<uint32_t>(v)); }};
constexpr Cvt IntSpU = {false, false, 4, 0, [](uint64_t v) -> uint64_t { return int_spu(static_cast<uint32_t>(v)); }};
constexpr Cvt SpInt = {false, false, 4, 0, [](uint64_t v) -> uint64_t { return sp_to_int(static_cast<uint32_t>(v), false); }};
constexpr Cvt SpTrunc = {false, false, 4, 0, [](uint64_t v) -> uint64_t { return sp_to_int(static_cast<uint32_t>(v), true); }};
constexpr Cvt DpSp = {true, false, 4, 0, [](uint64_t v) -> uint64_t { return dp_sp(v); }};
constexpr Cvt SpDp = {false, true, 1, 2, [](uint64_t v) -> uint64_t { return sp_dp(static_cast<uint32_t>(v)); }};
constexpr Cvt IntDp = {false, true, 4, 5, [](uint64_t v) -> uint64_t { return int_dp(static_cast<uint32_t>(v)); }};
constexpr Cvt IntDpU = {false, true, 4, 5, [](uint64_t v) -> uint64_t { return int_dpu(static_cast<uint32_t>(v)); }};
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

namespace float_bin_dp_kind {
constexpr DpBin AddDp = {DpShape::PairPair, LateRead::NextCycle, false, 6, 7, &dp_add};
constexpr DpBin SubDp = {DpShape::PairPair, LateRead::NextCycle, false, 6, 7, &dp_sub};
constexpr DpBin SubDpXSrc1 = {DpShape::PairPairSwap, LateRead::NextCycle, false, 6, 7, &dp_sub};
constexpr DpBin MpyDp = {DpShape::PairPair, LateRead::Mpydp, false, 9, 10, &dp_mpy};
constexpr DpBin MpySpDp = {DpShape::SingleDouble, LateRead::NextCycle, false, 6, 7, &dp_mpy};
constexpr DpBin MpySp2Dp = {DpShape::SingleSingle, LateRead::None, false, 4, 5, &dp_mpy};
constexpr DpBin CmpEqDp = {DpShape::PairPair, LateRead::NextCycle, true, 2, 0, &dp_cmpeq};
constexpr DpBin CmpGtDp = {DpShape::PairPair, LateRead::NextCycle, true, 2, 0, &dp_cmpgt};
constexpr DpBin CmpLtDp = {DpShape::PairPair, LateRead::NextCycle, true, 2, 0, &dp_cmplt};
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
  // NextCycle: the write due next cycle, the last in queue order. Otherwise the greatest due of
  // the next three cycles wins, the later in queue order of equal dues.
  const uint64_t last = late == LateRead::NextCycle ? c + 1 : c + 3;
  for (uint64_t d = c + 1; d <= last; ++d)
    s.pending.for_each_due(d, [&](const PendingWrite& w) {
      if ((w.side & 1) == side && (w.reg & 31) == n && w.issued < c) v = w.value;
    });
  return v;
}

uint64_t read_double(const CpuState& s, unsigned side, unsigned n, LateRead late) {
  const uint32_t lo = reg(s, side, n);
  return (uint64_t{high_word(s, side, (n + 1) & 31, late)} << 32) | lo;
}

// RCPDP / RSQRDP: the estimate's high word lands one cycle after its zero low word.
uint64_t read_pair(const CpuState& s, Side side, unsigned lo_reg, unsigned hi_reg) {
  const unsigned sd = side_no(side);
  return (uint64_t{reg(s, sd, hi_reg)} << 32) | reg(s, sd, lo_reg);
}
void put_estimate(CpuState& s, Side side, unsigned dst, uint64_t r) {
  put(s, side, dst, static_cast<uint32_t>(r), 1);
  put(s, side, (dst + 1) & 31, static_cast<uint32_t>(r >> 32), 2);
}

}  // namespace

Handler float_bin_form(FloatBinKind kind) {
  return kFloatBinForms[static_cast<std::size_t>(kind) % kFloatBinKindCount];
}

uint32_t rcpsp(uint32_t x) { return fp::rcpsp(x); }
uint32_t rsqrsp(uint32_t x) { return fp::rsqrsp(x); }
uint32_t abssp(uint32_t x) { return fp::abssp(x); }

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
      a = sp_dp(reg(s, own, o.src1));
      b = read_double(s, xs, o.src2, k.late);
      break;
    case DpShape::SingleSingle:
    default:
      a = sp_dp(reg(s, own, o.src1));
      b = sp_dp(reg(s, xs, o.src2));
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
  put_estimate(s, o.side, o.dst, fp::rcpdp(read_pair(s, o.side, o.src_lo, o.src_hi)));
}

void run(CpuState& s, const op::Rsqrdp& o) {
  put_estimate(s, o.side, o.dst, fp::rsqrdp(read_pair(s, o.side, o.src_lo, o.src_hi)));
}

void run(CpuState& s, const op::AbsDp& o) {
  const unsigned sd = side_no(o.side);
  put(s, o.side, o.dst, reg(s, sd, o.src_lo), 1);
  put(s, o.side, (o.dst + 1) & 31, reg(s, sd, o.src_hi) & 0x7FFFFFFFu, 2);
}

}  // namespace quimbo::cpu::units
