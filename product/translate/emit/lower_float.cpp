// The single-precision arithmetic and compares, inline. They mirror the interpreter's handler
// (float.cpp) step by step: denormal operands are flushed to signed zeros by an integer select,
// the host computes with its default rounding (to nearest even), a NaN result becomes the
// C674x pattern (0x7FFFFFFF, a multiply's sign the exclusive or of the operand signs) and a
// denormal result is flushed. Because the flushes are explicit and no fast-math flag is set, the
// result does not depend on the host's denormals-are-zero mode; it does depend on
// flush-to-zero being off: the host decides tininess after rounding and the interpreter flushes
// what rounded to a denormal, so in the band just below 2^-126 the two differ with FTZ on.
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

}  // namespace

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
