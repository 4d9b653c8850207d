/*
 * Renders decoded instructions in the notation of the reference disassembler, so that both can be
 * compared field by field. render_objdump switches on the operation's tag and fills an AsmForm
 * with predicate, mnemonic, unit and operands, using small helpers for registers, pairs, constants
 * and addresses. parse_unit goes the other way and reads a printed unit into the same fields,
 * while AsmForm::text joins a form into one line. The operation alone is not enough for some
 * operands: branch targets need the slot's address and the packet context, and the loop kernel's
 * operands need the iteration interval.
 */
#include "objdump_syntax.hpp"

#include <cctype>

#include "cpu/isa/addressing.hpp"
#include "cpu/isa/branch_target.hpp"
#include "cpu/isa/listing.hpp"

namespace fxinspect {

using namespace quimbo::cpu;

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string lower(const char* s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// The number is reduced to five bits, so higher bits in a register field do not reach the printed
// name: 35 on side A prints as a3.
std::string reg(Side s, unsigned r) { return (s == Side::A ? "a" : "b") + std::to_string(r & 31); }
// With the cross path set, the register is named on the opposite side of the unit that executes
// the instruction.
std::string reg_x(Side s, bool cross, unsigned r) { return reg(cross ? other_side(s) : s, r); }
// A register pair, printed odd:even (high word first).
std::string pair(Side s, unsigned r) { return reg(s, (r + 1) & 31) + ":" + reg(s, r); }
// The 64-bit parameter lets signed constants and unsigned 32-bit values both print with their
// proper sign.
std::string num(int64_t v) { return std::to_string(v); }
// Sign-extends a five-bit constant: 0x0F gives 15, 0x10 gives -16 and 0x1F gives -1. Higher bits
// are ignored.
int32_t s5(unsigned v) { return (v & 0x10) ? static_cast<int32_t>(v & 0x1F) - 32 : static_cast<int32_t>(v & 0x1F); }
// Prints without "0x", because parse_instruction_text removes that prefix from the operands it
// reads.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// Collects the form under construction. Fields that a case does not set keep the defaults of
// AsmForm, so a case for an instruction without a unit simply makes no call to unit().
struct Builder {
  AsmForm f;
  // Sides are stored as the digits used in unit names, 1 for A and 2 for B. A letter of '?' marks
  // a unit that the rendering leaves undetermined.
  void unit(char u, Side side, bool cross = false) {
    f.unit = u;
    f.side = side == Side::A ? 1 : 2;
    f.cross = cross;
  }
  // For branches where the unit letter is known but the side is not; text() then prints "?" in
  // place of the digit.
  void unit_unknown_side(char u) {
    f.unit = u;
    f.side_known = false;
  }
  void ops(std::initializer_list<std::string> l) { f.operands.assign(l); }
};

// "*+a4(8)", "*b15--(8)", "*+a7[a4]" ...: a constant offset in bytes in parentheses, a register
// offset (scaled) in brackets; a scaled constant (LDNDW with sc) in brackets as a count.
std::string address(Side base_side, unsigned base, uint32_t offset, uint8_t mode, bool reg_offset,
                    uint32_t scale, bool bracket_constant, bool paren_register) {
  // A register offset is signalled either by the separate flag or by bit 2 of the mode.
  const bool is_reg = reg_offset || (mode & 4);
  std::string off;
  if (is_reg) {
    // The offset register is named on the side of the base register, not on the side of the data.
    const std::string r = reg(base_side, offset & 31);
    off = paren_register ? "(" + r + ")" : "[" + r + "]";
  } else if (bracket_constant) {
    off = "[" + std::to_string(offset) + "]";
  } else {
    // The product is formed in 64 bits so that a large offset cannot wrap. An offset of 2 with
    // scale 4 prints as (8).
    off = "(" + std::to_string(uint64_t{offset} * scale) + ")";
  }
  const std::string b = reg(base_side, base);
  // The mask drops bit 2, which was already read as the register-offset flag, so modes 1 and 5
  // share a case. With base a4 and offset 7, mode 5 gives "*+a4[a7]". Mode values without a form
  // print "*?" instead of failing.
  switch (mode & 0xB) {
    case 0x0: return "*-" + b + off;
    case 0x1: return "*+" + b + off;
    case 0x8: return "*--" + b + off;
    case 0x9: return "*++" + b + off;
    case 0xA: return "*" + b + "--" + off;
    case 0xB: return "*" + b + "++" + off;
    default: return "*?" + b + off;
  }
}

// ADDKPC addresses are relative to the fetch packet of the instruction.
uint32_t target(const FetchSlot& slot, int32_t disp, unsigned shift) {
  // The address is rounded down to its 32-byte packet and the displacement added in unsigned
  // arithmetic, where negative values wrap correctly. For pc 0x1014, disp -2 and shift 2 the
  // result is 0x1000 - 8 = 0xff8.
  return (slot.pc & ~0x1Fu) + static_cast<uint32_t>(disp) * (1u << shift);
}

char unit_letter(FuncUnit u) {
  switch (u) {
    case FuncUnit::S: return 'S';
    case FuncUnit::L: return 'L';
    case FuncUnit::D: return 'D';
    case FuncUnit::M: return 'M';
  }
  return '?';
}

// Indexed by the three-bit creg field. Entry 0 stands for no predicate register and entry 7 has no
// register name; note that a0 comes after a1 and a2.
const char* const kPredRegs[8] = {"", "b0", "b1", "b2", "a1", "a2", "a0", "?"};

// Whether a compact slot is one of the one-operand forms that the reference prints with the
// register first: op 5 (ADD 1) and op 7 (XOR 1) on .L, .S and .D.
bool compact_one_operand(const FetchSlot& slot) {
  // Only 2-byte slots can match. A full-size word may happen to have the same bits, so the size
  // has to be tested first.
  if (slot.size != 2) return false;
  const uint32_t k = slot.word & 0x1C7E;
  // The three bits from bit 13 up hold the op that separates the one-operand forms from others
  // with the same fixed bits.
  const uint32_t op = (slot.word >> 13) & 7;
  return (k == 0x1866 || k == 0x186E || k == 0x1876) && (op == 5 || op == 7);
}

std::string spmask_units(uint8_t mask) {
  static const char* const kUnits[8] = {"L1", "L2", "S1", "S2", "D1", "D2", "M1", "M2"};
  std::string r;
  // Bit i of the mask selects entry i of the table, so the units come out in table order: a mask
  // of 0x05 gives "L1,S1" and a mask of 0 an empty string.
  for (int i = 0; i < 8; ++i) {
    if (mask & (1u << i)) {
      if (!r.empty()) r += ',';
      r += kUnits[i];
    }
  }
  return r;
}

// The reference's fstg,fcyc text: fcyc takes ceil(log2(ii)) low bits, fstg the rest with its
// bits in reverse order.
std::string spkernel_operands(uint8_t field, uint32_t ii, std::vector<std::string>& out) {
  // fbits grows until 2^fbits reaches ii, up to the six bits of the field. For ii 5 it is 3, so a
  // field of 50 (binary 110010) gives fcyc 2 and a raw stage of 110, which reversed is 011. The
  // operands are then "3" and "2". With ii 0 or 1 the whole field is the stage.
  unsigned fbits = 0;
  while ((1u << fbits) < ii && fbits < 6) ++fbits;
  const unsigned sbits = 6 - fbits;
  const unsigned fcyc = field & ((1u << fbits) - 1);
  const unsigned graw = field >> fbits;
  unsigned fstg = 0;
  for (unsigned i = 0; i < sbits; ++i)
    if (graw & (1u << i)) fstg |= 1u << (sbits - 1 - i);
  out = {std::to_string(fstg), std::to_string(fcyc)};
  return {};
}

}  // namespace

// Reading and writing need separate tables because some numbers name a different register by
// direction: 2 is ifr when read and isr when written, 29 is efr and ecr. Numbers without a name in
// that direction, and those from 32 up, give an empty string.
const char* control_reg_name(unsigned n, bool write) {
  static const char* const kRead[32] = {"amr", "csr", "ifr", "", "ier", "istp", "irp", "nrp",
                                        "", "", "tscl", "tsch", "", "ilc", "rilc", "rep",
                                        "pce1", "dnum", "fadcr", "faucr", "fmcr", "ssr", "gplya", "gplyb",
                                        "gfpgfr", "", "tsr", "itsr", "ntsr", "efr", "", "ierr"};
  static const char* const kWrite[32] = {"amr", "csr", "isr", "icr", "ier", "istp", "irp", "nrp",
                                         "", "", "tscl", "", "", "ilc", "rilc", "rep",
                                         "", "", "fadcr", "faucr", "fmcr", "ssr", "gplya", "gplyb",
                                         "gfpgfr", "", "tsr", "itsr", "ntsr", "ecr", "", "ierr"};
  return n < 32 ? (write ? kWrite[n] : kRead[n]) : "";
}

// Reads a unit such as ".D1T2" into unit 'D', side 1 and data side 2; a trailing X sets cross. The
// fields are cleared first, so a text that is empty, too short or lacks the dot leaves unit at 0,
// which text() takes as "no unit". Other fields of the form are not touched.
void parse_unit(const std::string& u, AsmForm& f) {
  f.unit = 0;
  f.side = 0;
  f.data_side = 0;
  f.cross = false;
  if (u.size() < 3 || u[0] != '.') return;
  f.unit = u[1];
  f.side = u[2] - '0';
  for (size_t i = 3; i < u.size(); ++i) {
    if (u[i] == 'X') f.cross = true;
    // The digit after T is read only if there is one, so a T at the end of the text leaves
    // data_side at 0.
    if (u[i] == 'T' && i + 1 < u.size()) f.data_side = u[i + 1] - '0';
  }
}

// Joins the parts in listing order, for example "[!a1] ldw .D1T2 *+a4(8),b5". The data side comes
// before the X of the cross path.
std::string AsmForm::text() const {
  std::string t;
  if (has_pred) t += std::string("[") + (pred_not ? "!" : "") + pred_reg + "] ";
  t += mnemonic;
  if (unit != 0) {
    t += " .";
    t += unit;
    t += side_known ? std::to_string(side) : std::string("?");
    if (data_side) t += "T" + std::to_string(data_side);
    if (cross) t += "X";
  }
  // A blank separates the first operand from what precedes it and bare commas separate the rest,
  // so a form without operands gets no trailing blank.
  for (size_t i = 0; i < operands.size(); ++i) t += (i ? "," : " ") + operands[i];
  return t;
}

// Builds the form in two steps: predicate and default mnemonic first, then unit and operands by
// tag. SLOT supplies the encoding size, raw word and address, which decide operand order in some
// forms and the targets of branches. CTX must describe the surrounding code, since it holds the
// packet header information and the ii used below.
AsmForm render_objdump(const Insn& insn, const FetchSlot& slot, const AsmContext& ctx) {
  Builder b;
  if (insn.predicated()) {
    b.f.has_pred = true;
    // z equal to 1 inverts the test: the instruction runs when the register is zero, printed as
    // "[!reg]".
    b.f.pred_not = insn.z == 1;
    b.f.pred_reg = kPredRegs[insn.creg & 7];
  }
  // This is the default; cases whose printed name depends on the operation's fields replace it
  // later.
  b.f.mnemonic = lower(mnemonic(insn.op));
  const bool compact = slot.size == 2;

  // The common three-operand shape: src1 from the unit's own side, src2 through the cross path if
  // x is set, then the destination, as a pair for wide results. A null mnemonic keeps the one
  // already set.
  auto rrr = [&](const char* m, uint8_t s1, uint8_t s2, uint8_t d, Side side, bool x, char u,
                 bool pair_dst = false) {
    if (m) b.f.mnemonic = m;
    b.unit(u, side, x);
    b.ops({reg(side, s1), reg_x(side, x, s2), pair_dst ? pair(side, d) : reg(side, d)});
  };

  const InsnOp& op = insn.op;
  switch (op.tag()) {
    case OpTag::Nop: {
      const auto& o = op.as<op::Nop>();
      b.ops({num(o.cycles)});
      break;
    }
    case OpTag::Mvk: {
      const auto& o = op.as<op::Mvk>();
      // The side is known here but the unit letter is left as '?', so it must not be read as a
      // definite unit.
      b.unit('?', o.side);
      // The 16-bit field is reinterpreted as signed, so 0xFFFF prints as -1.
      b.ops({num(static_cast<int16_t>(o.cst)), reg(o.side, o.dst)});
      break;
    }
    case OpTag::Mvkh: {
      const auto& o = op.as<op::Mvkh>();
      b.unit('S', o.side);
      // The constant is shown in its final position in the upper half and as an unsigned value:
      // 0x8000 prints as 2147483648, not as a negative number.
      b.ops({num(uint32_t{o.cst} << 16), reg(o.side, o.dst)});
      break;
    }
    case OpTag::AddK: {
      const auto& o = op.as<op::AddK>();
      b.unit('S', o.side);
      b.ops({num(static_cast<int16_t>(o.cst)), reg(o.side, o.dst)});
      break;
    }
    case OpTag::BDisp: {
      b.unit_unknown_side('S');
      // The operand is the computed absolute address, not the displacement stored in the
      // instruction.
      b.ops({hex(*static_branch_target(op, slot.pc, ctx.header_packet))});
      break;
    }
    case OpTag::CallP: {
      const auto& o = op.as<op::CallP>();
      b.unit('S', o.link_side);
      // The return address register is not a field of the operation; it is register 3 on the link
      // side, so it prints as a3 or b3.
      b.ops({hex(*static_branch_target(op, slot.pc, ctx.header_packet)), reg(o.link_side, 3)});
      break;
    }
    case OpTag::BReg: {
      const auto& o = op.as<op::BReg>();
      b.unit('S', o.side, o.cross);
      b.ops({reg_x(o.side, o.cross, o.src2)});
      break;
    }
    case OpTag::BIrp: {
      // This branch has no side field and is shown on side B. Its operand is the return pointer
      // register, nrp for the NMI form and irp otherwise.
      b.unit('S', Side::B);
      b.ops({op.as<op::BIrp>().nmi ? "nrp" : "irp"});
      break;
    }
    case OpTag::BNopReg: {
      const auto& o = op.as<op::BNopReg>();
      b.unit('S', o.side, o.cross);
      b.ops({reg_x(o.side, o.cross, o.src2), num(o.n)});
      break;
    }
    case OpTag::Alu: {
      const auto& o = op.as<op::Alu>();
      const auto& r = o.ops;
      const char u = unit_letter(r.unit);
      switch (o.kind) {
        case AluKind::Shl: case AluKind::Shr: case AluKind::ShruReg: case AluKind::SatShlReg:
        case AluKind::Extu: case AluKind::Ext:
          // Shifts and field extractions are written with the value first and the amount second,
          // the reverse of the src1, src2 order used by the default case.
          b.unit(u, r.side, r.cross);
          b.ops({reg_x(r.side, r.cross, r.src2), reg(r.side, r.src1), reg(r.side, r.dst)});
          break;
        case AluKind::Add:
          // The .D form (not the extended one) is written src2 first.
          if (slot.size == 4 && (slot.word & 0x7C) == 0x40) {
            b.unit(u, r.side, r.cross);
            b.ops({reg_x(r.side, r.cross, r.src2), reg(r.side, r.src1), reg(r.side, r.dst)});
            break;
          }
          // The other encodings of Add, compact ones included, continue into the default and print
          // src1 first.
          [[fallthrough]];
        default: rrr(nullptr, r.src1, r.src2, r.dst, r.side, r.cross, u);
      }
      break;
    }
    case OpTag::AddU5: case OpTag::AddU5X: {
      const bool x = op.is<op::AddU5X>();
      const auto& o = x ? reinterpret_cast<const op::AddU5&>(op.as<op::AddU5X>()) : op.as<op::AddU5>();
      b.unit(unit_letter(o.unit), o.side, x);
      // Both the operand order and the constant's sign depend on the form. On .D the register
      // comes first, and without the cross path the constant is unsigned, so 31 stays 31.
      // Elsewhere 31 prints as -1 and comes first, except in the compact one-operand forms, which
      // put the register first.
      if (o.unit == FuncUnit::D)
        b.ops({reg_x(o.side, x, o.src2), num(x ? s5(o.cst5) : o.cst5), reg(o.side, o.dst)});
      else if (compact_one_operand(slot))
        b.ops({reg_x(o.side, x, o.src2), num(s5(o.cst5)), reg(o.side, o.dst)});
      else
        b.ops({num(s5(o.cst5)), reg_x(o.side, x, o.src2), reg(o.side, o.dst)});
      break;
    }
    case OpTag::SubU5: {
      const auto& o = op.as<op::SubU5>();
      b.unit(unit_letter(o.unit), o.side, o.cross);
      // On .D the constant is unsigned and follows the register; on the other units it is
      // sign-extended and leads.
      if (o.unit == FuncUnit::D)
        b.ops({reg_x(o.side, o.cross, o.src2), num(o.cst5), reg(o.side, o.dst)});
      else
        b.ops({num(s5(o.cst5)), reg_x(o.side, o.cross, o.src2), reg(o.side, o.dst)});
      break;
    }
    case OpTag::AddScaled: {
      const auto& o = op.as<op::AddScaled>();
      const ScaledIndex idx = o.index;
      // No cross flag is read here; crossing follows from the base register lying on another side
      // than the destination.
      b.unit('D', o.side, o.base_side != o.side);
      // The index is either a register, named on the side of the base, or a constant printed as
      // its unscaled count.
      b.ops({reg(o.base_side, o.src2), idx.is_reg() ? reg(o.base_side, idx.value) : num(idx.value),
             reg(o.side, o.dst)});
      break;
    }
    case OpTag::SubScaled: {
      const auto& o = op.as<op::SubScaled>();
      const ScaledIndex idx = o.index;
      b.unit('D', o.side);
      b.ops({reg(o.side, o.src2), idx.is_reg() ? reg(o.side, idx.value) : num(idx.value), reg(o.side, o.dst)});
      break;
    }
    case OpTag::AluImm: {
      const auto& o = op.as<op::AluImm>();
      const auto& r = o.ops;
      b.unit(unit_letter(r.unit), r.side, r.cross);
      switch (o.kind) {
        // Shift amounts are unsigned, so 31 prints as 31, and they follow the value. In the
        // default branch the same five bits are a signed operand and normally come first.
        case AluImmKind::Shl: case AluImmKind::SatShl: case AluImmKind::Shr: case AluImmKind::Shru:
          b.ops({reg_x(r.side, r.cross, r.src2), num(r.cst5), reg(r.side, r.dst)});
          break;
        default:
          if (compact_one_operand(slot))
            b.ops({reg_x(r.side, r.cross, r.src2), num(s5(r.cst5)), reg(r.side, r.dst)});
          else
            b.ops({num(s5(r.cst5)), reg_x(r.side, r.cross, r.src2), reg(r.side, r.dst)});
      }
      break;
    }
    case OpTag::Shr2: case OpTag::Shru2: {
      const auto& o = op.is<op::Shr2>() ? op.as<op::Shr2>()
                                        : reinterpret_cast<const op::Shr2&>(op.as<op::Shru2>());
      const RegOrU5 sh = o.shift;
      b.unit('S', o.side, o.cross);
      // The shift amount is a register on the unit's own side or an unsigned constant; the cross
      // path applies to the shifted value alone.
      b.ops({reg_x(o.side, o.cross, o.src2), sh.is_reg() ? reg(o.side, sh.value) : num(sh.value), reg(o.side, o.dst)});
      break;
    }
    case OpTag::SatAdd: case OpTag::SatSub: {
      const auto& o = op.is<op::SatAdd>() ? op.as<op::SatAdd>()
                                          : reinterpret_cast<const op::SatAdd&>(op.as<op::SatSub>());
      const RegOrS5 lhs = o.lhs;
      // There is one cross path, so it reaches one of the two sources, and cross_src1 tells which.
      // x1 and x2 can therefore not both be true.
      const bool x1 = o.cross && o.cross_src1;
      const bool x2 = o.cross && !o.cross_src1;
      // Compact, subtracting and 40-bit forms are given as .L; for the remaining additions the
      // letter stays '?'.
      b.unit(compact || op.is<op::SatSub>() || o.long_ ? 'L' : '?', o.side, o.cross);
      // In the 40-bit form src2 and the destination are register pairs, and src2 is then read from
      // the unit's own side.
      b.ops({lhs.is_reg() ? reg_x(o.side, x1, lhs.value) : num(s5(lhs.value)),
             o.long_ ? pair(o.side, o.src2) : reg_x(o.side, x2, o.src2),
             o.long_ ? pair(o.side, o.dst) : reg(o.side, o.dst)});
      break;
    }
    case OpTag::Load: case OpTag::LoadX: case OpTag::Store: case OpTag::StoreX: {
      uint8_t kind, base, mode, data;
      uint32_t offset;
      bool rbit;
      Side bside, dside;
      // Loads and stores come in two layouts: the plain one has a single side for base and data,
      // the X one has a side for each. The branches below copy either into common locals, and each
      // must set every local, since they start uninitialized.
      bool is_store = op.is<op::Store>() || op.is<op::StoreX>();
      if (const auto* o = op.get_if<op::Load>()) {
        kind = o->op, base = o->base, offset = o->offset, mode = o->mode, rbit = o->r_bit, data = o->dst;
        bside = dside = o->side;
      } else if (const auto* x = op.get_if<op::LoadX>()) {
        kind = x->op, base = x->base, offset = x->offset, mode = x->mode, rbit = x->r_bit, data = x->dst;
        bside = x->base_side, dside = x->dst_side;
      } else if (const auto* s = op.get_if<op::Store>()) {
        kind = s->op, base = s->base, offset = s->offset, mode = s->mode, rbit = s->r_bit, data = s->src;
        bside = dside = s->side;
      } else {
        const auto& y = op.as<op::StoreX>();
        kind = y.op, base = y.base, offset = y.offset, mode = y.mode, rbit = y.r_bit, data = y.src;
        bside = y.base_side, dside = y.src_side;
      }
      // The unit's side follows the base register, while the T digit follows the data register. A
      // base on A with data on B gives .D1T2.
      b.unit('D', bside);
      b.f.data_side = dside == Side::A ? 1 : 2;
      // The stored offset counts elements, so it is multiplied by the access size factor to print
      // in bytes.
      const std::string addr = address(bside, base, offset, mode, rbit, access_scale(kind), false, false);
      // Operands are written in the direction of the transfer: a store names its data first, a
      // load its address first.
      if (is_store) b.ops({reg(dside, data), addr});
      else b.ops({addr, reg(dside, data)});
      break;
    }
    case OpTag::LdNdw: case OpTag::StNdw: {
      const bool st = op.is<op::StNdw>();
      const auto& o = st ? reinterpret_cast<const op::LdNdw&>(op.as<op::StNdw>()) : op.as<op::LdNdw>();
      b.unit('D', o.base_side);
      b.f.data_side = o.data_side == Side::A ? 1 : 2;
      // The sc flag chooses the notation. With it, the offset is an element count in brackets;
      // without it, a byte count or register in parentheses. The scale is 1, so the stored number
      // is printed as it is.
      const std::string addr = address(o.base_side, o.base, o.offset, o.mode, false, 1, o.sc, !o.sc);
      if (st) b.ops({pair(o.data_side, o.dst), addr});
      else b.ops({addr, pair(o.data_side, o.dst)});
      break;
    }
    case OpTag::LdDw: case OpTag::StDw: {
      const bool st = op.is<op::StDw>();
      const auto& o = st ? reinterpret_cast<const op::LdDw&>(op.as<op::StDw>()) : op.as<op::LdDw>();
      b.unit('D', o.base_side);
      b.f.data_side = o.data_side == Side::A ? 1 : 2;
      // Offsets count doublewords here: a stored 3 prints as (24).
      const std::string addr = address(o.base_side, o.base, o.offset, o.mode, false, 8, false, false);
      if (st) b.ops({pair(o.data_side, o.dst), addr});
      else b.ops({addr, pair(o.data_side, o.dst)});
      break;
    }
    case OpTag::DwStack: {
      const auto& o = op.as<op::DwStack>();
      b.unit('D', Side::B);
      b.f.data_side = o.data_side == Side::A ? 1 : 2;
      // The base is fixed at b15 and the offset counts words, so a stored 4 prints as (16).
      const std::string addr = address(Side::B, 15, o.offset, o.mode, false, 4, false, false);
      if (o.is_load) b.ops({addr, pair(o.data_side, o.reg)});
      else b.ops({pair(o.data_side, o.reg), addr});
      break;
    }
    case OpTag::Mv: {
      const auto& o = op.as<op::Mv>();
      // The unit is on the destination's side, and the cross path is derived from the two sides
      // being different.
      b.unit('?', o.dst_side, o.src_side != o.dst_side);
      b.ops({reg(o.src_side, o.src), reg(o.dst_side, o.dst)});
      break;
    }
    case OpTag::SpLoop: {
      b.ops({num(op.as<op::SpLoop>().ii)});
      break;
    }
    case OpTag::SpKernel: {
      // The stage and cycle parts of the field cannot be separated without ctx.ii, so the caller
      // has to supply the interval of the loop that this kernel ends.
      spkernel_operands(op.as<op::SpKernel>().fstgfcyc, ctx.ii, b.f.operands);
      break;
    }
    case OpTag::SpMask: {
      const auto& o = op.as<op::SpMask>();
      // The reloading variant shares the tag with the plain one, so its name is set from the flag.
      if (o.reload) b.f.mnemonic = "spmaskr";
      const std::string u = spmask_units(o.mask);
      size_t start = 0;
      // Splits the joined unit list into separate operands, since forms are compared with listings
      // that were split at commas. An empty mask yields no operands.
      while (start < u.size()) {
        size_t c = u.find(',', start);
        if (c == std::string::npos) c = u.size();
        b.f.operands.push_back(u.substr(start, c - start));
        start = c + 1;
      }
      break;
    }
    // These have neither unit nor operands; predicate and mnemonic are already set.
    case OpTag::Dint: case OpTag::Rint: case OpTag::Swe: case OpTag::Swenr: break;
    case OpTag::BitField: {
      const auto& o = op.as<op::BitField>();
      b.unit('S', o.side);
      // One stored constant serves as both ends of the field, and one register is both source and
      // destination: a constant of 5 on a3 prints as a3,5,5,a3.
      b.ops({reg(o.side, o.srcdst), num(o.cst), num(o.cst), reg(o.side, o.srcdst)});
      break;
    }
    case OpTag::BitFieldRange: {
      const auto& o = op.as<op::BitFieldRange>();
      b.unit('S', o.side);
      b.ops({reg(o.side, o.src2), num(o.csta), num(o.cstb), reg(o.side, o.dst)});
      break;
    }
    case OpTag::BitFieldReg: {
      const auto& o = op.as<op::BitFieldReg>();
      b.unit('S', o.side, o.cross);
      b.ops({reg_x(o.side, o.cross, o.src2), reg(o.side, o.src1), reg(o.side, o.dst)});
      break;
    }
    case OpTag::Mpy: {
      const auto& o = op.as<op::Mpy>();
      b.unit('M', o.side, o.cross);
      // Depending on the form, src1 holds a register number or a signed five-bit constant. The
      // cross path affects src2 in both cases.
      b.ops({o.form.immediate_src1 ? num(s5(o.src1)) : reg(o.side, o.src1), reg_x(o.side, o.cross, o.src2),
             reg(o.side, o.dst)});
      break;
    }
    case OpTag::Mpyi: case OpTag::Mpyid: {
      const bool id = op.is<op::Mpyid>();
      const auto& o = id ? reinterpret_cast<const op::Mpyi&>(op.as<op::Mpyid>()) : op.as<op::Mpyi>();
      // The two multiplies share their source operands and differ in the result: Mpyid writes a
      // register pair, Mpyi a single register.
      b.unit('M', o.side, o.cross);
      b.ops({o.cst ? num(s5(o.src1)) : reg(o.side, o.src1), reg_x(o.side, o.cross, o.src2),
             id ? pair(o.side, o.dst) : reg(o.side, o.dst)});
      break;
    }
    case OpTag::Mvd: case OpTag::Xpnd4: case OpTag::Xpnd2: case OpTag::Bitc4: case OpTag::Bitr: {
      const auto& o = reinterpret_cast<const op::Mvd&>(op.as<op::Mvd>());
      b.unit('M', o.side, o.cross);
      b.ops({reg_x(o.side, o.cross, o.src2), reg(o.side, o.dst)});
      break;
    }
    case OpTag::Shuffle: {
      const auto& o = op.as<op::Shuffle>();
      b.unit('M', o.side, o.cross);
      b.ops({reg_x(o.side, o.cross, o.src2), reg(o.side, o.dst)});
      break;
    }
    case OpTag::Shfl3: case OpTag::DpackX2: case OpTag::Dpack2: case OpTag::Dmv: {
      const auto& o = reinterpret_cast<const op::Shfl3&>(op.as<op::Shfl3>());
      rrr(nullptr, o.src1, o.src2, o.dst, o.side, o.cross, op.is<op::Dmv>() ? 'S' : 'L', true);
      break;
    }
    case OpTag::AddSub: case OpTag::AddSub2: {
      const auto& o = reinterpret_cast<const op::AddSub&>(op.as<op::AddSub>());
      rrr(nullptr, o.src1, o.src2, o.dst, o.side, o.cross, 'L', true);
      break;
    }
    case OpTag::MpyWide: {
      const auto& o = op.as<op::MpyWide>();
      const RegOrS5 lhs = o.lhs;
      // A src2 of 128 or more marks the cross path, and the low five bits are the register. A
      // value of 133 therefore means register 5 on the other side.
      const bool x = o.src2 >= 128;
      b.unit('M', o.side, x);
      b.ops({lhs.is_reg() ? reg(o.side, lhs.value) : num(s5(lhs.value)), reg_x(o.side, x, o.src2 & 31),
             pair(o.side, o.dst)});
      break;
    }
    case OpTag::Mpy32: case OpTag::Smpy32: case OpTag::Cmpyr1: case OpTag::Cmpyr: case OpTag::Avg2:
    case OpTag::AvgU4: case OpTag::Dotpn2: case OpTag::Dotpsu4:
    case OpTag::Dotprsu2: case OpTag::Dotpu4: case OpTag::Dotpnrsu2: case OpTag::Mpyhir: case OpTag::Mpylir:
    case OpTag::Gmpy4: case OpTag::Gmpy: case OpTag::Xormpy: {
      const auto& o = reinterpret_cast<const op::Mpy32&>(op.as<op::Mpy32>());
      rrr(nullptr, o.src1, o.src2, o.dst, o.side, o.cross, 'M');
      break;
    }
    case OpTag::MpyLi: case OpTag::Mpyhi: case OpTag::Mpy32su: case OpTag::Mpy32ss: case OpTag::Mpy32us:
    case OpTag::Ddotp4: case OpTag::Mpyu4: case OpTag::Mpysu4: case OpTag::Mpy2: case OpTag::Mpy2ir:
    case OpTag::Smpy2: case OpTag::Cmpy: {
      const auto& o = reinterpret_cast<const op::Mpy32&>(op.as<op::Mpy32>());
      rrr(nullptr, o.src1, o.src2, o.dst, o.side, o.cross, 'M', true);
      break;
    }
    case OpTag::SShvl: case OpTag::SShvr: {
      const auto& o = reinterpret_cast<const op::Mpy32&>(op.as<op::Mpy32>());
      b.unit('M', o.side, o.cross);
      // The shifted value is printed first and the amount register second, unlike the other
      // multiply-unit groups above.
      b.ops({reg_x(o.side, o.cross, o.src2), reg(o.side, o.src1), reg(o.side, o.dst)});
      break;
    }
    case OpTag::Ddotp2: case OpTag::Ddotp2r: {
      const auto& o = reinterpret_cast<const op::Ddotp2&>(op.as<op::Ddotp2>());
      b.unit('M', o.side, o.cross);
      // The first source is a register pair on the unit's own side. The result is a pair for
      // Ddotp2 and a single register for Ddotp2r.
      b.ops({pair(o.side, o.src1), reg_x(o.side, o.cross, o.src2),
             op.is<op::Ddotp2>() ? pair(o.side, o.dst) : reg(o.side, o.dst)});
      break;
    }
    case OpTag::ShruLong: case OpTag::ShrLong: case OpTag::ShlLongPair: {
      const auto& o = reinterpret_cast<const op::ShruLong&>(op.as<op::ShruLong>());
      b.unit('S', o.side);
      b.ops({pair(o.side, o.src2), num(o.cst5), pair(o.side, o.dst)});
      break;
    }
    case OpTag::ShruLongReg: case OpTag::ShrLongReg: case OpTag::ShlLongPairReg: {
      const auto& o = reinterpret_cast<const op::ShruLongReg&>(op.as<op::ShruLongReg>());
      b.unit('S', o.side);
      b.ops({pair(o.side, o.src2), reg(o.side, o.src1), pair(o.side, o.dst)});
      break;
    }
    case OpTag::ShlLong: {
      const auto& o = op.as<op::ShlLong>();
      b.unit('S', o.side, o.cross);
      // The source is a single register that may cross, while the result is a pair, because the
      // left shift can carry bits beyond the low word.
      b.ops({reg_x(o.side, o.cross, o.src2), num(o.cst5), pair(o.side, o.dst)});
      break;
    }
    case OpTag::ShlLongReg: {
      const auto& o = op.as<op::ShlLongReg>();
      b.unit('S', o.side, o.cross);
      b.ops({reg_x(o.side, o.cross, o.src2), reg(o.side, o.src1), pair(o.side, o.dst)});
      break;
    }
    case OpTag::ExtField: {
      const auto& r = op.as<op::ExtField>().ops;
      b.unit('S', r.side);
      b.ops({reg(r.side, r.src2), num(r.csta), num(r.cstb), reg(r.side, r.dst)});
      break;
    }
    case OpTag::Norm: {
      const auto& o = op.as<op::Norm>();
      b.unit('L', o.side, o.cross);
      // The wide source is a pair on the unit's own side; the cross path is applied to the
      // single-register form.
      b.ops({o.long_ ? pair(o.side, o.src2) : reg_x(o.side, o.cross, o.src2), reg(o.side, o.dst)});
      break;
    }
    case OpTag::CmpLong: case OpTag::CmpLtL: {
      uint8_t s1, s2, d;
      Side side;
      bool x, cst, lng, unsigned_cst = false;
      if (const auto* c = op.get_if<op::CmpLong>()) {
        const auto& r = c->ops;
        s1 = r.src1, s2 = r.src2, d = r.dst, side = r.side, x = r.cross, cst = r.cst5, lng = r.long_src2;
        // The unsigned comparisons also read a constant src1 as unsigned, so the bits 11111 print
        // as 31 for them and as -1 for the others.
        unsigned_cst = c->kind == CmpKind::GtU || c->kind == CmpKind::LtU;
      } else {
        const auto& l = op.as<op::CmpLtL>();
        s1 = l.src1, s2 = l.src2, d = l.dst, side = l.side, x = l.cross, cst = l.cst5, lng = l.long_src2;
      }
      // With a 40-bit pair as src2 the cross path carries src1.
      b.unit('L', side, x);
      b.ops({cst ? num(unsigned_cst ? s1 & 0x1F : s5(s1)) : reg_x(side, x && lng, s1),
             lng ? pair(side, s2) : reg_x(side, x, s2), reg(side, d)});
      break;
    }
    case OpTag::FloatBin: {
      const auto& o = op.as<op::FloatBin>();
      // For this kind the cross path serves src1; for the remaining kinds it serves src2.
      const bool x1 = o.kind == FloatBinKind::SubSpXSrc1;
      b.unit(unit_letter(o.unit), o.side, o.cross);
      b.ops({reg_x(o.side, o.cross && x1, o.src1), reg_x(o.side, o.cross && !x1, o.src2), reg(o.side, o.dst)});
      break;
    }
    case OpTag::FloatCvt: {
      const auto& o = op.as<op::FloatCvt>();
      b.unit(unit_letter(o.unit), o.side, o.cross);
      switch (o.kind) {
        case FloatCvtKind::DpSp: case FloatCvtKind::DpInt: case FloatCvtKind::DpTrunc:
          // The double source: high word in the register named by src2, low word in src1.
          b.ops({reg(o.side, o.src2) + ":" + reg(o.side, o.src1), reg(o.side, o.dst)});
          break;
        case FloatCvtKind::SpDp: case FloatCvtKind::IntDp: case FloatCvtKind::IntDpU:
          // Conversions to double precision write a register pair from a single source that may
          // cross.
          b.ops({reg_x(o.side, o.cross, o.src2), pair(o.side, o.dst)});
          break;
        default: b.ops({reg_x(o.side, o.cross, o.src2), reg(o.side, o.dst)});
      }
      break;
    }
    case OpTag::FloatBinDp: {
      const auto& o = op.as<op::FloatBinDp>();
      b.unit(unit_letter(o.unit), o.side, o.cross);
      // The side of the source that can cross is worked out once, because the kinds below differ
      // in which source that is and in which operands are pairs. Comparisons, for example, write a
      // single register although both sources are pairs.
      const Side xs = o.cross ? other_side(o.side) : o.side;
      switch (o.kind) {
        case FloatBinDpKind::SubDpXSrc1:
          b.ops({pair(xs, o.src1), pair(o.side, o.src2), pair(o.side, o.dst)});
          break;
        case FloatBinDpKind::MpySpDp:
          b.ops({reg(o.side, o.src1), pair(xs, o.src2), pair(o.side, o.dst)});
          break;
        case FloatBinDpKind::MpySp2Dp:
          b.ops({reg(o.side, o.src1), reg(xs, o.src2), pair(o.side, o.dst)});
          break;
        case FloatBinDpKind::CmpEqDp: case FloatBinDpKind::CmpGtDp: case FloatBinDpKind::CmpLtDp:
          b.ops({pair(o.side, o.src1), pair(xs, o.src2), reg(o.side, o.dst)});
          break;
        default: b.ops({pair(o.side, o.src1), pair(xs, o.src2), pair(o.side, o.dst)});
      }
      break;
    }
    case OpTag::Dotp2: {
      const auto& o = op.as<op::Dotp2>();
      rrr(nullptr, o.src1, o.src2, o.dst, o.side, o.cross, 'M', o.long_);
      break;
    }
    case OpTag::AddKpc: {
      const auto& o = op.as<op::AddKpc>();
      b.unit('S', o.side);
      // The constant counts words from the start of the fetch packet, hence the shift of 2. The
      // last operand is the number of cycles.
      b.ops({hex(target(slot, o.cst, 2)), reg(o.side, o.dst), num(o.cycles)});
      break;
    }
    case OpTag::BNopDisp: {
      const auto& o = op.as<op::BNopDisp>();
      b.unit_unknown_side('S');
      b.ops({hex(*static_branch_target(op, slot.pc, ctx.header_packet)), num(o.cycles)});
      break;
    }
    case OpTag::BDec: case OpTag::BPos: {
      const auto& o = reinterpret_cast<const op::BDec&>(op.as<op::BDec>());
      b.unit('S', o.side);
      b.ops({hex(*static_branch_target(op, slot.pc, ctx.header_packet)), reg(o.side, o.dst)});
      break;
    }
    case OpTag::MvcTo: {
      const auto& o = op.as<op::MvcTo>();
      b.unit('S', o.side, o.cross);
      // The control register is looked up in the write table here and in the read table in the
      // next case, since the same number can have two names.
      b.ops({reg_x(o.side, o.cross, o.src2), control_reg_name(static_cast<unsigned>(o.dst_creg), true)});
      break;
    }
    case OpTag::MvcFrom: {
      const auto& o = op.as<op::MvcFrom>();
      b.unit('S', o.side);
      b.ops({control_reg_name(static_cast<unsigned>(o.src2_creg), false), reg(o.side, o.dst)});
      break;
    }
    case OpTag::Rcpdp: case OpTag::Rsqrdp: case OpTag::AbsDp: {
      const auto& o = reinterpret_cast<const op::Rcpdp&>(op.as<op::Rcpdp>());
      b.unit('S', o.side);
      // The high and low source registers are stored separately, so they are printed as given
      // instead of being derived with pair().
      b.ops({reg(o.side, o.src_hi) + ":" + reg(o.side, o.src_lo), pair(o.side, o.dst)});
      break;
    }
    case OpTag::Unary: {
      const auto& r = op.as<op::Unary>().ops;
      b.unit(unit_letter(r.unit), r.side, r.cross);
      b.ops({reg_x(r.side, r.cross, r.src2), reg(r.side, r.dst)});
      break;
    }
    case OpTag::Sat: {
      const auto& o = op.as<op::Sat>();
      b.unit('L', o.side);
      b.ops({pair(o.side, o.src2), reg(o.side, o.dst)});
      break;
    }
    case OpTag::RotL: {
      const auto& o = op.as<op::RotL>();
      const RegOrU5 a = o.amount;
      b.unit('M', o.side, o.cross);
      // A constant amount is printed unsigned, and the cross path applies to the rotated value.
      b.ops({reg_x(o.side, o.cross, o.src2), a.is_reg() ? reg(o.side, a.value) : num(a.value), reg(o.side, o.dst)});
      break;
    }
    case OpTag::Lmbd: {
      const auto& o = op.as<op::Lmbd>();
      const RegOrU5 s = o.src1;
      b.unit('L', o.side, o.cross);
      b.ops({s.is_reg() ? reg(o.side, s.value) : num(s.value), reg_x(o.side, o.cross, o.src2), reg(o.side, o.dst)});
      break;
    }
    case OpTag::SubXSrc1: {
      const auto& o = op.as<op::SubXSrc1>();
      b.unit('?', o.side, o.cross);
      b.ops({reg_x(o.side, o.cross, o.minuend), reg(o.side, o.subtrahend), reg(o.side, o.dst)});
      break;
    }
    case OpTag::Subu: {
      const auto& o = op.as<op::Subu>();
      b.unit('L', o.side, o.cross);
      // cross_src1 picks which of the two operands takes the cross path; the result is a pair that
      // can hold the wider difference.
      b.ops({reg_x(o.side, o.cross && o.cross_src1, o.minuend), reg_x(o.side, o.cross && !o.cross_src1, o.subtrahend),
             pair(o.side, o.dst)});
      break;
    }
    case OpTag::Addu: {
      const auto& o = op.as<op::Addu>();
      // If src2 is a pair it is read from the unit's own side, so a cross path can then show up on
      // src1 alone.
      b.unit('L', o.side, o.cross);
      b.ops({reg_x(o.side, o.cross && o.cross_src1, o.src1),
             o.long_src2 ? pair(o.side, o.src2) : reg_x(o.side, o.cross && !o.cross_src1, o.src2), pair(o.side, o.dst)});
      break;
    }
    case OpTag::SubLong: {
      const auto& o = op.as<op::SubLong>();
      b.unit('L', o.side, o.cross);
      b.ops({reg_x(o.side, o.cross && o.cross_src1, o.src1), reg_x(o.side, o.cross && !o.cross_src1, o.src2),
             pair(o.side, o.dst)});
      break;
    }
    case OpTag::AddLong: {
      const auto& o = op.as<op::AddLong>();
      rrr(nullptr, o.src1, o.src2, o.dst, o.side, o.cross, 'L', true);
      break;
    }
    case OpTag::AddS5Long: case OpTag::SubS5Long: {
      const auto& o = reinterpret_cast<const op::AddS5Long&>(op.as<op::AddS5Long>());
      b.unit('L', o.side);
      // The constant is a signed five-bit value: a field of 0x1F prints as -1 in front of the two
      // pairs.
      b.ops({num(s5(o.cst)), pair(o.side, o.src2), pair(o.side, o.dst)});
      break;
    }
  }
  // The switch has no default, so a tag without a case comes back with predicate and mnemonic but
  // no unit or operands.
  return b.f;
}

}  // namespace fxinspect
