// Fetch packets and execute packets: plain and header-based fetch packets, p-bit chains across
// fetch packets, the fourteen-slot cut, pcs that point into a slot or at the header word, and
// the faults of unreadable words. Checked over raw bytes, the memory map and a packet file made
// with the GNU assembler whose boundaries objdump lists.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/fetch/fetch.hpp"
#include "cpu/mem/memory_map.hpp"
#include "shared_data.hpp"

namespace quimbo::cpu {
namespace {

std::vector<uint8_t> bytes_of(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> b(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) {
    for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
  }
  return b;
}

constexpr uint32_t kNop = 0x00000000;      // NOP, p-bit clear
constexpr uint32_t kNopPar = 0x00000001;   // NOP, p-bit set
constexpr uint32_t kBase = 0x1000;

CompactHeader header(uint8_t layout, uint16_t pbits, CompactBits bits = {}) {
  CompactHeader h;
  h.layout = layout;
  h.pbits = pbits;
  h.bits = bits;
  return h;
}

struct Code {
  std::vector<uint8_t> bytes;
  CodeBytes view() const { return CodeBytes{kBase, bytes}; }
};

Code code(const std::vector<uint32_t>& words) { return Code{bytes_of(words)}; }

std::vector<uint32_t> slot_pcs(const ExecutePacket& p) {
  std::vector<uint32_t> pcs;
  for (const FetchSlot& s : p.slots) pcs.push_back(s.pc);
  return pcs;
}

TEST(Fetch, CompactHeaderFields) {
  struct Case {
    uint32_t word;
    uint8_t layout;
    CompactBits bits;  // rs, sat, br, prot, dsz
    uint16_t pbits;
  };
  const Case cases[] = {
      {0xEFE48008, 0x7F, {0, 0, 1, 0, 4}, 0x0008},
      {0xE0E80005, 0x07, {1, 0, 0, 0, 0}, 0x0005},
      {0xEFE64189, 0x7F, {0, 1, 0, 0, 6}, 0x0189},
      {0xE3E18180, 0x1F, {0, 0, 1, 0, 1}, 0x0180},
      {0xE0100000, 0x00, {0, 0, 0, 1, 0}, 0x0000},
      {0xEFFFFFFF, 0x7F, {1, 1, 1, 1, 7}, 0x3FFF},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(CompactHeader::is_header(c.word));
    const CompactHeader h = CompactHeader::parse(c.word);
    EXPECT_EQ(h.layout, c.layout) << std::hex << c.word;
    EXPECT_EQ(h.bits, c.bits) << std::hex << c.word;
    EXPECT_EQ(h.pbits, c.pbits) << std::hex << c.word;
    EXPECT_EQ(h.encode(), c.word) << std::hex << c.word;
  }
  EXPECT_FALSE(CompactHeader::is_header(0xD0000000));
  EXPECT_FALSE(CompactHeader::is_header(0xFFFFFFFF));
  EXPECT_FALSE(CompactHeader::is_header(0x0FFFFFFE));
}

TEST(Fetch, PlainPacketEndsAtFirstClearPBit) {
  const Code c = code({kNopPar, kNopPar, kNop, kNop, kNop, kNop, kNop, kNop});
  auto p = fetch_execute_packet(c.view(), kBase);
  ASSERT_TRUE(p);
  EXPECT_EQ(slot_pcs(*p), (std::vector<uint32_t>{kBase, kBase + 4, kBase + 8}));
  EXPECT_EQ(p->next_pc, kBase + 12);
  for (const FetchSlot& s : p->slots) {
    EXPECT_EQ(s.size, 4);
    EXPECT_FALSE(s.compact);
    EXPECT_EQ(s.prot, 0);
  }
}

TEST(Fetch, PlainPacketContinuesIntoNextFetchPacket) {
  const Code c = code({kNop, kNop, kNop, kNop, kNop, kNop, kNopPar, kNopPar,  // 0x1000
                       kNopPar, kNop, kNop, kNop, kNop, kNop, kNop, kNop});  // 0x1020
  auto p = fetch_execute_packet(c.view(), kBase + 0x18);
  ASSERT_TRUE(p);
  EXPECT_EQ(slot_pcs(*p), (std::vector<uint32_t>{kBase + 0x18, kBase + 0x1C, kBase + 0x20, kBase + 0x24}));
  EXPECT_EQ(p->next_pc, kBase + 0x28);
}

TEST(Fetch, HeaderPacketOfFourteenHalfwords) {
  // Layout 0x7F: every word holds two compact instructions; all p-bits set.
  const CompactBits bits{1, 1, 0, 1, 5};  // rs, sat, br, prot, dsz
  std::vector<uint32_t> w(7, 0x0C6E0C6E);
  w.push_back(header(0x7F, 0x3FFF, bits).encode());
  for (int i = 0; i < 8; ++i) w.push_back(kNop);  // the next fetch packet, read once
  const Code c = code(w);

  auto fp = read_fetch_packet(c.view(), kBase);
  ASSERT_TRUE(fp);
  ASSERT_EQ(fp->size(), 14u);
  for (size_t i = 0; i < 14; ++i) {
    const FetchSlot& s = (*fp)[i];
    EXPECT_EQ(s.pc, kBase + 2 * i);
    EXPECT_EQ(s.size, 2);
    EXPECT_EQ(s.word, 0x0C6Eu);
    ASSERT_TRUE(s.compact);
    EXPECT_EQ(*s.compact, bits);
    EXPECT_EQ(s.prot, 1);
    EXPECT_TRUE(s.pbit);
  }

  auto p = fetch_execute_packet(c.view(), kBase);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->slots.size(), 14u);
  EXPECT_EQ(p->next_pc, kBase + 0x20);

  // Without the next fetch packet the 32 bytes after the code read as zeros.
  Code short_code{bytes_of(std::vector<uint32_t>(w.begin(), w.begin() + 8))};
  auto past = fetch_execute_packet(CodeBytes{kBase, short_code.bytes}, kBase);
  ASSERT_TRUE(past) << "the 32 bytes after the code read as zeros";
  EXPECT_EQ(past->next_pc, kBase + 0x20);
}

TEST(Fetch, CutPacketFaultsWhenTheNextFetchPacketIsUnreadable) {
  std::vector<uint32_t> w(7, 0x0C6E0C6E);
  w.push_back(header(0x7F, 0x3FFF).encode());
  const Code c = code(w);
  // Place the code so that the packet after it lies beyond the 32 bytes of zero slack.
  const std::vector<uint8_t> bytes = c.bytes;
  WordReader reader{
      [](const void* ctx, uint32_t a) -> std::expected<uint32_t, CpuFault> {
        const auto& b = *static_cast<const std::vector<uint8_t>*>(ctx);
        if (a < kBase || a + 4 > kBase + b.size()) return std::unexpected(CpuFault::mem(a, "unmapped read"));
        uint32_t v;
        std::memcpy(&v, b.data() + (a - kBase), 4);
        return v;
      },
      &bytes};
  auto p = fetch_execute_packet(reader, kBase);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), CpuFault::mem(kBase + 0x20, "unmapped read"));
}

TEST(Fetch, HeaderWordAndPlainEighthWord) {
  std::vector<uint32_t> w(7, kNop);
  w.push_back(header(0x01, 0).encode());
  for (int i = 0; i < 8; ++i) w.push_back(kNop);
  const Code c = code(w);
  auto at_header = fetch_execute_packet(c.view(), kBase + 0x1C);
  ASSERT_TRUE(at_header);
  EXPECT_TRUE(at_header->slots.empty());
  EXPECT_EQ(at_header->next_pc, kBase + 0x20);

  auto eighth = fetch_execute_packet(c.view(), kBase + 0x20 + 0x1C);
  ASSERT_TRUE(eighth);
  EXPECT_EQ(slot_pcs(*eighth), (std::vector<uint32_t>{kBase + 0x3C}));
  EXPECT_EQ(eighth->next_pc, kBase + 0x40);
}

TEST(Fetch, WordSlotsOfAHeaderPacketUseTheirOwnPBit) {
  // Word 0 compact (p-bits of halfwords 0 and 1: 1, 0); words 1..6 32-bit, word 1 with bit 0 set.
  const CompactBits prot{0, 0, 0, 1, 0};
  std::vector<uint32_t> w = {0x0C6E0C6E, kNopPar, kNop, kNop, kNop, kNop, kNop,
                             header(0x01, 0x3FFE, prot).encode()};  // p-bit 0 clear, the rest set
  const Code c = code(w);
  auto fp = read_fetch_packet(c.view(), kBase);
  ASSERT_TRUE(fp);
  ASSERT_EQ(fp->size(), 8u);
  EXPECT_FALSE((*fp)[0].pbit);
  EXPECT_TRUE((*fp)[1].pbit) << "p-bit 1 of the header";
  const FetchSlot& word1 = (*fp)[2];
  EXPECT_EQ(word1.pc, kBase + 4);
  EXPECT_EQ(word1.size, 4);
  EXPECT_FALSE(word1.compact);
  EXPECT_EQ(word1.prot, 1);
  EXPECT_TRUE(word1.pbit) << "bit 0 of the word";
  EXPECT_FALSE((*fp)[3].pbit) << "the header's p-bits do not apply to 32-bit slots";

  auto p = fetch_execute_packet(c.view(), kBase + 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(slot_pcs(*p), (std::vector<uint32_t>{kBase + 2, kBase + 4, kBase + 8}));
  EXPECT_EQ(p->next_pc, kBase + 12);
}

TEST(Fetch, PcInsideAWordSlotStartsAtThatSlot) {
  const Code c = code({kNop, kNop, kNop, kNop, kNop, kNop, kNop, kNop});
  auto p = fetch_execute_packet(c.view(), kBase + 6);
  ASSERT_TRUE(p);
  EXPECT_EQ(slot_pcs(*p), (std::vector<uint32_t>{kBase + 4}));
  EXPECT_EQ(p->next_pc, kBase + 8);
}

TEST(Fetch, UnreadableWordsFault) {
  struct Case {
    const char* what;
    uint32_t pc;
    uint32_t fault_addr;
  };
  // 64 bytes of code at 0x1000; the 32 bytes after them read as zeros.
  const Code c = code(std::vector<uint32_t>(16, kNop));
  const Case cases[] = {
      {"before the code: the header read fails, the plain read faults at the first word", kBase - 0x20,
       kBase - 0x20},
      {"slack after the code reads as zeros", kBase + 0x40, 0},
      {"beyond the slack", kBase + 0x60, kBase + 0x60},
  };
  for (const Case& k : cases) {
    auto p = fetch_execute_packet(c.view(), k.pc);
    if (k.fault_addr == 0) {
      ASSERT_TRUE(p) << k.what;
      EXPECT_EQ(p->slots.size(), 1u) << k.what;
      EXPECT_EQ(p->slots[0].word, 0u) << k.what;
    } else {
      ASSERT_FALSE(p) << k.what;
      EXPECT_EQ(p.error(), CpuFault::mem(k.fault_addr, "unmapped read")) << k.what;
    }
  }
}

TEST(Fetch, NoPacketAfterTheTopOfTheAddressSpace) {
  // Every address holds a NOP with its p-bit set; the last fetch packet chains into the next
  // one, which would lie at 2^32, not at address 0.
  WordReader everywhere{[](const void*, uint32_t) -> std::expected<uint32_t, CpuFault> { return kNopPar; },
                        nullptr};
  auto p = fetch_execute_packet(everywhere, 0xFFFFFFFC);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is_mem());
  auto below = fetch_execute_packet(everywhere, 0xFFFFFFC0);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->slots.size(), 14u);
}

TEST(Fetch, MemoryMapFetchReadsMappedCodeAndItsSlack) {
  MemoryMap mem;
  std::vector<uint32_t> w(7, 0x0C6E0C6E);
  w.push_back(header(0x7F, 0x0001).encode());
  ASSERT_TRUE(mem.map_region(kBase, bytes_of(w), false));
  auto p = fetch_execute_packet(mem, kBase);
  ASSERT_TRUE(p);
  EXPECT_EQ(slot_pcs(*p), (std::vector<uint32_t>{kBase, kBase + 2}));
  EXPECT_EQ(p->next_pc, kBase + 4);
  auto slack = fetch_execute_packet(mem, kBase + 0x20);
  ASSERT_TRUE(slack);
  EXPECT_EQ(slack->slots[0].word, 0u);
  auto none = fetch_execute_packet(mem, kBase + 0x40);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), CpuFault::mem(kBase + 0x40, "unmapped read"));
}

// The packet file made with the assembler: every slot address and every packet boundary must
// be the one objdump lists ("||" marks a slot that runs in parallel with the one before it).
TEST(Fetch, PacketBoundariesMatchObjdump) {
  const auto dir = test::repo_fixtures_dir() / "compact";
  QUIMBO_REQUIRE_PATH(dir / "packets.bin");
  const std::vector<unsigned char> bin = test::read_file(dir / "packets.bin");
  std::ifstream lst(dir / "packets.lst");
  std::map<uint32_t, bool> parallel;  // slot address -> listed with "||"
  const std::regex line(R"(^\s*([0-9a-f]+):\t([0-9a-f]{4}|[0-9a-f]{8}) +\t(.*)$)");
  uint32_t last_listed = 0;
  for (std::string s; std::getline(lst, s);) {
    std::smatch m;
    if (!std::regex_match(s, m, line)) continue;
    const uint32_t a = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    if (m[3].str().rfind("<fetch packet header", 0) == 0) continue;
    parallel[a] = m[3].str().rfind("||", 0) == 0;
    last_listed = a;
  }
  ASSERT_FALSE(parallel.empty());

  const CodeBytes code{0, std::span<const uint8_t>(bin.data(), bin.size())};
  std::vector<uint32_t> seen;
  for (uint32_t pc = 0; pc < bin.size();) {
    auto p = fetch_execute_packet(code, pc);
    ASSERT_TRUE(p) << "pc " << pc;
    for (size_t i = 0; i < p->slots.size(); ++i) {
      const uint32_t a = p->slots[i].pc;
      seen.push_back(a);
      if (!parallel.contains(a)) continue;  // objdump folds runs of zero words into "..."
      EXPECT_EQ(parallel[a], i != 0) << "slot at 0x" << std::hex << a;
    }
    ASSERT_NE(p->next_pc, pc);
    pc = p->next_pc;
  }
  for (const auto& [a, par] : parallel) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), a), seen.end()) << "objdump slot 0x" << std::hex << a;
  }
  EXPECT_EQ(seen.back(), last_listed);
}

}  // namespace
}  // namespace quimbo::cpu
