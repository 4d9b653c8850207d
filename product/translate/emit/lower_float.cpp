// The single-precision arithmetic and compares, inline. They mirror the interpreter's handler
// (float.cpp) step by step: denormal operands are flushed to signed zeros by an integer select,
// the host computes with its default rounding (to nearest even), a NaN result becomes the
// C674x pattern (0x7FFFFFFF, a multiply's sign the exclusive or of the operand signs) and a
// denormal result is flushed. Because the flushes are explicit and no fast-math flag is set, the
// result does not depend on the host's denormals-are-zero mode; it does depend on
// flush-to-zero being off: the host decides tininess after rounding and the interpreter flushes
// what rounded to a denormal, so in the band just below 2^-126 the two differ with FTZ on.
#include <llvm/IR/Intrinsics.h>

#include "translate/emit/lowerings.hpp"

namespace quimbo::translate {

namespace op = cpu::op;
using V = llvm::Value*;

namespace {

V c32(Slot& s, uint32_t v) { return s.e.iconst32(v); }

// A denormal (zero exponent) becomes the zero of its sign.
V flush_sp(Slot& s, V bits) {
  auto& b = s.ir();
  V zero_exp = b.CreateICmpEQ(b.CreateAnd(bits, c32(s, 0x7F800000u)), c32(s, 0));
  return b.CreateSelect(zero_exp, b.CreateAnd(bits, c32(s, 0x80000000u)), bits);
}

V to_f32(Slot& s, V bits) { return s.ir().CreateBitCast(bits, s.ir().getFloatTy()); }

// The bits of a float result: the NaN pattern, or the flushed value.
V sp_result(Slot& s, V r, V nan) {
  auto& b = s.ir();
  V bits = b.CreateBitCast(r, b.getInt32Ty());
  V is_nan = b.CreateICmpUGT(b.CreateAnd(bits, c32(s, 0x7FFFFFFFu)), c32(s, 0x7F800000u));
  return b.CreateSelect(is_nan, nan, flush_sp(s, bits));
}

enum class SpOp : uint8_t { Add, Sub, Mul, Gt, Eq, Lt };
struct SpRule {
  SpOp op;
  uint64_t delay;   // delay slots: the interpreter's latency less one
  bool swap_sides;  // src1 through the cross path, src2 from the own side
};
namespace float_bin_lower {
constexpr SpRule AddSp{SpOp::Add, 3, false};
constexpr SpRule SubSp{SpOp::Sub, 3, false};
constexpr SpRule SubSpXSrc1{SpOp::Sub, 3, true};
constexpr SpRule MpySp{SpOp::Mul, 3, false};
constexpr SpRule CmpGtSp{SpOp::Gt, 0, false};
constexpr SpRule CmpEqSp{SpOp::Eq, 0, false};
constexpr SpRule CmpLtSp{SpOp::Lt, 0, false};
}  // namespace float_bin_lower
#define QUIMBO_KIND_LOWERING_Native(ns, Name) &ns::Name
#define QUIMBO_KIND_LOWERING_Interp(ns, Name) nullptr
#define QUIMBO_FLOAT_BIN_LOWER_(Name, Ti, Lower) QUIMBO_KIND_LOWERING_##Lower(float_bin_lower, Name),
constexpr const SpRule* kFloatBinLower[] = {QUIMBO_FLOAT_BIN_KINDS(QUIMBO_FLOAT_BIN_LOWER_)};
#undef QUIMBO_FLOAT_BIN_LOWER_
static_assert(std::size(kFloatBinLower) == cpu::kFloatBinKindCount);

// ---- conversions ------------------------------------------------------------------------

V c64(Slot& s, uint64_t v) { return s.e.iconst64(v); }
V f64c(Slot& s, double d) { return llvm::ConstantFP::get(s.ir().getDoubleTy(), d); }

V flush_dp(Slot& s, V bits) {
  auto& b = s.ir();
  V zero_exp = b.CreateICmpEQ(b.CreateAnd(bits, c64(s, 0x7FF0000000000000ull)), c64(s, 0));
  return b.CreateSelect(zero_exp, b.CreateAnd(bits, c64(s, 0x8000000000000000ull)), bits);
}
V is_nan_sp(Slot& s, V bits) {
  return s.ir().CreateICmpUGT(s.ir().CreateAnd(bits, c32(s, 0x7FFFFFFFu)), c32(s, 0x7F800000u));
}
V unary(Slot& s, llvm::Intrinsic::ID id, V x) { return s.ir().CreateUnaryIntrinsic(id, x); }

// SPINT / SPTRUNC as the interpreter computes them: a NaN gives 0x80000000 or 0x7FFFFFFF by its
// sign; otherwise the flushed value, widened to double, is truncated, or rounded with the C674x
// tie window (within 2^-23 of a half counts as a tie and goes to even, so 0.50000006 gives 0;
// other values round half away from zero), then saturated to 32 bits.
V sp_to_int(Slot& s, V bits, bool truncate) {
  auto& b = s.ir();
  V x = b.CreateFPExt(to_f32(s, flush_sp(s, bits)), b.getDoubleTy());
  V r;
  if (truncate) {
    r = unary(s, llvm::Intrinsic::trunc, x);
  } else {
    V f = unary(s, llvm::Intrinsic::floor, x);
    V d = b.CreateFSub(b.CreateFSub(x, f), f64c(s, 0.5));
    V tie = b.CreateFCmpOLT(unary(s, llvm::Intrinsic::fabs, d), f64c(s, 0x1p-23));
    // f is integral: it is even exactly when half of it is integral too.
    V half = b.CreateFMul(f, f64c(s, 0.5));
    V even = b.CreateFCmpOEQ(unary(s, llvm::Intrinsic::floor, half), half);
    V to_even = b.CreateSelect(even, f, b.CreateFAdd(f, f64c(s, 1.0)));
    r = b.CreateSelect(tie, to_even, unary(s, llvm::Intrinsic::round, x));
  }
  V high = b.CreateFCmpOGE(r, f64c(s, 0x1p31)), low = b.CreateFCmpOLE(r, f64c(s, -0x1p31));
  // The conversion only sees values in range (an out-of-range one would be poison).
  V safe = b.CreateSelect(b.CreateOr(high, low), f64c(s, 0.0), r);
  V v = b.CreateFPToSI(safe, b.getInt32Ty());
  v = b.CreateSelect(low, c32(s, 0x80000000u), v);
  v = b.CreateSelect(high, c32(s, 0x7FFFFFFFu), v);
  V nan = b.CreateSelect(b.CreateICmpSLT(bits, c32(s, 0)), c32(s, 0x80000000u), c32(s, 0x7FFFFFFFu));
  return b.CreateSelect(is_nan_sp(s, bits), nan, v);
}

struct CvtRule {
  bool double_src, double_dst;
  uint64_t delay_lo, delay_hi;  // delay slots of the low and (double results) high word
  V (*fn)(Slot& s, V src);      // src: i32, or i64 for a double source; the result i32 or i64
};
namespace float_cvt_lower {
constexpr CvtRule IntSp{false, false, 3, 0, [](Slot& s, V v) -> V {
  return s.ir().CreateBitCast(s.ir().CreateSIToFP(v, s.ir().getFloatTy()), s.ir().getInt32Ty());
}};
constexpr CvtRule IntSpU{false, false, 3, 0, [](Slot& s, V v) -> V {
  return s.ir().CreateBitCast(s.ir().CreateUIToFP(v, s.ir().getFloatTy()), s.ir().getInt32Ty());
}};
constexpr CvtRule SpInt{false, false, 3, 0, [](Slot& s, V v) -> V { return sp_to_int(s, v, false); }};
constexpr CvtRule SpTrunc{false, false, 3, 0, [](Slot& s, V v) -> V { return sp_to_int(s, v, true); }};
// A NaN keeps the host's narrowed NaN (no pattern); anything else is flushed.
constexpr CvtRule DpSp{true, false, 3, 0, [](Slot& s, V v) -> V {
  auto& b = s.ir();
  V d = b.CreateBitCast(flush_dp(s, v), b.getDoubleTy());
  V r = b.CreateBitCast(b.CreateFPTrunc(d, b.getFloatTy()), b.getInt32Ty());
  return b.CreateSelect(is_nan_sp(s, r), r, flush_sp(s, r));
}};
constexpr CvtRule SpDp{false, true, 0, 1, [](Slot& s, V v) -> V {
  auto& b = s.ir();
  return b.CreateBitCast(b.CreateFPExt(to_f32(s, flush_sp(s, v)), b.getDoubleTy()), b.getInt64Ty());
}};
constexpr CvtRule IntDp{false, true, 3, 4, [](Slot& s, V v) -> V {
  return s.ir().CreateBitCast(s.ir().CreateSIToFP(v, s.ir().getDoubleTy()), s.ir().getInt64Ty());
}};
constexpr CvtRule IntDpU{false, true, 3, 4, [](Slot& s, V v) -> V {
  return s.ir().CreateBitCast(s.ir().CreateUIToFP(v, s.ir().getDoubleTy()), s.ir().getInt64Ty());
}};
}  // namespace float_cvt_lower
#define QUIMBO_FLOAT_CVT_LOWER_(Name, Ti, Lower) QUIMBO_KIND_LOWERING_##Lower(float_cvt_lower, Name),
constexpr const CvtRule* kFloatCvtLower[] = {QUIMBO_FLOAT_CVT_KINDS(QUIMBO_FLOAT_CVT_LOWER_)};
#undef QUIMBO_FLOAT_CVT_LOWER_
static_assert(std::size(kFloatCvtLower) == cpu::kFloatCvtKindCount);

}  // namespace

Lowered lower(Slot& s, const op::FloatCvt& o) {
  const auto k = static_cast<std::size_t>(o.kind);
  const CvtRule* rule = k < std::size(kFloatCvtLower) ? kFloatCvtLower[k] : nullptr;
  if (rule == nullptr) return std::unexpected(std::string("unsupported FloatCvt ") + cpu::name(o.kind) + " in region");
  if (o.unit == cpu::FuncUnit::D) return {};
  auto& b = s.ir();
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  // A double source: the high word in the register src2 names, the low word in src1's.
  V src = rule->double_src ? b.CreateOr(b.CreateShl(s.e.zext64(s.reg(xs, o.src2)), 32), s.e.zext64(s.reg(xs, o.src1)))
                           : s.reg(xs, o.src2);
  V r = rule->fn(s, src);
  if (rule->double_dst) {
    s.put(own, o.dst, s.e.trunc32(r), rule->delay_lo);
    s.put(own, (o.dst + 1) & 31, s.e.trunc32(b.CreateLShr(r, 32)), rule->delay_hi);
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
  auto& b = s.ir();
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  V a = flush_sp(s, s.reg(rule->swap_sides ? xs : own, o.src1));
  V y = flush_sp(s, s.reg(rule->swap_sides ? own : xs, o.src2));
  V fa = to_f32(s, a), fy = to_f32(s, y);
  V v = nullptr;
  switch (rule->op) {
    case SpOp::Add: v = sp_result(s, b.CreateFAdd(fa, fy), c32(s, 0x7FFFFFFFu)); break;
    case SpOp::Sub: v = sp_result(s, b.CreateFSub(fa, fy), c32(s, 0x7FFFFFFFu)); break;
    case SpOp::Mul: {
      V nan = b.CreateOr(c32(s, 0x7FFFFFFFu), b.CreateAnd(b.CreateXor(a, y), c32(s, 0x80000000u)));
      v = sp_result(s, b.CreateFMul(fa, fy), nan);
      break;
    }
    case SpOp::Gt: v = s.e.zext32(b.CreateFCmpOGT(fa, fy)); break;
    case SpOp::Eq: v = s.e.zext32(b.CreateFCmpOEQ(fa, fy)); break;
    case SpOp::Lt: v = s.e.zext32(b.CreateFCmpOLT(fa, fy)); break;
  }
  s.put(own, o.dst, v, rule->delay);
  return {};
}

}  // namespace quimbo::translate
