// Integer execution on the .S, .L and .D units: the ALU kinds, constant forms, shifts, bit fields,
// packs, compares, the 40-bit long arithmetic and the address arithmetic. Every result is
// single-cycle. Saturation is silent: CSR is neither read nor written.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>

#include "cpu/interp/handlers/handlers.hpp"
#include "cpu/interp/handlers/unit_ops.hpp"

namespace quimbo::cpu::units {
namespace {

using Bin = uint32_t (*)(uint32_t, uint32_t);
using Un = uint32_t (*)(uint32_t);

// Lane helpers: apply f to each 16-bit half (or byte) and pack the results back in place.
template <class F>
uint32_t halves(uint32_t a, uint32_t b, F f) {
  // The lambdas take their lanes as signed 32-bit values, so a sum or difference can leave the
  // 16-bit range (Add2, Sub2). Nothing here saturates: a kind that must not wrap clamps inside f,
  // as SatAdd2 does.
  return pack16(f(hi16(a), hi16(b)), f(lo16(a), lo16(b)));
}
template <class F>
uint32_t bytes(uint32_t a, uint32_t b, F f) {
  uint32_t r = 0;
  // The mask keeps a lane's carry or borrow out of its neighbours: in Sub4, 0x00 - 0x01 gives
  // 0xFFFFFFFF, and just 0xFF may reach the result.
  for (unsigned k = 0; k < 4; ++k) r |= (static_cast<uint32_t>(f(ubyte(a, k), ubyte(b, k))) & 0xFF) << (8 * k);
  return r;
}
template <class F>
uint32_t byte_mask(uint32_t a, uint32_t b, F f) {
  uint32_t r = 0;
  // Bit k answers for byte k, counted from the low end: comparing 0x11223344 with 0x11003344 for
  // equality gives 0b1011.
  for (unsigned k = 0; k < 4; ++k) r |= (f(ubyte(a, k), ubyte(b, k)) ? 1u : 0u) << k;
  return r;
}

uint32_t sat_shl(uint32_t v, unsigned n) {
  // Shifting in 64 bits keeps the bits that a 32-bit shift would lose, so sat32 can see the
  // overflow: 0x40000000 by 1 becomes 2^31 and saturates to 0x7FFFFFFF, while -1 by 31 is exactly
  // -2^31 and fits.
  return u32(sat32(int64_t{s32(v)} << n));  // n <= 31: no 64-bit overflow
}
uint32_t clamp_u8(int32_t v) { return static_cast<uint32_t>(clamp_to(v, 0, 255)); }

// ---- AluKind (src1, src2), one entry per kind by name ---------------------------------------------
namespace alu_kind {
constexpr Bin Add = [](uint32_t a, uint32_t b) { return a + b; };
constexpr Bin Sub = [](uint32_t a, uint32_t b) { return a - b; };
constexpr Bin And = [](uint32_t a, uint32_t b) { return a & b; };
constexpr Bin Or = [](uint32_t a, uint32_t b) { return a | b; };
constexpr Bin Xor = [](uint32_t a, uint32_t b) { return a ^ b; };
constexpr Bin Andn = [](uint32_t a, uint32_t b) { return a & ~b; };
// The count is the low six bits of src1 and the value is src2. Counts 32 to 63 need their own case
// because C++ leaves a 32-bit shift by 32 or more undefined; a count register of 0x40 masks to 0
// and returns src2 unchanged.
constexpr Bin Shl = [](uint32_t a, uint32_t b) { const uint32_t n = a & 0x3F; return n >= 32 ? 0u : b << n; };
// Capping the count at 31 fills the word with the sign: -8 shifted by 40 gives -1, not 0.
constexpr Bin Shr = [](uint32_t a, uint32_t b) { return u32(s32(b) >> std::min<uint32_t>(a & 0x3F, 31)); };
constexpr Bin Max2 = [](uint32_t a, uint32_t b) { return halves(a, b, [](int32_t x, int32_t y) { return std::max(x, y); }); };
constexpr Bin Min2 = [](uint32_t a, uint32_t b) { return halves(a, b, [](int32_t x, int32_t y) { return std::min(x, y); }); };
constexpr Bin Add2 = [](uint32_t a, uint32_t b) { return halves(a, b, [](int32_t x, int32_t y) { return x + y; }); };
constexpr Bin Sub2 = [](uint32_t a, uint32_t b) { return halves(a, b, [](int32_t x, int32_t y) { return x - y; }); };
constexpr Bin Pack2 = [](uint32_t a, uint32_t b) { return (a << 16) | ulo16(b); };
constexpr Bin PackH2 = [](uint32_t a, uint32_t b) { return (a & 0xFFFF0000u) | uhi16(b); };
constexpr Bin PackHl2 = [](uint32_t a, uint32_t b) { return (a & 0xFFFF0000u) | ulo16(b); };
constexpr Bin PackLh2 = [](uint32_t a, uint32_t b) { return (a << 16) | uhi16(b); };
// With a = 0x11223344 and b = 0x55667788 this takes the even-numbered bytes, 0x22446688; PackH4
// takes the odd-numbered ones, 0x11335577.
constexpr Bin PackL4 = [](uint32_t a, uint32_t b) { return (ubyte(a, 2) << 24) | (ubyte(a, 0) << 16) | (ubyte(b, 2) << 8) | ubyte(b, 0); };
constexpr Bin PackH4 = [](uint32_t a, uint32_t b) { return (ubyte(a, 3) << 24) | (ubyte(a, 1) << 16) | (ubyte(b, 3) << 8) | ubyte(b, 1); };
constexpr Bin SatSub2 = [](uint32_t a, uint32_t b) { return halves(a, b, [](int32_t x, int32_t y) { return sat16(x - y); }); };
constexpr Bin Add4 = [](uint32_t a, uint32_t b) { return bytes(a, b, [](uint32_t x, uint32_t y) { return x + y; }); };
constexpr Bin Sub4 = [](uint32_t a, uint32_t b) { return bytes(a, b, [](uint32_t x, uint32_t y) { return x - y; }); };
constexpr Bin MaxU4 = [](uint32_t a, uint32_t b) { return bytes(a, b, [](uint32_t x, uint32_t y) { return std::max(x, y); }); };
constexpr Bin MinU4 = [](uint32_t a, uint32_t b) { return bytes(a, b, [](uint32_t x, uint32_t y) { return std::min(x, y); }); };
// Subtracting the smaller unsigned byte from the larger keeps the difference within 0..255, so the
// mask in bytes() cuts nothing off.
constexpr Bin Subabs4 = [](uint32_t a, uint32_t b) { return bytes(a, b, [](uint32_t x, uint32_t y) { return x > y ? x - y : y - x; }); };
// The low byte of src1 enters at the top of src2: a = 0x11223344, b = 0x55667788 gives 0x44556677.
// Shlmb mirrors it, with the top byte of src1 entering at the bottom: 0x66778811.
constexpr Bin ShrMb = [](uint32_t a, uint32_t b) { return (a << 24) | (b >> 8); };
constexpr Bin Shlmb = [](uint32_t a, uint32_t b) { return (b << 8) | (a >> 24); };
constexpr Bin SatAdd2 = [](uint32_t a, uint32_t b) { return halves(a, b, [](int32_t x, int32_t y) { return sat16(x + y); }); };
// The operands differ in kind: src1 holds unsigned halves and src2 signed ones, so halves(), which
// applies the same reading to both, cannot serve. 0xFFF0 + 0x0020 clamps to 0xFFFF, and 0x0010
// plus 0xFFE0 (-32) clamps to 0.
constexpr Bin SaddUs2 = [](uint32_t a, uint32_t b) {
  const auto lane = [](uint32_t x, int32_t y) { return clamp_to<int32_t>(int32_t(x) + y, 0, 0xFFFF); };
  return (static_cast<uint32_t>(lane(uhi16(a), hi16(b))) << 16) | static_cast<uint32_t>(lane(ulo16(a), lo16(b)));
};
constexpr Bin SaddU4 = [](uint32_t a, uint32_t b) { return bytes(a, b, [](uint32_t x, uint32_t y) { return std::min(x + y, 255u); }); };
constexpr Bin CmpEq4 = [](uint32_t a, uint32_t b) { return byte_mask(a, b, [](uint32_t x, uint32_t y) { return x == y; }); };
// The high halves decide bit 1 and the low halves bit 0. The order is signed, so 0x8000 counts as
// less than 0; for equality the signedness makes no difference.
constexpr Bin CmpGt2 = [](uint32_t a, uint32_t b) { return (hi16(a) > hi16(b) ? 2u : 0u) | (lo16(a) > lo16(b) ? 1u : 0u); };
constexpr Bin CmpEq2 = [](uint32_t a, uint32_t b) { return (uhi16(a) == uhi16(b) ? 2u : 0u) | (ulo16(a) == ulo16(b) ? 1u : 0u); };
constexpr Bin CmpGtU4 = [](uint32_t a, uint32_t b) { return byte_mask(a, b, [](uint32_t x, uint32_t y) { return x > y; }); };
// The source halves are signed and the result bytes unsigned: a half of 300 becomes 255 and a half
// of -5 becomes 0.
constexpr Bin Spacku4 = [](uint32_t a, uint32_t b) {
  return (clamp_u8(hi16(a)) << 24) | (clamp_u8(lo16(a)) << 16) | (clamp_u8(hi16(b)) << 8) | clamp_u8(lo16(b));
};
// Each source is clamped as a whole signed word, not by halves: 0x00012345 becomes 0x7FFF. The
// shift drops the sign bits of c(a), but a negative c(b) would overwrite the upper half without
// the mask.
constexpr Bin Spack2 = [](uint32_t a, uint32_t b) {
  const auto c = [](uint32_t v) { return static_cast<uint32_t>(clamp_to<int32_t>(s32(v), -32768, 32767)); };
  return (c(a) << 16) | (c(b) & 0xFFFF);
};
// Doubling saturates before the upper halves are taken: 0x12345678 doubles to 0x2468ACF0 and
// yields 0x2468, while 0x40000000 would reach 2^31 and yields 0x7FFF.
constexpr Bin Rpack2 = [](uint32_t a, uint32_t b) {
  const uint32_t x = u32(sat32(int64_t{s32(a)} * 2)), y = u32(sat32(int64_t{s32(b)} * 2));
  return (x & 0xFFFF0000u) | (y >> 16);
};
// One step of unsigned shift-and-subtract division: a successful subtraction shifts a 1 into the
// quotient bits at the bottom, otherwise a 0 enters. For 7 / 2 with the divisor aligned to 4, two
// steps give 7 and 7 again: the low two bits hold quotient 3 and the bits above them remainder 1.
constexpr Bin Subc = [](uint32_t a, uint32_t b) { return a >= b ? ((a - b) << 1) + 1 : a << 1; };
constexpr Bin SatAddS = [](uint32_t a, uint32_t b) { return sat_add32(a, b); };
// Capping at 31 loses nothing for counts 32 to 63: by 31 every positive value has already
// saturated, every negative one has reached 0x80000000, and zero stays zero.
constexpr Bin SatShlReg = [](uint32_t a, uint32_t b) { return sat_shl(b, std::min<uint32_t>(a & 0x3F, 31)); };
constexpr Bin ShruReg = [](uint32_t a, uint32_t b) { const uint32_t n = a & 0x3F; return n >= 32 ? 0u : b >> n; };
// Bits 5..9 of src1 are the left shift and bits 0..4 the right shift. With src1 = 0x118 (left 8,
// right 24) and src2 = 0x00AB0000 the result is 0xAB; Ext shifts right arithmetically and gives
// 0xFFFFFFAB.
constexpr Bin Extu = [](uint32_t a, uint32_t b) { return (b << ((a >> 5) & 31)) >> (a & 31); };
constexpr Bin Ext = [](uint32_t a, uint32_t b) { return u32(s32(b << ((a >> 5) & 31)) >> (a & 31)); };
}  // namespace alu_kind
// The list macro pastes each kind's name onto the namespace, so a kind added to the list does not
// compile until a constant of the same name exists above. Table order is list order, and run()
// indexes it by the enum value.
#define QUIMBO_ALU_KIND_ENTRY_(Name, Ti, Lower) alu_kind::Name,
constexpr Bin kAlu[] = {QUIMBO_ALU_KINDS(QUIMBO_ALU_KIND_ENTRY_)};
#undef QUIMBO_ALU_KIND_ENTRY_
// This compares the counts only; it does not prove that the entries stand in enum order.
static_assert(std::size(kAlu) == kAluKindCount);

// ---- AluImmKind (cst5 field, src2) ----------------------------------------------------------------
namespace alu_imm_kind {
// The entries receive the raw constant field and interpret it themselves. Shift counts are masked
// to 0..31, so the case of 32 or more that the register forms handle cannot arise.
constexpr Bin Shl = [](uint32_t c, uint32_t b) { return b << (c & 31); };
constexpr Bin SatShl = [](uint32_t c, uint32_t b) { return sat_shl(b, c & 31); };
constexpr Bin Shr = [](uint32_t c, uint32_t b) { return u32(s32(b) >> (c & 31)); };
constexpr Bin Shru = [](uint32_t c, uint32_t b) { return b >> (c & 31); };
// The logical constants are sign-extended: field 0x1F is all ones, which makes And keep src2 and
// Xor complement it, and field 0x10 is 0xFFFFFFF0.
constexpr Bin And = [](uint32_t c, uint32_t b) { return b & static_cast<uint32_t>(sext5(c)); };
constexpr Bin Or = [](uint32_t c, uint32_t b) { return b | static_cast<uint32_t>(sext5(c)); };
constexpr Bin Xor = [](uint32_t c, uint32_t b) { return b ^ static_cast<uint32_t>(sext5(c)); };
}  // namespace alu_imm_kind
#define QUIMBO_ALU_IMM_KIND_ENTRY_(Name, Ti, Lower) alu_imm_kind::Name,
constexpr Bin kAluImm[] = {QUIMBO_ALU_IMM_KINDS(QUIMBO_ALU_IMM_KIND_ENTRY_)};
#undef QUIMBO_ALU_IMM_KIND_ENTRY_
static_assert(std::size(kAluImm) == kAluImmKindCount);

// ---- UnaryKind (src2) -----------------------------------------------------------------------------
namespace unary_kind {
// The magnitude of -2^31 has no int32 form and std::abs is undefined for it, so that one input is
// answered before the call with the largest positive value.
constexpr Un AbsL = [](uint32_t x) { return x == 0x80000000u ? 0x7FFFFFFFu : static_cast<uint32_t>(std::abs(s32(x))); };
constexpr Un Abs2 = [](uint32_t x) {
  // Without the special case, -32768 would negate to 32768, whose 16-bit pattern 0x8000 is
  // negative again.
  const auto a = [](int32_t v) { return v == -32768 ? 32767 : (v < 0 ? -v : v); };
  return pack16(a(hi16(x)), a(lo16(x)));
};
// Swaps the two bytes within each half: 0x11223344 becomes 0x22114433.
constexpr Un Swap4 = [](uint32_t x) { return ((x & 0x00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FFu); };
// Spreads two bytes into zero-extended halves: 0x11223344 gives 0x00330044 here and 0x00110022 in
// UnpkHu4.
constexpr Un UnpkLu4 = [](uint32_t x) { return (ubyte(x, 1) << 16) | ubyte(x, 0); };
constexpr Un UnpkHu4 = [](uint32_t x) { return (ubyte(x, 3) << 16) | ubyte(x, 2); };
// The float kinds fit the integer table because they take and return raw bit patterns.
constexpr Un Rcpsp = &rcpsp;
constexpr Un Rsqrsp = &rsqrsp;
constexpr Un AbsSp = &abssp;
}  // namespace unary_kind
#define QUIMBO_UNARY_KIND_ENTRY_(Name, Ti, Lower) unary_kind::Name,
constexpr Un kUnary[] = {QUIMBO_UNARY_KINDS(QUIMBO_UNARY_KIND_ENTRY_)};
#undef QUIMBO_UNARY_KIND_ENTRY_
static_assert(std::size(kUnary) == kUnaryKindCount);

// ---- CmpKind, over 64-bit operands -----------------------------------------------------------------
struct CmpRule {
  // A signed 64-bit comparison serves both orders: a zero-extended 32-bit or 40-bit operand is
  // never negative as int64_t, so its unsigned order is preserved. The choice between signed and
  // unsigned therefore lies in how the operands are widened, and GtU and Gt share the same test.
  bool (*test)(int64_t, int64_t);
  bool is_signed;  // operands sign-extended (else zero-extended), constant sign-extended
};
namespace cmp_kind {
constexpr CmpRule GtU = {[](int64_t a, int64_t b) { return a > b; }, false};
constexpr CmpRule Gt = {[](int64_t a, int64_t b) { return a > b; }, true};
constexpr CmpRule LtU = {[](int64_t a, int64_t b) { return a < b; }, false};
// Equality needs both sides widened alike: register 0xFFFFFFFF matches the constant field 0x1F,
// because both become -1.
constexpr CmpRule Eq = {[](int64_t a, int64_t b) { return a == b; }, true};
}  // namespace cmp_kind
#define QUIMBO_CMP_KIND_ENTRY_(Name, Ti, Lower) cmp_kind::Name,
constexpr CmpRule kCmp[] = {QUIMBO_CMP_KINDS(QUIMBO_CMP_KIND_ENTRY_)};
#undef QUIMBO_CMP_KIND_ENTRY_
static_assert(std::size(kCmp) == kCmpKindCount);

int64_t widen(uint32_t v, bool is_signed) { return is_signed ? int64_t{s32(v)} : int64_t{v}; }

// The bit-field rule of SET / CLR: bits csta..cstb of v set or cleared; nothing when cstb < csta,
// everything when the range covers more than `all_over` bits beyond csta.
uint32_t bit_field(uint32_t v, unsigned csta, unsigned cstb, bool set, unsigned all_over) {
  // An inverted range is a no-op rather than an error, for SET and CLR alike.
  if (cstb < csta) return v;
  uint32_t mask;
  // The callers pass 30 and mask both positions to 0..31, so this holds just for csta = 0 with
  // cstb = 31, the full word.
  if (cstb - csta > all_over) {
    mask = 0xFFFFFFFFu;
  } else {
    const unsigned width = cstb - csta + 1;
    // For csta = 4 and cstb = 7 the width is 4 and the mask 0xF << 4 = 0xF0. The test for a width
    // of 32 guards the shift 1u << 32, which is undefined; it matters for an all_over above 30.
    mask = (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << csta;
  }
  return set ? v | mask : v & ~mask;
}

// Leading zeros over `bits` bits of v (v < 2^bits).
unsigned lz(uint64_t v, unsigned bits) { return static_cast<unsigned>(std::countl_zero(v)) - (64 - bits); }

}  // namespace

// ---- kind-carrying forms ----------------------------------------------------------------------------

void run(CpuState& s, const op::Alu& o) {
  const Rrr& r = o.ops;
  // The usual operand routing: src1 comes from the unit's own side, and the cross path can replace
  // just the file that src2 is read from.
  const uint32_t a = reg(s, side_no(r.side), r.src1), b = reg(s, xside(r.side, r.cross), r.src2);
  // The modulo keeps the index inside the table; for a kind within the enum it changes nothing.
  put(s, r.side, r.dst, kAlu[static_cast<std::size_t>(o.kind) % kAluKindCount](a, b));
}

void run(CpuState& s, const op::AluImm& o) {
  const Rir& r = o.ops;
  const uint32_t b = reg(s, xside(r.side, r.cross), r.src2);
  put(s, r.side, r.dst, kAluImm[static_cast<std::size_t>(o.kind) % kAluImmKindCount](r.cst5, b));
}

void run(CpuState& s, const op::Unary& o) {
  const Rr& r = o.ops;
  put(s, r.side, r.dst, kUnary[static_cast<std::size_t>(o.kind) % kUnaryKindCount](reg(s, xside(r.side, r.cross), r.src2)));
}

void run(CpuState& s, const op::ExtField& o) {
  const RiiR& r = o.ops;
  // The left shift discards what lies above the field and puts its top bit at bit 31, where the
  // arithmetic right shift below finds the sign. For 0x00000F00 with csta = 20 and cstb = 28, the
  // shifted value is 0xF0000000, and the result is -1 signed or 0xF unsigned.
  const uint32_t v = reg(s, side_no(r.side), r.src2) << (r.csta & 31);
  const unsigned n = r.cstb & 31;
  put(s, r.side, r.dst, o.kind == Signedness::Signed ? u32(s32(v) >> n) : v >> n);
}

void run(CpuState& s, const op::CmpLong& o) {
  const CmpLongOps& r = o.ops;
  const CmpRule& rule = kCmp[static_cast<std::size_t>(o.kind) % kCmpKindCount];
  const unsigned own = side_no(r.side);
  int64_t a, b;
  // When src2 is a 40-bit pair it is read from the own side, so the cross path applies to src1; in
  // the single-word form it applies to src2.
  if (r.long_src2) {
    // The constant follows the rule's signedness: field 0x1F is 31 for the unsigned rules and -1
    // for the signed ones.
    a = r.cst5 ? (rule.is_signed ? sext5(r.src1) : int64_t{r.src1 & 31u})
               : widen(reg(s, xside(r.side, r.cross), r.src1), rule.is_signed);
    b = rule.is_signed ? read_slong(s, own, r.src2, long_hi_or(r.src2))
                       : static_cast<int64_t>(read_ulong(s, own, r.src2, long_hi_or(r.src2)));
  } else {
    a = r.cst5 ? (rule.is_signed ? sext5(r.src1) : int64_t{r.src1 & 31u}) : widen(reg(s, own, r.src1), rule.is_signed);
    b = widen(reg(s, xside(r.side, r.cross), r.src2), rule.is_signed);
  }
  put(s, r.side, r.dst, rule.test(a, b) ? 1 : 0);
}

// ---- constant forms ------------------------------------------------------------------------------------

void run(CpuState& s, const op::AddU5& o) {
  // The same field means different numbers by unit: 0x1F adds 31 on the D unit and -1 elsewhere.
  const uint32_t c = o.unit == FuncUnit::D ? (o.cst5 & 31u) : static_cast<uint32_t>(sext5(o.cst5));
  put(s, o.side, o.dst, c + reg(s, side_no(o.side), o.src2));
}

void run(CpuState& s, const op::AddU5X& o) {
  // The exclusive or with 1 selects the other side's register file unconditionally; this form
  // consults no cross flag.
  put(s, o.side, o.dst, static_cast<uint32_t>(sext5(o.cst5)) + reg(s, side_no(o.side) ^ 1, o.src2));
}

void run(CpuState& s, const op::SubU5& o) {
  // The unit also decides the operand order. With a register of 10 and a field of 3, the D unit
  // computes 10 - 3 = 7, while the other form computes 3 - 10 = -7 and may read the register
  // through the cross path.
  if (o.unit == FuncUnit::D) {
    put(s, o.side, o.dst, reg(s, side_no(o.side), o.src2) - (o.cst5 & 31u));
  } else {
    put(s, o.side, o.dst, static_cast<uint32_t>(sext5(o.cst5)) - reg(s, xside(o.side, o.cross), o.src2));
  }
}

// ---- other S-unit operations ------------------------------------------------------------------------

void run(CpuState& s, const op::Shr2& o) {
  const unsigned n = o.shift.is_reg() ? (reg(s, side_no(o.side), o.shift.value) & 31) : (o.shift.value & 31u);
  // Both lanes are sign-extended, so a shift of 15 already leaves 0 or -1 and larger counts can
  // share it.
  const unsigned k = std::min(n, 15u);
  const uint32_t v = reg(s, xside(o.side, o.cross), o.src2);
  put(s, o.side, o.dst, pack16(hi16(v) >> k, lo16(v) >> k));
}

void run(CpuState& s, const op::Shru2& o) {
  const unsigned n = o.shift.is_reg() ? (reg(s, side_no(o.side), o.shift.value) & 31) : (o.shift.value & 31u);
  const uint32_t v = reg(s, xside(o.side, o.cross), o.src2);
  // The halves are shifted apart so that bits leaving the upper one do not fall into the lower:
  // 0x80010004 by 2 gives 0x20000001. Counts 16 to 31 clear both.
  put(s, o.side, o.dst, n > 15 ? 0u : ((uhi16(v) >> n) << 16) | (ulo16(v) >> n));
}

void run(CpuState& s, const op::BitField& o) {
  const uint32_t v = reg(s, side_no(o.side), o.srcdst), bit = 1u << (o.cst & 31);
  put(s, o.side, o.srcdst, o.set ? v | bit : v & ~bit);
}

void run(CpuState& s, const op::BitFieldRange& o) {
  put(s, o.side, o.dst, bit_field(reg(s, side_no(o.side), o.src2), o.csta & 31u, o.cstb & 31u, o.set, 30));
}

void run(CpuState& s, const op::BitFieldReg& o) {
  // The control register uses the same layout as Ext: csta in bits 5..9 and cstb in bits 0..4, so
  // 0x87 selects bits 4..7.
  const uint32_t c = reg(s, side_no(o.side), o.src1);
  put(s, o.side, o.dst, bit_field(reg(s, xside(o.side, o.cross), o.src2), (c >> 5) & 31, c & 31, o.set, 30));
}

void run(CpuState& s, const op::Dmv& o) {
  // put_pair takes the low word first, so src2 lands in the low register and src1 in the high one.
  put_pair(s, o.side, o.dst, reg(s, xside(o.side, o.cross), o.src2), reg(s, side_no(o.side), o.src1));
}

namespace {
// The callers limit n to 31 or 63, so the guard for 64 only protects the C++ shift. The operand is
// zero-extended, and counts from 40 up therefore give 0.
void shru_long(CpuState& s, Side side, unsigned src2, unsigned n, unsigned dst) {
  const uint64_t v = read_ulong(s, side_no(side), src2, long_hi_or(src2));
  put_long(s, side, dst, n >= 64 ? 0 : v >> n);
}
// The operand is sign-extended from bit 39, so large counts yield 0 or -1. A negative result still
// has its sign bits above bit 39 when it goes to put_long.
void shr_long(CpuState& s, Side side, unsigned src2, unsigned n, unsigned dst) {
  const int64_t v = read_slong(s, side_no(side), src2, long_hi_or(src2));
  put_long(s, side, dst, static_cast<uint64_t>(v >> std::min(n, 63u)));
}
// The caller supplies v already widened, from a single register or a pair. The mask drops what
// passes bit 39: 0x80000000 shifted by 8 keeps its bit at position 39, and by 9 it is lost.
void shl_long(CpuState& s, Side side, uint64_t v, unsigned n, unsigned dst) {
  put_long(s, side, dst, n >= 64 ? 0 : (v << n) & kLongMask);
}
}  // namespace

void run(CpuState& s, const op::ShruLong& o) { shru_long(s, o.side, o.src2, o.cst5 & 31u, o.dst); }
void run(CpuState& s, const op::ShruLongReg& o) {
  shru_long(s, o.side, o.src2, reg(s, side_no(o.side), o.src1) & 0x3F, o.dst);
}
void run(CpuState& s, const op::ShrLong& o) { shr_long(s, o.side, o.src2, o.cst5 & 31u, o.dst); }
void run(CpuState& s, const op::ShrLongReg& o) {
  shr_long(s, o.side, o.src2, reg(s, side_no(o.side), o.src1) & 0x3F, o.dst);
}
void run(CpuState& s, const op::ShlLong& o) {
  // The register converts to uint64_t without sign extension: 0xFFFFFFFF shifted by 4 gives
  // 0xFFFFFFFF0, a positive 40-bit value.
  shl_long(s, o.side, reg(s, xside(o.side, o.cross), o.src2), o.cst5 & 31u, o.dst);
}
void run(CpuState& s, const op::ShlLongReg& o) {
  shl_long(s, o.side, reg(s, xside(o.side, o.cross), o.src2), reg(s, side_no(o.side), o.src1) & 0x3F, o.dst);
}
void run(CpuState& s, const op::ShlLongPair& o) {
  shl_long(s, o.side, read_ulong(s, side_no(o.side), o.src2, long_hi_or(o.src2)), o.cst5 & 31u, o.dst);
}
void run(CpuState& s, const op::ShlLongPairReg& o) {
  shl_long(s, o.side, read_ulong(s, side_no(o.side), o.src2, long_hi_or(o.src2)),
           reg(s, side_no(o.side), o.src1) & 0x3F, o.dst);
}

void run(CpuState& s, const op::SubXSrc1& o) {
  // Here the cross path serves the minuend, the reverse of the Sub kind, where it serves the
  // subtrahend.
  put(s, o.side, o.dst, reg(s, xside(o.side, o.cross), o.minuend) - reg(s, side_no(o.side), o.subtrahend));
}

// ---- L-unit operations ------------------------------------------------------------------------------

namespace {
// The left operand of SADD / SSUB: a register (own side, or through the cross path when the
// cross path serves src1) or the sign-extended constant.
int64_t sat_lhs(const CpuState& s, const RegOrS5& lhs, Side side, bool cross, bool cross_src1) {
  if (!lhs.is_reg()) return sext5(lhs.value);
  return s32(reg(s, cross_src1 ? xside(side, cross) : side_no(side), lhs.value));
}
// The signed 40-bit range, -549755813888 to 549755813887. Sums and differences of operands in this
// range are far from overflowing int64_t, so clamping after the arithmetic is exact.
constexpr int64_t kLongMin = -(int64_t{1} << 39), kLongMax = (int64_t{1} << 39) - 1;
}  // namespace

void run(CpuState& s, const op::SatAdd& o) {
  const int64_t a = sat_lhs(s, o.lhs, o.side, o.cross, o.cross_src1);
  if (o.long_) {
    const int64_t b = read_slong(s, side_no(o.side), o.src2, long_hi_next(o.src2));
    put_long(s, o.side, o.dst, static_cast<uint64_t>(clamp_to(a + b, kLongMin, kLongMax)));
  } else {
    // One cross path serves one operand: when src1 has it, src2 stays on the own side.
    const int64_t b = s32(reg(s, o.cross_src1 ? side_no(o.side) : xside(o.side, o.cross), o.src2));
    put(s, o.side, o.dst, u32(sat32(a + b)));
  }
}

void run(CpuState& s, const op::SatSub& o) {
  const int64_t a = sat_lhs(s, o.lhs, o.side, o.cross, o.cross_src1);
  if (o.long_) {
    const int64_t b = read_slong(s, xside(o.side, o.cross), o.src2, long_hi_next(o.src2));
    put_long(s, o.side, o.dst, static_cast<uint64_t>(clamp_to(a - b, kLongMin, kLongMax)));
  } else {
    const int64_t b = s32(reg(s, o.cross_src1 ? side_no(o.side) : xside(o.side, o.cross), o.src2));
    put(s, o.side, o.dst, u32(sat32(a - b)));
  }
}

void run(CpuState& s, const op::Sat& o) {
  const unsigned side = xside(o.side, o.cross);
  // Narrows a signed 40-bit value to 32 bits: high byte 0x00 with low word 0x80000000 is +2^31 and
  // becomes 0x7FFFFFFF, while high byte 0xFF with the same low word is -2^31 and fits.
  put(s, o.side, o.dst, u32(sat32(read_slong(s, side, o.src2, long_hi_or(o.src2)))));
}

void run(CpuState& s, const op::Norm& o) {
  uint32_t n;
  if (o.long_) {
    const uint64_t v = read_ulong(s, side_no(o.side), o.src2, long_hi_or(o.src2));
    // Complementing a negative value turns its leading sign copies into zeros, so one leading-zero
    // count serves both signs. Bit 39 of m is then clear, which keeps the count at 1 or more
    // before the subtraction.
    const uint64_t m = (v >> 39) & 1 ? ~v & kLongMask : v;
    n = m == 0 ? 39 : lz(m, 40) - 1;
  } else {
    const uint32_t v = reg(s, xside(o.side, o.cross), o.src2);
    const uint32_t m = s32(v) < 0 ? ~v : v;
    // The result is the number of redundant sign bits: 0xFFFF0000 complements to 0x0000FFFF with
    // 16 leading zeros, giving 15. Both 0 and -1 give 31.
    n = m == 0 ? 31 : static_cast<uint32_t>(std::countl_zero(m)) - 1;
  }
  put(s, o.side, o.dst, n);
}

void run(CpuState& s, const op::Lmbd& o) {
  const uint32_t sel = o.src1.is_reg() ? reg(s, side_no(o.side), o.src1.value) : o.src1.value;
  const uint32_t v = reg(s, xside(o.side, o.cross), o.src2);
  // Bit 0 of the selector chooses whether to search for the first 1 or the first 0 from the top.
  // For 0x00800000 that is 8 when looking for a 1 and 0 when looking for a 0; if the wanted bit is
  // absent the result is 32.
  put(s, o.side, o.dst, static_cast<uint32_t>(std::countl_zero((sel & 1) ? v : ~v)));
}

void run(CpuState& s, const op::CmpLtL& o) {
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  int64_t a, b;
  // The pair must come from the own side, leaving the cross path to src1. In the single-word form,
  // swap decides which operand gets it.
  if (o.long_src2) {
    a = o.cst5 ? sext5(o.src1) : s32(reg(s, xs, o.src1));
    b = read_slong(s, own, o.src2, long_hi_or(o.src2));
  } else {
    a = o.cst5 ? sext5(o.src1) : s32(reg(s, o.swap ? xs : own, o.src1));
    b = s32(reg(s, o.swap ? own : xs, o.src2));
  }
  put(s, o.side, o.dst, a < b ? 1 : 0);
}

void run(CpuState& s, const op::Shfl3& o) {
  const uint32_t a = reg(s, side_no(o.side), o.src1), b = reg(s, xside(o.side, o.cross), o.src2);
  uint64_t r = 0;
  // Interleaves three 16-bit sources into groups of three bits: bit k of the low half of b, then
  // of the low half of a, then of the high half of a. With b = 1 and a = 0x00010001 the lowest
  // group is 0b111. The last group ends at bit 47, so the high word holds 16 bits.
  for (unsigned k = 0; k < 16; ++k) {
    r |= uint64_t{(b >> k) & 1} << (3 * k);
    r |= uint64_t{(a >> k) & 1} << (3 * k + 1);
    r |= uint64_t{(a >> (16 + k)) & 1} << (3 * k + 2);
  }
  put_pair(s, o.side, o.dst, static_cast<uint32_t>(r), static_cast<uint32_t>(r >> 32) & 0xFFFF);
}

void run(CpuState& s, const op::AddSub& o) {
  const uint32_t a = reg(s, side_no(o.side), o.src1), b = reg(s, xside(o.side, o.cross), o.src2);
  if (o.saturating) {
    // The difference goes to the low register and the sum to the high one: a = 5 and b = 3 store 2
    // and 8.
    put_pair(s, o.side, o.dst, sat_sub32(a, b), sat_add32(a, b));
  } else {
    put_pair(s, o.side, o.dst, a - b, a + b);
  }
}

void run(CpuState& s, const op::AddSub2& o) {
  const uint32_t a = reg(s, side_no(o.side), o.src1), b = reg(s, xside(o.side, o.cross), o.src2);
  // Borrowing the table entries keeps the lane rules identical to the single operations, but
  // relies on the table being in AluKind order.
  const auto idx = [](AluKind k) { return static_cast<std::size_t>(k); };
  if (o.saturating) {
    put_pair(s, o.side, o.dst, kAlu[idx(AluKind::SatSub2)](a, b), kAlu[idx(AluKind::SatAdd2)](a, b));
  } else {
    put_pair(s, o.side, o.dst, kAlu[idx(AluKind::Sub2)](a, b), kAlu[idx(AluKind::Add2)](a, b));
  }
}

void run(CpuState& s, const op::DpackX2& o) {
  const uint32_t a = reg(s, side_no(o.side), o.src1), b = reg(s, xside(o.side, o.cross), o.src2);
  // For a = 0x11112222 and b = 0x33334444 the low word is 0x22223333 and the high word 0x44441111.
  put_pair(s, o.side, o.dst, (a << 16) | uhi16(b), (b << 16) | uhi16(a));
}

void run(CpuState& s, const op::Dpack2& o) {
  const uint32_t a = reg(s, side_no(o.side), o.src1), b = reg(s, xside(o.side, o.cross), o.src2);
  // With the same operands as above, the low word pairs the low halves, 0x22224444, and the high
  // word the high halves, 0x11113333.
  put_pair(s, o.side, o.dst, (a << 16) | ulo16(b), (a & 0xFFFF0000u) | uhi16(b));
}

void run(CpuState& s, const op::Subu& o) {
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  const uint64_t a = reg(s, o.cross_src1 ? xs : own, o.minuend);
  const uint64_t b = reg(s, o.cross_src1 ? own : xs, o.subtrahend);
  // The operands are zero-extended, so a borrow runs through the upper bits: 1 - 2 is all ones,
  // which reads as -1 in 40 bits.
  put_long(s, o.side, o.dst, a - b);
}

void run(CpuState& s, const op::Addu& o) {
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  if (o.long_src2) {
    const uint64_t a = reg(s, o.cross_src1 ? xs : own, o.src1);
    put_long(s, o.side, o.dst, a + read_ulong(s, own, o.src2, long_hi_or(o.src2)));
  } else {
    const uint64_t a = reg(s, o.cross_src1 ? xs : own, o.src1);
    const uint64_t b = reg(s, o.cross_src1 ? own : xs, o.src2);
    // Adding in 64 bits keeps the carry: 0xFFFFFFFF + 1 gives bit 32 set, which belongs to the
    // high word of the pair.
    put_long(s, o.side, o.dst, a + b);
  }
}

void run(CpuState& s, const op::SubLong& o) {
  const unsigned own = side_no(o.side), xs = xside(o.side, o.cross);
  const uint32_t a = reg(s, o.cross_src1 ? xs : own, o.src1);
  const uint32_t b = reg(s, o.cross_src1 ? own : xs, o.src2);
  // The high word is the sign of the true difference, which is negative exactly when a < b as
  // signed numbers. The low word's own sign would mislead after overflow: 0x80000000 - 1 leaves
  // 0x7FFFFFFF, and 0xFF above it makes the pair -2147483649.
  put_pair(s, o.side, o.dst, a - b, s32(a) < s32(b) ? 0xFFu : 0u);
}

void run(CpuState& s, const op::AddLong& o) {
  // Both operands are sign-extended before the addition, so 0x7FFFFFFF + 1 is +2^31 instead of
  // wrapping to a negative word.
  const int64_t a = s32(reg(s, side_no(o.side), o.src1)), b = s32(reg(s, xside(o.side, o.cross), o.src2));
  put_long(s, o.side, o.dst, static_cast<uint64_t>(a + b));
}

namespace {
// A pair read with its high word whole.
uint64_t read_pair(const CpuState& s, unsigned side, unsigned n) {
  return (uint64_t{reg(s, side, long_hi_next(n))} << 32) | reg(s, side, n);
}
}  // namespace

void run(CpuState& s, const op::AddS5Long& o) {
  // The high word may carry bits above bit 39; they cannot disturb the low 40 bits of the sum,
  // since carries only travel upwards.
  const uint64_t v = read_pair(s, side_no(o.side), o.src2) + static_cast<uint64_t>(int64_t{sext5(o.cst)});
  put_long(s, o.side, o.dst, v);
}

void run(CpuState& s, const op::SubS5Long& o) {
  // The constant is the minuend: a field of 3 and a pair holding 10 give -7.
  const uint64_t v = static_cast<uint64_t>(int64_t{sext5(o.cst)}) - read_pair(s, side_no(o.side), o.src2);
  put_long(s, o.side, o.dst, v);
}

// ---- D-unit address arithmetic ---------------------------------------------------------------------

namespace {
uint32_t scaled_index(const CpuState& s, const ScaledIndex& index, unsigned side) {
  // A register index is used in full, whereas a constant index is taken as given; scaling is left
  // to the callers.
  return index.is_reg() ? reg(s, side, index.value & 31) : index.value;
}
}  // namespace

void run(CpuState& s, const op::AddScaled& o) {
  // The base may lie on a different side from the index and the destination, so the circular
  // addressing lookup must use the base's side and register number.
  const unsigned bs = side_no(o.base_side), base_reg = o.src2 & 31u;
  const uint32_t base = reg(s, bs, base_reg);
  const uint32_t r = base + o.scale * scaled_index(s, o.index, side_no(o.side));
  // The linear address is computed first, modulo 2^32: base 0x1000, scale 4 and index 3 give
  // 0x100C. circular_address receives the old base as well as this result, along with the AMR, so
  // both must be kept apart until here.
  put(s, o.side, o.dst, circular_address(s.amr, bs, base_reg, base, r));
}

void run(CpuState& s, const op::SubScaled& o) {
  const unsigned side = side_no(o.side), base_reg = o.src2 & 31u;
  const uint32_t base = reg(s, side, base_reg);
  // An index larger than the base wraps modulo 2^32, as unsigned arithmetic defines. Unlike
  // AddScaled, one side serves base, index and destination.
  const uint32_t r = base - o.scale * scaled_index(s, o.index, side);
  put(s, o.side, o.dst, circular_address(s.amr, side, base_reg, base, r));
}

}  // namespace quimbo::cpu::units
