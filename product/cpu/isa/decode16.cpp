#include "cpu/isa/decode16.hpp"

#include <array>
#include <iterator>
#include <optional>

#include "cpu/isa/decode32.hpp"

namespace quimbo::cpu {
namespace {

// ---- field helpers -------------------------------------------------------------------------

constexpr uint32_t bit(uint16_t h, unsigned k) { return (h >> k) & 1u; }
constexpr uint32_t bits(uint16_t h, unsigned hi, unsigned lo) {
  return (h >> lo) & ((1u << (hi - lo + 1)) - 1);
}
constexpr uint8_t u8(uint32_t v) { return static_cast<uint8_t>(v); }
constexpr int32_t sext(uint32_t v, unsigned width) {
  const uint32_t m = 1u << (width - 1);
  return static_cast<int32_t>((v ^ m) - m);
}

// A compact register field: RS selects A16-A23 / B16-B23 in place of A0-A7 / B0-B7.
struct Ctx {
  uint16_t h;
  const CompactBits& b;
  uint8_t r(uint32_t field) const { return u8(field + (b.rs ? 16 : 0)); }
  Side s() const { return side_of_bit(h & 1); }
};

Insn plain(InsnOp op) { return Insn{op, Pred::kAbsentZ, 0}; }
Insn predicated(InsnOp op, uint8_t creg, uint32_t z) { return Insn{op, u8(z), creg}; }
// The compact predicated forms test A0 or B0, chosen by one bit.
constexpr uint8_t kCregA0 = 6;
constexpr uint8_t kCregB0 = 1;
constexpr uint8_t creg_a0_b0(uint32_t b_side) { return b_side ? kCregB0 : kCregA0; }

using Result = std::optional<Insn>;  // nullopt: the row's pattern holds, but this case faults

// ---- control and loop-buffer forms ----------------------------------------------------------

Result nop(const Ctx& c) { return plain(op::Nop{u8(bits(c.h, 15, 13) + 1)}); }

uint8_t sploop_ii(uint16_t h) { return u8(((bit(h, 14) << 3) | bits(h, 9, 7)) + 1); }

Result sploop(const Ctx& c) {
  return plain(op::SpLoop{bit(c.h, 0) != 0, sploop_ii(c.h), OptPred::none()});
}
Result sploopd_pred(const Ctx& c) {
  return predicated(op::SpLoop{true, sploop_ii(c.h), OptPred::none()}, creg_a0_b0(bit(c.h, 0)), 0);
}
// The 6-bit fstg/fcyc field, in the bit order of the 32-bit SPKERNEL's field: b0 : b15 : b14 :
// b9..7 (the order under which the modules' compact SPKERNELs fit their loops as the 32-bit ones
// do).
Result spkernel(const Ctx& c) {
  const uint32_t v = (bit(c.h, 0) << 5) | (bit(c.h, 15) << 4) | (bit(c.h, 14) << 3) | bits(c.h, 9, 7);
  return plain(op::SpKernel{u8(v)});
}
Result spmask(const Ctx& c) {
  const uint32_t m = (bits(c.h, 15, 14) << 4) | (bits(c.h, 9, 7) << 1) | bit(c.h, 0);
  return plain(op::SpMask{u8(m), bit(c.h, 12) != 0});
}
Result bnop_reg(const Ctx& c) {
  return plain(op::BNopReg{u8(bits(c.h, 10, 7)), Side::B, false, u8(bits(c.h, 15, 13))});
}

// ---- moves and constants ----------------------------------------------------------------------

Side src_side_of(const Ctx& c) { return side_of_bit(bit(c.h, 0) ^ bit(c.h, 12)); }

Result mv_to_low(const Ctx& c) {  // any source register into a register of the compact set
  return plain(op::Mv{u8(bits(c.h, 11, 7)), src_side_of(c), c.r(bits(c.h, 15, 13)), c.s()});
}
Result mv_from_low(const Ctx& c) {  // a register of the compact set into any register
  const uint32_t dst = (bits(c.h, 11, 10) << 3) | bits(c.h, 15, 13);
  return plain(op::Mv{c.r(bits(c.h, 9, 7)), src_side_of(c), u8(dst), c.s()});
}
Result mvk8(const Ctx& c) {
  const uint32_t cst = (bit(c.h, 10) << 7) | (bits(c.h, 6, 5) << 5) | (bits(c.h, 12, 11) << 3) |
                       bits(c.h, 15, 13);
  return plain(op::Mvk{c.r(bits(c.h, 9, 7)), static_cast<uint16_t>(cst), c.s()});
}
uint32_t cst5_12_11_15_13(uint16_t h) { return (bits(h, 12, 11) << 3) | bits(h, 15, 13); }
Result mvk5(const Ctx& c) {
  const int32_t v = sext(cst5_12_11_15_13(c.h), 5);
  return plain(op::Mvk{c.r(bits(c.h, 9, 7)), static_cast<uint16_t>(v), c.s()});
}
Result mvk_pred(const Ctx& c) {
  return predicated(op::Mvk{c.r(bits(c.h, 9, 7)), static_cast<uint16_t>(bit(c.h, 13)), c.s()},
                    creg_a0_b0(bit(c.h, 15)), bit(c.h, 14));
}
Result addk5(const Ctx& c) {
  return plain(op::AddK{c.r(bits(c.h, 9, 7)), static_cast<uint16_t>(cst5_12_11_15_13(c.h)), c.s()});
}

// ---- one-operand forms on a single register (op = bits 15..13) -----------------------------
//
// Op 2 negates on .L and .S (SUB of the register from the constant 0: the .L and .S constant
// subtraction is cst - src2) and op 3 subtracts one on every unit, as ADD -1 on .L, ADDK -1 on
// .S and SUB src2 - 1 on .D (whose constant subtraction is src2 - cst).

constexpr uint8_t kMinusOne = 0x1F;  // the 5-bit code of -1

Result unary_common(const Ctx& c, FuncUnit unit, uint8_t d) {
  switch (bits(c.h, 15, 13)) {
    case 0: return plain(op::Mvk{d, 0, c.s()});
    case 1: return plain(op::Mvk{d, 1, c.s()});
    case 5: return plain(op::AddU5{1, d, d, c.s(), unit});
    case 7: return plain(op::AluImm{AluImmKind::Xor, Rir{1, d, d, c.s(), false, unit}});
    default: return std::nullopt;
  }
}
Result unary_l(const Ctx& c) {
  const uint8_t d = c.r(bits(c.h, 9, 7));
  switch (bits(c.h, 15, 13)) {
    case 2: return plain(op::SubU5{0, d, d, c.s(), FuncUnit::L, false});
    case 3: return plain(op::AddU5{kMinusOne, d, d, c.s(), FuncUnit::L});
    default: return unary_common(c, FuncUnit::L, d);
  }
}
Result unary_s(const Ctx& c) {
  const uint8_t d = c.r(bits(c.h, 9, 7));
  switch (bits(c.h, 15, 13)) {
    case 2: return plain(op::SubU5{0, d, d, c.s(), FuncUnit::S, false});
    case 3: return plain(op::AddK{d, 0xFFFF, c.s()});
    case 6: return plain(op::MvcTo{d, ControlReg::C13, c.s(), false});
    default: return unary_common(c, FuncUnit::S, d);
  }
}
Result unary_d(const Ctx& c) {
  const uint8_t d = c.r(bits(c.h, 9, 7));
  switch (bits(c.h, 15, 13)) {
    case 2: return plain(op::SubU5{0, d, d, c.s(), FuncUnit::D, false});
    case 3: return plain(op::SubU5{1, d, d, c.s(), FuncUnit::D, false});
    default: return unary_common(c, FuncUnit::D, d);
  }
}

// ---- three-operand arithmetic ------------------------------------------------------------------

Rrr rrr3(const Ctx& c, FuncUnit unit) {
  return Rrr{c.r(bits(c.h, 15, 13)), c.r(bits(c.h, 9, 7)), c.r(bits(c.h, 6, 4)), c.s(),
             bit(c.h, 12) != 0, unit};
}

Result l_add(const Ctx& c) {
  const Rrr o = rrr3(c, FuncUnit::L);
  if (c.b.sat) return plain(op::SatAdd{RegOrS5::reg(o.src1), o.src2, o.dst, o.side, o.cross, false, false});
  return plain(op::Alu{AluKind::Add, o});
}
Result l_sub(const Ctx& c) {
  const Rrr o = rrr3(c, FuncUnit::L);
  if (c.b.sat) return plain(op::SatSub{RegOrS5::reg(o.src1), o.src2, o.dst, o.side, o.cross, false, false});
  return plain(op::Alu{AluKind::Sub, o});
}
// The constants 1 to 8 (field 0 read as 8) or, with bit 11, the 5-bit codes of -8 to -1.
uint8_t l_add_cst(uint16_t h) {
  const uint32_t f = bits(h, 15, 13);
  return u8(bit(h, 11) ? 24 + f : (f == 0 ? 8 : f));
}
Result l_addk(const Ctx& c) {
  return plain(op::AddU5{l_add_cst(c.h), c.r(bits(c.h, 9, 7)), c.r(bits(c.h, 6, 4)), c.s(), FuncUnit::L});
}
Result l_addk_x(const Ctx& c) {
  return plain(op::AddU5X{l_add_cst(c.h), c.r(bits(c.h, 9, 7)), c.r(bits(c.h, 6, 4)), c.s(), FuncUnit::L});
}

// Logic and compares whose one-bit destination names register 0 or 1 of the side (A0/A1 or
// B0/B1, the predicate registers) whatever RS is, like the constant compares below.
Rrr l2c(const Ctx& c) {
  return Rrr{c.r(bits(c.h, 15, 13)), c.r(bits(c.h, 9, 7)), u8(bit(c.h, 4)), c.s(), bit(c.h, 12) != 0,
             FuncUnit::L};
}
template <AluKind K>
Result l2c_logic(const Ctx& c) {
  return plain(op::Alu{K, l2c(c)});
}
template <CmpKind K>
Result l2c_cmp(const Ctx& c) {
  const Rrr o = l2c(c);
  return plain(op::CmpLong{K, CmpLongOps{o.src1, o.src2, o.dst, o.side, o.cross, false, false}});
}
Result l2c_cmplt(const Ctx& c) {
  const Rrr o = l2c(c);
  return plain(op::CmpLtL{o.src1, o.src2, o.dst, o.side, o.cross, false, false, false});
}
Result lx3c_cmpeq(const Ctx& c) {
  return plain(op::CmpLong{CmpKind::Eq, CmpLongOps{u8(bits(c.h, 15, 13)), c.r(bits(c.h, 9, 7)),
                                                   u8(bit(c.h, 11)), c.s(), false, true, false}});
}
Result lx1c_cmp(const Ctx& c) {
  const uint8_t src1 = u8(bit(c.h, 13)), src2 = c.r(bits(c.h, 9, 7)), dst = u8(bit(c.h, 11));
  auto cmp = [&](CmpKind k) {
    return plain(op::CmpLong{k, CmpLongOps{src1, src2, dst, c.s(), false, true, false}});
  };
  switch (bits(c.h, 15, 14)) {
    case 0: return plain(op::CmpLtL{src1, src2, dst, c.s(), false, true, false, false});
    case 1: return cmp(CmpKind::Gt);
    case 2: return cmp(CmpKind::LtU);
    default: return cmp(CmpKind::GtU);
  }
}

// ---- .M ------------------------------------------------------------------------------------------

// The multiply forms of the 32-bit .M opcodes MPY, MPYH, MPYLH, MPYHL and of their saturating
// versions SMPY, SMPYH, SMPYLH, SMPYHL, indexed by bits 6..5.
constexpr MpyForm kCompactMpy[4] = {
    {0x19, false, false, true, true, false, false},
    {0x01, true, true, true, true, false, false},
    {0x11, false, true, true, true, false, false},
    {0x09, true, false, true, true, false, false},
};
constexpr MpyForm kCompactSmpy[4] = {
    {0x1A, false, false, true, true, true, false},
    {0x02, true, true, true, true, true, false},
    {0x12, false, true, true, true, true, false},
    {0x0A, true, false, true, true, true, false},
};
Result mpy(const Ctx& c) {
  const uint32_t k = bits(c.h, 6, 5);
  return plain(op::Mpy{c.b.sat ? kCompactSmpy[k] : kCompactMpy[k], c.r(bits(c.h, 15, 13)),
                       c.r(bits(c.h, 9, 7)), c.r(2 * bits(c.h, 11, 10)), c.s(), bit(c.h, 12) != 0});
}

// ---- compact branches (BR set, bits 3..1 = 101) -----------------------------------------------

Insn branch(const Ctx& c) {
  const uint32_t f = bits(c.h, 5, 4);
  if (f == 1) return plain(op::CallP{sext(bits(c.h, 15, 6), 10), c.s()});
  op::BNopDisp b{};
  b.compact = true;
  if (bits(c.h, 15, 14) == 3) {
    b.cst12 = static_cast<int32_t>(bits(c.h, 13, 6));
    b.cycles = 5;
  } else {
    b.cst12 = sext(bits(c.h, 12, 6), 7);
    b.cycles = u8(bits(c.h, 15, 13));
  }
  if (f == 0) return plain(b);
  return predicated(b, creg_a0_b0(bit(c.h, 0)), bit(c.h, 4));
}

// ---- .S and .D arithmetic, shifts and fields ---------------------------------------------------

Result s_add(const Ctx& c) {
  if (c.b.br) return branch(c);
  return plain(op::Alu{c.b.sat ? AluKind::SatAddS : AluKind::Add, rrr3(c, FuncUnit::S)});
}
Result s_sub(const Ctx& c) {
  if (c.b.br) return branch(c);
  return plain(op::Alu{AluKind::Sub, rrr3(c, FuncUnit::S)});
}
// The 3-bit shift amount of the three-operand SHL / SHR: 1 to 6 as encoded, 0 for 16 and 7 for
// 8 (the shifts by a half-word and a byte, which compiled code needs far more than 0 and 7).
constexpr uint8_t kShift3[8] = {16, 1, 2, 3, 4, 5, 6, 8};
template <AluImmKind K>
Result s_shift3(const Ctx& c) {
  if (c.b.br) return branch(c);
  return plain(op::AluImm{K, Rir{kShift3[bits(c.h, 15, 13)], c.r(bits(c.h, 9, 7)), c.r(bits(c.h, 6, 4)),
                                 c.s(), bit(c.h, 12) != 0, FuncUnit::S}});
}
// ADD / SUB whose first source is also the destination.
template <AluKind K, FuncUnit U>
Result two_operand(const Ctx& c) {
  const uint8_t d = c.r(bits(c.h, 15, 13));
  return plain(op::Alu{K, Rrr{d, c.r(bits(c.h, 9, 7)), d, c.s(), bit(c.h, 12) != 0, U}});
}
template <AluImmKind K>
Result s_shift5(const Ctx& c) {
  const AluImmKind kind = (K == AluImmKind::Shru && c.b.sat) ? AluImmKind::SatShl : K;
  const uint8_t d = c.r(bits(c.h, 9, 7));
  return plain(op::AluImm{kind, Rir{u8(cst5_12_11_15_13(c.h)), d, d, c.s(), false, FuncUnit::S}});
}
template <AluKind K>
Result s_shift_reg(const Ctx& c) {
  const uint8_t d = c.r(bits(c.h, 9, 7));
  return plain(op::Alu{K, Rrr{c.r(bits(c.h, 15, 13)), d, d, c.s(), false, FuncUnit::S}});
}
template <bool Set>
Result set_clr(const Ctx& c) {
  return plain(op::BitField{c.r(bits(c.h, 9, 7)), u8(cst5_12_11_15_13(c.h)), Set, c.s()});
}
// EXTU src2, cst, 31 into A0 / B0: a bit test whose result is a predicate register, so RS does
// not move the destination (as for the compares, whose one-bit destinations it leaves alone).
Result extu_sc5(const Ctx& c) {
  return plain(op::ExtField{Signedness::Unsigned, RiiR{c.r(bits(c.h, 9, 7)), u8(cst5_12_11_15_13(c.h)),
                                                       31, 0, c.s()}});
}
template <Signedness K>
Result ext_half(const Ctx& c) {
  const uint8_t cst = u8(16 + 8 * bit(c.h, 11));
  return plain(op::ExtField{K, RiiR{c.r(bits(c.h, 9, 7)), cst, cst, c.r(bits(c.h, 15, 13)), c.s()}});
}
Result addaw_b15(const Ctx& c) {
  return plain(op::AddScaled{ScaledIndex::u5(u8(cst5_12_11_15_13(c.h))), 15, Side::B,
                             c.r(bits(c.h, 9, 7)), c.s(), 4});
}
uint8_t b15_adjust(uint16_t h) { return u8((bits(h, 9, 8) << 3) | bits(h, 15, 13)); }
Result addaw_sp(const Ctx& c) {
  return plain(op::AddScaled{ScaledIndex::u5(b15_adjust(c.h)), 15, Side::B, 15, Side::B, 4});
}
Result subaw_sp(const Ctx& c) {
  return plain(op::SubScaled{ScaledIndex::u5(b15_adjust(c.h)), 15, 15, Side::B, 4});
}

// ---- loads and stores ----------------------------------------------------------------------------

// Single accesses, by DSZ, for sz = 1 (bit 9): {load kind, store kind}.
constexpr uint8_t kByteHalfKinds[8][2] = {
    {1, 5}, {0, 5}, {3, 6}, {2, 6}, {4, 7}, {0, 5}, {12, 13}, {2, 6},
};
constexpr uint8_t kLdw = 4, kStw = 7;

Insn single_access(bool load, uint8_t kind, uint8_t base, Side base_side, uint32_t offset,
                   uint8_t mode, bool r_bit, uint8_t data, Side data_side) {
  if (load) {
    if (base_side == data_side) return plain(op::Load{kind, base, offset, mode, r_bit, data, data_side});
    return plain(op::LoadX{kind, base, offset, mode, r_bit, data, base_side, data_side});
  }
  if (base_side == data_side) return plain(op::Store{kind, base, offset, mode, r_bit, data, data_side});
  return plain(op::StoreX{kind, base, offset, mode, r_bit, data, base_side, data_side});
}

// The pointer forms: base A4-A7 / B4-B7 on side bit 0, data register on side bit 12. A
// non-aligned double word (LDNDW / STNDW) takes its constant and register offsets in bytes, but
// steps its pointer by whole double words in the increment and decrement forms, like the other
// double-word and single accesses (compiled loops stream through arrays with them).
Insn pointer_access(const Ctx& c, uint32_t offset, uint8_t mode, bool r_bit, bool ndw_scaled) {
  const bool load = bit(c.h, 3) != 0;
  const uint8_t base = u8(4 + bits(c.h, 8, 7));
  const Side base_side = c.s();
  const Side data_side = side_of_bit(bit(c.h, 12));
  const bool sz = bit(c.h, 9) != 0;
  if (!sz && c.b.dsz >= 4) {  // a double word, the pair named by bits 6..5
    const uint8_t pair = c.r(2 * bits(c.h, 6, 5));
    const uint8_t dw_mode = r_bit ? uint8_t{5} : mode;
    if (bit(c.h, 4) == 0) {
      if (load) return plain(op::LdDw{base, offset, dw_mode, pair, base_side, data_side});
      return plain(op::StDw{base, offset, dw_mode, pair, base_side, data_side});
    }
    if (load) return plain(op::LdNdw{base, offset, dw_mode, ndw_scaled, pair, base_side, data_side});
    return plain(op::StNdw{base, offset, dw_mode, ndw_scaled, pair, base_side, data_side});
  }
  const uint8_t kind = sz ? kByteHalfKinds[c.b.dsz][load ? 0 : 1] : (load ? kLdw : kStw);
  return single_access(load, kind, base, base_side, offset, mode, r_bit, c.r(bits(c.h, 6, 4)), data_side);
}
Result ptr_cst(const Ctx& c) {
  return pointer_access(c, (bit(c.h, 11) << 3) | bits(c.h, 15, 13), 1, false, false);
}
Result ptr_reg(const Ctx& c) { return pointer_access(c, c.r(bits(c.h, 15, 13)), 1, true, false); }
Result ptr_postinc(const Ctx& c) { return pointer_access(c, 1 + bit(c.h, 13), 11, false, true); }
Result ptr_predec(const Ctx& c) { return pointer_access(c, 1 + bit(c.h, 13), 8, false, true); }

Result b15_word(const Ctx& c) {
  const bool load = bit(c.h, 3) != 0;
  const uint32_t offset = (bits(c.h, 9, 7) << 2) | bits(c.h, 14, 13);
  return single_access(load, load ? kLdw : kStw, 15, Side::B, offset, 1, false, c.r(bits(c.h, 6, 4)),
                       side_of_bit(bit(c.h, 12)));
}
Result stw_b15_postdec(const Ctx& c) {
  return single_access(false, kStw, 15, Side::B, 1 + bit(c.h, 13), 10, false, u8(bits(c.h, 10, 7)),
                       side_of_bit(bit(c.h, 12)));
}
Result ldw_b15_preinc(const Ctx& c) {
  return single_access(true, kLdw, 15, Side::B, 1 + bit(c.h, 13), 9, false, u8(bits(c.h, 10, 7)),
                       side_of_bit(bit(c.h, 12)));
}
Result stdw_b15_postdec(const Ctx& c) {
  return plain(op::DwStack{u8(bits(c.h, 10, 7)), side_of_bit(bit(c.h, 12)), 2 + 2 * bit(c.h, 13), 10, false});
}
Result lddw_b15_preinc(const Ctx& c) {
  return plain(op::DwStack{u8(bits(c.h, 10, 7)), side_of_bit(bit(c.h, 12)), 2 + 2 * bit(c.h, 13), 9, true});
}

// ---- the pattern table ------------------------------------------------------------------------------

struct Row {
  CompactPattern pattern;
  Result (*decode)(const Ctx&);
};

// clang-format off
constexpr Row kRows[] = {
    // control and loop buffer
    {{0x1C7E, 0x0C6E, "NOP"}, nop},
    {{0xBC7E, 0x0C66, "SPLOOP / SPLOOPD"}, sploop},
    {{0xBC7E, 0x8C66, "SPLOOPD predicated"}, sploopd_pred},
    {{0x3C7E, 0x1C66, "SPKERNEL"}, spkernel},
    {{0x3C7E, 0x2C66, "SPMASK"}, spmask},
    {{0x3C7E, 0x3C66, "SPMASKR"}, spmask},
    {{0x187E, 0x006E, "BNOP register"}, bnop_reg},
    // moves and constants
    {{0x0076, 0x0006, "MV to compact set"}, mv_to_low},
    {{0x007E, 0x0016, "MV to compact set"}, mv_to_low},
    {{0x0076, 0x0046, "MV from compact set"}, mv_from_low},
    {{0x007E, 0x0056, "MV from compact set"}, mv_from_low},
    {{0x001E, 0x0012, "MVK 8-bit"}, mvk8},
    {{0x0C7E, 0x0426, "MVK 5-bit"}, mvk5},
    {{0x0C7E, 0x0C26, "MVK 5-bit"}, mvk5},
    {{0x1C76, 0x0866, "MVK predicated"}, mvk_pred},
    {{0x1C7E, 0x0876, "MVK predicated"}, mvk_pred},
    {{0x0C7E, 0x042E, "ADDK"}, addk5},
    {{0x0C7E, 0x0C2E, "ADDK"}, addk5},
    // one-operand forms
    {{0x1C7E, 0x1866, "one-operand .L"}, unary_l},
    {{0x1C7E, 0x186E, "one-operand .S"}, unary_s},
    {{0x1C7E, 0x1876, "one-operand .D"}, unary_d},
    // .L
    {{0x0C0E, 0x0000, "ADD .L"}, l_add},
    {{0x0C0E, 0x0800, "SUB .L"}, l_sub},
    {{0x140E, 0x0400, "ADD .L constant"}, l_addk},
    {{0x140E, 0x1400, "ADD .L constant, cross path"}, l_addk_x},
    {{0x0C6E, 0x0408, "AND .L"}, l2c_logic<AluKind::And>},
    {{0x0C6E, 0x0428, "OR .L"}, l2c_logic<AluKind::Or>},
    {{0x0C6E, 0x0448, "XOR .L"}, l2c_logic<AluKind::Xor>},
    {{0x0C6E, 0x0468, "CMPEQ .L"}, l2c_cmp<CmpKind::Eq>},
    {{0x0C6E, 0x0C28, "CMPGT .L"}, l2c_cmp<CmpKind::Gt>},
    {{0x0C6E, 0x0C48, "CMPLTU .L"}, l2c_cmp<CmpKind::LtU>},
    {{0x0C6E, 0x0C68, "CMPGTU .L"}, l2c_cmp<CmpKind::GtU>},
    {{0x0C6E, 0x0C08, "CMPLT .L"}, l2c_cmplt},
    {{0x147E, 0x0026, "CMPEQ .L constant"}, lx3c_cmpeq},
    {{0xD47E, 0x1026, "CMPLT .L constant"}, lx1c_cmp},
    {{0xD47E, 0x5026, "CMPGT .L constant"}, lx1c_cmp},
    {{0xD47E, 0x9026, "CMPLTU .L constant"}, lx1c_cmp},
    {{0xD47E, 0xD026, "CMPGTU .L constant"}, lx1c_cmp},
    // .M
    {{0x001E, 0x001E, "MPY family"}, mpy},
    // .S and .D
    {{0x0C0E, 0x000A, "ADD .S / branch"}, s_add},
    {{0x0C0E, 0x080A, "SUB .S / branch"}, s_sub},
    {{0x0C0E, 0x040A, "SHL .S constant / branch"}, s_shift3<AluImmKind::Shl>},
    {{0x0C0E, 0x0C0A, "SHR .S constant / branch"}, s_shift3<AluImmKind::Shr>},
    {{0x0C7E, 0x002E, "ADD .S two operands"}, two_operand<AluKind::Add, FuncUnit::S>},
    {{0x0C7E, 0x082E, "SUB .S two operands"}, two_operand<AluKind::Sub, FuncUnit::S>},
    {{0x0C7E, 0x0036, "ADD .D two operands"}, two_operand<AluKind::Add, FuncUnit::D>},
    {{0x0C7E, 0x0836, "SUB .D two operands"}, two_operand<AluKind::Sub, FuncUnit::D>},
    {{0x047E, 0x0402, "SHL .S 5-bit constant"}, s_shift5<AluImmKind::Shl>},
    {{0x047E, 0x0422, "SHR .S 5-bit constant"}, s_shift5<AluImmKind::Shr>},
    {{0x047E, 0x0442, "SHRU .S 5-bit constant"}, s_shift5<AluImmKind::Shru>},
    {{0x1C7E, 0x0462, "SHL .S register"}, s_shift_reg<AluKind::Shl>},
    {{0x1C7E, 0x0C62, "SHR .S register"}, s_shift_reg<AluKind::Shr>},
    {{0x1C7E, 0x1462, "SHRU .S register"}, s_shift_reg<AluKind::ShruReg>},
    {{0x1C7E, 0x1C62, "SSHL .S register"}, s_shift_reg<AluKind::SatShlReg>},
    {{0x047E, 0x0022, "SET"}, set_clr<true>},
    {{0x047E, 0x0042, "CLR"}, set_clr<false>},
    {{0x047E, 0x0002, "EXTU to register 0"}, extu_sc5},
    {{0x147E, 0x0062, "EXT half"}, ext_half<Signedness::Signed>},
    {{0x147E, 0x1062, "EXTU half"}, ext_half<Signedness::Unsigned>},
    {{0x047E, 0x0436, "ADDAW from B15"}, addaw_b15},
    {{0x1CFE, 0x0C76, "ADDAW B15"}, addaw_sp},
    {{0x1CFE, 0x0CF6, "SUBAW B15"}, subaw_sp},
    // loads and stores
    {{0x0406, 0x0004, "pointer + constant"}, ptr_cst},
    {{0x0C06, 0x0404, "pointer + register"}, ptr_reg},
    {{0xCC06, 0x0C04, "pointer post-increment"}, ptr_postinc},
    {{0xCC06, 0x4C04, "pointer pre-decrement"}, ptr_predec},
    {{0x8C06, 0x8C04, "B15 + constant"}, b15_word},
    {{0xD87F, 0x0077, "STW B15 post-decrement"}, stw_b15_postdec},
    {{0xD87F, 0x1077, "STW B15 post-decrement"}, stw_b15_postdec},
    {{0xD87F, 0x4077, "LDW B15 pre-increment"}, ldw_b15_preinc},
    {{0xD87F, 0x5077, "LDW B15 pre-increment"}, ldw_b15_preinc},
    {{0xC87F, 0x8077, "STDW B15 post-decrement"}, stdw_b15_postdec},
    {{0xC87F, 0xC077, "LDDW B15 pre-increment"}, lddw_b15_preinc},
};
// clang-format on

constexpr std::size_t kRowCount = std::size(kRows);
static_assert(kRowCount < 255);
constexpr uint8_t kNoRow = 0xFF;

// Row index of every halfword, built once: decoding is one table load and one call. Each row
// writes the halfwords its pattern matches, found by walking the subsets of the bits its mask
// leaves free, from the last row to the first so that the first matching row wins. The rows are
// disjoint (checked by the tests), so the build touches each halfword about once.
const std::array<uint8_t, 65536>& row_index() {
  static const std::array<uint8_t, 65536> table = [] {
    std::array<uint8_t, 65536> t{};
    t.fill(kNoRow);
    for (std::size_t i = kRowCount; i-- > 0;) {
      const uint32_t value = kRows[i].pattern.value;
      const uint32_t free = ~uint32_t{kRows[i].pattern.mask} & 0xFFFFu;
      if ((value & free) != 0) continue;  // a pattern no halfword matches
      for (uint32_t sub = free;; sub = (sub - 1) & free) {
        t[value | sub] = static_cast<uint8_t>(i);
        if (sub == 0) break;
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

std::expected<Insn, CpuFault> decode16(uint16_t h, uint32_t pc, const CompactBits& bits) noexcept {
  const uint8_t row = row_index()[h];
  if (row != kNoRow) {
    if (Result r = kRows[row].decode(Ctx{h, bits})) return *r;
  }
  return std::unexpected(CpuFault::decode(pc, h, kDecodeCompactNotImplemented));
}

std::size_t compact_pattern_count() noexcept { return kRowCount; }
const CompactPattern& compact_pattern(std::size_t i) noexcept { return kRows[i].pattern; }

std::optional<UnitSide> compact_unit(uint16_t h) noexcept {
  const uint8_t s = h & 1;
  if ((h & 0x6) == 0x4) {  // loads and stores: D on the base register's side
    const bool b15_base = (h & 0x8C06) == 0x8C04;
    return UnitSide{FuncUnit::D, b15_base ? uint8_t{1} : s};
  }
  if ((h & 0x1E) == 0x1E) return UnitSide{FuncUnit::M, s};
  switch ((h >> 1) & 7) {
    case 0: case 4: return UnitSide{FuncUnit::L, s};
    case 1: case 5: return UnitSide{FuncUnit::S, s};
    case 3: {  // b3..1 = 011: .L or .D by bit 4, with the loop-buffer forms apart
      if ((h & 0x7F) == 0x77) return UnitSide{FuncUnit::D, 1};  // B15 stack accesses
      if ((h & 0x7E) == 0x66 && (h & 0x0C00) == 0x0C00) return std::nullopt;  // SPLOOP, SPKERNEL, SPMASK
      return UnitSide{(h & 0x10) ? FuncUnit::D : FuncUnit::L, s};
    }
    case 7: {  // b4..1 = 0111 (b4 = 1 is the .M form above)
      if ((h & 0x7E) == 0x6E && (h & 0x0C00) == 0x0C00) return std::nullopt;  // NOP
      return UnitSide{FuncUnit::S, s};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace quimbo::cpu
