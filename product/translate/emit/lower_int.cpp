// The integer lowerings: moves and constants, the ALU forms and their kinds, bit fields, the
// loop-counter control registers, the 40-bit long arithmetic of the L unit and the multiplies of
// the M unit. Each mirrors its interpreter handler (integer.cpp, multiply.cpp, move.cpp): the
// same operand sides and pair registers, the same delays.
//
// LLVM makes a shift by the type's width or more poison, so every shift by a run-time amount is
// masked to the width first and the C674x result for the large amounts chosen with a select.
#include <cstdio>

#include <llvm/IR/Intrinsics.h>

#include "cpu/isa/insn.hpp"
#include "cpu/isa/move_imm.hpp"
#include "cpu/state/control_regs.hpp"
#include "translate/emit/lowerings.hpp"

namespace quimbo::translate {

using cpu::Side;
namespace op = cpu::op;
using V = llvm::Value*;

void Slot::put_long(unsigned side, unsigned n, llvm::Value* v64) {
  auto& b = ir();
  put(side, n, e.trunc32(v64));
  put(side, (n + 1) & 31, b.CreateAnd(e.trunc32(b.CreateLShr(v64, 32)), e.iconst32(0xFF)));
}

void Slot::put_pair64(unsigned side, unsigned n, llvm::Value* v64, uint64_t delay) {
  put(side, n, e.trunc32(v64), delay);
  put(side, (n + 1) & 31, e.trunc32(ir().CreateLShr(v64, 32)), delay);
}

namespace {

// Interpreter latencies of the M unit, as delay slots.
constexpr uint64_t kMpy16Delay = 1;  // the 16 x 16 multiplies, ROTL
constexpr uint64_t kMpy32Delay = 3;  // the 32-bit multiplies, MVD

constexpr int32_t sext5(uint32_t c) { return static_cast<int32_t>(c << 27) >> 27; }
constexpr int64_t kLongMin = -(int64_t{1} << 39), kLongMax = (int64_t{1} << 39) - 1;

Lowered mismatch(const Slot& s, const char* what) {
  char text[96];
  std::snprintf(text, sizeof text, "scanner/translator op-set mismatch at slot %u: %s", s.pc, what);
  return std::unexpected(std::string(text));
}

V c32(Slot& s, uint32_t v) { return s.e.iconst32(v); }
V c64(Slot& s, int64_t v) { return s.e.iconst64(static_cast<uint64_t>(v)); }

// sat32 of the interpreter: an i64 clamped to the i32 range, truncated.
V sat32(Slot& s, V v64) { return s.e.trunc32(s.e.clamp_i64(v64, INT32_MIN, INT32_MAX)); }

// The unsigned 40-bit long of the pair (n, hi): n's 32 bits, then the low byte of hi.
V long_u(Slot& s, unsigned side, unsigned n, unsigned hi) {
  auto& b = s.ir();
  V h = s.e.zext64(b.CreateAnd(s.reg(side, hi), c32(s, 0xFF)));
  return b.CreateOr(b.CreateShl(h, 32), s.e.zext64(s.reg(side, n)));
}
// The same sign-extended from bit 39.
V long_s(Slot& s, unsigned side, unsigned n, unsigned hi) {
  auto& b = s.ir();
  return b.CreateAShr(b.CreateShl(long_u(s, side, n, hi), 24), 24);
}
// The pair with its high word whole (the constant long adds).
V pair64(Slot& s, unsigned side, unsigned n) {
  auto& b = s.ir();
  return b.CreateOr(b.CreateShl(s.e.zext64(s.reg(side, (n + 1) & 31)), 32), s.e.zext64(s.reg(side, n)));
}
constexpr unsigned hi_or(unsigned n) { return (n | 1) & 31; }
constexpr unsigned hi_next(unsigned n) { return (n + 1) & 31; }

// x << n for a run-time n < 64: 0 from 32 on.
V shl_or_zero(Slot& s, V x, V n) {
  auto& b = s.ir();
  V r = b.CreateShl(x, b.CreateAnd(n, c32(s, 31)));
  return b.CreateSelect(b.CreateICmpUGT(n, c32(s, 31)), c32(s, 0), r);
}
V lshr_or_zero(Slot& s, V x, V n) {
  auto& b = s.ir();
  V r = b.CreateLShr(x, b.CreateAnd(n, c32(s, 31)));
  return b.CreateSelect(b.CreateICmpUGT(n, c32(s, 31)), c32(s, 0), r);
}
// min(n, 31) for an unsigned n.
V min31(Slot& s, V n) {
  auto& b = s.ir();
  return b.CreateSelect(b.CreateICmpUGT(n, c32(s, 31)), c32(s, 31), n);
}
// The saturating left shift of SSHL: b sign-extended, shifted by n <= 31, clamped to 32 bits.
V sat_shl(Slot& s, V b32, V n32) {
  auto& b = s.ir();
  return sat32(s, b.CreateShl(s.e.sext64(b32), s.e.zext64(n32)));
}

// ---- AluKind (a = src1, b = src2), one entry per Native kind by name ----------------------
namespace alu_lower {
V Add(Slot& s, V a, V b) { return s.ir().CreateAdd(a, b); }
V Sub(Slot& s, V a, V b) { return s.ir().CreateSub(a, b); }
V And(Slot& s, V a, V b) { return s.ir().CreateAnd(a, b); }
V Or(Slot& s, V a, V b) { return s.ir().CreateOr(a, b); }
V Xor(Slot& s, V a, V b) { return s.ir().CreateXor(a, b); }
V Andn(Slot& s, V a, V b) { return s.ir().CreateAnd(a, s.ir().CreateNot(b)); }
V Shl(Slot& s, V a, V b) { return shl_or_zero(s, b, s.ir().CreateAnd(a, c32(s, 0x3F))); }
V Shr(Slot& s, V a, V b) { return s.ir().CreateAShr(b, min31(s, s.ir().CreateAnd(a, c32(s, 0x3F)))); }
V ShruReg(Slot& s, V a, V b) { return lshr_or_zero(s, b, s.ir().CreateAnd(a, c32(s, 0x3F))); }
V SatAddS(Slot& s, V a, V b) { return sat32(s, s.ir().CreateAdd(s.e.sext64(a), s.e.sext64(b))); }
V SatShlReg(Slot& s, V a, V b) { return sat_shl(s, b, min31(s, s.ir().CreateAnd(a, c32(s, 0x3F)))); }
// Conditional subtract and shift, one step of a division: unsigned a >= b gives
// ((a - b) << 1) + 1, else a << 1.
V Subc(Slot& s, V a, V b) {
  auto& ir = s.ir();
  V taken = ir.CreateAdd(ir.CreateShl(ir.CreateSub(a, b), c32(s, 1)), c32(s, 1));
  return ir.CreateSelect(ir.CreateICmpUGE(a, b), taken, ir.CreateShl(a, c32(s, 1)));
}
V Extu(Slot& s, V a, V b) {
  auto& ir = s.ir();
  V csta = ir.CreateAnd(ir.CreateLShr(a, 5), c32(s, 31)), cstb = ir.CreateAnd(a, c32(s, 31));
  return ir.CreateLShr(ir.CreateShl(b, csta), cstb);
}
V Ext(Slot& s, V a, V b) {
  auto& ir = s.ir();
  V csta = ir.CreateAnd(ir.CreateLShr(a, 5), c32(s, 31)), cstb = ir.CreateAnd(a, c32(s, 31));
  return ir.CreateAShr(ir.CreateShl(b, csta), cstb);
}
}  // namespace alu_lower

// A kind's entry: its lowering when the kind's Lower column is Native, else none. A Native kind
// whose function is missing from its namespace fails to compile here.
#define QUIMBO_KIND_LOWERING_Native(ns, Name) &ns::Name
#define QUIMBO_KIND_LOWERING_Interp(ns, Name) nullptr

using AluFn = V (*)(Slot&, V, V);
#define QUIMBO_ALU_LOWER_(Name, Ti, Lower) QUIMBO_KIND_LOWERING_##Lower(alu_lower, Name),
constexpr AluFn kAluLower[] = {QUIMBO_ALU_KINDS(QUIMBO_ALU_LOWER_)};
#undef QUIMBO_ALU_LOWER_
static_assert(std::size(kAluLower) == cpu::kAluKindCount);

// ---- AluImmKind (c = the cst5 field, b = src2) ---------------------------------------------
namespace alu_imm_lower {
V Shl(Slot& s, uint32_t c, V b) { return s.ir().CreateShl(b, c & 31); }
V SatShl(Slot& s, uint32_t c, V b) { return sat_shl(s, b, c32(s, c & 31)); }
V Shr(Slot& s, uint32_t c, V b) { return s.ir().CreateAShr(b, c & 31); }
V Shru(Slot& s, uint32_t c, V b) { return s.ir().CreateLShr(b, c & 31); }
V And(Slot& s, uint32_t c, V b) { return s.ir().CreateAnd(b, c32(s, static_cast<uint32_t>(sext5(c)))); }
V Or(Slot& s, uint32_t c, V b) { return s.ir().CreateOr(b, c32(s, static_cast<uint32_t>(sext5(c)))); }
V Xor(Slot& s, uint32_t c, V b) { return s.ir().CreateXor(b, c32(s, static_cast<uint32_t>(sext5(c)))); }
}  // namespace alu_imm_lower

using AluImmFn = V (*)(Slot&, uint32_t, V);
#define QUIMBO_ALU_IMM_LOWER_(Name, Ti, Lower) QUIMBO_KIND_LOWERING_##Lower(alu_imm_lower, Name),
constexpr AluImmFn kAluImmLower[] = {QUIMBO_ALU_IMM_KINDS(QUIMBO_ALU_IMM_LOWER_)};
#undef QUIMBO_ALU_IMM_LOWER_
static_assert(std::size(kAluImmLower) == cpu::kAluImmKindCount);

// ---- UnaryKind (x = src2) -------------------------------------------------------------------
namespace unary_lower {
V AbsL(Slot& s, V x) {
  auto& b = s.ir();
  V abs = b.CreateSelect(b.CreateICmpSLT(x, c32(s, 0)), b.CreateNeg(x), x);
  return b.CreateSelect(b.CreateICmpEQ(x, c32(s, 0x80000000u)), c32(s, 0x7FFFFFFFu), abs);
}
// The reciprocal approximations carry the C674x tables: their run-time routines compute them.
V Rcpsp(Slot& s, V x) { return s.e.call_helper("xlf_rcpsp", {x}); }
V Rsqrsp(Slot& s, V x) { return s.e.call_helper("xlf_rsqrsp", {x}); }
// +0 for a zero or denormal (a zero exponent), else the sign cleared.
V AbsSp(Slot& s, V x) {
  auto& b = s.ir();
  V zero_exp = b.CreateICmpEQ(b.CreateAnd(x, c32(s, 0x7F800000u)), c32(s, 0));
  return b.CreateSelect(zero_exp, c32(s, 0), b.CreateAnd(x, c32(s, 0x7FFFFFFFu)));
}
}  // namespace unary_lower

using UnaryFn = V (*)(Slot&, V);
#define QUIMBO_UNARY_LOWER_(Name, Ti, Lower) QUIMBO_KIND_LOWERING_##Lower(unary_lower, Name),
constexpr UnaryFn kUnaryLower[] = {QUIMBO_UNARY_KINDS(QUIMBO_UNARY_LOWER_)};
#undef QUIMBO_UNARY_LOWER_
static_assert(std::size(kUnaryLower) == cpu::kUnaryKindCount);

// ---- CmpKind: a 64-bit comparison of operands widened by the kind's signedness ---------------
struct CmpRule {
  llvm::CmpInst::Predicate pred;
  bool is_signed;
};
namespace cmp_lower {
constexpr CmpRule GtU{llvm::CmpInst::ICMP_SGT, false};
constexpr CmpRule Gt{llvm::CmpInst::ICMP_SGT, true};
constexpr CmpRule LtU{llvm::CmpInst::ICMP_SLT, false};
constexpr CmpRule Eq{llvm::CmpInst::ICMP_EQ, true};
}  // namespace cmp_lower
#define QUIMBO_CMP_LOWER_(Name, Ti, Lower) QUIMBO_KIND_LOWERING_##Lower(cmp_lower, Name),
constexpr const CmpRule* kCmpLower[] = {QUIMBO_CMP_KINDS(QUIMBO_CMP_LOWER_)};
#undef QUIMBO_CMP_LOWER_
static_assert(std::size(kCmpLower) == cpu::kCmpKindCount);

// ---- Signedness of the constant-field EXT / EXTU ----------------------------------------------
namespace ext_lower {
V Unsigned(Slot& s, V v, unsigned n) { return s.ir().CreateLShr(v, n); }
V Signed(Slot& s, V v, unsigned n) { return s.ir().CreateAShr(v, n); }
}  // namespace ext_lower
using ExtFn = V (*)(Slot&, V, unsigned);
#define QUIMBO_EXT_LOWER_(Name, Ti, Lower) QUIMBO_KIND_LOWERING_##Lower(ext_lower, Name),
constexpr ExtFn kExtLower[] = {QUIMBO_SIGNEDNESS_KINDS(QUIMBO_EXT_LOWER_)};
#undef QUIMBO_EXT_LOWER_
static_assert(std::size(kExtLower) == cpu::kSignednessCount);

template <class Table, class Kind>
auto kind_entry(const Table& table, Kind k) {
  const auto i = static_cast<std::size_t>(k);
  return i < std::size(table) ? table[i] : nullptr;
}

// The SET / CLR mask of bits csta..cstb, as the interpreter's bit_field builds it: none when
// cstb < csta, all when the range spans more than 30 bits beyond csta.
constexpr uint32_t field_mask(unsigned csta, unsigned cstb) {
  if (cstb < csta) return 0;
  if (cstb - csta > 30) return 0xFFFFFFFFu;
  return ((1u << (cstb - csta + 1)) - 1) << csta;
}
static_assert(field_mask(4, 8) == 0x1F0 && field_mask(0, 31) == 0xFFFFFFFFu && field_mask(9, 4) == 0 &&
              field_mask(1, 31) == 0xFFFFFFFEu);

V apply_mask(Slot& s, V v, V mask, bool set) {
  auto& b = s.ir();
  return set ? b.CreateOr(v, mask) : b.CreateAnd(v, b.CreateNot(mask));
}

// The context word of ILC or RILC; 0 for a control register the translator leaves alone.
uint32_t loop_counter_offset(cpu::ControlReg r) {
  switch (static_cast<uint8_t>(r)) {
    case cpu::kCrIlc: return offsetof(JitContext, ilc);
    case cpu::kCrRilc: return offsetof(JitContext, rilc);
    default: return 0;
  }
}

Lowered unlowered_mvc(const Slot& s, cpu::ControlReg r) {
  char text[96];
  std::snprintf(text, sizeof text, "MVC of control register C%u at slot %u is left to the interpreter",
                static_cast<unsigned>(r), s.pc);
  return std::unexpected(std::string(text));
}

// A 16-bit half of v as the MPY family takes it: high or low, sign- or zero-extended, as i64.
V half16(Slot& s, V v, bool high, bool is_signed) {
  auto& b = s.ir();
  V h = b.CreateTrunc(high ? b.CreateLShr(v, 16) : v, b.getInt16Ty());
  return is_signed ? b.CreateSExt(h, b.getInt64Ty()) : b.CreateZExt(h, b.getInt64Ty());
}

}  // namespace

// ---- moves and constants -------------------------------------------------------------------

Lowered lower(Slot&, const op::Nop&) { return {}; }  // its idle cycles are the shape's timing
Lowered lower(Slot&, const op::Dint&) { return {}; }
Lowered lower(Slot&, const op::Rint&) { return {}; }

Lowered lower(Slot& s, const op::Mvk& o) {
  s.put(side_no(o.side), o.dst, c32(s, cpu::mvk_value(o.cst)));
  return {};
}

Lowered lower(Slot& s, const op::Mvkh& o) {
  auto& b = s.ir();
  const unsigned side = side_no(o.side);
  V low = b.CreateAnd(s.reg(side, o.dst), c32(s, 0xFFFF));
  s.put(side, o.dst, b.CreateOr(low, c32(s, uint32_t{o.cst} << 16)));
  return {};
}

Lowered lower(Slot& s, const op::Mv& o) {
  s.put(side_no(o.dst_side), o.dst, s.reg(side_no(o.src_side), o.src));
  return {};
}

// ---- ALU forms -----------------------------------------------------------------------------

Lowered lower(Slot& s, const op::Alu& o) {
  const AluFn fn = kind_entry(kAluLower, o.kind);
  if (fn == nullptr) return mismatch(s, cpu::name(o.kind));
  const cpu::Rrr& r = o.ops;
  V a = s.reg(side_no(r.side), r.src1), b = s.reg(xside(r.side, r.cross), r.src2);
  s.put(side_no(r.side), r.dst, fn(s, a, b));
  return {};
}

Lowered lower(Slot& s, const op::AluImm& o) {
  const AluImmFn fn = kind_entry(kAluImmLower, o.kind);
  if (fn == nullptr) return mismatch(s, cpu::name(o.kind));
  const cpu::Rir& r = o.ops;
  s.put(side_no(r.side), r.dst, fn(s, r.cst5, s.reg(xside(r.side, r.cross), r.src2)));
  return {};
}

Lowered lower(Slot& s, const op::Unary& o) {
  const UnaryFn fn = kind_entry(kUnaryLower, o.kind);
  if (fn == nullptr) return mismatch(s, cpu::name(o.kind));
  const cpu::Rr& r = o.ops;
  s.put(side_no(r.side), r.dst, fn(s, s.reg(xside(r.side, r.cross), r.src2)));
  return {};
}

Lowered lower(Slot& s, const op::AddU5& o) {
  const uint32_t c = o.unit == cpu::FuncUnit::D ? (o.cst5 & 31u) : static_cast<uint32_t>(sext5(o.cst5));
  s.put(side_no(o.side), o.dst, s.ir().CreateAdd(c32(s, c), s.reg(side_no(o.side), o.src2)));
  return {};
}

Lowered lower(Slot& s, const op::AddU5X& o) {
  V v = s.ir().CreateAdd(c32(s, static_cast<uint32_t>(sext5(o.cst5))), s.reg(side_no(o.side) ^ 1, o.src2));
  s.put(side_no(o.side), o.dst, v);
  return {};
}

Lowered lower(Slot& s, const op::SubU5& o) {
  auto& b = s.ir();
  V v = o.unit == cpu::FuncUnit::D
            ? b.CreateSub(s.reg(side_no(o.side), o.src2), c32(s, o.cst5 & 31u))
            : b.CreateSub(c32(s, static_cast<uint32_t>(sext5(o.cst5))), s.reg(xside(o.side, o.cross), o.src2));
  s.put(side_no(o.side), o.dst, v);
  return {};
}

Lowered lower(Slot& s, const op::AddKpc& o) {
  // Its NOP count is the shape's timing; only the address is a result.
  s.put(side_no(o.side), o.dst, c32(s, (s.pc & ~0x1Fu) + static_cast<uint32_t>(o.cst) * 4));
  return {};
}

Lowered lower(Slot& s, const op::CmpLong& o) {
  const CmpRule* rule = kind_entry(kCmpLower, o.kind);
  if (rule == nullptr) return mismatch(s, cpu::name(o.kind));
  const cpu::CmpLongOps& r = o.ops;
  auto& b = s.ir();
  const unsigned own = side_no(r.side), xs = xside(r.side, r.cross);
  const auto widen = [&](V v) { return rule->is_signed ? s.e.sext64(v) : s.e.zext64(v); };
  const auto constant = [&] { return c64(s, rule->is_signed ? sext5(r.src1) : int64_t{r.src1 & 31u}); };
  V x, y;
  if (r.long_src2) {
    x = r.cst5 ? constant() : widen(s.reg(xs, r.src1));
    y = rule->is_signed ? long_s(s, own, r.src2, hi_or(r.src2)) : long_u(s, own, r.src2, hi_or(r.src2));
  } else {
    x = r.cst5 ? constant() : widen(s.reg(own, r.src1));
    y = widen(s.reg(xs, r.src2));
  }
  s.put(own, r.dst, s.e.zext32(b.CreateICmp(rule->pred, x, y)));
  return {};
}

// ---- constants, bit fields, control registers ------------------------------------------------

Lowered lower(Slot& s, const op::AddK& o) {
  const unsigned side = side_no(o.side);
  s.put(side, o.dst, s.ir().CreateAdd(s.reg(side, o.dst), c32(s, static_cast<uint32_t>(int32_t(int16_t(o.cst))))));
  return {};
}

Lowered lower(Slot& s, const op::BitField& o) {
  const unsigned side = side_no(o.side);
  s.put(side, o.srcdst, apply_mask(s, s.reg(side, o.srcdst), c32(s, 1u << (o.cst & 31)), o.set));
  return {};
}

Lowered lower(Slot& s, const op::BitFieldRange& o) {
  const unsigned side = side_no(o.side);
  const uint32_t mask = field_mask(o.csta & 31u, o.cstb & 31u);
  s.put(side, o.dst, apply_mask(s, s.reg(side, o.src2), c32(s, mask), o.set));
  return {};
}

Lowered lower(Slot& s, const op::BitFieldReg& o) {
  auto& b = s.ir();
  const unsigned own = side_no(o.side);
  V c = s.reg(own, o.src1);
  V csta = b.CreateAnd(b.CreateLShr(c, 5), c32(s, 31)), cstb = b.CreateAnd(c, c32(s, 31));
  // cstb - csta + 1 ones from csta on; the shift amount is masked so that the empty range
  // (cstb < csta), chosen away by the select, never shifts by 32 or more.
  V span = b.CreateAnd(b.CreateSub(c32(s, 31), b.CreateSub(cstb, csta)), c32(s, 31));
  V mask = b.CreateShl(b.CreateLShr(c32(s, 0xFFFFFFFFu), span), csta);
  mask = b.CreateSelect(b.CreateICmpUGT(csta, cstb), c32(s, 0), mask);
  s.put(own, o.dst, apply_mask(s, s.reg(xside(o.side, o.cross), o.src2), mask, o.set));
  return {};
}

Lowered lower(Slot& s, const op::ExtField& o) {
  const ExtFn fn = kind_entry(kExtLower, o.kind);
  if (fn == nullptr) return mismatch(s, cpu::name(o.kind));
  const cpu::RiiR& r = o.ops;
  const unsigned side = side_no(r.side);
  V v = s.ir().CreateShl(s.reg(side, r.src2), r.csta & 31u);
  s.put(side, r.dst, fn(s, v, r.cstb & 31u));
  return {};
}

Lowered lower(Slot& s, const op::MvcTo& o) {
  // The interpreter writes a control register at once, not after a delay; so does the
  // translation, into the context word the run commits.
  const uint32_t offset = loop_counter_offset(o.dst_creg);
  if (offset == 0) return unlowered_mvc(s, o.dst_creg);
  V v = s.reg(xside(o.side, o.cross), o.src2);
  if (s.pred != nullptr) v = s.ir().CreateSelect(s.pred, v, s.e.load_context_u32(offset));
  s.e.store_context_u32(offset, v);
  return {};
}

Lowered lower(Slot& s, const op::MvcFrom& o) {
  const uint32_t offset = loop_counter_offset(o.src2_creg);
  if (offset == 0) return unlowered_mvc(s, o.src2_creg);
  s.put(side_no(o.side), o.dst, s.e.load_context_u32(offset));
  return {};
}

// The leftmost bit detection: the count of leading bits of src2 that differ from bit 0 of src1
// (leading zeros for a 1, leading ones for a 0); 32 when none does.
Lowered lower(Slot& s, const op::Lmbd& o) {
  auto& b = s.ir();
  V sel = o.src1.is_reg() ? s.reg(side_no(o.side), o.src1.value) : c32(s, o.src1.value);
  V v = s.reg(xside(o.side, o.cross), o.src2);
  V bits = b.CreateSelect(b.CreateICmpNE(b.CreateAnd(sel, c32(s, 1)), c32(s, 0)), v, b.CreateNot(v));
  s.put(side_no(o.side), o.dst, b.CreateIntrinsic(llvm::Intrinsic::ctlz, {b.getInt32Ty()}, {bits, b.getFalse()}));
  return {};
}

Lowered lower(Slot& s, const op::SubXSrc1& o) {
  V v = s.ir().CreateSub(s.reg(xside(o.side, o.cross), o.minuend), s.reg(side_no(o.side), o.subtrahend));
  s.put(side_no(o.side), o.dst, v);
  return {};
}

// ---- L-unit long arithmetic ------------------------------------------------------------------

namespace {
// The left operand of SADD / SSUB: a register (own side, or across when the cross path serves
// src1), or the sign-extended constant.
V sat_lhs(Slot& s, const cpu::RegOrS5& lhs, Side side, bool cross, bool cross_src1) {
  if (!lhs.is_reg()) return c64(s, sext5(lhs.value));
  return s.e.sext64(s.reg(cross_src1 ? xside(side, cross) : side_no(side), lhs.value));
}

template <class O>
Lowered sat_add_sub(Slot& s, const O& o, bool subtract, unsigned long_side) {
  auto& b = s.ir();
  V a = sat_lhs(s, o.lhs, o.side, o.cross, o.cross_src1);
  const auto combine = [&](V x, V y) { return subtract ? b.CreateSub(x, y) : b.CreateAdd(x, y); };
  if (o.long_) {
    V y = long_s(s, long_side, o.src2, hi_next(o.src2));
    s.put_long(side_no(o.side), o.dst, s.e.clamp_i64(combine(a, y), kLongMin, kLongMax));
  } else {
    V y = s.e.sext64(s.reg(o.cross_src1 ? side_no(o.side) : xside(o.side, o.cross), o.src2));
    s.put(side_no(o.side), o.dst, sat32(s, combine(a, y)));
  }
  return {};
}
}  // namespace

Lowered lower(Slot& s, const op::SatAdd& o) { return sat_add_sub(s, o, false, side_no(o.side)); }
Lowered lower(Slot& s, const op::SatSub& o) { return sat_add_sub(s, o, true, xside(o.side, o.cross)); }

Lowered lower(Slot& s, const op::Sat& o) {
  s.put(side_no(o.side), o.dst, sat32(s, long_s(s, xside(o.side, o.cross), o.src2, hi_or(o.src2))));
  return {};
}

Lowered lower(Slot& s, const op::CmpLtL& o) {
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  V a, b;
  if (o.long_src2) {
    a = o.cst5 ? c64(s, sext5(o.src1)) : s.e.sext64(s.reg(xs, o.src1));
    b = long_s(s, own, o.src2, hi_or(o.src2));
  } else {
    a = o.cst5 ? c64(s, sext5(o.src1)) : s.e.sext64(s.reg(o.swap ? xs : own, o.src1));
    b = s.e.sext64(s.reg(o.swap ? own : xs, o.src2));
  }
  s.put(own, o.dst, s.e.zext32(s.ir().CreateICmpSLT(a, b)));
  return {};
}

Lowered lower(Slot& s, const op::Subu& o) {
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  V a = s.e.zext64(s.reg(o.cross_src1 ? xs : own, o.minuend));
  V b = s.e.zext64(s.reg(o.cross_src1 ? own : xs, o.subtrahend));
  s.put_long(own, o.dst, s.ir().CreateSub(a, b));
  return {};
}

Lowered lower(Slot& s, const op::Addu& o) {
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  V a = s.e.zext64(s.reg(o.cross_src1 ? xs : own, o.src1));
  V b = o.long_src2 ? long_u(s, own, o.src2, hi_or(o.src2)) : s.e.zext64(s.reg(o.cross_src1 ? own : xs, o.src2));
  s.put_long(own, o.dst, s.ir().CreateAdd(a, b));
  return {};
}

Lowered lower(Slot& s, const op::SubLong& o) {
  auto& b = s.ir();
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  V x = s.reg(o.cross_src1 ? xs : own, o.src1), y = s.reg(o.cross_src1 ? own : xs, o.src2);
  s.put(own, o.dst, b.CreateSub(x, y));
  s.put(own, (o.dst + 1) & 31, b.CreateSelect(b.CreateICmpSLT(x, y), c32(s, 0xFF), c32(s, 0)));
  return {};
}

Lowered lower(Slot& s, const op::AddLong& o) {
  V a = s.e.sext64(s.reg(side_no(o.side), o.src1)), b = s.e.sext64(s.reg(xside(o.side, o.cross), o.src2));
  s.put_long(side_no(o.side), o.dst, s.ir().CreateAdd(a, b));
  return {};
}

Lowered lower(Slot& s, const op::AddS5Long& o) {
  V v = s.ir().CreateAdd(pair64(s, side_no(o.side), o.src2), c64(s, sext5(o.cst)));
  s.put_long(side_no(o.side), o.dst, v);
  return {};
}

Lowered lower(Slot& s, const op::SubS5Long& o) {
  V v = s.ir().CreateSub(c64(s, sext5(o.cst)), pair64(s, side_no(o.side), o.src2));
  s.put_long(side_no(o.side), o.dst, v);
  return {};
}

// ---- M-unit multiplies -------------------------------------------------------------------------

Lowered lower(Slot& s, const op::Mpy& o) {
  auto& b = s.ir();
  const cpu::MpyForm& f = o.form;
  const unsigned own = side_no(o.side);
  V a = f.immediate_src1 ? c32(s, static_cast<uint32_t>(sext5(o.src1))) : s.reg(own, o.src1);
  V y = s.reg(xside(o.side, o.cross), o.src2);
  V p = b.CreateMul(half16(s, a, f.src1_hi, f.src1_signed), half16(s, y, f.src2_hi, f.src2_signed));
  s.put(own, o.dst, f.saturating ? sat32(s, b.CreateShl(p, 1)) : s.e.trunc32(p), kMpy16Delay);
  return {};
}

Lowered lower(Slot& s, const op::Mvd& o) {
  s.put(side_no(o.side), o.dst, s.reg(xside(o.side, o.cross), o.src2), kMpy32Delay);
  return {};
}

Lowered lower(Slot& s, const op::MpyWide& o) {
  const unsigned own = side_no(o.side);
  // The cross path of this form travels as bit 7 of src2.
  V b = s.e.zext64(s.reg(own ^ ((o.src2 >> 7) & 1u), o.src2 & 31u));
  V a = o.lhs.is_reg() ? s.e.zext64(s.reg(own, o.lhs.value)) : c64(s, sext5(o.lhs.value));
  s.put_pair64(own, o.dst, s.ir().CreateMul(a, b), kMpy32Delay);
  return {};
}

namespace {
// The src1 (own side), src2 (cross path) operands of the three-register multiplies.
template <class O>
std::pair<V, V> srcs(Slot& s, const O& o) {
  return {s.reg(side_no(o.side), o.src1), s.reg(xside(o.side, o.cross), o.src2)};
}
template <class O>
Lowered wide_product(Slot& s, const O& o, bool a_signed, bool b_signed) {
  auto [a, b] = srcs(s, o);
  V x = a_signed ? s.e.sext64(a) : s.e.zext64(a), y = b_signed ? s.e.sext64(b) : s.e.zext64(b);
  s.put_pair64(side_no(o.side), o.dst, s.ir().CreateMul(x, y), kMpy32Delay);
  return {};
}
}  // namespace

Lowered lower(Slot& s, const op::Mpy32& o) {
  auto [a, b] = srcs(s, o);
  s.put(side_no(o.side), o.dst, s.ir().CreateMul(a, b), kMpy32Delay);
  return {};
}

Lowered lower(Slot& s, const op::MpyLi& o) {
  auto [a, b] = srcs(s, o);
  V p = s.ir().CreateMul(half16(s, a, false, true), s.e.sext64(b));
  s.put_pair64(side_no(o.side), o.dst, p, kMpy32Delay);
  return {};
}

Lowered lower(Slot& s, const op::Mpyhi& o) {
  auto [a, b] = srcs(s, o);
  V p = s.ir().CreateMul(half16(s, a, true, true), s.e.sext64(b));
  s.put_pair64(side_no(o.side), o.dst, p, kMpy32Delay);
  return {};
}

Lowered lower(Slot& s, const op::Smpy32& o) {
  auto& ir = s.ir();
  auto [a, b] = srcs(s, o);
  V p = ir.CreateMul(s.e.sext64(a), s.e.sext64(b));
  // Only 0x80000000 squared overflows the doubled product.
  V v = ir.CreateSelect(ir.CreateICmpEQ(p, c64(s, int64_t{1} << 62)), c32(s, 0x7FFFFFFFu),
                        s.e.trunc32(ir.CreateAShr(p, 31)));
  s.put(side_no(o.side), o.dst, v, kMpy32Delay);
  return {};
}

Lowered lower(Slot& s, const op::Mpy32su& o) { return wide_product(s, o, true, false); }
Lowered lower(Slot& s, const op::Mpy32ss& o) { return wide_product(s, o, true, true); }
Lowered lower(Slot& s, const op::Mpy32us& o) { return wide_product(s, o, false, true); }

Lowered lower(Slot& s, const op::RotL& o) {
  auto& b = s.ir();
  V v = s.reg(xside(o.side, o.cross), o.src2);
  V n = o.amount.is_reg() ? b.CreateAnd(s.reg(side_no(o.side), o.amount.value), c32(s, 31))
                          : c32(s, o.amount.value & 31u);
  // A funnel shift of v with itself is the rotation, defined for every amount.
  V r = b.CreateIntrinsic(llvm::Intrinsic::fshl, {b.getInt32Ty()}, {v, v, n});
  s.put(side_no(o.side), o.dst, r, kMpy16Delay);
  return {};
}

}  // namespace quimbo::translate
