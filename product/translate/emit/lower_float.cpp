// The float operations: single- and double-precision arithmetic and compares, the conversions,
// the double-precision estimates and absolute value. They mirror the interpreter's handlers
// (float.cpp) step by step: denormal operands are flushed to signed zeros, the host computes with
// its default rounding (to nearest even), a NaN result becomes the C674x pattern (all ones but the
// sign, a multiply's sign the exclusive or of the operand signs) and a denormal result is
// flushed. No fast-math flag is set, so nothing is folded past a flush.
//
// Translated float code runs with denormals-are-zero on (run_translation sets it for every
// translation that has inline float code), which makes the host read a denormal operand of its
// arithmetic and compares as the zero of its sign, exactly the C674x flush: so a register operand
// goes in as it is, and only a constant is flushed here, because constant arithmetic is folded
// at compile time in the default mode. The flush of a result is a float select (zero of the
// value's sign where its magnitude is below the smallest normal), so a float result that only
// flows into further float arithmetic stays float all the way, which the floating-point cut
// relies on. The host must run with flush-to-zero off: it decides tininess after rounding and
// the interpreter flushes what rounded to a denormal, so in the band just below the smallest
// normal the two would differ with flush-to-zero on.
//
// With the emitter's inline switches off, every operation that has a routine calls it (the
// xlf_ routines compute the interpreter's rules with the host's float modes off).
#include <algorithm>
#include <vector>

#include <llvm/IR/Intrinsics.h>

#include "translate/emit/float_fixes.hpp"
#include "translate/emit/lowerings.hpp"

namespace quimbo::translate {

namespace op = cpu::op;
using V = llvm::Value*;

namespace {

V c32(Slot& s, uint32_t v) { return s.e.iconst32(v); }
V c64(Slot& s, uint64_t v) { return s.e.iconst64(v); }
V f64c(Slot& s, double d) { return llvm::ConstantFP::get(s.ir().getDoubleTy(), d); }
V unary(Slot& s, llvm::Intrinsic::ID id, V x) { return s.ir().CreateUnaryIntrinsic(id, x); }

// A denormal (zero exponent) becomes the zero of its sign: the integer form, for conversions.
V flush_sp(Slot& s, V bits) {
  auto& b = s.ir();
  V zero_exp = b.CreateICmpEQ(b.CreateAnd(bits, c32(s, 0x7F800000u)), c32(s, 0));
  return b.CreateSelect(zero_exp, b.CreateAnd(bits, c32(s, 0x80000000u)), bits);
}
V flush_dp(Slot& s, V bits) {
  auto& b = s.ir();
  V zero_exp = b.CreateICmpEQ(b.CreateAnd(bits, c64(s, 0x7FF0000000000000ull)), c64(s, 0));
  return b.CreateSelect(zero_exp, b.CreateAnd(bits, c64(s, 0x8000000000000000ull)), bits);
}

// The float form of the flush: below the smallest normal in magnitude (zeros and denormals), the
// zero of the value's sign. NaNs and infinities pass.
V flush_float(Slot& s, V x) {
  auto& b = s.ir();
  llvm::Type* t = x->getType();
  const double min_normal = t->isFloatTy() ? 0x1p-126 : 0x1p-1022;
  V tiny = b.CreateFCmpOLT(unary(s, llvm::Intrinsic::fabs, x), llvm::ConstantFP::get(t, min_normal));
  V zero = b.CreateBinaryIntrinsic(llvm::Intrinsic::copysign, llvm::ConstantFP::get(t, 0.0), x);
  return b.CreateSelect(tiny, zero, x);
}

V to_f32(Slot& s, V bits) { return s.ir().CreateBitCast(bits, s.ir().getFloatTy()); }
V to_f64(Slot& s, V bits) { return s.ir().CreateBitCast(bits, s.ir().getDoubleTy()); }

// An operand of inline arithmetic or a compare, as float (f32) or double: denormals-are-zero
// flushes a register operand at run time; a constant is flushed here (see the top).
V float_operand(Slot& s, V bits, bool dp) {
  V f = dp ? to_f64(s, bits) : to_f32(s, bits);
  return llvm::isa<llvm::Constant>(bits) ? flush_float(s, f) : f;
}

// A double pair (low word, high word) as an i64.
V join(Slot& s, V lo, V hi) {
  auto& b = s.ir();
  return b.CreateOr(b.CreateShl(s.e.zext64(hi), 32), s.e.zext64(lo));
}

// The bits of an inline arithmetic result `r` (float or double): flushed, and a NaN given the
// C674x pattern `nan`; or, while the emitter flags NaNs for the deopt exit, the NaN kept and
// the flag set, the check listed for the floating-point cut.
V arith_result(Slot& s, V r, V nan) {
  auto& b = s.ir();
  Emitter& e = s.e;
  llvm::Type* int_t = r->getType()->isFloatTy() ? b.getInt32Ty() : b.getInt64Ty();
  V flushed = flush_float(s, r);
  V bits = b.CreateBitCast(flushed, int_t);
  V is_nan = b.CreateFCmpUNO(r, r);
  if (e.nan_flag != nullptr && e.nan_flagging) {
    mark_float_fixes(flushed, nullptr);
    V previous = b.CreateLoad(b.getInt32Ty(), e.nan_flag);
    V update = b.CreateSelect(is_nan, c32(s, 1), previous);
    b.CreateStore(update, e.nan_flag);
    e.nan_checks.push_back(NanCheck{r, llvm::cast<llvm::Instruction>(update), previous});
    e.nan_check_emitted = true;
    e.note_float_result(bits);
    return bits;
  }
  V result = b.CreateSelect(is_nan, nan, bits);
  mark_float_fixes(flushed, result);
  e.note_float_result(result);
  return result;
}

// The high word of a double operand as the C674x reads it: a cycle after the low word, so a
// write issued before this cycle that lands in the next one is seen (in queue order, a
// predicated one where its predicate held); a multiply of doubles sees the writes landing in the
// next three cycles, the latest landing last.
enum class LateRead : uint8_t { None, NextCycle, Mpydp };

V read_high(Slot& s, unsigned side, unsigned n, LateRead late) {
  auto& b = s.ir();
  V v = s.reg(side, n);
  if (late == LateRead::None) return v;
  const uint8_t index = static_cast<uint8_t>((side & 1) * 32 + (n & 31));
  const uint64_t c = s.cycle;
  const uint64_t last = late == LateRead::NextCycle ? c + 1 : c + 3;
  std::vector<const PendingRec*> seen;
  for (const PendingRec& w : s.e.pending())
    if (w.reg == index && w.issued < c && w.due > c && w.due <= last && (late == LateRead::Mpydp || w.due == c + 1))
      seen.push_back(&w);
  std::stable_sort(seen.begin(), seen.end(), [](const PendingRec* x, const PendingRec* y) { return x->due < y->due; });
  for (const PendingRec* w : seen) v = w->pred != nullptr ? b.CreateSelect(w->pred, w->value, v) : w->value;
  return v;
}

// ---- single-precision binaries --------------------------------------------------------------

enum class FOp : uint8_t { Add, Sub, Mul, Gt, Eq, Lt };
struct SpRule {
  FOp op;
  uint64_t delay;   // delay slots: the interpreter's latency less one
  bool swap_sides;  // src1 through the cross path, src2 from the own side
  const char* routine;
};
namespace float_bin_lower {
constexpr SpRule AddSp{FOp::Add, 3, false, "xlf_addsp"};
constexpr SpRule SubSp{FOp::Sub, 3, false, "xlf_subsp"};
constexpr SpRule SubSpXSrc1{FOp::Sub, 3, true, "xlf_subsp"};
constexpr SpRule MpySp{FOp::Mul, 3, false, "xlf_mpysp"};
constexpr SpRule CmpGtSp{FOp::Gt, 0, false, "xlf_cmpgtsp"};
constexpr SpRule CmpEqSp{FOp::Eq, 0, false, "xlf_cmpeqsp"};
constexpr SpRule CmpLtSp{FOp::Lt, 0, false, "xlf_cmpltsp"};
}  // namespace float_bin_lower
#define QUIMBO_KIND_LOWERING_Native(ns, Name) &ns::Name
#define QUIMBO_KIND_LOWERING_Interp(ns, Name) nullptr
#define QUIMBO_FLOAT_BIN_LOWER_(Name, Ti, Lower) QUIMBO_KIND_LOWERING_##Lower(float_bin_lower, Name),
constexpr const SpRule* kFloatBinLower[] = {QUIMBO_FLOAT_BIN_KINDS(QUIMBO_FLOAT_BIN_LOWER_)};
#undef QUIMBO_FLOAT_BIN_LOWER_
static_assert(std::size(kFloatBinLower) == cpu::kFloatBinKindCount);

// The inline arithmetic or compare of two flushed float (or double) operands whose raw bits are
// a and y; the sign of a multiply's NaN from the bits.
V float_op(Slot& s, FOp op, V fa, V fy, V a, V y) {
  auto& b = s.ir();
  const bool dp = fa->getType()->isDoubleTy();
  V nan = dp ? c64(s, 0x7FFFFFFFFFFFFFFFull) : c32(s, 0x7FFFFFFFu);
  switch (op) {
    case FOp::Add: return arith_result(s, b.CreateFAdd(fa, fy), nan);
    case FOp::Sub: return arith_result(s, b.CreateFSub(fa, fy), nan);
    case FOp::Mul: {
      V sign = dp ? c64(s, 0x8000000000000000ull) : c32(s, 0x80000000u);
      return arith_result(s, b.CreateFMul(fa, fy), b.CreateOr(nan, b.CreateAnd(b.CreateXor(a, y), sign)));
    }
    case FOp::Gt: return s.e.zext32(b.CreateFCmpOGT(fa, fy));
    case FOp::Eq: return s.e.zext32(b.CreateFCmpOEQ(fa, fy));
    case FOp::Lt: return s.e.zext32(b.CreateFCmpOLT(fa, fy));
  }
  return nullptr;
}

// ---- conversions ------------------------------------------------------------------------

V is_nan_sp(Slot& s, V bits) {
  return s.ir().CreateICmpUGT(s.ir().CreateAnd(bits, c32(s, 0x7FFFFFFFu)), c32(s, 0x7F800000u));
}

// The double x truncated, or rounded with the C674x tie window: within `window` of a half counts
// as a tie and goes to even; other values round half away from zero.
V round_or_truncate(Slot& s, V x, bool truncate, double window) {
  auto& b = s.ir();
  if (truncate) return unary(s, llvm::Intrinsic::trunc, x);
  V f = unary(s, llvm::Intrinsic::floor, x);
  V d = b.CreateFSub(b.CreateFSub(x, f), f64c(s, 0.5));
  V tie = b.CreateFCmpOLT(unary(s, llvm::Intrinsic::fabs, d), f64c(s, window));
  // f is integral: it is even exactly when half of it is integral too.
  V half = b.CreateFMul(f, f64c(s, 0.5));
  V even = b.CreateFCmpOEQ(unary(s, llvm::Intrinsic::floor, half), half);
  V to_even = b.CreateSelect(even, f, b.CreateFAdd(f, f64c(s, 1.0)));
  return b.CreateSelect(tie, to_even, unary(s, llvm::Intrinsic::round, x));
}

// The integral double r saturated to 32 bits: 0x7FFFFFFF at or above `top`, 0x80000000 at or below
// -2^31 (infinities included).
V saturate_to_int(Slot& s, V r, double top) {
  auto& b = s.ir();
  V high = b.CreateFCmpOGE(r, f64c(s, top)), low = b.CreateFCmpOLE(r, f64c(s, -0x1p31));
  // The conversion only sees values in range (an out-of-range one would be poison).
  V safe = b.CreateSelect(b.CreateOr(high, low), f64c(s, 0.0), r);
  V v = b.CreateFPToSI(safe, b.getInt32Ty());
  v = b.CreateSelect(low, c32(s, 0x80000000u), v);
  return b.CreateSelect(high, c32(s, 0x7FFFFFFFu), v);
}

// A NaN's integer: 0x80000000 for a set sign bit, else 0x7FFFFFFF.
V nan_to_int(Slot& s, V negative) {
  return s.ir().CreateSelect(negative, c32(s, 0x80000000u), c32(s, 0x7FFFFFFFu));
}

// SPINT / SPTRUNC as the interpreter computes them: a NaN gives 0x80000000 or 0x7FFFFFFF by its
// sign; otherwise the flushed value, widened to double, is truncated, or rounded with the C674x
// tie window (within 2^-23 of a half counts as a tie and goes to even, so 0.50000006 gives 0;
// other values round half away from zero), then saturated to 32 bits.
V sp_to_int(Slot& s, V bits, bool truncate) {
  auto& b = s.ir();
  V x = b.CreateFPExt(to_f32(s, flush_sp(s, bits)), b.getDoubleTy());
  V v = saturate_to_int(s, round_or_truncate(s, x, truncate, 0x1p-23), 0x1p31);
  return b.CreateSelect(is_nan_sp(s, bits), nan_to_int(s, b.CreateICmpSLT(bits, c32(s, 0))), v);
}

// DPINT / DPTRUNC as the interpreter computes them: a NaN gives its sign's integer, a zero or
// denormal 0, anything else (infinities included) is rounded or truncated and saturated, the top
// at 2^31 - 1.
V dp_to_int(Slot& s, V bits, bool truncate) {
  auto& b = s.ir();
  V magnitude = b.CreateAnd(bits, c64(s, 0x7FFFFFFFFFFFFFFFull));
  V x = b.CreateBitCast(bits, b.getDoubleTy());
  V v = saturate_to_int(s, round_or_truncate(s, x, truncate, 0x1p-52), 2147483647.0);
  v = b.CreateSelect(b.CreateICmpULT(magnitude, c64(s, 0x0010000000000000ull)), c32(s, 0), v);
  V nan = b.CreateICmpUGT(magnitude, c64(s, 0x7FF0000000000000ull));
  return b.CreateSelect(nan, nan_to_int(s, b.CreateICmpSLT(bits, c64(s, 0))), v);
}

struct CvtRule {
  bool double_src, double_dst;
  uint64_t delay_lo, delay_hi;  // delay slots of the low and (double results) high word
  V (*fn)(Slot& s, V src);      // src: i32, or i64 for a double source; the result i32 or i64
  const char* routine;          // the routine of the helper path
};
namespace float_cvt_lower {
constexpr CvtRule IntSp{false, false, 3, 0, [](Slot& s, V v) -> V {
  return s.ir().CreateBitCast(s.ir().CreateSIToFP(v, s.ir().getFloatTy()), s.ir().getInt32Ty());
}, "xlf_intsp"};
constexpr CvtRule IntSpU{false, false, 3, 0, [](Slot& s, V v) -> V {
  return s.ir().CreateBitCast(s.ir().CreateUIToFP(v, s.ir().getFloatTy()), s.ir().getInt32Ty());
}, "xlf_intspu"};
constexpr CvtRule SpInt{false, false, 3, 0, [](Slot& s, V v) -> V { return sp_to_int(s, v, false); }, "xlf_spint"};
constexpr CvtRule SpTrunc{false, false, 3, 0, [](Slot& s, V v) -> V { return sp_to_int(s, v, true); }, "xlf_sptrunc"};
// A NaN keeps the host's narrowed NaN (no pattern); anything else is flushed.
constexpr CvtRule DpSp{true, false, 3, 0, [](Slot& s, V v) -> V {
  auto& b = s.ir();
  V d = b.CreateBitCast(flush_dp(s, v), b.getDoubleTy());
  V r = b.CreateBitCast(b.CreateFPTrunc(d, b.getFloatTy()), b.getInt32Ty());
  return b.CreateSelect(is_nan_sp(s, r), r, flush_sp(s, r));
}, "xlf_dpsp"};
constexpr CvtRule SpDp{false, true, 0, 1, [](Slot& s, V v) -> V {
  auto& b = s.ir();
  return b.CreateBitCast(b.CreateFPExt(to_f32(s, flush_sp(s, v)), b.getDoubleTy()), b.getInt64Ty());
}, "xlf_spdp"};
// Exact conversions: inline they give the routine's result.
constexpr CvtRule IntDp{false, true, 3, 4, [](Slot& s, V v) -> V {
  return s.ir().CreateBitCast(s.ir().CreateSIToFP(v, s.ir().getDoubleTy()), s.ir().getInt64Ty());
}, "xlf_intdp"};
constexpr CvtRule IntDpU{false, true, 3, 4, [](Slot& s, V v) -> V {
  return s.ir().CreateBitCast(s.ir().CreateUIToFP(v, s.ir().getDoubleTy()), s.ir().getInt64Ty());
}, "xlf_intdpu"};
constexpr CvtRule DpInt{true, false, 3, 0, [](Slot& s, V v) -> V { return dp_to_int(s, v, false); }, "xlf_dpint"};
constexpr CvtRule DpTrunc{true, false, 3, 0, [](Slot& s, V v) -> V { return dp_to_int(s, v, true); }, "xlf_dptrunc"};
}  // namespace float_cvt_lower
#define QUIMBO_FLOAT_CVT_LOWER_(Name, Ti, Lower) QUIMBO_KIND_LOWERING_##Lower(float_cvt_lower, Name),
constexpr const CvtRule* kFloatCvtLower[] = {QUIMBO_FLOAT_CVT_KINDS(QUIMBO_FLOAT_CVT_LOWER_)};
#undef QUIMBO_FLOAT_CVT_LOWER_
static_assert(std::size(kFloatCvtLower) == cpu::kFloatCvtKindCount);

// ---- double-precision binaries ------------------------------------------------------------

// How a double binary reads its operands (the interpreter's shapes).
enum class DpShape : uint8_t {
  PairPair,      // src1 pair own side, src2 pair cross path
  PairPairSwap,  // src1 pair cross path, src2 pair own side
  SingleDouble,  // src1 a single (own side), src2 a pair (cross path)
};
struct DpRule {
  FOp op;
  DpShape shape;
  LateRead late;
  uint64_t delay_lo, delay_hi;  // a compare's one result: delay_lo
  const char* routine;
  uint32_t cmp_mode;  // xlf_cmpdp: 0 equal, 1 greater, 2 less
};
namespace float_bin_dp_lower {
constexpr DpRule AddDp{FOp::Add, DpShape::PairPair, LateRead::NextCycle, 5, 6, "xlf_adddp", 0};
constexpr DpRule SubDp{FOp::Sub, DpShape::PairPair, LateRead::NextCycle, 5, 6, "xlf_subdp", 0};
constexpr DpRule SubDpXSrc1{FOp::Sub, DpShape::PairPairSwap, LateRead::NextCycle, 5, 6, "xlf_subdp", 0};
constexpr DpRule MpyDp{FOp::Mul, DpShape::PairPair, LateRead::Mpydp, 8, 9, "xlf_mpydp", 0};
constexpr DpRule MpySpDp{FOp::Mul, DpShape::SingleDouble, LateRead::NextCycle, 5, 6, "xlf_mpyspdp", 0};
constexpr DpRule CmpEqDp{FOp::Eq, DpShape::PairPair, LateRead::NextCycle, 1, 0, "xlf_cmpdp", 0};
constexpr DpRule CmpGtDp{FOp::Gt, DpShape::PairPair, LateRead::NextCycle, 1, 0, "xlf_cmpdp", 1};
constexpr DpRule CmpLtDp{FOp::Lt, DpShape::PairPair, LateRead::NextCycle, 1, 0, "xlf_cmpdp", 2};
}  // namespace float_bin_dp_lower
#define QUIMBO_FLOAT_BIN_DP_LOWER_(Name, Ti, Lower) QUIMBO_KIND_LOWERING_##Lower(float_bin_dp_lower, Name),
constexpr const DpRule* kFloatBinDpLower[] = {QUIMBO_FLOAT_BIN_DP_KINDS(QUIMBO_FLOAT_BIN_DP_LOWER_)};
#undef QUIMBO_FLOAT_BIN_DP_LOWER_
static_assert(std::size(kFloatBinDpLower) == cpu::kFloatBinDpKindCount);

bool is_compare(FOp op) { return op == FOp::Gt || op == FOp::Eq || op == FOp::Lt; }

// Queues a 64-bit result: the low word with `lo`, the high word to (dst + 1) mod 32 with `hi`.
void put_double(Slot& s, unsigned side, unsigned dst, V r, uint64_t lo, uint64_t hi) {
  V low = s.e.trunc32(r), high = s.e.trunc32(s.ir().CreateLShr(r, 32));
  s.e.taint_like(low, r);
  s.e.taint_like(high, r);
  s.put(side, dst, low, lo);
  s.put(side, (dst + 1) & 31, high, hi);
}

}  // namespace

Lowered lower(Slot& s, const op::FloatCvt& o) {
  const auto k = static_cast<std::size_t>(o.kind);
  const CvtRule* rule = k < std::size(kFloatCvtLower) ? kFloatCvtLower[k] : nullptr;
  if (rule == nullptr) return std::unexpected(std::string("unsupported FloatCvt ") + cpu::name(o.kind) + " in region");
  if (o.unit == cpu::FuncUnit::D) return {};
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  // A double source: the high word in the register src2 names, the low word in src1's.
  V r;
  if (s.e.inline_sp_float) {
    V src = rule->double_src ? join(s, s.reg(xs, o.src1), s.reg(xs, o.src2)) : s.reg(xs, o.src2);
    r = rule->fn(s, src);
  } else if (rule->double_src) {
    r = s.e.call_helper(rule->routine, {s.reg(xs, o.src1), s.reg(xs, o.src2)});
  } else {
    r = s.e.call_helper(rule->routine, {s.reg(xs, o.src2)});
  }
  if (rule->double_dst) {
    put_double(s, own, o.dst, r, rule->delay_lo, rule->delay_hi);
  } else {
    s.put(own, o.dst, r, rule->delay_lo);
  }
  return {};
}

Lowered lower(Slot& s, const op::FloatBin& o) {
  const auto k = static_cast<std::size_t>(o.kind);
  const SpRule* rule = k < std::size(kFloatBinLower) ? kFloatBinLower[k] : nullptr;
  if (rule == nullptr) return std::unexpected(std::string("unsupported FloatBin ") + cpu::name(o.kind) + " in region");
  // The float forms run on the S, L and M units; a D-unit encoding does nothing.
  if (o.unit == cpu::FuncUnit::D) return {};
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  V a = s.reg(rule->swap_sides ? xs : own, o.src1);
  V y = s.reg(rule->swap_sides ? own : xs, o.src2);
  V v;
  if (s.e.inline_sp_float) {
    v = float_op(s, rule->op, float_operand(s, a, false), float_operand(s, y, false), a, y);
  } else {
    v = s.e.call_helper(rule->routine, {a, y});
  }
  s.put(own, o.dst, v, rule->delay);
  return {};
}

Lowered lower(Slot& s, const op::FloatBinDp& o) {
  const auto k = static_cast<std::size_t>(o.kind);
  const DpRule* rule = k < std::size(kFloatBinDpLower) ? kFloatBinDpLower[k] : nullptr;
  if (rule == nullptr)
    return std::unexpected(std::string("unsupported FloatBinDp ") + cpu::name(o.kind) + " in region");
  if (o.unit == cpu::FuncUnit::D) return {};
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  // The operands as words: a single first operand has no high word.
  const unsigned a_side = rule->shape == DpShape::PairPairSwap ? xs : own;
  const unsigned b_side = rule->shape == DpShape::PairPairSwap ? own : xs;
  const bool a_single = rule->shape == DpShape::SingleDouble;
  V a_lo = s.reg(a_side, o.src1);
  V a_hi = a_single ? nullptr : read_high(s, a_side, (o.src1 + 1) & 31, rule->late);
  V b_lo = s.reg(b_side, o.src2);
  V b_hi = read_high(s, b_side, (o.src2 + 1) & 31, rule->late);
  Emitter& e = s.e;
  if (is_compare(rule->op)) {
    V v = e.call_helper(rule->routine, {e.iconst32(rule->cmp_mode), a_lo, a_hi, b_lo, b_hi});
    s.put(own, o.dst, v, rule->delay_lo);
    return {};
  }
  V r;
  if (e.inline_dp_float) {
    auto& b = s.ir();
    // A single operand widened exactly (it is flushed first, and no single is a denormal double).
    V a = a_single ? b.CreateBitCast(b.CreateFPExt(flush_float(s, to_f32(s, a_lo)), b.getDoubleTy()), b.getInt64Ty())
                   : join(s, a_lo, a_hi);
    V y = join(s, b_lo, b_hi);
    V fa = a_single ? to_f64(s, a) : float_operand(s, a, true);
    r = float_op(s, rule->op, fa, float_operand(s, y, true), a, y);
  } else if (a_single) {
    r = e.call_helper(rule->routine, {a_lo, b_lo, b_hi});
  } else {
    r = e.call_helper(rule->routine, {a_lo, a_hi, b_lo, b_hi});
  }
  put_double(s, own, o.dst, r, rule->delay_lo, rule->delay_hi);
  return {};
}

// The estimates read the pair on the unit's side; the zero low word lands a cycle before the
// high word.
Lowered lower(Slot& s, const op::Rcpdp& o) {
  const unsigned side = side_no(o.side);
  V r = s.e.call_helper("xlf_rcpdp", {s.reg(side, o.src_lo), s.reg(side, o.src_hi)});
  put_double(s, side, o.dst, r, 0, 1);
  return {};
}

Lowered lower(Slot& s, const op::Rsqrdp& o) {
  const unsigned side = side_no(o.side);
  V r = s.e.call_helper("xlf_rsqrdp", {s.reg(side, o.src_lo), s.reg(side, o.src_hi)});
  put_double(s, side, o.dst, r, 0, 1);
  return {};
}

// The absolute value of a double, always inline: the low word as it is, the high word without its
// sign (no flush, as the interpreter does).
Lowered lower(Slot& s, const op::AbsDp& o) {
  const unsigned side = side_no(o.side);
  s.put(side, o.dst, s.reg(side, o.src_lo), 0);
  s.put(side, (o.dst + 1) & 31, s.ir().CreateAnd(s.reg(side, o.src_hi), c32(s, 0x7FFFFFFFu)), 1);
  return {};
}

}  // namespace quimbo::translate
