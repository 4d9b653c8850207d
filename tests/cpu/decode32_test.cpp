// The 32-bit decoder: the words whose decoding is easy to get wrong (special words, the
// unconditional space, sign extension, pair checks), and a table of words assembled by the
// reference assembler, taken from real effect modules and drawn at random over every format,
// each with the reference disassembler's text and the decoded form it was checked against.
#include "cpu/isa/decode32.hpp"

#include "cpu/isa/decode.hpp"

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared_data.hpp"

namespace quimbo::cpu {
namespace {

std::string decoded(uint32_t word) {
  auto r = decode32(word, 0x1000);
  if (!r) return std::string("FAULT ") + r.error().detail();
  return to_string(*r);
}

struct Case {
  uint32_t word;
  const char* expected;  // text form of the Insn, or "FAULT <detail>"
};

void check(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", cases[i].word);
    EXPECT_EQ(decoded(cases[i].word), cases[i].expected) << "word 0x" << hex;
  }
}

#define U2 ", z: 2, creg: 0 }"

TEST(Decode32, PredicateAndSpecialWords) {
  static const Case cases[] = {
      {0xE0000000, "FAULT reserved predicate creg=7"},
      {0xFFFFFFFF, "FAULT reserved predicate creg=7"},
      {0x00000000, "Insn { op: Nop { cycles: 1 }" U2},
      {0x00000001, "Insn { op: Nop { cycles: 1 }" U2},
      {0x00002000, "Insn { op: Nop { cycles: 2 }" U2},
      {0x0001E000, "Insn { op: Nop { cycles: 16 }" U2},
      {0x00000002, "FAULT opcode not in implemented subset"},
      {0x00034000, "Insn { op: SpKernel { fstgfcyc: 0 }" U2},
      {0x0FC34000, "Insn { op: SpKernel { fstgfcyc: 63 }" U2},
      {0x00036000, "Insn { op: SpKernel { fstgfcyc: 0 }" U2},
      {0x10034000, "FAULT opcode not in implemented subset"},
      {0x0003E000, "Insn { op: SpLoop { delayed: false, ii: 1, cond: None }" U2},
      {0x2203E000,
       "Insn { op: SpLoop { delayed: false, ii: 5, cond: Some(Pred { creg: 1, z: false }) }, z: 0, "
       "creg: 1 }"},
      {0x0003A000, "Insn { op: SpLoop { delayed: true, ii: 1, cond: None }" U2},
      {0x1003A000, "FAULT opcode not in implemented subset"},
      {0x1003E000, "Insn { op: SpLoop { delayed: false, ii: 1, cond: None }" U2},
      {0x10004000, "Insn { op: Dint" U2},
      {0x10006000, "Insn { op: Rint" U2},
      {0x10000000, "Insn { op: Swe" U2},
      {0x10002000, "Insn { op: Swenr" U2},
      {0x00032000 | (0x12u << 18), "Insn { op: SpMask { mask: 18, reload: true }" U2},
      // A predicated word keeps its predicate; creg 0 is unconditional whatever z is.
      {0x1000A000 & 0x0FFFFFFF, "Insn { op: Nop { cycles: 6 }" U2},
  };
  check(cases, std::size(cases));
}

TEST(Decode32, ConstantsAndSignExtension) {
  static const Case cases[] = {
      {0x0200A1A8, "Insn { op: Mvk { dst: 4, cst: 323, side: A }" U2},
      // .S MVK keeps the 16-bit field as encoded, no sign extension.
      {(0x0200A1A8 & ~(0xFFFFu << 7)) | (0x8000u << 7), "Insn { op: Mvk { dst: 4, cst: 32768, side: A }" U2},
      // .L unary group, src1 field 5 = MVK of the src2 field sign-extended.
      {0x0040A358, "Insn { op: Mvk { dst: 0, cst: 65520, side: A }" U2},
      // .D extended ADD of a constant: 17 is -15 (a SUB of 15); with x the raw field stays.
      {0x00022AF0, "Insn { op: SubU5 { cst5: 15, src2: 0, dst: 0, side: A, unit: D, cross: false }" U2},
      {0x00023AF0, "Insn { op: AddU5X { cst5: 17, src2: 0, dst: 0, side: A, unit: D }" U2},
      // BDEC / BPOS: a 10-bit signed displacement.
      {0x00001020 | (0x200u << 13) | 0x2, "Insn { op: BDec { disp: -512, dst: 0, side: B }" U2},
      {0x00000020 | (0x1FFu << 13) | 0x2, "Insn { op: BPos { disp: 511, dst: 0, side: B }" U2},
      // MPY32U carries the cross path as bit 7 of src2.
      {0x02181632 | 0x1000, "Insn { op: MpyWide { lhs: Reg(0), src2: 134, dst: 4, side: B }" U2},
  };
  check(cases, std::size(cases));
}

TEST(Decode32, PairsSidesAndSpaces) {
  static const Case cases[] = {
      // LDNDW names its pair by bits 27..24; bit 23 is the scale flag.
      {0x0F800324 | (0u << 18),
       "Insn { op: LdNdw { base: 0, offset: 0, mode: 1, sc: true, dst: 30, base_side: A, data_side: A }" U2},
      // LDDW into an odd register faults.
      {0x02800364 | 0x00800000, "FAULT opcode not in implemented subset"},
      // 15-bit constant op 3: STB from B14 in the ordinary space, ADDAB in the unconditional one.
      {0x0080003C, "Insn { op: StoreX { op: 5, base: 14, offset: 0, mode: 1, r_bit: false, src: 1, "
                   "base_side: B, src_side: A }" U2},
      {0x1080003C, "Insn { op: AddScaled { index: U15(0), src2: 14, base_side: B, dst: 1, side: A, "
                   "scale: 1 }" U2},
      // B IRP / NRP, with or without the parallel bit.
      {0x001800E2, "Insn { op: BIrp { nmi: false }" U2},
      {0x001800E3, "Insn { op: BIrp { nmi: false }" U2},
      {0x001C00E2, "Insn { op: BIrp { nmi: true }" U2},
      // ADDKPC and B register exist only on .S2.
      {0x00000160, "FAULT opcode not in implemented subset"},
      {0x00100360, "FAULT opcode not in implemented subset"},
      {0x00100362, "Insn { op: BReg { src2: 4, side: B, cross: false }" U2},
      // Reserved register-base modes 2, 3, 6, 7 fault.
      {0x02100264 | (2u << 9), "FAULT opcode not in implemented subset"},
      {0x02100264 | (7u << 9), "FAULT opcode not in implemented subset"},
      // A 40-bit form with x set faults; the 32-bit one takes the cross path.
      {0x02100418 | 0x1000, "FAULT opcode not in implemented subset"},
  };
  check(cases, std::size(cases));
}

// Every row of the committed table: words assembled by tic6x-elf-as from forms.s, words of the
// real modules (a few per decoded class), and random words over every format, with
// objdump's text and our expected decode (see tests/fixtures/decode32/README.md).
TEST(Decode32, ReferenceTable) {
  const auto path = test::repo_fixtures_dir() / "decode32" / "forms.tsv";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  size_t rows = 0, faults = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> col;
    size_t pos = 0;
    for (size_t tab; (tab = line.find('\t', pos)) != std::string::npos; pos = tab + 1)
      col.push_back(line.substr(pos, tab - pos));
    col.push_back(line.substr(pos));
    ASSERT_EQ(col.size(), 4u) << line;
    const uint32_t word = static_cast<uint32_t>(std::stoul(col[0], nullptr, 16));
    EXPECT_EQ(decoded(word), col[3]) << col[0] << " (" << col[1] << ": " << col[2] << ")";
    ++rows;
    faults += col[3].starts_with("FAULT");
  }
  EXPECT_GT(rows, 900u);
  EXPECT_GT(faults, 50u);
}

// The one entry point: a slot with header bits is a compact instruction (its low half only),
// any other slot a 32-bit word.
TEST(Decode32, SlotEntryPoint) {
  const CompactBits bits{};
  auto compact = decode_instruction(0xABCD0C6E, 0x20, bits);
  ASSERT_TRUE(compact);
  EXPECT_EQ(to_string(*compact), "Insn { op: Nop { cycles: 1 }" U2);
  auto wide = decode_instruction(0x0200A1A8, 0x20, std::nullopt);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, *decode32(0x0200A1A8, 0x20));
  auto bad = decode_instruction(0xE0000000, 0x24, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_STREQ(bad.error().detail(), kDecodeReservedCreg);
}

TEST(Decode32, FaultCarriesPcAndWord) {
  auto r = decode32(0xE1234567, 0x80001234);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_decode());
  EXPECT_EQ(r.error().pc(), 0x80001234u);
  EXPECT_EQ(r.error().word, 0xE1234567u);
}

// The format rows cover every combination of the low bits once: a word outside the special
// words has exactly one format, and so one unit.
TEST(Decode32, FormatsPartitionTheLowBits) {
  for (uint32_t low = 0; low < 0x1000; ++low) {
    int matches = 0;
    for (const WordFormat& f : word_formats()) matches += (low & f.mask) == f.value;
    EXPECT_EQ(matches, 1) << "low bits 0x" << std::hex << low;
  }
}

// The unit and side the decoder names agree with the reference disassembler's ".L1", ".D2T1",
// ".S2X" on every word of the reference table that both decode.
TEST(Decode32, UnitAndSideMatchTheReference) {
  const auto path = test::repo_fixtures_dir() / "decode32" / "forms.tsv";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const std::regex unit_re(R"(\.([LSDM])([12]))");
  std::string line;
  size_t checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
    const std::string text = line.substr(t2 + 1, t3 - t2 - 1);
    if (line.compare(t3 + 1, 5, "FAULT") == 0) continue;
    std::smatch m;
    if (!std::regex_search(text, m, unit_re)) continue;
    const uint32_t word = static_cast<uint32_t>(std::stoul(line.substr(0, t1), nullptr, 16));
    constexpr const char kUnits[] = "SLDM";
    const UnitSide want{static_cast<FuncUnit>(std::string_view(kUnits).find(m[1].str()[0])),
                        static_cast<uint8_t>(m[2].str()[0] - '1')};
    EXPECT_EQ(word_unit(word), std::optional<UnitSide>(want)) << line;
    ++checked;
  }
  EXPECT_GT(checked, 800u);
}

}  // namespace
}  // namespace quimbo::cpu
