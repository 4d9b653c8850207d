// Reading the reference disassembler's listing lines and writing our decoded instructions in
// its syntax: the two halves of fxinspect's decoder comparison.
#include <gtest/gtest.h>

#include "cpu/isa/decode.hpp"
#include "objdump.hpp"
#include "objdump_syntax.hpp"

namespace fxinspect {
namespace {

using namespace quimbo::cpu;

TEST(ObjdumpListing, SplitsPrefixesUnitOperandsAndSymbols) {
  const char* out =
      "x.o:     file format elf32-tic6x-le\n\n"
      "Disassembly of section .text:\n\n"
      "00000000 <f>:\n"
      "   0:\t01bd14f7 \tstw .D2T2 b3,*b15--(32)\n"
      "   4:\te246      \t|| mv .L1 a4,a7\n"
      "  14:\t1000d413 \t|| [!a0] callp .S2 6a0 <__c6xabi_call_stub>,b3\n"
      "  1c:\tea402204 \t<fetch packet header 0xea402204>\n"
      "  20:\t03200358 \tabs .L1 a8,a6 || nop 5\n"
      "  24:\te0000000 \t<undefined instruction 0xe0000000>\n"
      "  28:\t00000000 \tnop 1\n";
  const auto secs = parse_objdump(out);
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_EQ(secs[0].name, ".text");
  const auto& l = secs[0].lines;
  // The fetch packet header and the undefined word count as lines of the section, while the file
  // banner and the label of f do not: seven rows with an address give seven lines.
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[0].mnemonic, "stw");
  EXPECT_EQ(l[0].unit, ".D2T2");
  EXPECT_EQ(l[0].operands, (std::vector<std::string>{"b3", "*b15--(32)"}));
  // The word e246 has only four hex digits, so this is a 2-byte instruction.
  EXPECT_EQ(l[1].size, 2);
  EXPECT_TRUE(l[1].parallel);
  EXPECT_EQ(l[2].addr, 0x14u);
  EXPECT_TRUE(l[2].has_pred && l[2].pred_not);
  EXPECT_EQ(l[2].pred_reg, "a0");
  // The symbol in angle brackets is dropped and the target stays as bare hex text.
  EXPECT_EQ(l[2].operands, (std::vector<std::string>{"6a0", "b3"}));
  EXPECT_TRUE(l[3].header);
  // A nop joined to an instruction on the same row becomes its count of protected nops, not a
  // third operand or a line of its own. The plain nop in the last row keeps its count as an
  // operand.
  EXPECT_EQ(l[4].prot_nops, 5);
  EXPECT_EQ(l[4].operands.size(), 2u);
  EXPECT_TRUE(l[5].undefined);
  EXPECT_EQ(l[6].operands, (std::vector<std::string>{"1"}));
}

// Our decoding of words whose reference text is known, written in the reference's syntax.
TEST(ObjdumpSyntax, RendersDecodedWordsAsTheReferencePrintsThem) {
  struct Case {
    uint32_t pc, word;
    const char* text;
  };
  // Memory offsets are printed in bytes: the field 31 of the second ldw gives 31 * 4 = 124. The
  // addkpc case needs its pc, since its target is the packet's start 0x80 plus one word, printed
  // in hex as 84.
  const Case cases[] = {
      {0x00, 0x01bd14f7, "stw .D2T2 b3,*b15--(32)"},
      {0x08, 0x031c8a64, "ldw .D1T1 *+a7[a4],a6"},
      {0x0c, 0x0f9fe266, "ldw .D1T2 *+a7(124),b31"},
      {0x28, 0x01a12468, "mvkh .S1 1112014848,a3"},
      {0x30, 0x026b852a, "mvk .?2 -10486,b4"},  // MVK does not record its unit
      {0x3c, 0x023d1058, "add .L1X 8,b15,a4"},
      {0x50, 0x0422eca0, "shl .S1 a8,23,a8"},
      {0x74, 0x00141362, "b .S2X a5"},
      {0x80, 0x01816162, "addkpc .S2 84,b3,3"},
      {0x40, 0x0196dec1, "addad .D1 a5,22,a3"},
      {0x1a48, 0x0290380a, "extu .S2 b4,1,24,b5"},
      {0x14e8, 0x02148b22, "absdp .S2 b5:b4,b5:b4"},
      {0x1c54, 0x041475f0, "mpysp2dp .M1X a3,b5,a9:a8"},
      {0x24, 0x00430001, "spmask D1"},
  };
  for (const Case& c : cases) {
    const FetchSlot slot{c.pc, c.word, 4, std::nullopt, 0, false};
    const auto insn = decode_slot(slot);
    ASSERT_TRUE(insn.has_value()) << std::hex << c.word;
    EXPECT_EQ(render_objdump(*insn, slot, {}).text(), c.text) << std::hex << c.word;
  }
}

TEST(ObjdumpSyntax, SpkernelSplitFollowsTheLoopInterval) {
  // Field 18 (0b010010): at ii 3..4 two fcyc bits (2), fstg the rest reversed (2).
  const FetchSlot slot{0, 0x04834001, 4, std::nullopt, 0, false};
  const auto insn = decode_slot(slot);
  ASSERT_TRUE(insn.has_value());
  AsmContext ctx;
  ctx.ii = 4;
  EXPECT_EQ(render_objdump(*insn, slot, ctx).text(), "spkernel 2,2");
  ctx.ii = 1;
  // At ii 1 no bits are left for fcyc, so all six go to fstg; 010010 reads the same reversed,
  // which gives 18 and 0.
  EXPECT_EQ(render_objdump(*insn, slot, ctx).text(), "spkernel 18,0");
}

}  // namespace
}  // namespace fxinspect
