// The compact decoder: the accepted patterns and their header-field variants, the forms where
// the real modules settle how a field reads, the fault of every other halfword, agreement with
// the 32-bit decoder on equivalent instructions, and every compact instruction of the real
// modules.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/decode16.hpp"
#include "cpu/isa/decode32.hpp"
#include "cpu/isa/listing.hpp"
#include "shared_data.hpp"

namespace quimbo::cpu {
namespace {

constexpr CompactBits kPlain{};
constexpr CompactBits kRs{1, 0, 0, 0, 0};
constexpr CompactBits kSat{0, 1, 0, 0, 0};
constexpr CompactBits kBr{0, 0, 1, 0, 0};
constexpr CompactBits dsz(uint8_t d) { return CompactBits{0, 0, 0, 0, d}; }

std::string text(uint16_t h, CompactBits bits) {
  auto r = decode16(h, 0x100, bits);
  return r ? to_string(*r) : std::string("fault: ") + r.error().detail();
}

std::string op_text(uint16_t h, CompactBits bits) {
  auto r = decode16(h, 0x100, bits);
  return r ? to_string(r->op) : std::string("fault: ") + r.error().detail();
}

struct Case {
  uint16_t h;
  CompactBits bits;
  const char* expected;  // text form of the operation
};

void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    char name[16];
    std::snprintf(name, sizeof name, "0x%04x", c->h);
    EXPECT_EQ(op_text(c->h, c->bits), c->expected) << name;
  }
}

TEST(Decode16, AcceptedPatterns) {
  static const Case cases[] = {
      {0x0C6E, kPlain, "Nop { cycles: 1 }"},
      {0xEC6E, kPlain, "Nop { cycles: 8 }"},
      {0x0006, kPlain, "Mv { src: 0, src_side: A, dst: 0, dst_side: A }"},
      {0x1007, kPlain, "Mv { src: 0, src_side: A, dst: 0, dst_side: B }"},
      {0x0006, kRs, "Mv { src: 0, src_side: A, dst: 16, dst_side: A }"},
      {0x0400, kPlain, "AddU5 { cst5: 8, src2: 0, dst: 0, side: A, unit: L }"},
      {0x0C00, kPlain, "AddU5 { cst5: 24, src2: 0, dst: 0, side: A, unit: L }"},
      {0x2C00, kPlain, "AddU5 { cst5: 25, src2: 0, dst: 0, side: A, unit: L }"},
      {0x2130, kPlain, "Alu { kind: Add, ops: Rrr { src1: 1, src2: 2, dst: 3, side: A, cross: false, unit: L } }"},
      {0x0DD2, kPlain, "Mvk { dst: 3, cst: 200, side: A }"},
      {0x0C26, kPlain, "Mvk { dst: 0, cst: 8, side: A }"},
      {0x1C26, kPlain, "Mvk { dst: 0, cst: 65528, side: A }"},  // -8 in five bits
      {0x0C2E, kPlain, "AddK { dst: 0, cst: 8, side: A }"},
      {0x293E, kPlain,
       "Mpy { form: MpyForm { opcode: 1, src1_hi: true, src2_hi: true, src1_signed: true, src2_signed: true, "
       "saturating: false, immediate_src1: false }, src1: 1, src2: 2, dst: 4, side: A, cross: false }"},
      {0x1C62, kPlain, "Alu { kind: SatShlReg, ops: Rrr { src1: 0, src2: 0, dst: 0, side: A, cross: false, unit: S } }"},
      {0x0022, kPlain, "BitField { srcdst: 0, cst: 0, set: true, side: A }"},
      {0x1062, kPlain, "ExtField { kind: Unsigned, ops: RiiR { src2: 0, csta: 16, cstb: 16, dst: 0, side: A } }"},
      {0x0862, kPlain, "ExtField { kind: Signed, ops: RiiR { src2: 0, csta: 24, cstb: 24, dst: 0, side: A } }"},
      {0x0436, kPlain, "AddScaled { index: U5(0), src2: 15, base_side: B, dst: 0, side: A, scale: 4 }"},
      {0x8CF7, kPlain, "SubScaled { index: U5(4), src2: 15, dst: 15, side: B, scale: 4 }"},
      // Loop buffer.
      {0x0CE6, kPlain, "SpLoop { delayed: false, ii: 2, cond: None }"},
      {0x4C67, kPlain, "SpLoop { delayed: true, ii: 9, cond: None }"},
      {0x6C66, kPlain, "SpMask { mask: 16, reload: false }"},  // D1
      {0x3CE7, kPlain, "SpMask { mask: 3, reload: true }"},    // L1, L2
      {0x1C66, kPlain, "SpKernel { fstgfcyc: 0 }"},
      {0xA1EF, kPlain, "BNopReg { src2: 3, side: B, cross: false, n: 5 }"},
      // Loads and stores: the pointer forms by DSZ, the B15 forms.
      {0x0204, dsz(6), "Store { op: 13, base: 4, offset: 0, mode: 1, r_bit: false, src: 0, side: A }"},
      {0x0204, dsz(2), "Store { op: 6, base: 4, offset: 0, mode: 1, r_bit: false, src: 0, side: A }"},
      {0x020C, dsz(0), "Load { op: 1, base: 4, offset: 0, mode: 1, r_bit: false, dst: 0, side: A }"},
      {0x0004, dsz(4), "StDw { base: 4, offset: 0, mode: 1, src: 0, base_side: A, data_side: A }"},
      {0x0014, dsz(4), "StNdw { base: 4, offset: 0, mode: 1, sc: false, src: 0, base_side: A, data_side: A }"},
      {0x040C, dsz(4), "LdDw { base: 4, offset: 0, mode: 5, dst: 0, base_side: A, data_side: A }"},
      {0x1005, kPlain, "Store { op: 7, base: 4, offset: 0, mode: 1, r_bit: false, src: 0, side: B }"},
      {0x0405, kPlain, "StoreX { op: 7, base: 4, offset: 0, mode: 1, r_bit: true, src: 0, base_side: B, src_side: A }"},
      {0xDC0D, kPlain, "Load { op: 4, base: 15, offset: 2, mode: 1, r_bit: false, dst: 0, side: B }"},
      {0x31F7, kPlain, "Store { op: 7, base: 15, offset: 2, mode: 10, r_bit: false, src: 3, side: B }"},
      {0x4077, kPlain, "LoadX { op: 4, base: 15, offset: 1, mode: 9, r_bit: false, dst: 0, base_side: B, dst_side: A }"},
      {0x8277, kPlain, "DwStack { reg: 4, data_side: A, offset: 2, mode: 10, is_load: false }"},
      {0xE277, kPlain, "DwStack { reg: 4, data_side: A, offset: 4, mode: 9, is_load: true }"},
      // SAT turns ADD into the saturating forms, but not SUB on .S.
      {0x0000, kSat, "SatAdd { lhs: Reg(0), src2: 0, dst: 0, side: A, cross: false, cross_src1: false, long: false }"},
      {0x0800, kSat, "SatSub { lhs: Reg(0), src2: 0, dst: 0, side: A, cross: false, cross_src1: false, long: false }"},
      {0x080A, kSat, "Alu { kind: Sub, ops: Rrr { src1: 0, src2: 0, dst: 0, side: A, cross: false, unit: S } }"},
      {0x000A, kSat, "Alu { kind: SatAddS, ops: Rrr { src1: 0, src2: 0, dst: 0, side: A, cross: false, unit: S } }"},
      {0x0442, kSat, "AluImm { kind: SatShl, ops: Rir { cst5: 0, src2: 0, dst: 0, side: A, cross: false, unit: S } }"},
      {0x001E, kSat,
       "Mpy { form: MpyForm { opcode: 26, src1_hi: false, src2_hi: false, src1_signed: true, src2_signed: true, "
       "saturating: true, immediate_src1: false }, src1: 0, src2: 0, dst: 0, side: A, cross: false }"},
      // BR turns the .S forms with bits 3..1 = 101 into branches.
      {0xC00A, kBr, "BNopDisp { cst12: 0, cycles: 5, compact: true }"},
      {0xD00A, kBr, "BNopDisp { cst12: 64, cycles: 5, compact: true }"},
      {0x100A, kBr, "BNopDisp { cst12: -64, cycles: 0, compact: true }"},
      {0x015A, kBr, "CallP { cst21: 5, link_side: A }"},
      {0xFFDB, kBr, "CallP { cst21: -1, link_side: B }"},
      // The one-operand forms.
      {0x1866, kPlain, "Mvk { dst: 0, cst: 0, side: A }"},
      {0x3876, kPlain, "Mvk { dst: 0, cst: 1, side: A }"},
      {0xB86E, kPlain, "AddU5 { cst5: 1, src2: 0, dst: 0, side: A, unit: S }"},
      {0xF876, kPlain, "AluImm { kind: Xor, ops: Rir { cst5: 1, src2: 0, dst: 0, side: A, cross: false, unit: D } }"},
      {0x786F, kPlain, "AddK { dst: 0, cst: 65535, side: B }"},
      {0x7876, kPlain, "SubU5 { cst5: 1, src2: 0, dst: 0, side: A, unit: D, cross: false }"},
      {0x5866, kPlain, "SubU5 { cst5: 0, src2: 0, dst: 0, side: A, unit: L, cross: false }"},
      {0xD86F, kPlain, "MvcTo { src2: 0, dst_creg: C13, side: B, cross: false }"},
      {0xDA6F, kRs, "MvcTo { src2: 20, dst_creg: C13, side: B, cross: false }"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(Decode16, PredicatedForms) {
  EXPECT_EQ(text(0x002B, kBr), "Insn { op: BNopDisp { cst12: 0, cycles: 0, compact: true }, z: 0, creg: 1 }");
  EXPECT_EQ(text(0x003A, kBr), "Insn { op: BNopDisp { cst12: 0, cycles: 0, compact: true }, z: 1, creg: 6 }");
  EXPECT_EQ(text(0x000A, kBr), "Insn { op: BNopDisp { cst12: 0, cycles: 0, compact: true }, z: 2, creg: 0 }");
  EXPECT_EQ(text(0x4866, kPlain), "Insn { op: Mvk { dst: 0, cst: 0, side: A }, z: 1, creg: 6 }");
  EXPECT_EQ(text(0xA867, kPlain), "Insn { op: Mvk { dst: 0, cst: 1, side: B }, z: 0, creg: 1 }");
  EXPECT_EQ(text(0x8C67, kPlain), "Insn { op: SpLoop { delayed: true, ii: 1, cond: None }, z: 0, creg: 1 }");
  EXPECT_EQ(text(0x0C66, kPlain), "Insn { op: SpLoop { delayed: false, ii: 1, cond: None }, z: 2, creg: 0 }");
}

// Forms whose fields the real modules settle (and objdump's reading where it differs).
TEST(Decode16, FieldsSettledByTheModules) {
  static const Case cases[] = {
      // SHL / SHR with a 3-bit constant: field 0 shifts by 16 and field 7 by 8. KICKFLNG.ZD2
      // builds 0x7FFF0000 with "mvk 32767; shl 16" (0x060A), BGN4X12.ZD2 stores the high half of
      // a saturated sum with "shr 16; sth" (0x1C8A); the modules shift by 8 about 170 times
      // through field 7 and never by 7 (their 32-bit shifts: 232 by 8, one by 7).
      {0x060A, kPlain, "AluImm { kind: Shl, ops: Rir { cst5: 16, src2: 4, dst: 0, side: A, cross: false, unit: S } }"},
      {0x1C8A, kPlain, "AluImm { kind: Shr, ops: Rir { cst5: 16, src2: 1, dst: 0, side: A, cross: true, unit: S } }"},
      {0xE63A, kPlain, "AluImm { kind: Shl, ops: Rir { cst5: 8, src2: 4, dst: 3, side: A, cross: false, unit: S } }"},
      {0x240A, kPlain, "AluImm { kind: Shl, ops: Rir { cst5: 1, src2: 0, dst: 0, side: A, cross: false, unit: S } }"},
      // AND / OR / XOR / compares with a one-bit destination write A0/A1 (B0/B1) under RS too:
      // FDSPRING.ZD2 0xEEE ANDs into a0 and predicates the next packet's store on a0, while a16
      // holds a value loaded just before.
      {0xA488, kRs, "Alu { kind: And, ops: Rrr { src1: 21, src2: 17, dst: 0, side: A, cross: false, unit: L } }"},
      {0x0C69, kRs, "CmpLong { kind: GtU, ops: CmpLong { src1: 16, src2: 16, dst: 0, side: B, cross: false, cst5: false, long_src2: false } }"},
      // The constant compares keep their one-bit destination under RS (AUTOWAH.ZD2 0x282 then
      // predicates on a0, BGN4X12.ZD2 0x3FA on b1; objdump adds 16).
      {0x20A6, kRs, "CmpLong { kind: Eq, ops: CmpLong { src1: 1, src2: 17, dst: 0, side: A, cross: false, cst5: true, long_src2: false } }"},
      {0x5027, kRs, "CmpLong { kind: Gt, ops: CmpLong { src1: 0, src2: 16, dst: 0, side: B, cross: false, cst5: true, long_src2: false } }"},
      // EXTU into A0 / B0 is a bit test for a predicate; RS leaves its destination alone as well.
      {0x6103, kRs, "ExtField { kind: Unsigned, ops: RiiR { src2: 18, csta: 3, cstb: 31, dst: 0, side: B } }"},
      // MV's 5-bit register field is not moved by RS (objdump adds 16, naming b44 for 0x2E0F).
      {0x8486, kRs, "Mv { src: 9, src_side: A, dst: 20, dst_side: A }"},
      {0x2E0F, kRs, "Mv { src: 28, src_side: B, dst: 17, dst_side: B }"},
      // The one-operand op 3 of .L subtracts one (ADD -1) and op 2 of .S negates (0 - src2), as
      // on the other units.
      {0x7AE6, kPlain, "AddU5 { cst5: 31, src2: 5, dst: 5, side: A, unit: L }"},
      {0x5B6F, kPlain, "SubU5 { cst5: 0, src2: 6, dst: 6, side: B, unit: S, cross: false }"},
      // LDNDW / STNDW step their pointer by double words (STDSYN.ZD2 0x432 streams beside a
      // 32-bit STNDW *a8++[2] over interleaved 16-byte records); constant offsets stay bytes.
      {0x3DD5, dsz(4), "StNdw { base: 7, offset: 2, mode: 11, sc: true, src: 4, base_side: B, data_side: B }"},
      {0x2D9C, dsz(4), "LdNdw { base: 7, offset: 2, mode: 11, sc: true, dst: 0, base_side: A, data_side: A }"},
      {0x4D9C, dsz(4), "LdNdw { base: 7, offset: 1, mode: 8, sc: true, dst: 0, base_side: A, data_side: A }"},
      {0x1814, dsz(4), "StNdw { base: 4, offset: 8, mode: 1, sc: false, src: 0, base_side: A, data_side: B }"},
      // The SPKERNEL field reads b0 : b15 : b14 : b9..7, the order under which the modules'
      // 839 compact SPKERNELs fit their loops with the split that fits the 1570 32-bit ones.
      {0x1E67, kPlain, "SpKernel { fstgfcyc: 36 }"},
      {0x9C66, kPlain, "SpKernel { fstgfcyc: 16 }"},
      {0x5CE6, kPlain, "SpKernel { fstgfcyc: 9 }"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(Decode16, FaultsCarryPcHalfwordAndDetail) {
  for (uint16_t h : {uint16_t{0x9866}, uint16_t{0xD866}, uint16_t{0xD876}, uint16_t{0x8866 | 0x1000},
                     uint16_t{0x1C6E}, uint16_t{0x0008}}) {
    auto r = decode16(h, 0x80001234, kPlain);
    ASSERT_FALSE(r) << std::hex << h;
    EXPECT_EQ(r.error(), CpuFault::decode(0x80001234, h, "compact opcode not in implemented subset"));
  }
}

TEST(Decode16, ProtNeverChangesTheResult) {
  CompactBits prot = dsz(5);
  prot.br = 1;
  for (uint32_t h = 0; h < 65536; ++h) {
    CompactBits with = prot;
    with.prot = 1;
    auto a = decode16(static_cast<uint16_t>(h), 0, prot);
    auto b = decode16(static_cast<uint16_t>(h), 0, with);
    ASSERT_EQ(a.has_value(), b.has_value()) << h;
    if (a) {
      ASSERT_EQ(*a, *b) << h;
    }
  }
}

TEST(Decode16, PatternsAreDisjoint) {
  for (uint32_t h = 0; h < 65536; ++h) {
    int matches = 0;
    for (size_t i = 0; i < compact_pattern_count(); ++i) {
      const CompactPattern& p = compact_pattern(i);
      if ((h & p.mask) == p.value) ++matches;
    }
    ASSERT_LE(matches, 1) << "halfword 0x" << std::hex << h;
  }
}

// A compact instruction and its 32-bit equivalent (words from the GNU assembler) decode to the
// same Insn.
TEST(Decode16, SameInsnAsTheWordDecoder) {
  struct Pair {
    uint16_t h;
    CompactBits bits;
    uint32_t word;
    const char* what;
  };
  const Pair pairs[] = {
      {0x2130, kPlain, 0x01882078, "add .L1 a1,a2,a3"},
      {0xA312, kPlain, 0x030002a8, "mvk .S1 5,a6"},
      {0x405C, kPlain, 0x02904264, "ldw .D1T1 *+a4(8),a5"},
      {0x31F7, kPlain, 0x01bc54f6, "stw .D2T2 b3,*b15--(8)"},
      {0x0D4C, dsz(4), 0x02183764, "lddw .D1T1 *a6++(8),a5:a4"},
  };
  for (const Pair& p : pairs) {
    auto c = decode16(p.h, 0, p.bits);
    auto w = decode32(p.word, 0);
    ASSERT_TRUE(c) << p.what;
    ASSERT_TRUE(w) << p.what;
    EXPECT_EQ(to_string(*c), to_string(*w)) << p.what;
  }
}

// The compact slots of the assembled packet file carry the mnemonics objdump lists for them.
TEST(Decode16, FixtureMnemonicsMatchObjdump) {
  const auto dir = test::repo_fixtures_dir() / "compact";
  QUIMBO_REQUIRE_PATH(dir / "packets.lst");
  std::map<uint32_t, std::string> listed;
  std::ifstream lst(dir / "packets.lst");
  const std::regex line(R"(^\s*([0-9a-f]+):\t[0-9a-f]{4} +\t(\|\| )?(\[!?[ab]0\] )?([a-z0-9]+).*$)");
  for (std::string s; std::getline(lst, s);) {
    std::smatch m;
    if (std::regex_match(s, m, line)) listed[static_cast<uint32_t>(std::stoul(m[1], nullptr, 16))] = m[4];
  }
  ASSERT_GT(listed.size(), 40u);
  const std::vector<unsigned char> bin = test::read_file(dir / "packets.bin");
  const CodeBytes code{0, std::span<const uint8_t>(bin.data(), bin.size())};
  size_t compared = 0;
  for (uint32_t base = 0; base < bin.size(); base += 32) {
    auto fp = read_fetch_packet(code, base);
    ASSERT_TRUE(fp);
    for (const FetchSlot& s : *fp) {
      if (!s.compact || !listed.contains(s.pc)) continue;
      auto r = decode16(static_cast<uint16_t>(s.word), s.pc, *s.compact);
      ASSERT_TRUE(r) << std::hex << s.pc;
      std::string mine = mnemonic(r->op);
      std::transform(mine.begin(), mine.end(), mine.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::string ref = listed[s.pc];
      // The listing names SPMASKR SPMASK, ADD of a negative constant SUB; objdump lists the
      // one-operand ADDK -1 as add.
      if (ref == "spmaskr") ref = "spmask";
      if (mine == "addk" && ref == "add") ref = "addk";
      if (mine == "sub" && ref == "add" && r->op.is<op::AddU5>()) ref = "sub";
      EXPECT_EQ(mine, ref) << "slot 0x" << std::hex << s.pc;
      ++compared;
    }
  }
  EXPECT_GT(compared, 40u);
}

// Every compact instruction in the code of every real module decodes.
TEST(Decode16, EveryCompactInstructionOfTheModulesDecodes) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir());
  size_t modules = 0, halfwords = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test::fixtures_dir())) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".ZDL" && ext != ".ZD2") continue;
    const std::vector<unsigned char> file = test::read_file(entry.path());
    const char magic[] = "\x7f" "ELF";
    auto at = std::search(file.begin(), file.end(), magic, magic + 4);
    if (at == file.end()) continue;
    const uint8_t* elf = &*at;
    const size_t elf_size = static_cast<size_t>(file.end() - at);
    auto u16 = [&](size_t o) { uint16_t v; std::memcpy(&v, elf + o, 2); return v; };
    auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, elf + o, 4); return v; };
    const uint32_t shoff = u32(0x20);
    const uint16_t shentsize = u16(0x2E), shnum = u16(0x30);
    ++modules;
    for (uint16_t k = 0; k < shnum; ++k) {
      const size_t sh = shoff + size_t{k} * shentsize;
      ASSERT_LE(sh + 40, elf_size);
      const uint32_t type = u32(sh + 4), flags = u32(sh + 8), addr = u32(sh + 12), off = u32(sh + 16),
                     size = u32(sh + 20);
      if (type != 1 || !(flags & 4) || size == 0) continue;
      ASSERT_LE(uint64_t{off} + size, elf_size);
      const CodeBytes code{addr, std::span<const uint8_t>(elf + off, size)};
      for (uint32_t base = addr & ~0x1Fu; base < addr + size; base += 32) {
        auto fp = read_fetch_packet(code, base);
        ASSERT_TRUE(fp) << entry.path() << " 0x" << std::hex << base;
        for (const FetchSlot& s : *fp) {
          if (!s.compact) continue;
          ++halfwords;
          auto r = decode16(static_cast<uint16_t>(s.word), s.pc, *s.compact);
          EXPECT_TRUE(r) << entry.path() << " 0x" << std::hex << s.pc << " " << s.word;
        }
      }
    }
  }
  EXPECT_GT(modules, 500u);
  EXPECT_GT(halfwords, 300000u);
}

}  // namespace
}  // namespace quimbo::cpu
