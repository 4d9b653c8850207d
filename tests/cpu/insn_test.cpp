// The decoded-instruction model: its text form, dest_regs, and the properties later stages
// rely on (a small plain value, comparison by fields, dispatch by tag).
#include "cpu/isa/insn.hpp"

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quimbo::cpu {
namespace {

TEST(Insn, TextForm) {
  struct Case {
    InsnOp op;
    const char* text;
  };
  const Case cases[] = {
      {op::Nop{1}, "Nop { cycles: 1 }"},
      {op::Dint{}, "Dint"},
      {op::Alu{AluKind::Add, Rrr{1, 2, 3, Side::A, false, FuncUnit::L}},
       "Alu { kind: Add, ops: Rrr { src1: 1, src2: 2, dst: 3, side: A, cross: false, unit: L } }"},
      {op::SpLoop{false, 2, OptPred::none()}, "SpLoop { delayed: false, ii: 2, cond: None }"},
      {op::SpLoop{false, 5, OptPred::some(Pred{1, 0})},
       "SpLoop { delayed: false, ii: 5, cond: Some(Pred { creg: 1, z: false }) }"},
      // A field named after a keyword prints without its underscore.
      {op::SatAdd{RegOrS5::s5(3), 4, 6, Side::B, true, false, true},
       "SatAdd { lhs: S5(3), src2: 4, dst: 6, side: B, cross: true, cross_src1: false, long: true }"},
      {op::AddScaled{ScaledIndex::u15(100), 14, Side::B, 3, Side::A, 1},
       "AddScaled { index: U15(100), src2: 14, base_side: B, dst: 3, side: A, scale: 1 }"},
      {op::RotL{5, RegOrU5::reg(3), 7, Side::A, false},
       "RotL { src2: 5, amount: Reg(3), dst: 7, side: A, cross: false }"},
      {op::MvcTo{4, ControlReg::C13, Side::B, false},
       "MvcTo { src2: 4, dst_creg: C13, side: B, cross: false }"},
      {op::BNopDisp{-64, 0, true}, "BNopDisp { cst12: -64, cycles: 0, compact: true }"},
      {op::Load{4, 10, 4000000000u, 1, false, 5, Side::A},
       "Load { op: 4, base: 10, offset: 4000000000, mode: 1, r_bit: false, dst: 5, side: A }"},
      {op::Mpy{MpyForm{0x19, false, false, true, true, false, false}, 1, 2, 3, Side::A, false},
       "Mpy { form: MpyForm { opcode: 25, src1_hi: false, src2_hi: false, src1_signed: true, "
       "src2_signed: true, saturating: false, immediate_src1: false }, src1: 1, src2: 2, dst: 3, "
       "side: A, cross: false }"},
      {op::CmpLong{CmpKind::GtU, CmpLongOps{1, 2, 3, Side::A, true, false, false}},
       "CmpLong { kind: GtU, ops: CmpLong { src1: 1, src2: 2, dst: 3, side: A, cross: true, "
       "cst5: false, long_src2: false } }"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.op), c.text);
  EXPECT_EQ(to_string(Insn{op::Nop{1}, 0, 6}), "Insn { op: Nop { cycles: 1 }, z: 0, creg: 6 }");
  EXPECT_EQ(to_string(Pred{4, 1}), "Pred { creg: 4, z: true }");
  EXPECT_EQ(to_string(FloatCvtKind::SpDp), "SpDp");
}

TEST(Insn, KindTablesCarryNamesAndMnemonics) {
  EXPECT_STREQ(name(AluKind::SatAddS), "SatAddS");
  EXPECT_STREQ(ti_mnemonic(AluKind::SatAddS), "SADD");
  EXPECT_STREQ(ti_mnemonic(AluKind::Ext), "EXT");
  EXPECT_STREQ(ti_mnemonic(FloatBinKind::SubSpXSrc1), "SUBSP");
  EXPECT_STREQ(ti_mnemonic(FloatBinDpKind::CmpLtDp), "CMPLTDP");
  EXPECT_STREQ(ti_mnemonic(UnaryKind::AbsL), "ABS");
  EXPECT_STREQ(ti_mnemonic(Signedness::Signed), "EXT");
  // Tag order is the variant order of the instruction set.
  EXPECT_EQ(static_cast<int>(OpTag::Alu), 9);
  EXPECT_EQ(static_cast<int>(OpTag::ExtField), 69);
  EXPECT_EQ(static_cast<int>(OpTag::MvcTo), 98);
  EXPECT_EQ(static_cast<int>(OpTag::SubS5Long), 123);
  EXPECT_STREQ(name(OpTag::Mpy32ss), "Mpy32ss");
  std::set<std::string> names(std::begin(kOpNames), std::end(kOpNames));
  EXPECT_EQ(names.size(), kOpCount);
}

TEST(Insn, DestRegs) {
  struct Case {
    InsnOp op;
    const char* regs;
  };
  const Case cases[] = {
      // A pair at 31 wraps to register 0.
      {op::AddLong{1, 2, 31, Side::A, false}, "[A31, A0]"},
      {op::DwStack{4, Side::B, 2, 10, false}, "[]"},
      {op::DwStack{4, Side::B, 2, 9, true}, "[B4, B5]"},
      // A post-increment load lists only the loaded register, not the base update.
      {op::Load{4, 10, 1, 11, false, 5, Side::A}, "[A5]"},
      {op::LoadX{4, 15, 1, 1, false, 5, Side::B, Side::A}, "[A5]"},
      {op::LdNdw{4, 0, 1, true, 6, Side::A, Side::B}, "[B6, B7]"},
      {op::FloatCvt{FloatCvtKind::SpDp, 3, 0, 6, Side::A, false, FuncUnit::S}, "[A6, A7]"},
      {op::FloatCvt{FloatCvtKind::DpSp, 5, 4, 6, Side::A, false, FuncUnit::L}, "[A6]"},
      {op::FloatBinDp{FloatBinDpKind::CmpEqDp, 0, 2, 5, Side::A, false, FuncUnit::S}, "[A5]"},
      {op::FloatBinDp{FloatBinDpKind::MpySpDp, 0, 2, 4, Side::A, false, FuncUnit::M}, "[A4, A5]"},
      {op::SatSub{RegOrS5::s5(1), 2, 4, Side::B, false, false, true}, "[B4, B5]"},
      {op::SatSub{RegOrS5::s5(1), 2, 4, Side::B, false, false, false}, "[B4]"},
      {op::Mv{3, Side::A, 7, Side::B}, "[B7]"},
      {op::BitField{9, 3, true, Side::A}, "[A9]"},
      {op::Alu{AluKind::Or, Rrr{1, 2, 3, Side::B, true, FuncUnit::S}}, "[B3]"},
      {op::CallP{100, Side::B}, "[]"},
      {op::MvcTo{1, ControlReg::C1, Side::B, false}, "[]"},
      {op::MvcFrom{ControlReg::C1, 8, Side::B}, "[B8]"},
      {op::BDec{-1, 1, Side::A}, "[A1]"},
      {op::BPos{-1, 1, Side::A}, "[]"},
      {op::Store{7, 15, 1, 1, false, 3, Side::B}, "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(dest_regs(c.op)), c.regs) << to_string(c.op);
}

TEST(Insn, PlainValue) {
  static_assert(sizeof(InsnOp) <= 16 && std::is_trivially_copyable_v<Insn>);
  const InsnOp a = op::Load{4, 10, 3, 1, false, 5, Side::A};
  InsnOp b = a;
  EXPECT_EQ(a, b);
  b.as<op::Load>().offset = 4;
  EXPECT_NE(a, b);
  // The same field values under another tag are a different operation.
  EXPECT_NE(InsnOp(op::Mvk{1, 2, Side::A}), InsnOp(op::Mvkh{1, 2, Side::A}));
  // The bytes after the active operand are zero, so equal values have equal bytes.
  const InsnOp c = op::Load{4, 10, 3, 1, false, 5, Side::A};
  EXPECT_EQ(std::memcmp(&a, &c, sizeof a), 0);

  ASSERT_TRUE(a.is<op::Load>());
  EXPECT_EQ(a.get_if<op::Store>(), nullptr);
  EXPECT_EQ(a.visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::kTag; }),
            OpTag::Load);
  EXPECT_EQ(InsnOp().tag(), OpTag::Nop);
}

// Later stages index tables by tag through the same operation list; a table built that way
// must line up with the tags.
template <class T>
OpTag tag_of() {
  return T::kTag;
}
#define QUIMBO_TEST_ROW_(Name, Dest, ...) &tag_of<op::Name>,
constexpr OpTag (*kTagTable[])() = {QUIMBO_FOR_EACH_INSN_OP(QUIMBO_TEST_ROW_)};
#undef QUIMBO_TEST_ROW_

TEST(Insn, TagIndexedTable) {
  static_assert(std::size(kTagTable) == kOpCount);
  for (std::size_t i = 0; i < kOpCount; ++i) EXPECT_EQ(kTagTable[i](), static_cast<OpTag>(i));
  static_assert(std::is_same_v<OpType<OpTag::LdNdw>, op::LdNdw>);
}

// The Class column decides which slots of a packet run after the others; the stack access is a
// store only when it does not load.
TEST(Insn, ClassColumnNamesTheStores) {
  const std::pair<InsnOp, bool> cases[] = {
      {op::Store{7, 4, 1, 1, false, 5, Side::A}, true},
      {op::StoreX{7, 4, 1, 1, false, 5, Side::A, Side::B}, true},
      {op::StNdw{4, 1, 1, false, 6, Side::A, Side::B}, true},
      {op::StDw{4, 1, 1, 6, Side::A, Side::A}, true},
      {op::DwStack{6, Side::A, 1, 1, false}, true},
      {op::DwStack{6, Side::A, 1, 1, true}, false},
      {op::Load{4, 4, 1, 1, false, 5, Side::A}, false},
      {op::LdDw{4, 1, 1, 6, Side::A, Side::A}, false},
      {op::BDisp{8, false}, false},
      {op::Nop{1}, false},
  };
  for (const auto& [o, store] : cases) EXPECT_EQ(is_store(o), store) << to_string(o);
  EXPECT_EQ(op_class(OpTag::LdNdw), OpClass::Load);
  EXPECT_EQ(op_class(OpTag::BNopReg), OpClass::Branch);
  EXPECT_EQ(op_class(OpTag::SpMask), OpClass::LoopControl);
  EXPECT_EQ(op_class(OpTag::Alu), OpClass::Plain);
}

}  // namespace
}  // namespace quimbo::cpu
