// The 32-bit decoder. A word is first checked for its predicate field and the few special
// words (loop-buffer control, interrupt control, NOP); then its low bits select one of the
// instruction formats, and each format's opcode field indexes a table of rows. A row names a
// builder, up to two arguments (a kind, a unit, a flag set) and the register checks that make
// the word invalid (odd pair registers, a forbidden cross path).
#include "cpu/isa/decode32.hpp"

#include <array>
#include <initializer_list>

namespace quimbo::cpu {
namespace {

// ---- fields ------------------------------------------------------------------------------

constexpr uint32_t bits(uint32_t w, unsigned hi, unsigned lo) {
  // The field must be narrower than 32 bits, because shifting 1u by 32 is undefined. For bits(w,
  // 31, 28) the word moves down by 28 and the mask is (1 << 4) - 1 = 0xF.
  return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}
constexpr int32_t sbits(uint32_t w, unsigned hi, unsigned lo) {
  // The field is moved up until its top bit is bit 31, and the arithmetic shift back down copies
  // that bit into the upper ones. A 7-bit field of 0x7F becomes 0xFE000000 and then -1, while 0x3F
  // stays 63.
  const unsigned n = hi - lo + 1;
  const uint32_t v = bits(w, hi, lo);
  return static_cast<int32_t>(v << (32 - n)) >> (32 - n);
}
// A 5-bit signed field widened to the 16-bit constant of MVK.
constexpr uint16_t sext5_to16(uint32_t f) {
  // Shifting by 3 puts bit 4 of the field into the sign bit of an int8_t, and the shift back
  // spreads it. 0x0F gives 0x000F, 0x10 gives 0xFFF0 and 0x1F gives 0xFFFF. Bits above the fifth
  // are lost in the int8_t cast.
  return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(f << 3) >> 3));
}

// The register-format fields of one word.
struct Fields {
  // The whole word is kept because some builders read fields that cut across the register fields,
  // such as the 10-bit displacement of b_bpos_bdec, or compare fixed bits that no other member
  // holds.
  uint32_t word;
  uint8_t dst;
  uint8_t src2;
  uint8_t src1;
  // Bit 12 of the word. It is not a cross-path bit in every format: decode_formats clears it for
  // the plain .D format, and b_bpos_bdec uses it to choose between two operations.
  bool x;
  Side s;
  // The unit of the format, which is not always the unit that executes: the floating-point
  // builders take theirs from the row instead.
  FuncUnit unit;
  // Index into the format's table. Its width has to match the table size, because run_row does no
  // range check.
  uint8_t opcode;
};

// The register fields sit at the same bits in each format that uses this function, but the opcode
// differs in position and width, so the caller extracts it.
Fields fields_of(uint32_t w, FuncUnit unit, uint8_t opcode) {
  return {w,
          static_cast<uint8_t>(bits(w, 27, 23)),
          static_cast<uint8_t>(bits(w, 22, 18)),
          static_cast<uint8_t>(bits(w, 17, 13)),
          bits(w, 12, 12) != 0,
          side_of_bit(bits(w, 1, 1)),
          unit,
          opcode};
}

// ---- rows --------------------------------------------------------------------------------

enum Check : uint8_t {
  // The values are single bits, so a row can combine several. All but kXIgnored are conditions
  // that passes() tests.
  kDstEven = 1,    // the destination is a register pair
  kSrc1Even = 2,   // src1 is a register pair
  kSrc2Even = 4,   // src2 is a register pair
  kXFaults = 8,    // the cross path is not available
  // A pair that starts at register 31 would need a register 32, so that single start is refused
  // while other odd starts are let through.
  kDstNot31 = 16,  // a pair destination that may start at an odd register, but not at 31
  // Not a reason to reject: run_row clears x before calling the builder, so a word with the bit
  // set decodes to the same operation as one without it.
  kXIgnored = 32,  // the x bit is not part of the operation
  kAllEven = kDstEven | kSrc1Even | kSrc2Even,
};

// A builder writes the operation for fields f and its row's arguments, or returns false when
// a sub-field makes the word invalid.
using Build = bool (*)(const Fields& f, uint8_t a, uint8_t b, InsnOp& out);

// One table entry. It is plain constant data, so the tables can be built at compile time, and the
// meaning of a and b depends entirely on the builder.
struct Row {
  // A null builder marks an opcode that has no instruction; run_row turns it into a failed decode.
  Build build = nullptr;
  uint8_t a = 0;
  uint8_t b = 0;
  // A combination of Check bits; 0 accepts any register numbers and either value of x.
  uint8_t checks = 0;
};

struct RowDef {
  uint8_t opcode;
  Row row;
};

// Opcodes not listed keep the default Row and so stay invalid. The tables are constexpr, so an
// opcode of N or more stops the build instead of writing out of bounds, but a repeated opcode is
// not noticed: the later row replaces the earlier one.
template <std::size_t N>
constexpr std::array<Row, N> table(std::initializer_list<RowDef> defs) {
  std::array<Row, N> t{};
  for (const RowDef& d : defs) t[d.opcode] = d.row;
  return t;
}

// Tests the raw fields against the row's conditions. With kDstEven | kSrc2Even | kXFaults, dst 4
// and src2 6 with x clear pass, whereas dst 5, src2 7 or a set x bit each fail the word.
bool passes(const Fields& f, uint8_t checks) {
  if ((checks & kDstEven) && (f.dst & 1)) return false;
  if ((checks & kSrc1Even) && (f.src1 & 1)) return false;
  if ((checks & kSrc2Even) && (f.src2 & 1)) return false;
  if ((checks & kXFaults) && f.x) return false;
  if ((checks & kDstNot31) && f.dst == 31) return false;
  return true;
}

// Common path of the table-driven formats: look up, check, adjust x, build. The caller must choose
// a table as large as the opcode field, which means 128 rows for 7 bits, 64 for 6, 32 for 5 and 16
// for 4.
template <std::size_t N>
bool run_row(const std::array<Row, N>& t, Fields f, InsnOp& out) {
  const Row& r = t[f.opcode];
  // The null test has to come first, since an empty row has no checks and would otherwise reach
  // the call through a null pointer.
  if (!r.build || !passes(f, r.checks)) return false;
  // The fields were passed by value, so clearing x here does not alter the caller's copy.
  if (r.checks & kXIgnored) f.x = false;
  return r.build(f, r.a, r.b, out);
}

// ---- builders ----------------------------------------------------------------------------

template <class T>
constexpr T cast(uint8_t v) {
  return static_cast<T>(v);
}
// Counterpart of cast(): it narrows an enumerator to the byte stored in a row, and the builder
// casts it back to the enum it expects. Nothing ties the two enums together, so a row must pair
// each builder with a kind of the right enum.
constexpr uint8_t u(auto e) { return static_cast<uint8_t>(e); }

// The unit comes from the fields, which lets the .L, .S and .D tables share this builder.
bool b_alu(const Fields& f, uint8_t kind, uint8_t, InsnOp& out) {
  out.emplace<op::Alu>(cast<AluKind>(kind), Rrr{f.src1, f.src2, f.dst, f.s, f.x, f.unit});
  return true;
}
// .D SUB: the encoding names the subtrahend in the src1 field.
bool b_alu_swap(const Fields& f, uint8_t kind, uint8_t, InsnOp& out) {
  out.emplace<op::Alu>(cast<AluKind>(kind), Rrr{f.src2, f.src1, f.dst, f.s, f.x, f.unit});
  return true;
}
// Here the src1 field is a constant, not a register number, and it is passed on as the raw 5-bit
// value.
bool b_alu_imm(const Fields& f, uint8_t kind, uint8_t, InsnOp& out) {
  out.emplace<op::AluImm>(cast<AluImmKind>(kind), Rir{f.src1, f.src2, f.dst, f.s, f.x, f.unit});
  return true;
}
// The cross-path form is an operation of its own, so x selects the type; b_sub_u5 passes x as an
// argument instead.
bool b_add_u5(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  if (f.x)
    out.emplace<op::AddU5X>(f.src1, f.src2, f.dst, f.s, f.unit);
  else
    out.emplace<op::AddU5>(f.src1, f.src2, f.dst, f.s, f.unit);
  return true;
}
bool b_sub_u5(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  out.emplace<op::SubU5>(f.src1, f.src2, f.dst, f.s, f.unit, f.x);
  return true;
}
// a = 0: minuend in src1 (.L); a = 1: minuend in src2 (.S extended).
bool b_sub_xsrc1(const Fields& f, uint8_t a, uint8_t, InsnOp& out) {
  if (a)
    out.emplace<op::SubXSrc1>(f.src2, f.src1, f.dst, f.s, f.x);
  else
    out.emplace<op::SubXSrc1>(f.src1, f.src2, f.dst, f.s, f.x);
  return true;
}

// Saturating add/sub flags.
enum : uint8_t { kLhsS5 = 1, kCrossSrc1 = 2, kLong = 4 };
// The argument a is a set of the flags above. The row for opcode 0x2C passes kLhsS5 | kLong = 5,
// giving a constant left operand and the long form with crossSrc1 false; opcode 0x0F passes 0 for
// the plain register form.
template <class T>
bool b_sat_arith(const Fields& f, uint8_t a, uint8_t, InsnOp& out) {
  const RegOrS5 lhs = (a & kLhsS5) ? RegOrS5::s5(f.src1) : RegOrS5::reg(f.src1);
  out.emplace<T>(lhs, f.src2, f.dst, f.s, f.x, (a & kCrossSrc1) != 0, (a & kLong) != 0);
  return true;
}

// Operations whose fields are exactly src1, src2, dst, side, cross.
template <class T>
bool b_rrr(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  out.emplace<T>(f.src1, f.src2, f.dst, f.s, f.x);
  return true;
}
// ... src1 (or a 5-bit constant, or src_lo), src2, dst, side.
template <class T>
bool b_rrr_no_cross(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  // The x bit is not handed on here, so each row that uses this builder carries kXFaults or
  // kXIgnored. A new row without either would accept a set x bit and lose it.
  out.emplace<T>(f.src1, f.src2, f.dst, f.s);
  return true;
}
// ... src2, dst, side, cross.
template <class T>
bool b_rr(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  out.emplace<T>(f.src2, f.dst, f.s, f.x);
  return true;
}
// ... src1, src2, dst, side, cross and one flag.
template <class T>
bool b_rrr_flag(const Fields& f, uint8_t flag, uint8_t, InsnOp& out) {
  out.emplace<T>(f.src1, f.src2, f.dst, f.s, f.x, flag != 0);
  return true;
}

bool b_addu(const Fields& f, uint8_t long_src2, uint8_t, InsnOp& out) {
  // The long form always reports no cross path. Its row, 0x29, already rejects words with x set,
  // so no information is dropped.
  out.emplace<op::Addu>(f.src1, f.src2, f.dst, f.s, long_src2 ? false : f.x, false, long_src2 != 0);
  return true;
}
bool b_subu(const Fields& f, uint8_t cross_src1, uint8_t, InsnOp& out) {
  out.emplace<op::Subu>(f.src1, f.src2, f.dst, f.s, f.x, cross_src1 != 0);
  return true;
}
bool b_sub_long(const Fields& f, uint8_t cross_src1, uint8_t, InsnOp& out) {
  out.emplace<op::SubLong>(f.src1, f.src2, f.dst, f.s, f.x, cross_src1 != 0);
  return true;
}
bool b_sat(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  // The constant false stands for the cross flag; the row has kXFaults, so x is known to be clear
  // at this point.
  out.emplace<op::Sat>(f.src2, f.dst, f.s, false);
  return true;
}

// Compares: the two low opcode bits choose a constant src1 and a 40-bit src2.
bool cmp_form(const Fields& f, bool& cst5, bool& long_src2) {
  // Opcode 0x46 ends in binary 10 and gives a constant src1 with a short src2, while 0x45 ends in
  // 01 and gives a register src1 with a long src2. The checks live here and not in the rows,
  // because they differ among the four forms that share one builder.
  switch (f.opcode & 3) {
    // A long src2 must be an even pair. The constant form also refuses x, unlike the register form
    // below, where x is passed on.
    case 0: cst5 = true, long_src2 = true; return !f.x && !(f.src2 & 1);
    case 1: cst5 = false, long_src2 = true; return !(f.src2 & 1);
    case 2: cst5 = true, long_src2 = false; return true;
    default: cst5 = false, long_src2 = false; return true;
  }
}
bool b_cmp(const Fields& f, uint8_t kind, uint8_t, InsnOp& out) {
  bool cst5, long_src2;
  if (!cmp_form(f, cst5, long_src2)) return false;
  out.emplace<op::CmpLong>(cast<CmpKind>(kind), CmpLongOps{f.src1, f.src2, f.dst, f.s, f.x, cst5, long_src2});
  return true;
}
// Signed less-than has its own operation type instead of a CmpKind, but shares the operand rules
// of cmp_form with the other compares.
bool b_cmplt(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  bool cst5, long_src2;
  if (!cmp_form(f, cst5, long_src2)) return false;
  out.emplace<op::CmpLtL>(f.src1, f.src2, f.dst, f.s, f.x, cst5, false, long_src2);
  return true;
}
bool b_norm(const Fields& f, uint8_t is_long, uint8_t, InsnOp& out) {
  out.emplace<op::Norm>(f.src2, f.dst, f.s, f.x, is_long != 0);
  return true;
}
// Opcode 0x6A passes 0 and reads the src1 field as an unsigned constant 0 to 31; 0x6B passes 1 and
// reads the same bits as a register number.
bool b_lmbd(const Fields& f, uint8_t reg, uint8_t, InsnOp& out) {
  out.emplace<op::Lmbd>(reg ? RegOrU5::reg(f.src1) : RegOrU5::u5(f.src1), f.src2, f.dst, f.s, f.x);
  return true;
}
bool b_unary(const Fields& f, uint8_t kind, uint8_t, InsnOp& out) {
  out.emplace<op::Unary>(cast<UnaryKind>(kind), Rr{f.src2, f.dst, f.s, f.x, f.unit});
  return true;
}
// .L opcode 0x1A: a one-source group selected by the src1 field (5 is MVK).
bool b_unary_l(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  // The order is the encoding: entry i is the operation for src1 = i, so entries must not be
  // moved.
  static constexpr UnaryKind kKinds[] = {UnaryKind::AbsL, UnaryKind::Swap4, UnaryKind::UnpkLu4,
                                         UnaryKind::UnpkHu4, UnaryKind::Abs2};
  if (f.src1 < 5) return b_unary(f, u(kKinds[f.src1]), 0, out);
  if (f.src1 == 5) {
    // src1 is used up as the selector, so the constant comes from the src2 field. A field of 0x1E
    // becomes 0xFFFE, which is -2 as a 16-bit value.
    out.emplace<op::Mvk>(f.dst, sext5_to16(f.src2), f.s);
    return true;
  }
  // Selectors 6 to 31 are invalid.
  return false;
}
// .S opcode 0x3C: ABSSP, UNPKLU4, UNPKHU4 by the src1 field.
bool b_unary_s(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  switch (f.src1) {
    case 0: return b_unary(f, u(UnaryKind::AbsSp), 0, out);
    case 2: return b_unary(f, u(UnaryKind::UnpkLu4), 0, out);
    case 3: return b_unary(f, u(UnaryKind::UnpkHu4), 0, out);
    default: return false;
  }
}
// .M extended opcode 0x03: a one-source group selected by the src1 field.
bool b_unary_m(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  // Selectors 0 to 23 and 27 have no operation and make the word invalid. 28 and 29 share one type
  // and differ only in its last flag.
  switch (f.src1) {
    case 24: out.emplace<op::Xpnd4>(f.src2, f.dst, f.s, f.x); return true;
    case 25: out.emplace<op::Xpnd2>(f.src2, f.dst, f.s, f.x); return true;
    case 26: out.emplace<op::Mvd>(f.src2, f.dst, f.s, f.x); return true;
    case 28: out.emplace<op::Shuffle>(f.src2, f.dst, f.s, f.x, false); return true;
    case 29: out.emplace<op::Shuffle>(f.src2, f.dst, f.s, f.x, true); return true;
    case 30: out.emplace<op::Bitc4>(f.src2, f.dst, f.s, f.x); return true;
    case 31: out.emplace<op::Bitr>(f.src2, f.dst, f.s, f.x); return true;
    default: return false;
  }
}

// Floating point; b is the unit. The _swap forms name src1 in the src2 field and back.
bool b_fbin(const Fields& f, uint8_t kind, uint8_t unit, InsnOp& out) {
  // The unit is taken from the row because the .L table also holds operations that run on .S.
  // Using f.unit would report .L for opcode 0x70.
  out.emplace<op::FloatBin>(cast<FloatBinKind>(kind), f.src1, f.src2, f.dst, f.s, f.x, cast<FuncUnit>(unit));
  return true;
}
bool b_fbin_swap(const Fields& f, uint8_t kind, uint8_t unit, InsnOp& out) {
  out.emplace<op::FloatBin>(cast<FloatBinKind>(kind), f.src2, f.src1, f.dst, f.s, f.x, cast<FuncUnit>(unit));
  return true;
}
bool b_fbindp(const Fields& f, uint8_t kind, uint8_t unit, InsnOp& out) {
  out.emplace<op::FloatBinDp>(cast<FloatBinDpKind>(kind), f.src1, f.src2, f.dst, f.s, f.x, cast<FuncUnit>(unit));
  return true;
}
bool b_fbindp_swap(const Fields& f, uint8_t kind, uint8_t unit, InsnOp& out) {
  // Both source fields are bytes, so the compiler cannot notice a wrong order. This differs from
  // b_fbindp only in passing src2 first.
  out.emplace<op::FloatBinDp>(cast<FloatBinDpKind>(kind), f.src2, f.src1, f.dst, f.s, f.x, cast<FuncUnit>(unit));
  return true;
}
bool b_fcvt(const Fields& f, uint8_t kind, uint8_t unit, InsnOp& out) {
  // The src2 field goes first and src1 second, the reverse of b_fbin.
  out.emplace<op::FloatCvt>(cast<FloatCvtKind>(kind), f.src2, f.src1, f.dst, f.s, f.x, cast<FuncUnit>(unit));
  return true;
}

// .S
template <class T>
bool b_shift2(const Fields& f, uint8_t reg, uint8_t, InsnOp& out) {
  // The constant forms come from the .S table with reg = 0, and the register forms from the .S
  // extended table with reg = 1.
  out.emplace<T>(reg ? RegOrU5::reg(f.src1) : RegOrU5::u5(f.src1), f.src2, f.dst, f.s, f.x);
  return true;
}
bool b_shl_long(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  out.emplace<op::ShlLong>(f.src1, f.src2, f.dst, f.s, f.x);
  return true;
}
bool b_bitfield_reg(const Fields& f, uint8_t set, uint8_t, InsnOp& out) {
  out.emplace<op::BitFieldReg>(f.src1, f.src2, f.dst, set != 0, f.s, f.x);
  return true;
}
bool b_mvc_to(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  // For a move to a control register the dst field holds the control register number and src2 the
  // general register; b_mvc_from reads the two fields the other way round.
  out.emplace<op::MvcTo>(f.src2, cast<ControlReg>(f.dst), f.s, f.x);
  return true;
}
bool b_mvc_from(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  out.emplace<op::MvcFrom>(cast<ControlReg>(f.src2), f.dst, f.s);
  return true;
}
bool b_bpos_bdec(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  // The displacement takes up the src2 and src1 fields together. Ten signed bits give -512 to 511,
  // so 0x3FF is -1, and the value is passed on without scaling.
  const int32_t disp = sbits(f.word, 22, 13);
  if (f.x)
    out.emplace<op::BDec>(disp, f.dst, f.s);
  else
    out.emplace<op::BPos>(disp, f.dst, f.s);
  return true;
}
bool b_bnop_disp(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  // The format and the opcode already fix bits 11 to 2, so what this adds is that bit 12 must be
  // 0.
  if ((f.word & 0x1FFC) != 0x0120) return false;
  // Bits 27 to 16 are a 12-bit signed displacement, -2048 to 2047, and bits 15 to 13 a count of 0
  // to 7. Neither follows the borders of the register fields, so both are read from the word.
  out.emplace<op::BNopDisp>(sbits(f.word, 27, 16), static_cast<uint8_t>(bits(f.word, 15, 13)), false);
  return true;
}
bool b_addkpc(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  // Beyond what the opcode has fixed, bit 12 must be 0 and the side bit must be 1. That is why
  // Side::B can be written as a constant below.
  if ((f.word & 0x1FFE) != 0x0162) return false;
  // The displacement has seven signed bits, -64 to 63, and shares the src2 and src1 fields with
  // the 3-bit count.
  out.emplace<op::AddKpc>(sbits(f.word, 22, 16), f.dst, static_cast<uint8_t>(bits(f.word, 15, 13)), Side::B);
  return true;
}
bool b_branch_reg(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  const uint32_t w = f.word;
  // Bit 23, the low bit of the dst field, separates the two forms: clear here, set in the next
  // test. No word matches both. Both tests also demand side bit 1 and leave bit 12 free, since it
  // is the cross bit.
  if ((w & 0x00800FFE) == 0x00000362) {
    out.emplace<op::BReg>(f.src2, Side::B, f.x);
    return true;
  }
  // The dst field must be exactly 1 and the top two bits of the src1 field must be 0, which leaves
  // three bits for the count. An src1 field of 5 gives a count of 5, but 8 sets bit 16 and fails.
  if ((w & 0x0F830FFE) == 0x00800362) {
    out.emplace<op::BNopReg>(f.src2, Side::B, f.x, static_cast<uint8_t>(bits(w, 15, 13)));
    return true;
  }
  return false;
}
bool b_birp(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  // The mask leaves out bit 18, the lowest bit of src2, and requires zero dst and src1 fields. Two
  // src2 values remain: 6 gives false and 7 gives true.
  if ((f.word & 0x0FFBFFFE) != 0x001800E2) return false;
  out.emplace<op::BIrp>(bits(f.word, 18, 18) != 0);
  return true;
}

// .M
struct MpyRow {
  // False for opcodes that are not in the list; the kM table skips them.
  bool valid;
  MpyForm form;
};
// A form has too many properties for a row's two byte arguments, so b_mpy finds it here by opcode.
// The first column is both the index and a member of the form. The row starting 0x09 reads the
// high half of src1 and the low half of src2, both signed, without saturation.
constexpr std::array<MpyRow, 32> kMpyForms = [] {
  std::array<MpyRow, 32> t{};
  // opcode, src1_hi, src2_hi, src1_signed, src2_signed, saturating, immediate_src1
  constexpr uint8_t rows[][7] = {
      {0x01, 1, 1, 1, 1, 0, 0}, {0x02, 1, 1, 1, 1, 1, 0}, {0x03, 1, 1, 1, 0, 0, 0},
      {0x05, 1, 1, 0, 1, 0, 0}, {0x07, 1, 1, 0, 0, 0, 0}, {0x09, 1, 0, 1, 1, 0, 0},
      {0x0A, 1, 0, 1, 1, 1, 0}, {0x0B, 1, 0, 1, 0, 0, 0}, {0x0D, 1, 0, 0, 1, 0, 0},
      {0x0F, 1, 0, 0, 0, 0, 0}, {0x11, 0, 1, 1, 1, 0, 0}, {0x12, 0, 1, 1, 1, 1, 0},
      {0x13, 0, 1, 1, 0, 0, 0}, {0x15, 0, 1, 0, 1, 0, 0}, {0x17, 0, 1, 0, 0, 0, 0},
      {0x18, 0, 0, 1, 1, 0, 1}, {0x19, 0, 0, 1, 1, 0, 0}, {0x1A, 0, 0, 1, 1, 1, 0},
      {0x1B, 0, 0, 1, 0, 0, 0}, {0x1D, 0, 0, 0, 1, 0, 0}, {0x1E, 0, 0, 1, 0, 0, 1},
      {0x1F, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& r : rows)
    t[r[0]] = {true, MpyForm{r[0], r[1] != 0, r[2] != 0, r[3] != 0, r[4] != 0, r[5] != 0, r[6] != 0}};
  return t;
}();

bool b_mpy(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  // The valid flag needs no test here, because kM installs this builder only at opcodes whose form
  // is valid.
  out.emplace<op::Mpy>(kMpyForms[f.opcode].form, f.src1, f.src2, f.dst, f.s, f.x);
  return true;
}
bool b_dotp2(const Fields& f, uint8_t is_long, uint8_t, InsnOp& out) {
  out.emplace<op::Dotp2>(f.src1, f.src2, f.dst, f.s, f.x, is_long != 0);
  return true;
}
bool b_rotl(const Fields& f, uint8_t reg, uint8_t, InsnOp& out) {
  // src2 comes before src1 in this constructor, unlike in b_lmbd and b_shift2.
  out.emplace<op::RotL>(f.src2, reg ? RegOrU5::reg(f.src1) : RegOrU5::u5(f.src1), f.dst, f.s, f.x);
  return true;
}
// MPY32U has no cross field: the cross path travels as bit 7 of src2.
bool b_mpy_wide(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  // Register numbers need only five bits, so bit 7 is free. src2 5 with the cross path becomes
  // 133, and the largest result, 31 + 128 = 159, still fits the byte.
  out.emplace<op::MpyWide>(RegOrS5::reg(f.src1), static_cast<uint8_t>(f.src2 + (f.x ? 128 : 0)), f.dst, f.s);
  return true;
}

// .D
bool b_mvk_d(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  out.emplace<op::Mvk>(f.dst, sext5_to16(f.src1), f.s);
  return true;
}
// a = scale, b = 1 for a 5-bit constant index.
bool b_add_scaled(const Fields& f, uint8_t scale, uint8_t cst, InsnOp& out) {
  // The side appears twice, once for the base and once for the destination. They are equal here
  // but can differ in the 15-bit form built by decode_ldst_cst15.
  out.emplace<op::AddScaled>(cst ? ScaledIndex::u5(f.src1) : ScaledIndex::reg(f.src1), f.src2, f.s, f.dst, f.s, scale);
  return true;
}
bool b_sub_scaled(const Fields& f, uint8_t scale, uint8_t cst, InsnOp& out) {
  out.emplace<op::SubScaled>(cst ? ScaledIndex::u5(f.src1) : ScaledIndex::reg(f.src1), f.src2, f.dst, f.s, scale);
  return true;
}
// .D extended ADD of a constant: the field is signed, a negative constant becomes a SUB of
// its magnitude; the cross form keeps the raw field.
bool b_dext_add_cst(const Fields& f, uint8_t, uint8_t, InsnOp& out) {
  // With x set the constant is not read as signed: a field of 31 stays 31 and does not become -1.
  if (f.x)
    out.emplace<op::AddU5X>(f.src1, f.src2, f.dst, f.s, f.unit);
  else if (f.src1 < 16)
    out.emplace<op::AddU5>(f.src1, f.src2, f.dst, f.s, f.unit);
  else
    out.emplace<op::SubU5>(static_cast<uint8_t>(32 - f.src1), f.src2, f.dst, f.s, f.unit, false);
  return true;
}

// ---- tables ------------------------------------------------------------------------------

constexpr uint8_t L = u(FuncUnit::L), S = u(FuncUnit::S), M = u(FuncUnit::M);

constexpr Row alu(AluKind k) { return {b_alu, u(k)}; }
constexpr Row alu_imm(AluImmKind k) { return {b_alu_imm, u(k)}; }

// Indexed by bits 11 to 5. Listed opcodes from 0x70 to 0x77 execute on .S and name that unit in
// their rows; word_unit() repeats this rule, so the two must change together. Each compare takes
// four opcodes starting at a multiple of 4, because cmp_form reads the low two bits.
constexpr auto kL = table<128>({
    {0x03, alu(AluKind::Add)}, {0x07, alu(AluKind::Sub)}, {0x05, alu(AluKind::Add2)},
    {0x04, alu(AluKind::Sub2)}, {0x7B, alu(AluKind::And)}, {0x7C, alu(AluKind::Andn)},
    {0x7F, alu(AluKind::Or)}, {0x6F, alu(AluKind::Xor)}, {0x00, alu(AluKind::Pack2)},
    {0x1E, alu(AluKind::PackH2)}, {0x1C, alu(AluKind::PackHl2)}, {0x1B, alu(AluKind::PackLh2)},
    {0x68, alu(AluKind::PackL4)}, {0x69, alu(AluKind::PackH4)}, {0x41, alu(AluKind::Min2)},
    {0x42, alu(AluKind::Max2)}, {0x43, alu(AluKind::MaxU4)}, {0x48, alu(AluKind::MinU4)},
    {0x5A, alu(AluKind::Subabs4)}, {0x64, alu(AluKind::SatSub2)}, {0x65, alu(AluKind::Add4)},
    {0x66, alu(AluKind::Sub4)}, {0x61, alu(AluKind::Shlmb)}, {0x62, alu(AluKind::ShrMb)},
    {0x4B, alu(AluKind::Subc)},
    {0x7A, alu_imm(AluImmKind::And)}, {0x7E, alu_imm(AluImmKind::Or)}, {0x6E, alu_imm(AluImmKind::Xor)},
    {0x02, {b_add_u5}}, {0x06, {b_sub_u5}}, {0x17, {b_sub_xsrc1, 0}},
    {0x0E, {b_sat_arith<op::SatSub>, kLhsS5}}, {0x0F, {b_sat_arith<op::SatSub>, 0}},
    {0x1F, {b_sat_arith<op::SatSub>, kCrossSrc1}},
    {0x2C, {b_sat_arith<op::SatSub>, kLhsS5 | kLong, 0, kXFaults | kDstEven | kSrc2Even}},
    {0x12, {b_sat_arith<op::SatAdd>, kLhsS5}}, {0x13, {b_sat_arith<op::SatAdd>, 0}},
    {0x30, {b_sat_arith<op::SatAdd>, kLhsS5 | kLong, 0, kXFaults | kDstEven | kSrc2Even}},
    {0x31, {b_sat_arith<op::SatAdd>, kCrossSrc1 | kLong, 0, kDstEven | kSrc2Even}},
    {0x20, {b_rrr_no_cross<op::AddS5Long>, 0, 0, kXFaults | kDstEven | kSrc2Even}},
    {0x24, {b_rrr_no_cross<op::SubS5Long>, 0, 0, kXFaults | kDstEven | kSrc2Even}},
    {0x23, {b_rrr<op::AddLong>, 0, 0, kDstEven}},
    {0x27, {b_sub_long, 0, 0, kDstEven}}, {0x37, {b_sub_long, 1, 0, kDstEven}},
    {0x29, {b_addu, 1, 0, kXFaults | kDstEven | kSrc2Even}}, {0x2B, {b_addu, 0, 0, kDstEven}},
    {0x2F, {b_subu, 0, 0, kDstEven}}, {0x3F, {b_subu, 1, 0, kDstEven}},
    {0x40, {b_sat, 0, 0, kXFaults | kSrc2Even}},
    {0x44, {b_cmp, u(CmpKind::Gt)}}, {0x45, {b_cmp, u(CmpKind::Gt)}},
    {0x46, {b_cmp, u(CmpKind::Gt)}}, {0x47, {b_cmp, u(CmpKind::Gt)}},
    {0x4C, {b_cmp, u(CmpKind::GtU)}}, {0x4D, {b_cmp, u(CmpKind::GtU)}},
    {0x4E, {b_cmp, u(CmpKind::GtU)}}, {0x4F, {b_cmp, u(CmpKind::GtU)}},
    {0x50, {b_cmp, u(CmpKind::Eq)}}, {0x51, {b_cmp, u(CmpKind::Eq)}},
    {0x52, {b_cmp, u(CmpKind::Eq)}}, {0x53, {b_cmp, u(CmpKind::Eq)}},
    {0x5C, {b_cmp, u(CmpKind::LtU)}}, {0x5D, {b_cmp, u(CmpKind::LtU)}},
    {0x5E, {b_cmp, u(CmpKind::LtU)}}, {0x5F, {b_cmp, u(CmpKind::LtU)}},
    {0x54, {b_cmplt}}, {0x55, {b_cmplt}}, {0x56, {b_cmplt}}, {0x57, {b_cmplt}},
    {0x60, {b_norm, 1, 0, kSrc2Even}}, {0x63, {b_norm, 0}},
    {0x6A, {b_lmbd, 0}}, {0x6B, {b_lmbd, 1}},
    {0x1A, {b_unary_l}},
    {0x10, {b_fbin, u(FloatBinKind::AddSp), L}}, {0x11, {b_fbin, u(FloatBinKind::SubSp), L}},
    {0x15, {b_fbin, u(FloatBinKind::SubSpXSrc1), L}},
    {0x70, {b_fbin, u(FloatBinKind::AddSp), S}}, {0x71, {b_fbin, u(FloatBinKind::SubSp), S}},
    {0x75, {b_fbin_swap, u(FloatBinKind::SubSpXSrc1), S}},
    {0x18, {b_fbindp, u(FloatBinDpKind::AddDp), L, kAllEven}},
    {0x19, {b_fbindp, u(FloatBinDpKind::SubDp), L, kAllEven}},
    {0x1D, {b_fbindp, u(FloatBinDpKind::SubDpXSrc1), L, kAllEven}},
    {0x72, {b_fbindp, u(FloatBinDpKind::AddDp), S, kAllEven}},
    {0x73, {b_fbindp, u(FloatBinDpKind::SubDp), S, kAllEven}},
    {0x77, {b_fbindp_swap, u(FloatBinDpKind::SubDpXSrc1), S, kAllEven}},
    {0x0A, {b_fcvt, u(FloatCvtKind::SpInt), L}}, {0x0B, {b_fcvt, u(FloatCvtKind::SpTrunc), L}},
    {0x49, {b_fcvt, u(FloatCvtKind::IntSpU), L}}, {0x4A, {b_fcvt, u(FloatCvtKind::IntSp), L}},
    {0x01, {b_fcvt, u(FloatCvtKind::DpTrunc), L, kXIgnored}},
    {0x08, {b_fcvt, u(FloatCvtKind::DpInt), L, kXIgnored}},
    {0x09, {b_fcvt, u(FloatCvtKind::DpSp), L, kXIgnored}},
    {0x39, {b_fcvt, u(FloatCvtKind::IntDp), L, kDstNot31}},
    {0x3B, {b_fcvt, u(FloatCvtKind::IntDpU), L, kDstNot31}},
});

// Words whose top four bits are 0001 use a second opcode space. The same number can mean something
// else there: 0x0E is a saturating subtract in kL and an AddSub here.
constexpr auto kLUncond = table<128>({
    {0x0C, {b_rrr_flag<op::AddSub>, 0, 0, kDstEven}},
    {0x0E, {b_rrr_flag<op::AddSub>, 1, 0, kDstEven}},
    {0x0D, {b_rrr_flag<op::AddSub2>, 0, 0, kDstEven}},
    {0x0F, {b_rrr_flag<op::AddSub2>, 1, 0, kDstEven}},
    {0x33, {b_rrr<op::DpackX2>, 0, 0, kDstEven}},
    {0x34, {b_rrr<op::Dpack2>, 0, 0, kDstEven}},
    {0x36, {b_rrr<op::Shfl3>, 0, 0, kDstEven}},
});

// For operations that write a register pair, read one from src2 and have no cross path.
constexpr uint8_t kLongPair = kXFaults | kDstEven | kSrc2Even;

// Indexed by bits 11 to 6. The branch and address rows 0x03, 0x04, 0x05 and 0x0D have no checks
// because their builders compare the remaining fixed bits of the word themselves.
constexpr auto kS = table<64>({
    {0x07, alu(AluKind::Add)}, {0x17, alu(AluKind::Sub)}, {0x01, alu(AluKind::Add2)},
    {0x11, alu(AluKind::Sub2)}, {0x1F, alu(AluKind::And)}, {0x1B, alu(AluKind::Or)},
    {0x0B, alu(AluKind::Xor)}, {0x08, alu(AluKind::PackHl2)}, {0x09, alu(AluKind::PackH2)},
    {0x10, alu(AluKind::PackLh2)}, {0x14, alu(AluKind::CmpGt2)}, {0x15, alu(AluKind::CmpGtU4)},
    {0x1C, alu(AluKind::CmpEq4)}, {0x1D, alu(AluKind::CmpEq2)}, {0x20, alu(AluKind::SatAddS)},
    {0x33, alu(AluKind::Shl)}, {0x37, alu(AluKind::Shr)}, {0x27, alu(AluKind::ShruReg)},
    {0x23, alu(AluKind::SatShlReg)}, {0x2B, alu(AluKind::Extu)}, {0x2F, alu(AluKind::Ext)},
    {0x32, alu_imm(AluImmKind::Shl)}, {0x36, alu_imm(AluImmKind::Shr)},
    {0x26, alu_imm(AluImmKind::Shru)}, {0x22, alu_imm(AluImmKind::SatShl)},
    {0x1E, alu_imm(AluImmKind::And)}, {0x1A, alu_imm(AluImmKind::Or)},
    {0x0A, alu_imm(AluImmKind::Xor)},
    {0x06, {b_add_u5}}, {0x16, {b_sub_u5}},
    {0x18, {b_shift2<op::Shr2>, 0}}, {0x19, {b_shift2<op::Shru2>, 0}},
    {0x12, {b_shl_long, 0, 0, kDstEven}}, {0x13, {b_rrr<op::ShlLongReg>, 0, 0, kDstEven}},
    {0x24, {b_rrr_no_cross<op::ShruLong>, 0, 0, kLongPair}}, {0x25, {b_rrr_no_cross<op::ShruLongReg>, 0, 0, kLongPair}},
    {0x34, {b_rrr_no_cross<op::ShrLong>, 0, 0, kLongPair}}, {0x35, {b_rrr_no_cross<op::ShrLongReg>, 0, 0, kLongPair}},
    {0x30, {b_rrr_no_cross<op::ShlLongPair>, 0, 0, kLongPair}},
    {0x31, {b_rrr_no_cross<op::ShlLongPairReg>, 0, 0, kLongPair}},
    {0x3B, {b_bitfield_reg, 1}}, {0x3F, {b_bitfield_reg, 0}},
    {0x38, {b_fbin, u(FloatBinKind::CmpEqSp), S}}, {0x39, {b_fbin, u(FloatBinKind::CmpGtSp), S}},
    {0x3A, {b_fbin, u(FloatBinKind::CmpLtSp), S}},
    {0x28, {b_fbindp, u(FloatBinDpKind::CmpEqDp), S}},
    {0x29, {b_fbindp, u(FloatBinDpKind::CmpGtDp), S}},
    {0x2A, {b_fbindp, u(FloatBinDpKind::CmpLtDp), S}},
    {0x02, {b_fcvt, u(FloatCvtKind::SpDp), S, kDstEven}},
    {0x2C, {b_rrr_no_cross<op::AbsDp>, 0, 0, kXIgnored | kDstNot31}},
    {0x2D, {b_rrr_no_cross<op::Rcpdp>, 0, 0, kXIgnored | kDstNot31}},
    {0x2E, {b_rrr_no_cross<op::Rsqrdp>, 0, 0, kXIgnored | kDstNot31}},
    {0x3C, {b_unary_s}},
    {0x3D, {b_unary, u(UnaryKind::Rcpsp)}}, {0x3E, {b_unary, u(UnaryKind::Rsqrsp)}},
    {0x0E, {b_mvc_to}}, {0x0F, {b_mvc_from, 0, 0, kXIgnored}},
    {0x00, {b_bpos_bdec}}, {0x04, {b_bnop_disp}}, {0x05, {b_addkpc}},
    {0x0D, {b_branch_reg}}, {0x03, {b_birp}},
});

// Indexed by bits 9 to 6. The shifts by a register are here, while their constant forms are in kS.
constexpr auto kSExt = table<16>({
    {0x0, alu(AluKind::SatAdd2)}, {0x1, alu(AluKind::SaddUs2)}, {0x2, alu(AluKind::Spack2)},
    {0x3, alu(AluKind::SaddU4)}, {0x4, alu(AluKind::Spacku4)}, {0x6, alu(AluKind::Andn)},
    {0x9, alu(AluKind::Shlmb)}, {0xA, alu(AluKind::ShrMb)}, {0xC, alu(AluKind::Min2)},
    {0xD, alu(AluKind::Max2)}, {0xF, alu(AluKind::Pack2)},
    {0x5, {b_sub_xsrc1, 1}},
    {0x7, {b_shift2<op::Shr2>, 1}}, {0x8, {b_shift2<op::Shru2>, 1}},
    {0xB, {b_rrr<op::Dmv>, 0, 0, kDstNot31}},
});

// Opcode 0xB is a Dmv in kSExt, so passing the wrong table would decode a valid word to the wrong
// operation.
constexpr auto kSExtUncond = table<16>({{0xB, alu(AluKind::Rpack2)}});

constexpr auto kM = [] {
  auto t = table<32>({
      {0x04, {b_rrr_flag<op::Mpyi>, 0}}, {0x06, {b_rrr_flag<op::Mpyi>, 1}},
      {0x08, {b_rrr_flag<op::Mpyid>, 0, 0, kDstEven}},
      {0x0C, {b_rrr_flag<op::Mpyid>, 1, 0, kDstEven}},
      {0x10, {b_rrr<op::Mpy32>}}, {0x14, {b_rrr<op::Mpy32ss>, 0, 0, kDstEven}},
      {0x16, {b_rrr<op::Mpy32su>, 0, 0, kDstEven}},
      {0x1C, {b_fbin, u(FloatBinKind::MpySp), M}},
      {0x0E, {b_fbindp, u(FloatBinDpKind::MpyDp), M, kAllEven}},
  });
  // The 22 multiply forms fill gaps left by the nine rows above. No opcode is in both lists, so
  // nothing is overwritten, and afterwards only opcode 0 is empty.
  for (std::size_t i = 0; i < 32; ++i)
    if (kMpyForms[i].valid) t[i] = {b_mpy};
  return t;
}();

// Indexed by bits 10 to 6. Bit 10 is thus also part of the value that decode_formats uses to tell
// the extended formats apart.
constexpr auto kMExt = table<32>({
    {0x00, {b_rrr<op::Mpy2>, 0, 0, kDstEven}}, {0x01, {b_rrr<op::Smpy2>, 0, 0, kDstEven}},
    {0x04, {b_rrr<op::Mpyu4>, 0, 0, kDstEven}}, {0x05, {b_rrr<op::Mpysu4>, 0, 0, kDstEven}},
    {0x02, {b_rrr<op::Dotpsu4>}}, {0x06, {b_rrr<op::Dotpu4>}}, {0x07, {b_rrr<op::Dotpnrsu2>}},
    {0x09, {b_rrr<op::Dotpn2>}}, {0x0D, {b_rrr<op::Dotprsu2>}},
    {0x0B, {b_dotp2, 1, 0, kDstEven}}, {0x0C, {b_dotp2, 0}},
    {0x0E, {b_rrr<op::Mpylir>}}, {0x10, {b_rrr<op::Mpyhir>}},
    {0x14, {b_rrr<op::Mpyhi>, 0, 0, kDstEven}}, {0x15, {b_rrr<op::MpyLi>, 0, 0, kDstEven}},
    {0x11, {b_rrr<op::Gmpy4>}}, {0x12, {b_rrr<op::AvgU4>}}, {0x13, {b_rrr<op::Avg2>}},
    {0x1A, {b_rrr<op::SShvr>}}, {0x1C, {b_rrr<op::SShvl>}},
    {0x1D, {b_rotl, 1}}, {0x1E, {b_rotl, 0}},
    {0x16, {b_fbindp, u(FloatBinDpKind::MpySpDp), M, kDstEven | kSrc2Even}},
    {0x17, {b_fbindp, u(FloatBinDpKind::MpySp2Dp), M, kDstEven}},
    {0x18, {b_mpy_wide, 0, 0, kDstEven}}, {0x19, {b_rrr<op::Mpy32us>, 0, 0, kDstEven}},
    {0x03, {b_unary_m}},
});

constexpr auto kMExtUncond = table<32>({
    {0x0A, {b_rrr<op::Cmpy>, 0, 0, kDstEven}}, {0x0B, {b_rrr<op::Cmpyr>}},
    {0x0C, {b_rrr<op::Cmpyr1>}}, {0x0F, {b_rrr<op::Mpy2ir>, 0, 0, kDstEven}},
    {0x14, {b_rrr_flag<op::Ddotp2r>, 0, 0, kSrc1Even}},
    {0x15, {b_rrr_flag<op::Ddotp2r>, 1, 0, kSrc1Even}},
    {0x16, {b_rrr_flag<op::Ddotp2>, 0, 0, kDstEven | kSrc1Even}},
    {0x17, {b_rrr_flag<op::Ddotp2>, 1, 0, kDstEven | kSrc1Even}},
    {0x18, {b_rrr<op::Ddotp4>, 0, 0, kDstEven}}, {0x19, {b_rrr<op::Smpy32>}},
    {0x1B, {b_rrr<op::Xormpy>}}, {0x1F, {b_rrr<op::Gmpy>}},
});

// Indexed by bits 12 to 7. In the scaled rows the arguments are the scale and a flag for a
// constant index. Since x is cleared before the lookup, b_add_u5 always builds its form without a
// cross path here.
constexpr auto kD = table<64>({
    {0x00, {b_mvk_d}}, {0x10, alu(AluKind::Add)}, {0x11, {b_alu_swap, u(AluKind::Sub)}},
    {0x12, {b_add_u5}}, {0x13, {b_sub_u5}},
    {0x30, {b_add_scaled, 1, 0}}, {0x34, {b_add_scaled, 2, 0}}, {0x38, {b_add_scaled, 4, 0}},
    {0x3C, {b_add_scaled, 8, 0}}, {0x32, {b_add_scaled, 1, 1}}, {0x36, {b_add_scaled, 2, 1}},
    {0x3A, {b_add_scaled, 4, 1}}, {0x3D, {b_add_scaled, 8, 1}},
    {0x31, {b_sub_scaled, 1, 0}}, {0x35, {b_sub_scaled, 2, 0}}, {0x39, {b_sub_scaled, 4, 0}},
    {0x33, {b_sub_scaled, 1, 1}}, {0x37, {b_sub_scaled, 2, 1}}, {0x3B, {b_sub_scaled, 4, 1}},
});

// This format keeps bit 12 as the cross bit, so x reaches the builders, unlike in kD.
constexpr auto kDExt = table<16>({
    {0x0, alu(AluKind::Andn)}, {0x2, alu(AluKind::Or)}, {0x4, alu(AluKind::Add2)},
    {0x5, alu(AluKind::Sub2)}, {0x6, alu(AluKind::And)}, {0xA, alu(AluKind::Add)},
    {0xC, alu(AluKind::Sub)}, {0xE, alu(AluKind::Xor)},
    {0x3, alu_imm(AluImmKind::Or)}, {0x7, alu_imm(AluImmKind::And)},
    {0xF, alu_imm(AluImmKind::Xor)}, {0xB, {b_dext_add_cst}},
});

// ---- loads and stores --------------------------------------------------------------------

// Access kind codes by op for r = 0 (and for the 15-bit constant form).
constexpr uint8_t kLdStKind[8] = {3, 1, 0, 5, 2, 6, 4, 7};
// Kinds 5, 6 and 7 come from kLdStKind at op 3, 5 and 7; 13 is given directly by the register
// format with r set. A new store kind has to be added here, or single_access would build a load.
constexpr bool is_store_kind(uint8_t k) { return k == 5 || k == 6 || k == 7 || k == 13; }

// Accesses that stay on one side and those that cross have separate operation types, and the first
// take only one side. The offset is 32 bits wide because it carries either a 5-bit register-format
// field or a 15-bit constant.
bool single_access(uint8_t kind, uint8_t base, uint32_t offset, uint8_t mode, uint8_t data,
                   Side base_side, Side data_side, InsnOp& out) {
  if (is_store_kind(kind)) {
    if (base_side == data_side)
      out.emplace<op::Store>(kind, base, offset, mode, false, data, data_side);
    else
      out.emplace<op::StoreX>(kind, base, offset, mode, false, data, base_side, data_side);
  } else {
    if (base_side == data_side)
      out.emplace<op::Load>(kind, base, offset, mode, false, data, data_side);
    else
      out.emplace<op::LoadX>(kind, base, offset, mode, false, data, base_side, data_side);
  }
  return true;
}

bool decode_ldst_reg(uint32_t w, InsnOp& out) {
  const uint8_t data = static_cast<uint8_t>(bits(w, 27, 23));
  const uint8_t base = static_cast<uint8_t>(bits(w, 22, 18));
  const uint8_t offset = static_cast<uint8_t>(bits(w, 17, 13));
  const uint8_t mode = static_cast<uint8_t>(bits(w, 12, 9));
  const bool r = bits(w, 8, 8) != 0;
  // Bit 7 is the side of the base register and bit 1 the side of the data register. They are
  // independent, so a unit can load into the other register file.
  const Side y = side_of_bit(bits(w, 7, 7));
  const uint8_t opc = static_cast<uint8_t>(bits(w, 6, 4));
  const Side s = side_of_bit(bits(w, 1, 1));
  // The mask ignores bit 2 of the mode, which makes 6 and 7 fail like 2 and 3. The test comes
  // before r is examined, so it holds for all the forms below.
  if ((mode & 0xB) == 2 || (mode & 0xB) == 3) return false;  // modes 2, 3, 6, 7
  if (!r) return single_access(kLdStKind[opc], base, offset, mode, data, y, s, out);
  // The LdNdw and StNdw forms split the data field: its low bit is the sc flag, and the upper four
  // bits number a pair. A field of 7, binary 00111, means sc = 1 and pair 3 * 2 = 6, which is even
  // by construction.
  const bool sc = bits(w, 23, 23) != 0;
  const uint8_t pair4 = static_cast<uint8_t>(bits(w, 27, 24) * 2);
  switch (opc) {
    case 0: out.emplace<op::Nop>(1); return true;
    case 2: out.emplace<op::LdNdw>(base, offset, mode, sc, pair4, y, s); return true;
    case 3: return single_access(12, base, offset, mode, data, y, s, out);
    case 4:
      // StDw and LdDw use the full 5-bit field as the pair's register number, so an odd value has
      // to be refused here.
      if (data & 1) return false;
      out.emplace<op::StDw>(base, offset, mode, data, y, s);
      return true;
    case 5: return single_access(13, base, offset, mode, data, y, s, out);
    case 6:
      if (data & 1) return false;
      out.emplace<op::LdDw>(base, offset, mode, data, y, s);
      return true;
    case 7: out.emplace<op::StNdw>(base, offset, mode, sc, pair4, y, s); return true;
    default: return false;
  }
}

bool decode_ldst_cst15(uint32_t w, bool uncond, InsnOp& out) {
  const uint8_t data = static_cast<uint8_t>(bits(w, 27, 23));
  // An unsigned offset from 0 to 32767, placed where the register format has base, offset, mode
  // and r.
  const uint32_t ucst15 = bits(w, 22, 8);
  // A single bit chooses the base, so it can only be B14 or B15, and its side is the constant
  // Side::B in both results below.
  const uint8_t base = static_cast<uint8_t>(14 + bits(w, 7, 7));
  const uint8_t opc = static_cast<uint8_t>(bits(w, 6, 4));
  const Side s = side_of_bit(bits(w, 1, 1));
  if (uncond) {
    // ADDAB, ADDAH, ADDAW with a 15-bit constant from B14 or B15.
    uint8_t scale;
    // Only op 3, 5 and 7 exist in the unconditional space; the others are refused. No memory is
    // accessed: data names the register that receives the address.
    switch (opc) {
      case 3: scale = 1; break;
      case 5: scale = 2; break;
      case 7: scale = 4; break;
      default: return false;
    }
    out.emplace<op::AddScaled>(ScaledIndex::u15(ucst15), base, Side::B, data, s, scale);
    return true;
  }
  // The encoding has no mode field, so mode 1 is supplied.
  return single_access(kLdStKind[opc], base, ucst15, 1, data, Side::B, s, out);
}

// ---- special words -----------------------------------------------------------------------

// The fixed bits of the special words, in the order special_word_formats() lists them.
constexpr WordFormat kSpecialFormats[] = {
    {0x00021FFC, 0x00020000, "SPLOOP family", FuncUnit::S, WordFormat::SideBit::Own},
    {0xF03FFFFC, 0x00034000, "SPKERNEL", FuncUnit::S, WordFormat::SideBit::Own},
    {0xFC03DFFC, 0x00030000, "SPMASK", FuncUnit::S, WordFormat::SideBit::Own},
    {0xFFFE1FFC, 0x00000000, "NOP", FuncUnit::S, WordFormat::SideBit::Own},
};
// These names refer to the rows by position, so a row moved or inserted in the array changes what
// decode_special recognises.
constexpr const WordFormat& kSploopWord = kSpecialFormats[0];
constexpr const WordFormat& kSpkernelWord = kSpecialFormats[1];
constexpr const WordFormat& kSpmaskWord = kSpecialFormats[2];
constexpr const WordFormat& kNopWord = kSpecialFormats[3];
constexpr bool is(uint32_t w, const WordFormat& f) { return (w & f.mask) == f.value; }

// Loop-buffer and interrupt-control words, and NOP; they are recognised before any format.
bool decode_special(uint32_t w, uint8_t creg, bool uncond, InsnOp& out) {
  if (is(w, kSpkernelWord)) {
    // The mask leaves bits 27 to 22 free, a 6-bit operand from 0 to 63.
    out.emplace<op::SpKernel>(static_cast<uint8_t>(bits(w, 27, 22)));
    return true;
  }
  // A single fixed word apart from its low two bits; it carries no operand, so 0 is stored.
  if ((w & 0xFFFFFFFC) == 0x00036000) {
    out.emplace<op::SpKernel>(0);
    return true;
  }
  if (is(w, kSpmaskWord)) {
    // Bits 25 to 18 are an 8-bit mask. Bit 13 is left out of the format's mask because it tells
    // the two variants apart.
    out.emplace<op::SpMask>(static_cast<uint8_t>(bits(w, 25, 18)), bits(w, 13, 13) != 0);
    return true;
  }
  if (is(w, kSploopWord)) {
    // The SPKERNEL and SPMASK words also match this broad mask, with k equal to 8, 9, 10 or 11.
    // Only 12, 13 and 15 are taken as loop starts, so other values fall through and end as a
    // failed decode.
    const uint32_t k = bits(w, 16, 13);
    // The interval is stored less one: a field of 0 means 1, 13 means 14 and 31 means 32.
    const uint8_t ii = static_cast<uint8_t>(bits(w, 27, 23) + 1);
    if (k == 15) {
      // This variant carries the predicate inside the operation as the loop's condition, in
      // addition to the copy that decode32 puts in the Insn.
      const OptPred cond =
          creg ? OptPred::some(Pred{creg, static_cast<uint8_t>(bits(w, 28, 28))}) : OptPred::none();
      out.emplace<op::SpLoop>(false, ii, cond);
      return true;
    }
    if ((k == 13 || k == 12) && !uncond) {
      out.emplace<op::SpLoop>(k == 13, ii, OptPred::none());
      return true;
    }
  }
  // Bits 31 to 28 are 0001, and only bits 14, 13 and 0 are free. Bits 14 and 13 index the list:
  // 0x10004000 gives 2, which is Dint.
  if ((w & 0xFFFF9FFE) == 0x10000000) {
    static constexpr InsnOp kCtl[4] = {op::Swe{}, op::Swenr{}, op::Dint{}, op::Rint{}};
    out = kCtl[bits(w, 14, 13)];
    return true;
  }
  // Words 0 and 1 differ only in bit 0, which this decoder does not read.
  if (w <= 1) {
    out.emplace<op::Nop>(1);
    return true;
  }
  // The field holds the count less one, so 1 to 15 mean 2 to 16. Zero is excluded because the
  // single NOP is handled above, which leaves words 2 and 3 without a decoding.
  if (is(w, kNopWord) && bits(w, 16, 13) != 0) {
    out.emplace<op::Nop>(static_cast<uint8_t>(bits(w, 16, 13) + 1));
    return true;
  }
  return false;
}

bool decode_formats(uint32_t w, bool uncond, InsnOp& out) {
  // Bits 5 to 2 split the words into sixteen groups. Some formats fix fewer than four of these
  // bits and so take several cases, and others need bit 6 or bits 11 and 10 to be told apart.
  switch (bits(w, 5, 2)) {
    case 0x1: case 0x5: case 0x9: case 0xD:  // bits 3..2 = 01
      // The register form does not exist in the unconditional space, while the 15-bit form below
      // does, with another meaning, so there the flag is passed on.
      return !uncond && decode_ldst_reg(w, out);
    case 0x3: case 0x7: case 0xB: case 0xF:  // bits 3..2 = 11
      return decode_ldst_cst15(w, uncond, out);
    case 0x6: case 0xE: {  // bits 4..2 = 110: .L
      // Bit 5 is both in the switch value and the lowest opcode bit, so even opcodes arrive as
      // case 0x6 and odd ones as 0xE.
      const Fields f = fields_of(w, FuncUnit::L, static_cast<uint8_t>(bits(w, 11, 5)));
      return run_row(uncond ? kLUncond : kL, f, out);
    }
    case 0x2: {  // .S field constants
      if (uncond) return false;
      // 0 and 1 extract a field, unsigned and signed; 2 and 3 build a BitFieldRange with its flag
      // true and false. All four are valid, so no failure is possible here.
      const uint32_t sel = bits(w, 7, 6);
      const uint8_t src2 = static_cast<uint8_t>(bits(w, 22, 18));
      const uint8_t csta = static_cast<uint8_t>(bits(w, 17, 13));
      const uint8_t cstb = static_cast<uint8_t>(bits(w, 12, 8));
      const uint8_t dst = static_cast<uint8_t>(bits(w, 27, 23));
      const Side s = side_of_bit(bits(w, 1, 1));
      if (sel < 2)
        out.emplace<op::ExtField>(sel ? Signedness::Signed : Signedness::Unsigned, RiiR{src2, csta, cstb, dst, s});
      else
        out.emplace<op::BitFieldRange>(src2, csta, cstb, dst, sel == 2, s);
      return true;
    }
    case 0xA: {  // .S MVK / MVKH
      if (uncond) return false;
      const uint8_t dst = static_cast<uint8_t>(bits(w, 27, 23));
      // Sixteen bits that cover the src2, src1 and x fields and more, passed on as they are. Bit 6
      // decides between the two operations.
      const uint16_t cst = static_cast<uint16_t>(bits(w, 22, 7));
      const Side s = side_of_bit(bits(w, 1, 1));
      if (bits(w, 6, 6))
        out.emplace<op::Mvkh>(dst, cst, s);
      else
        out.emplace<op::Mvk>(dst, cst, s);
      return true;
    }
    case 0x4: {  // CALLP (unconditional space), ADDK, B with a displacement
      if (uncond) {
        // The displacement has 21 signed bits, -1048576 to 1048575, and is not scaled here. BDisp
        // below uses the same bits.
        out.emplace<op::CallP>(sbits(w, 27, 7), side_of_bit(bits(w, 1, 1)));
        return true;
      }
      if (bits(w, 6, 6))
        out.emplace<op::AddK>(static_cast<uint8_t>(bits(w, 27, 23)), static_cast<uint16_t>(bits(w, 22, 7)),
                       side_of_bit(bits(w, 1, 1)));
      else
        out.emplace<op::BDisp>(sbits(w, 27, 7), false);
      return true;
    }
    case 0x0: {  // .M (bit 6 = 0) or .D (bit 6 = 1)
      if (uncond) return false;
      if (bits(w, 6, 6) == 0)
        return run_row(kM, fields_of(w, FuncUnit::M, static_cast<uint8_t>(bits(w, 11, 7))), out);
      Fields f = fields_of(w, FuncUnit::D, static_cast<uint8_t>(bits(w, 12, 7)));
      f.x = false;  // bit 12 belongs to the opcode: the .D format has no cross path
      return run_row(kD, f, out);
    }
    case 0x8:  // .S
      if (uncond) return false;
      return run_row(kS, fields_of(w, FuncUnit::S, static_cast<uint8_t>(bits(w, 11, 6))), out);
    case 0xC:  // extended formats, told apart by bits 11..10
      switch (bits(w, 11, 10)) {
        case 0: case 1:
          return run_row(uncond ? kMExtUncond : kMExt,
                         fields_of(w, FuncUnit::M, static_cast<uint8_t>(bits(w, 10, 6))), out);
        case 2:
          if (uncond) return false;
          return run_row(kDExt, fields_of(w, FuncUnit::D, static_cast<uint8_t>(bits(w, 9, 6))), out);
        default:
          return run_row(uncond ? kSExtUncond : kSExt,
                         fields_of(w, FuncUnit::S, static_cast<uint8_t>(bits(w, 9, 6))), out);
      }
    default:
      return false;
  }
}

}  // namespace

// Order matters: a reserved predicate is refused first, then the predicate is stored, then the
// special words are tried before the formats. When both decoders fail, the Insn in the result is
// replaced by the fault.
std::expected<Insn, CpuFault> decode32(uint32_t word, uint32_t pc) noexcept {
  // The result is built where the caller receives it (one named return value): copying a
  // freshly written Insn would read it back before its byte stores have settled.
  std::expected<Insn, CpuFault> result{std::in_place};
  const uint8_t creg = static_cast<uint8_t>(bits(word, 31, 29));
  if (creg == 7) {
    result = std::unexpected(CpuFault::decode(pc, word, kDecodeReservedCreg));
    return result;
  }
  // A predicate register field of 0 with bit 28 set, which would otherwise be meaningless, selects
  // the second opcode space.
  const bool uncond = bits(word, 31, 28) == 1;
  Insn& insn = *result;
  // An unconditional word leaves both predicate members at their defaults, even when bit 28 is set
  // to mark the second opcode space.
  if (creg != 0) {
    insn.creg = creg;
    insn.z = static_cast<uint8_t>(bits(word, 28, 28));
  }
  // The special words have bits 5 to 2 clear, so the formats would look them up as .M opcode 0, an
  // empty row, or refuse them as unconditional. They are therefore recognised only by the first
  // call.
  if (!decode_special(word, creg, uncond, insn.op) && !decode_formats(word, uncond, insn.op))
    result = std::unexpected(CpuFault::decode(pc, word, kDecodeNotImplemented));
  return result;
}

namespace {
// A second description of the switch in decode_formats, as data. A format changed there has to be
// changed here too. The rows do not overlap, so their order has no effect.
constexpr WordFormat kWordFormats[] = {
    {0x1C, 0x18, ".L", FuncUnit::L, WordFormat::SideBit::Own},
    {0x7C, 0x00, ".M", FuncUnit::M, WordFormat::SideBit::Own},
    {0x83C, 0x030, ".M extended", FuncUnit::M, WordFormat::SideBit::Own},
    {0x7C, 0x40, ".D", FuncUnit::D, WordFormat::SideBit::Own},
    {0xC3C, 0x830, ".D extended", FuncUnit::D, WordFormat::SideBit::Own},
    {0x3C, 0x20, ".S", FuncUnit::S, WordFormat::SideBit::Own},
    {0xC3C, 0xC30, ".S extended", FuncUnit::S, WordFormat::SideBit::Own},
    {0x3C, 0x08, ".S field constants", FuncUnit::S, WordFormat::SideBit::Own},
    {0x3C, 0x28, "MVK/MVKH", FuncUnit::S, WordFormat::SideBit::Own},
    {0x7C, 0x50, "ADDK", FuncUnit::S, WordFormat::SideBit::Own},
    {0x7C, 0x10, "branch displacement", FuncUnit::S, WordFormat::SideBit::Own},
    {0x0C, 0x04, "load/store", FuncUnit::D, WordFormat::SideBit::Base},
    {0x0C, 0x0C, "load/store 15-bit offset", FuncUnit::D, WordFormat::SideBit::B14OrB15},
};
}  // namespace

// The span refers to a constant array with static lifetime, so callers may keep it.
std::span<const WordFormat> word_formats() noexcept { return kWordFormats; }
std::span<const WordFormat> special_word_formats() noexcept { return kSpecialFormats; }

std::optional<UnitSide> word_unit(uint32_t word) noexcept {
  const uint8_t creg = static_cast<uint8_t>(bits(word, 31, 29));
  const bool uncond = bits(word, 31, 28) == 1;
  // Scratch result that is thrown away; only whether the word is special matters, since such words
  // run on no unit.
  InsnOp special;
  if (decode_special(word, creg, uncond, special)) return std::nullopt;
  const uint8_t own = static_cast<uint8_t>(bits(word, 1, 1));
  // Only the format bits are compared. A word that decode32 refuses for its opcode, registers or
  // predicate can still be given a unit here.
  for (const WordFormat& f : kWordFormats) {
    if ((word & f.mask) != f.value) continue;
    FuncUnit unit = f.unit;
    // Opcodes 0x70 to 0x77 have the .L format but run on .S. For 0x73 the mask leaves 0x70 and the
    // unit changes; for 0x78 it leaves 0x78 and .L stays.
    if (unit == FuncUnit::L && (bits(word, 11, 5) & 0x78) == 0x70) unit = FuncUnit::S;
    switch (f.side) {
      case WordFormat::SideBit::Own: return UnitSide{unit, own};
      // A load or store runs on the side of its base register, bit 7, not on the side that holds
      // the data.
      case WordFormat::SideBit::Base: return UnitSide{unit, static_cast<uint8_t>(bits(word, 7, 7))};
      // A load or store with this format has its base in B14 or B15, so it runs on side B, which
      // is 1. The address additions of the unconditional space run on the side of their
      // destination instead.
      case WordFormat::SideBit::B14OrB15: return UnitSide{unit, uncond ? own : uint8_t{1}};
    }
  }
  // The rows cover all sixteen values of bits 5 to 2, so the loop always finds a match before this
  // point.
  return std::nullopt;
}

}  // namespace quimbo::cpu
