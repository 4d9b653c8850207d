// The listing: mnemonics and operand texts with effective addresses.
#include <gtest/gtest.h>

#include "cpu/isa/listing.hpp"

namespace quimbo::cpu {
namespace {

// Fixed operands for cases in which only the operation and the unit matter.
Rrr rrr(FuncUnit u) { return {1, 2, 3, Side::A, false, u}; }

// Registers and AMR for the listing, all zero to start with.
struct Regs {
  // A0-A31 take indices 0..31 and B0-B31 indices 32..63, so B4 is r[32 + 4].
  std::array<uint32_t, 64> r{};
  uint32_t amr = 0;
  // The span refers to r without copying it, so a view must not outlive its Regs. The tests take a
  // new view for each call, after the registers and amr have been set.
  ListingRegs view() const { return {std::span<const uint32_t, 64>(r), amr}; }
};

// One operation type can print under several names. A 5-bit constant with its top bit set reads as
// negative, so 0x1F (-1) gives SUB, except for AddU5 on the D unit, where it counts as 31 and
// stays ADD. Equal sources turn a long subtraction into ZERO, and a zero constant turns the long
// add and subtract into MV and NEG.
TEST(Listing, MnemonicsChosenByFields) {
  struct Case {
    InsnOp op;
    const char* want;
  };
  const Case cases[] = {
      {op::AddU5{0x1F, 2, 3, Side::A, FuncUnit::L}, "SUB"},
      {op::AddU5{0x1F, 2, 3, Side::A, FuncUnit::D}, "ADD"},
      {op::AddU5{0x0F, 2, 3, Side::A, FuncUnit::S}, "ADD"},
      {op::AddU5X{0x10, 2, 3, Side::B, FuncUnit::D}, "SUB"},
      {op::SubLong{4, 4, 6, Side::A, false, false}, "ZERO"},
      {op::SubLong{4, 5, 6, Side::A, false, false}, "SUB"},
      {op::AddS5Long{0, 2, 4, Side::A}, "MV"},
      {op::AddS5Long{3, 2, 4, Side::A}, "ADD"},
      {op::SubS5Long{0, 2, 4, Side::A}, "NEG"},
      {op::SpLoop{true, 4, OptPred::some({1, 0})}, "SPLOOPW"},
      {op::SpLoop{true, 4, OptPred::none()}, "SPLOOPD"},
      {op::SpLoop{false, 4, OptPred::none()}, "SPLOOP"},
      {op::AddScaled{ScaledIndex::u5(1), 4, Side::A, 5, Side::A, 8}, "ADDAD"},
      {op::AddScaled{ScaledIndex::u5(1), 4, Side::A, 5, Side::A, 3}, "ADDAW"},
      {op::SubScaled{ScaledIndex::u5(1), 4, 5, Side::A, 2}, "SUBAH"},
      {op::Load{12, 4, 0, 1, false, 5, Side::A}, "LDNW"},
      {op::Store{9, 4, 0, 1, false, 5, Side::A}, "STW"},
      {op::Store{20, 4, 0, 1, false, 5, Side::A}, "STW"},
      {op::DwStack{4, Side::A, 2, 9, true}, "LDDW"},
      {op::Mpy{{27, false, false, true, false, false, false}, 1, 2, 3, Side::A, false}, "MPYSU"},
      {op::Mpy{{0, false, false, true, true, false, false}, 1, 2, 3, Side::A, false}, "MPY"},
      {op::Alu{AluKind::SatShlReg, rrr(FuncUnit::S)}, "SSHL"},
      {op::FloatBin{FloatBinKind::SubSpXSrc1, 1, 2, 3, Side::A, true, FuncUnit::L}, "SUBSP"},
      {op::ExtField{Signedness::Signed, {1, 2, 3, 4, Side::A}}, "EXT"},
      {op::Ddotp2r{1, 2, 3, Side::A, false, true}, "DDOTPH2R"},
      {op::BitFieldReg{1, 2, 3, false, Side::B, false}, "CLR"},
  };
  // STREQ compares the characters, not the pointers; to_string names the failing case.
  for (const Case& c : cases) EXPECT_STREQ(mnemonic(c.op), c.want) << to_string(c.op);
}

TEST(Listing, LoadWithFalsePredicateShowsRegisterAndAddress) {
  Regs s;
  s.r[10] = 32768;  // A10; A1 = 0, so [A1] does not hold
  // The offset 3 is scaled by the word size: 0x8000 + 3 * 4 = 0x800c. The operands are formatted
  // even though the load would not execute, and the prefix p0| is the only difference.
  const Insn ldw{op::Load{4, 10, 3, 1, false, 5, Side::A}, 0, 4};
  EXPECT_EQ(listing_text(ldw, s.view()), "p0|LDW A5@0x0000800c");
  s.r[1] = 1;
  EXPECT_EQ(listing_text(ldw, s.view()), "LDW A5@0x0000800c");
  // Without predicate fields the instruction is unconditional, so clearing A1 again must not bring
  // the prefix back.
  const Insn unconditional{op::Load{4, 10, 3, 1, false, 5, Side::A}};
  s.r[1] = 0;
  EXPECT_EQ(listing_text(unconditional, s.view()), "LDW A5@0x0000800c");
}

TEST(Listing, AddressesFollowTheAddressingModes) {
  Regs s;
  s.r[32 + 15] = 0x1000;  // B15
  s.r[32 + 4] = 0x2000;   // B4
  s.r[32 + 6] = 3;        // B6
  s.r[4] = 0x100C;        // A4
  struct Case {
    InsnOp op;
    const char* want;
  };
  // The offsets work out as 0x2000 + 3 * 2 for LDH, 0x2000 + 3 for LDB, 0x2000 - 8 for LDDW,
  // 0x2000 + 3 for the unscaled LDNDW and 0x2000 + 3 * 8 for the scaled STNDW. A pair starting at
  // B31 continues at B0.
  const Case cases[] = {
      {op::StoreX{7, 15, 2, 10, false, 3, Side::B, Side::A}, "STW A3@0x00001000"},   // post-decrement: the base
      {op::Load{2, 4, 6, 5, false, 1, Side::B}, "LDH B1@0x00002006"},                // +register, scaled by 2
      {op::Load{0, 4, 6, 1, true, 1, Side::B}, "LDB B1@0x00002003"},                 // register flag
      {op::LdDw{4, 1, 0, 8, Side::B, Side::B}, "LDDW B8:B9@0x00001ff8"},              // pre-decrement by 8
      {op::LdNdw{4, 3, 1, false, 30, Side::B, Side::A}, "LDNDW A30:A31@0x00002003"},  // unscaled
      {op::StNdw{4, 3, 1, true, 31, Side::B, Side::B}, "STNDW B31:B0@0x00002018"},    // pair wraps
      {op::DwStack{12, Side::A, 2, 9, true}, "LDDW A12:A13@0x00001008"},             // B15 + 4 x 2
  };
  for (const Case& c : cases) EXPECT_EQ(format_operands(c.op, s.view()), c.want);
  // Circular addressing of A4 with BK0 = 3 (16-byte blocks): 0x100C + 4 wraps to 0x1000.
  s.amr = 1 | (3u << 16);
  // Only the low four address bits may change: 0x100C + 4 = 0x1010 keeps its low digit 0 and takes
  // the upper bits of the base.
  EXPECT_EQ(format_operands(op::Load{4, 4, 1, 1, false, 0, Side::A}, s.view()), "LDW A0@0x00001000");
}

TEST(Listing, FloatBinAndMoveOperandTexts) {
  const Regs s;
  // The cross flag moves the second source to the other side, so a side A instruction reads B2.
  EXPECT_EQ(format_operands(op::FloatBin{FloatBinKind::AddSp, 1, 2, 3, Side::A, true, FuncUnit::L}, s.view()),
            "ADDSP A1,B2->A3");
  // Here the first source is the one that crosses: the instruction is on side B, src1 comes from
  // A1, and src2 and the destination stay on B.
  EXPECT_EQ(format_operands(op::FloatBin{FloatBinKind::SubSpXSrc1, 1, 2, 3, Side::B, true, FuncUnit::S}, s.view()),
            "SUBSP A1,B2->B3");
  EXPECT_EQ(format_operands(op::Mv{7, Side::B, 20, Side::A}, s.view()), "MV B7->A20");
  // The cycle count is not part of the operand text.
  EXPECT_EQ(format_operands(op::Nop{3}, s.view()), "NOP");
}

}  // namespace
}  // namespace quimbo::cpu
