/*
 * Renders a decoded instruction as one line of text: a mnemonic, then for some operations the
 * registers and the effective memory address. listing_text wraps format_operands, which starts
 * from mnemonic() and asks listing_address for the address. All of them switch on the operation's
 * tag before reading its operand struct, since as<T>() is valid only for the active one. Nothing
 * is stored between calls. The registers passed in must be those from before the instruction's own
 * writes, because both the address and the predicate are read from them.
 */
#include "cpu/isa/listing.hpp"

#include <cstdio>

#include "cpu/isa/addressing.hpp"

namespace quimbo::cpu {

namespace {

// Mnemonics of the load and store kind codes 0..13; 14 and above print STW.
constexpr const char* kLoadStoreMnemonics[14] = {"LDB", "LDBU", "LDH", "LDHU", "LDW", "STB", "STH",
                                                 "STW", "STW",  "STW", "STW",  "STW", "LDNW", "STNW"};

const char* load_store_mnemonic(uint8_t op) { return op < 14 ? kLoadStoreMnemonics[op] : "STW"; }

// Mnemonics of the 16 x 16 multiplies by their 5-bit .M opcode; 0 and other values print MPY.
constexpr const char* kMpyMnemonics[32] = {
    "MPY",    "MPYH",    "SMPYH",   "MPYHSU",  "MPY",    "MPYHUS", "MPY",   "MPYHU",
    "MPY",    "MPYHL",   "SMPYHL",  "MPYHSLU", "MPY",    "MPYHULS", "MPY",  "MPYHLU",
    "MPY",    "MPYLH",   "SMPYLH",  "MPYLSHU", "MPY",    "MPYLUHS", "MPY",  "MPYLHU",
    "MPY",    "MPY",     "SMPY",    "MPYSU",   "MPY",    "MPYUS",   "MPYSU", "MPYU"};

// The W form is the default branch, so a scale of 4 and any unlisted scale print the same.
const char* scaled_mnemonic(uint8_t scale, bool sub) {
  switch (scale) {
    case 1: return sub ? "SUBAB" : "ADDAB";
    case 2: return sub ? "SUBAH" : "ADDAH";
    case 8: return sub ? "SUBAD" : "ADDAD";
    default: return sub ? "SUBAW" : "ADDAW";
  }
}

char side_letter(Side s) { return s == Side::A ? 'A' : 'B'; }

// The address a load or store accesses, without the write-back.
uint32_t effective_address(const ListingRegs& regs, Side base_side, uint8_t base, uint32_t offset,
                           bool reg_offset, uint8_t mode, uint32_t scale) {
  // The base and a register offset come from the same side, whichever side the data register is
  // on. Only the low five bits of offset name the register, while a constant offset goes on
  // unmasked. Scaling is left to access_address, so o is still the unscaled value here.
  const uint32_t b = regs.reg(base_side, base);
  const uint32_t o = offset_is_register(mode, reg_offset) ? regs.reg(base_side, static_cast<uint8_t>(offset & 31)) : offset;
  return access_address(regs.amr, static_cast<unsigned>(base_side), base, b, o, mode, scale);
}

void append_addr(std::string& out, uint32_t addr) {
  // The text is "@0x" plus eight digits, 11 characters and a terminator, so it fits in 16 bytes
  // for any address.
  char buf[16];
  std::snprintf(buf, sizeof buf, "@0x%08x", addr);
  out += buf;
}

void append_reg(std::string& out, Side s, uint8_t r) {
  out += side_letter(s);
  out += std::to_string(r);
}

// Prints the named register first and its successor second, so A4 gives "A4:A5". The successor
// wraps within the side: A31 gives "A31:A0", never a register of the other side.
void append_pair(std::string& out, Side s, uint8_t r) {
  append_reg(out, s, r);
  out += ':';
  append_reg(out, s, static_cast<uint8_t>((r + 1) % 32));
}

// The mnemonic rules the Mnemonic column of insn_ops.def names, for the operations whose text
// depends on their operands. A row naming a rule that has no text() for its operation fails to
// compile.
namespace mnemonic_rules {

// The kind's own mnemonic (Alu, AluImm, Unary, ExtField, CmpLong and the float forms).
inline constexpr struct ByKind {
  // Works for any operand struct whose kind field has a ti_mnemonic overload, so a new kind
  // enumeration needs no change here.
  static const char* text(const auto& o) { return ti_mnemonic(o.kind); }
} by_kind;
// ADD, or SUB when the 5-bit constant is negative (the .D form of AddU5 always adds).
inline constexpr struct AddOrSubU5 {
  // Bit 4 is the sign of the raw 5-bit field: 0x1F means -1 and prints SUB, 0x0F means 15 and
  // prints ADD. On the .D unit that bit is ignored.
  static const char* text(const op::AddU5& o) { return o.unit != FuncUnit::D && (o.cst5 & 0x10) ? "SUB" : "ADD"; }
  static const char* text(const op::AddU5X& o) { return (o.cst5 & 0x10) ? "SUB" : "ADD"; }
} add_or_sub_u5;
// ADDAB / ADDAH / ADDAW / ADDAD and the SUBA forms by the scale.
inline constexpr struct ByScale {
  static const char* text(const op::AddScaled& o) { return scaled_mnemonic(o.scale, false); }
  static const char* text(const op::SubScaled& o) { return scaled_mnemonic(o.scale, true); }
} by_scale;
// The load or store of the access kind code.
inline constexpr struct ByAccess {
  static const char* text(const auto& o) { return load_store_mnemonic(o.op); }
} by_access;
inline constexpr struct LoadOrStore {
  static const char* text(const op::DwStack& o) { return o.is_load ? "LDDW" : "STDW"; }
} load_or_store;
inline constexpr struct SploopForm {
  static const char* text(const op::SpLoop& o) {
    // The condition is tested first, so a loop with both a condition and the delayed flag prints
    // SPLOOPW.
    return o.cond.has_value() ? "SPLOOPW" : o.delayed ? "SPLOOPD" : "SPLOOP";
  }
} sploop_form;
inline constexpr struct SetOrClr {
  static const char* text(const auto& o) { return o.set ? "SET" : "CLR"; }
} set_or_clr;
// The 16 x 16 multiplies by their 5-bit .M opcode.
inline constexpr struct ByMpyOpcode {
  // The bound check keeps an opcode of 32 or more from reading past the table.
  static const char* text(const op::Mpy& o) { return o.form.opcode < 32 ? kMpyMnemonics[o.form.opcode] : "MPY"; }
} by_mpy_opcode;
inline constexpr struct DealOrShfl {
  static const char* text(const op::Shuffle& o) { return o.deal ? "DEAL" : "SHFL"; }
} deal_or_shfl;
inline constexpr struct SaturatingOrNot {
  static const char* text(const op::AddSub& o) { return o.saturating ? "SADDSUB" : "ADDSUB"; }
  static const char* text(const op::AddSub2& o) { return o.saturating ? "SADDSUB2" : "ADDSUB2"; }
} saturating_or_not;
inline constexpr struct HighOrLow {
  static const char* text(const op::Ddotp2& o) { return o.high ? "DDOTPH2" : "DDOTPL2"; }
  static const char* text(const op::Ddotp2r& o) { return o.high ? "DDOTPH2R" : "DDOTPL2R"; }
} high_or_low;
// The 40-bit subtraction of a register from itself is ZERO.
inline constexpr struct ZeroOrSub {
  static const char* text(const op::SubLong& o) { return o.src1 == o.src2 ? "ZERO" : "SUB"; }
} zero_or_sub;
inline constexpr struct AddOrMv {
  // Adding a zero constant only copies the register, hence MV.
  static const char* text(const op::AddS5Long& o) { return o.cst != 0 ? "ADD" : "MV"; }
} add_or_mv;
inline constexpr struct SubOrNeg {
  // The constant is the minuend, so a zero there leaves the negated register.
  static const char* text(const op::SubS5Long& o) { return o.cst != 0 ? "SUB" : "NEG"; }
} sub_or_neg;

// The Mnemonic column holds either a string literal or a rule object, and overload resolution
// tells them apart at compile time. A literal matches both templates, but this one is more
// specialised and wins.
template <class T>
constexpr const char* pick(const T&, const char* literal) {
  return literal;
}
// The rule object carries only its type, as text() is static. The operand type then selects the
// text() overload.
template <class T, class Rule>
const char* pick(const T& o, Rule) {
  return Rule::text(o);
}

}  // namespace mnemonic_rules

}  // namespace

const char* mnemonic(const InsnOp& op) noexcept {
  using namespace mnemonic_rules;
  switch (op.tag()) {
#define QUIMBO_MNEMONIC_(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields) \
  case OpTag::Name:                                                           \
    return pick(op.as<op::Name>(), Mnemonic);
    // Expands to one case per listed operation, so each as<>() matches the tag just tested. The
    // "?" below is reached only by a tag outside the list.
    QUIMBO_FOR_EACH_INSN_OP(QUIMBO_MNEMONIC_)
#undef QUIMBO_MNEMONIC_
  }
  return "?";
}

bool pred_holds(const ListingRegs& regs, uint8_t creg, uint8_t z) {
  // This test must come before the table lookup: only creg 1 to 6 may index kPredRegIndex.
  if (z == Pred::kAbsentZ || creg == 0 || creg > 6) return true;
  // The table entry indexes the flat 64-register view directly, where the B registers start at 32.
  const uint32_t v = regs.regs[kPredRegIndex[creg]];
  // With z = 0 a register holding 5 makes the predicate true; with z = 1 the same 5 makes it false
  // and only 0 makes it true.
  return (v != 0) != (z != 0);
}

uint32_t listing_address(const InsnOp& op, const ListingRegs& regs) {
  switch (op.tag()) {
    case OpTag::Load: {
      const auto& o = op.as<op::Load>();
      return effective_address(regs, o.side, o.base, o.offset, o.r_bit, o.mode, access_scale(o.op));
    }
    case OpTag::LoadX: {
      const auto& o = op.as<op::LoadX>();
      // The X form has separate sides for address and data; the address depends on base_side
      // alone.
      return effective_address(regs, o.base_side, o.base, o.offset, o.r_bit, o.mode, access_scale(o.op));
    }
    case OpTag::Store: {
      const auto& o = op.as<op::Store>();
      return effective_address(regs, o.side, o.base, o.offset, o.r_bit, o.mode, access_scale(o.op));
    }
    case OpTag::StoreX: {
      const auto& o = op.as<op::StoreX>();
      return effective_address(regs, o.base_side, o.base, o.offset, o.r_bit, o.mode, access_scale(o.op));
    }
    case OpTag::LdNdw: {
      const auto& o = op.as<op::LdNdw>();
      // The sc flag chooses whether the offset counts double words or bytes. This operation passes
      // no register bit, so mode is the only field that can select a register offset.
      return effective_address(regs, o.base_side, o.base, o.offset, false, o.mode, access_scale(o.sc ? kDoubleWordKind : kByteKind));
    }
    case OpTag::StNdw: {
      const auto& o = op.as<op::StNdw>();
      return effective_address(regs, o.base_side, o.base, o.offset, false, o.mode, access_scale(o.sc ? kDoubleWordKind : kByteKind));
    }
    case OpTag::LdDw: {
      const auto& o = op.as<op::LdDw>();
      return effective_address(regs, o.base_side, o.base, o.offset, false, o.mode, access_scale(kDoubleWordKind));
    }
    case OpTag::StDw: {
      const auto& o = op.as<op::StDw>();
      return effective_address(regs, o.base_side, o.base, o.offset, false, o.mode, access_scale(kDoubleWordKind));
    }
    case OpTag::DwStack: {
      // Relative to B15; a register offset names a B register.
      const auto& o = op.as<op::DwStack>();
      return effective_address(regs, Side::B, kStackBase, o.offset, false, o.mode, kStackOffsetScale);
    }
    // Zero can also be a computed address, so callers should decide by the tag, not by this
    // result.
    default: return 0;
  }
}

std::string format_operands(const InsnOp& op, const ListingRegs& regs) {
  std::string out = mnemonic(op);
  // Both lambdas append to out in place and recompute the address from op, so they may be called
  // only for the memory operations listing_address handles.
  auto single = [&](Side s, uint8_t r) {
    out += ' ';
    append_reg(out, s, r);
    append_addr(out, listing_address(op, regs));
  };
  auto pair = [&](Side s, uint8_t r) {
    out += ' ';
    append_pair(out, s, r);
    append_addr(out, listing_address(op, regs));
  };
  switch (op.tag()) {
    case OpTag::Load: single(op.as<op::Load>().side, op.as<op::Load>().dst); break;
    case OpTag::LoadX: single(op.as<op::LoadX>().dst_side, op.as<op::LoadX>().dst); break;
    case OpTag::Store: single(op.as<op::Store>().side, op.as<op::Store>().src); break;
    case OpTag::StoreX: single(op.as<op::StoreX>().src_side, op.as<op::StoreX>().src); break;
    case OpTag::LdNdw: pair(op.as<op::LdNdw>().data_side, op.as<op::LdNdw>().dst); break;
    case OpTag::StNdw: pair(op.as<op::StNdw>().data_side, op.as<op::StNdw>().src); break;
    case OpTag::LdDw: pair(op.as<op::LdDw>().data_side, op.as<op::LdDw>().dst); break;
    case OpTag::StDw: pair(op.as<op::StDw>().data_side, op.as<op::StDw>().src); break;
    case OpTag::DwStack: pair(op.as<op::DwStack>().data_side, op.as<op::DwStack>().reg); break;
    case OpTag::FloatBin: {
      const auto& o = op.as<op::FloatBin>();
      // The cross path moves one source to the other side, normally src2. For SubSpXSrc1 it is
      // src1: side A with cross set, sources 1 and 2 and destination 3 gives "B1,A2->A3".
      const Side crossed = o.cross ? other_side(o.side) : o.side;
      const bool x_src1 = o.kind == FloatBinKind::SubSpXSrc1;
      out += ' ';
      append_reg(out, x_src1 ? crossed : o.side, o.src1);
      out += ',';
      append_reg(out, x_src1 ? o.side : crossed, o.src2);
      out += "->";
      append_reg(out, o.side, o.dst);
      break;
    }
    case OpTag::Mv: {
      const auto& o = op.as<op::Mv>();
      out += ' ';
      append_reg(out, o.src_side, o.src);
      out += "->";
      append_reg(out, o.dst_side, o.dst);
      break;
    }
    default: break;
  }
  return out;
}

std::string listing_text(const Insn& insn, const ListingRegs& regs) {
  std::string text = format_operands(insn.op, regs);
  // An instruction whose predicate fails is still printed in full, address included, with the
  // prefix marking it. A creg outside 1 to 6 never gets the prefix, in step with pred_holds.
  if (insn.z != Pred::kAbsentZ && insn.creg >= 1 && insn.creg <= 6 && !pred_holds(regs, insn.creg, insn.z))
    text.insert(0, "p0|");
  return text;
}

}  // namespace quimbo::cpu
