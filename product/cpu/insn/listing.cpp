/*
 * Turns a decoded instruction into one line of listing text, using a set of register values to
 * show the address a memory operation reaches and whether its predicate fails. listing_text drives
 * the path: format_operands starts with the mnemonic and appends operands for the forms it knows,
 * asking listing_address for the address, and pred_holds then decides on the prefix. The registers
 * are only read, and they must hold the values from before the instruction runs: a write-back or a
 * load into the base register would otherwise give another address.
 */
#include "cpu/insn/listing.hpp"

#include <cstdio>

namespace quimbo::cpu {

namespace {

// Mnemonics of the load and store kind codes 0..13; 14 and above print STW.
constexpr const char* kLoadStoreMnemonics[14] = {"LDB", "LDBU", "LDH", "LDHU", "LDW", "STB", "STH",
                                                 "STW", "STW",  "STW", "STW",  "STW", "LDNW", "STNW"};

// The bound check keeps kinds of 14 and above from indexing past the table.
const char* load_store_mnemonic(uint8_t op) { return op < 14 ? kLoadStoreMnemonics[op] : "STW"; }

// Mnemonics of the 16 x 16 multiplies by their 5-bit .M opcode; 0 and other values print MPY.
constexpr const char* kMpyMnemonics[32] = {
    "MPY",    "MPYH",    "SMPYH",   "MPYHSU",  "MPY",    "MPYHUS", "MPY",   "MPYHU",
    "MPY",    "MPYHL",   "SMPYHL",  "MPYHSLU", "MPY",    "MPYHULS", "MPY",  "MPYHLU",
    "MPY",    "MPYLH",   "SMPYLH",  "MPYLSHU", "MPY",    "MPYLUHS", "MPY",  "MPYLHU",
    "MPY",    "MPY",     "SMPY",    "MPYSU",   "MPY",    "MPYUS",   "MPYSU", "MPYU"};

// The scale is the element size in bytes; 4 and any value without a case of its own give the word
// form.
const char* scaled_mnemonic(uint8_t scale, bool sub) {
  switch (scale) {
    case 1: return sub ? "SUBAB" : "ADDAB";
    case 2: return sub ? "SUBAH" : "ADDAH";
    case 8: return sub ? "SUBAD" : "ADDAD";
    default: return sub ? "SUBAW" : "ADDAW";
  }
}

// Offset scale of a load or store kind code.
uint32_t kind_scale(uint8_t op) {
  switch (op) {
    case 0: case 1: case 5: return 1;
    case 2: case 3: case 6: return 2;
    case 8: return 8;
    // These kinds print as STW but count their offset in bytes, so the scale cannot be derived
    // from the mnemonic.
    case 9: case 10: case 11: return 1;
    // Word accesses land here, the unaligned LDNW and STNW (12 and 13) included.
    default: return 4;
  }
}

char side_letter(Side s) { return s == Side::A ? 'A' : 'B'; }

// Address generation without the write-back: base +/- scale * offset with circular addressing
// for A4-A7 / B4-B7; the base itself for the post-modify modes.
uint32_t effective_address(const ListingRegs& regs, Side base_side, uint8_t base, uint32_t offset,
                           bool reg_offset, uint8_t mode, uint32_t scale) {
  const uint32_t b = regs.reg(base_side, base);
  // Mode bits 3 and 1 both set mean post-modify: the access uses the old base and the offset only
  // matters to the write-back, which is not modelled here.
  if ((mode & 0b1010) == 0b1010) return b;
  // Either flag makes the offset a register number, read from the same side as the base; otherwise
  // it is the constant itself.
  const uint32_t o = (reg_offset || (mode & 4)) ? regs.reg(base_side, static_cast<uint8_t>(offset & 31)) : offset;
  // Mode bit 0 selects adding over subtracting. Unsigned arithmetic wraps modulo 2^32, as a 32-bit
  // address does.
  uint32_t a = (mode & 1) ? b + scale * o : b - scale * o;
  const uint8_t n = base & 31;
  if (n >= 4 && n <= 7) {
    // AMR holds two mode bits per register, A4 to A7 from bit 0 and B4 to B7 from bit 8: B5 gives
    // 8 + 2 * 1 = 10.
    const unsigned shift = (base_side == Side::A ? 0u : 8u) + 2u * (n - 4u);
    const uint32_t amode = (regs.amr >> shift) & 3;
    // Mode 1 takes its block size from the field at bit 16, mode 2 from the one at bit 21. Any
    // other mode keeps the linear address.
    if (amode == 1 || amode == 2) {
      const uint32_t k = (regs.amr >> (amode == 1 ? 16 : 21)) & 31;
      // A field of 31 stands for a block of 2^32 bytes, which does not fit in size; it spans the
      // whole address space, so the linear address is already right.
      if (k != 31) {
        const uint32_t size = 2u << k;
        // The bits above the block come from the base and those inside it from the sum, so the
        // address wraps within the block. With k = 4 the block is 32 bytes: base 0x1000001C plus 8
        // is 0x10000024, which becomes 0x10000004.
        a = (b & ~(size - 1)) | (a & (size - 1));
      }
    }
  }
  return a;
}

// The text is always 11 characters and a terminator, which fits the buffer.
void append_addr(std::string& out, uint32_t addr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "@0x%08x", addr);
  out += buf;
}

void append_reg(std::string& out, Side s, uint8_t r) {
  out += side_letter(s);
  out += std::to_string(r);
}

// Prints the named register first and its successor second, as in A4:A5; the modulo makes 31 pair
// with 0.
void append_pair(std::string& out, Side s, uint8_t r) {
  append_reg(out, s, r);
  out += ':';
  append_reg(out, s, static_cast<uint8_t>((r + 1) % 32));
}

}  // namespace

// Most tags have one fixed text. The others look into the operation, because one tag can cover
// several instructions or a form that is customarily written under another name.
const char* mnemonic(const InsnOp& op) noexcept {
  switch (op.tag()) {
    case OpTag::Nop: return "NOP";
    case OpTag::Mvk: return "MVK";
    case OpTag::Mvkh: return "MVKH";
    case OpTag::AddK: return "ADDK";
    case OpTag::BDisp: case OpTag::BReg: case OpTag::BIrp: return "B";
    case OpTag::CallP: return "CALLP";
    case OpTag::BNopReg: case OpTag::BNopDisp: return "BNOP";
    case OpTag::BDec: return "BDEC";
    case OpTag::BPos: return "BPOS";
    case OpTag::Alu: return ti_mnemonic(op.as<op::Alu>().kind);
    case OpTag::AddU5: {
      const auto& o = op.as<op::AddU5>();
      // Bit 4 is the sign position of a five-bit constant: 0x1D is -3 in two's complement and
      // prints as SUB. On the D unit the bit is not tested and the text stays ADD.
      return o.unit != FuncUnit::D && (o.cst5 & 0x10) ? "SUB" : "ADD";
    }
    case OpTag::AddU5X: return (op.as<op::AddU5X>().cst5 & 0x10) ? "SUB" : "ADD";
    case OpTag::SubU5: case OpTag::SubXSrc1: return "SUB";
    case OpTag::AddScaled: return scaled_mnemonic(op.as<op::AddScaled>().scale, false);
    case OpTag::SubScaled: return scaled_mnemonic(op.as<op::SubScaled>().scale, true);
    case OpTag::AluImm: return ti_mnemonic(op.as<op::AluImm>().kind);
    case OpTag::Shr2: return "SHR2";
    case OpTag::Shru2: return "SHRU2";
    case OpTag::SatAdd: return "SADD";
    case OpTag::Load: return load_store_mnemonic(op.as<op::Load>().op);
    case OpTag::LoadX: return load_store_mnemonic(op.as<op::LoadX>().op);
    case OpTag::Store: return load_store_mnemonic(op.as<op::Store>().op);
    case OpTag::StoreX: return load_store_mnemonic(op.as<op::StoreX>().op);
    case OpTag::LdNdw: return "LDNDW";
    case OpTag::StNdw: return "STNDW";
    case OpTag::LdDw: return "LDDW";
    case OpTag::StDw: return "STDW";
    case OpTag::DwStack: return op.as<op::DwStack>().is_load ? "LDDW" : "STDW";
    case OpTag::Mv: return "MV";
    case OpTag::SpLoop: {
      const auto& o = op.as<op::SpLoop>();
      // The condition is tested first, so a conditional loop prints SPLOOPW even if delayed is
      // set.
      return o.cond.has_value() ? "SPLOOPW" : o.delayed ? "SPLOOPD" : "SPLOOP";
    }
    case OpTag::SpKernel: return "SPKERNEL";
    case OpTag::SpMask: return "SPMASK";
    case OpTag::Dint: return "DINT";
    case OpTag::Rint: return "RINT";
    case OpTag::Swe: return "SWE";
    case OpTag::Swenr: return "SWENR";
    case OpTag::BitField: return op.as<op::BitField>().set ? "SET" : "CLR";
    case OpTag::BitFieldRange: return op.as<op::BitFieldRange>().set ? "SET" : "CLR";
    case OpTag::BitFieldReg: return op.as<op::BitFieldReg>().set ? "SET" : "CLR";
    case OpTag::Mpy: {
      const uint8_t opc = op.as<op::Mpy>().form.opcode;
      return opc < 32 ? kMpyMnemonics[opc] : "MPY";
    }
    case OpTag::Mpyi: return "MPYI";
    case OpTag::Mvd: return "MVD";
    case OpTag::Xpnd4: return "XPND4";
    case OpTag::Xpnd2: return "XPND2";
    case OpTag::Bitc4: return "BITC4";
    case OpTag::Bitr: return "BITR";
    case OpTag::Shuffle: return op.as<op::Shuffle>().deal ? "DEAL" : "SHFL";
    case OpTag::Shfl3: return "SHFL3";
    case OpTag::AddSub: return op.as<op::AddSub>().saturating ? "SADDSUB" : "ADDSUB";
    case OpTag::AddSub2: return op.as<op::AddSub2>().saturating ? "SADDSUB2" : "ADDSUB2";
    case OpTag::DpackX2: return "DPACKX2";
    case OpTag::Dpack2: return "DPACK2";
    case OpTag::Dmv: return "DMV";
    case OpTag::MpyWide: return "MPY32U";
    case OpTag::Mpy32: case OpTag::Mpy32ss: return "MPY32";
    case OpTag::MpyLi: return "MPYLI";
    case OpTag::Mpyhi: return "MPYHI";
    case OpTag::Smpy32: return "SMPY32";
    case OpTag::Mpy32su: return "MPY32SU";
    case OpTag::Mpy32us: return "MPY32US";
    case OpTag::Mpyid: return "MPYID";
    case OpTag::ShruLong: case OpTag::ShruLongReg: return "SHRU";
    case OpTag::ShrLong: case OpTag::ShrLongReg: return "SHR";
    case OpTag::ShlLong: case OpTag::ShlLongReg: case OpTag::ShlLongPair: case OpTag::ShlLongPairReg:
      return "SHL";
    case OpTag::ExtField: return op.as<op::ExtField>().kind == Signedness::Signed ? "EXT" : "EXTU";
    case OpTag::Norm: return "NORM";
    case OpTag::CmpLong: return ti_mnemonic(op.as<op::CmpLong>().kind);
    case OpTag::CmpLtL: return "CMPLT";
    case OpTag::FloatBin: return ti_mnemonic(op.as<op::FloatBin>().kind);
    case OpTag::FloatCvt: return ti_mnemonic(op.as<op::FloatCvt>().kind);
    case OpTag::FloatBinDp: return ti_mnemonic(op.as<op::FloatBinDp>().kind);
    case OpTag::Dotp2: return "DOTP2";
    case OpTag::Cmpyr1: return "CMPYR1";
    case OpTag::Cmpyr: return "CMPYR";
    case OpTag::Avg2: return "AVG2";
    case OpTag::AvgU4: return "AVGU4";
    case OpTag::SShvl: return "SSHVL";
    case OpTag::SShvr: return "SSHVR";
    case OpTag::Dotpn2: return "DOTPN2";
    case OpTag::Dotpsu4: return "DOTPSU4";
    case OpTag::Dotprsu2: return "DOTPRSU2";
    case OpTag::Dotpu4: return "DOTPU4";
    case OpTag::Dotpnrsu2: return "DOTPNRSU2";
    case OpTag::Ddotp2: return op.as<op::Ddotp2>().high ? "DDOTPH2" : "DDOTPL2";
    case OpTag::Ddotp2r: return op.as<op::Ddotp2r>().high ? "DDOTPH2R" : "DDOTPL2R";
    case OpTag::Ddotp4: return "DDOTP4";
    case OpTag::Mpyhir: return "MPYHIR";
    case OpTag::Mpylir: return "MPYLIR";
    case OpTag::AddKpc: return "ADDKPC";
    case OpTag::MvcTo: case OpTag::MvcFrom: return "MVC";
    case OpTag::Rcpdp: return "RCPDP";
    case OpTag::Rsqrdp: return "RSQRDP";
    case OpTag::Unary: return ti_mnemonic(op.as<op::Unary>().kind);
    case OpTag::AbsDp: return "ABSDP";
    case OpTag::Mpyu4: return "MPYU4";
    case OpTag::Mpysu4: return "MPYSU4";
    case OpTag::Mpy2: return "MPY2";
    case OpTag::Mpy2ir: return "MPY2IR";
    case OpTag::Smpy2: return "SMPY2";
    case OpTag::Gmpy4: return "GMPY4";
    case OpTag::Gmpy: return "GMPY";
    case OpTag::Xormpy: return "XORMPY";
    case OpTag::Cmpy: return "CMPY";
    case OpTag::SatSub: return "SSUB";
    case OpTag::Sat: return "SAT";
    case OpTag::RotL: return "ROTL";
    case OpTag::Lmbd: return "LMBD";
    case OpTag::Subu: return "SUBU";
    case OpTag::Addu: return "ADDU";
    case OpTag::SubLong: {
      const auto& o = op.as<op::SubLong>();
      // A register subtracted from itself leaves zero, hence the name; only the register numbers
      // are compared.
      return o.src1 == o.src2 ? "ZERO" : "SUB";
    }
    case OpTag::AddLong: return "ADD";
    // Adding zero only copies the source, so it is listed as a move.
    case OpTag::AddS5Long: return op.as<op::AddS5Long>().cst != 0 ? "ADD" : "MV";
    // The constant is the minuend here: zero minus the source is its negation.
    case OpTag::SubS5Long: return op.as<op::SubS5Long>().cst != 0 ? "SUB" : "NEG";
  }
  // Reached only by a tag value without a case above; a new operation needs its own case or it
  // prints like this.
  return "?";
}

// An absent predicate, creg 0 and the out-of-range creg 7 all count as holding, which also keeps
// the table lookup below within 1 to 6.
bool pred_holds(const ListingRegs& regs, uint8_t creg, uint8_t z) {
  if (z == Pred::kAbsentZ || creg == 0 || creg > 6) return true;
  const uint32_t v = regs.regs[kPredRegIndex[creg]];
  // With z = 0 the predicate holds on a nonzero register, with z = 1 on a zero one: a value of 5
  // with z = 1 compares true with true and fails.
  return (v != 0) != (z != 0);
}

// Gives the address the operation would access. Each case only picks out the base, its side, the
// offset and the scale; the arithmetic is shared, except for the B15 form.
uint32_t listing_address(const InsnOp& op, const ListingRegs& regs) {
  switch (op.tag()) {
    case OpTag::Load: {
      const auto& o = op.as<op::Load>();
      return effective_address(regs, o.side, o.base, o.offset, o.r_bit, o.mode, kind_scale(o.op));
    }
    case OpTag::LoadX: {
      const auto& o = op.as<op::LoadX>();
      // The crossed forms keep the data register on a side of its own; the address depends on the
      // base side alone.
      return effective_address(regs, o.base_side, o.base, o.offset, o.r_bit, o.mode, kind_scale(o.op));
    }
    case OpTag::Store: {
      const auto& o = op.as<op::Store>();
      return effective_address(regs, o.side, o.base, o.offset, o.r_bit, o.mode, kind_scale(o.op));
    }
    case OpTag::StoreX: {
      const auto& o = op.as<op::StoreX>();
      return effective_address(regs, o.base_side, o.base, o.offset, o.r_bit, o.mode, kind_scale(o.op));
    }
    case OpTag::LdNdw: {
      const auto& o = op.as<op::LdNdw>();
      // These forms carry no separate register flag, so mode bit 2 alone selects a register
      // offset. Without sc the offset counts bytes.
      return effective_address(regs, o.base_side, o.base, o.offset, false, o.mode, o.sc ? 8 : 1);
    }
    case OpTag::StNdw: {
      const auto& o = op.as<op::StNdw>();
      return effective_address(regs, o.base_side, o.base, o.offset, false, o.mode, o.sc ? 8 : 1);
    }
    case OpTag::LdDw: {
      const auto& o = op.as<op::LdDw>();
      // The offset counts double words: a constant 3 added to base 0x1000 gives 0x1018.
      return effective_address(regs, o.base_side, o.base, o.offset, false, o.mode, 8);
    }
    case OpTag::StDw: {
      const auto& o = op.as<op::StDw>();
      return effective_address(regs, o.base_side, o.base, o.offset, false, o.mode, 8);
    }
    case OpTag::DwStack: {
      // Relative to B15 (never circular); a register offset names a B register.
      const auto& o = op.as<op::DwStack>();
      const uint32_t b = regs.reg(Side::B, 15);
      if ((o.mode & 0b1010) == 0b1010) return b;
      const uint32_t off = (o.mode & 4) ? regs.reg(Side::B, static_cast<uint8_t>(o.offset & 31)) : o.offset;
      // The offset is scaled by 4 although the transfer is 8 bytes wide: a constant 3 moves the
      // address by 12.
      return (o.mode & 1) ? b + 4 * off : b - 4 * off;
    }
    // Zero is also a possible address, so a caller must know from the tag whether the operation
    // accesses memory.
    default: return 0;
  }
}

// Memory operations show their data register and address, FloatBin and Mv their sources and
// destination; everything else is the bare mnemonic.
std::string format_operands(const InsnOp& op, const ListingRegs& regs) {
  std::string out = mnemonic(op);
  // Both helpers are called only for tags that listing_address handles, so its fallback of 0 is
  // never printed as an address.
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
      const Side crossed = o.cross ? other_side(o.side) : o.side;
      // The crossed operand is normally src2; this kind crosses src1 instead. On side A with cross
      // set, sources 3 and 4 and destination 5 print A3,B4->A5, but B3,A4->A5 for this kind.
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

// The operands and address are written even when the predicate fails; the p0| prefix then marks an
// instruction that has no effect with these registers.
std::string listing_text(const Insn& insn, const ListingRegs& regs) {
  std::string text = format_operands(insn.op, regs);
  if (insn.z != Pred::kAbsentZ && insn.creg >= 1 && insn.creg <= 6 && !pred_holds(regs, insn.creg, insn.z))
    text.insert(0, "p0|");
  return text;
}

}  // namespace quimbo::cpu
