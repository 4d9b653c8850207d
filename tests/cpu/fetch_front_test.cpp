// The decode cache's front table, which stepping reads before the hash map: it must never hand
// out a packet the map no longer holds, nor a packet decoded from bytes that have changed. Its
// pages (one entry per halfword of a 4 KiB page) are tested on their own first.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/state/decode_front.hpp"

namespace quimbo::cpu {
namespace {

constexpr uint32_t kCode = 0x00100000;
constexpr uint32_t kMvk7A5 = 0x028003a8;  // mvk .S1 7,a5
constexpr uint32_t kMvk1A6 = 0x030000a8;  // mvk .S1 1,a6
constexpr uint32_t kBB5 = 0x00140362;     // b .S2 b5
constexpr uint32_t kNop5 = 0x00008000;    // nop 5

constexpr uint32_t kMvk2A6 = 0x03000128;  // mvk .S1 2,a6
constexpr uint32_t kBB4 = 0x00100362;     // b .S2 b4

TEST(DecodeFront, OneEntryPerHalfwordOfEachPage) {
  auto packets = std::make_unique<DecodedPacket[]>(3);
  DecodedPacket* const a = &packets[0];
  DecodedPacket* const b = &packets[1];
  DecodedPacket* const c = &packets[2];
  DecodeFront f;
  EXPECT_EQ(f.find(0), nullptr);  // an empty table finds nothing, also in the first page
  EXPECT_EQ(f.find(0x1000), nullptr);
  f.insert(0x1000, a);
  f.insert(0x1002, b);  // a packet starting in the middle of a word (compact code)
  f.insert(0x2FFE, c);  // the last halfword of the next page
  f.insert(0xFFFFFFFE, a);  // the last halfword of the address space
  EXPECT_EQ(f.pages(), 3u);
  const struct {
    uint32_t pc;
    DecodedPacket* found;
  } cases[] = {{0x1000, a}, {0x2FFE, c}, {0x1002, b}, {0x1004, nullptr}, {0x2000, nullptr}, {0xFFFFFFFE, a},
               {0x1000, a}, {0x0FFE, nullptr}, {0x3000, nullptr}, {0x1001, nullptr}, {0x2FFF, nullptr}};
  for (const auto& k : cases) EXPECT_EQ(f.find(k.pc), k.found) << std::hex << k.pc;
  f.insert(0x1003, c);  // an odd pc is not recorded
  EXPECT_EQ(f.find(0x1003), nullptr);
  EXPECT_EQ(f.find(0x1002), b);

  // Invalidation empties every page, also the ones not touched again until later.
  f.invalidate();
  EXPECT_EQ(f.pages(), 3u) << "the pages are kept";
  EXPECT_EQ(f.find(0x1000), nullptr);
  f.insert(0x2000, a);
  EXPECT_EQ(f.find(0x2000), a);
  EXPECT_EQ(f.find(0x2FFE), nullptr);
  EXPECT_EQ(f.find(0xFFFFFFFE), nullptr);
  EXPECT_EQ(f.find(0x1002), nullptr);

  // A copy starts empty (its entries would be the source's); a move takes the pages along.
  const DecodeFront copy(f);
  EXPECT_EQ(copy.find(0x2000), nullptr);
  EXPECT_EQ(copy.pages(), 0u);
  DecodeFront moved(std::move(f));
  EXPECT_EQ(moved.find(0x2000), a);
  EXPECT_EQ(f.find(0x2000), nullptr);  // the moved-from table is empty
  EXPECT_EQ(f.pages(), 0u);
}

// A loop over two code pages: MVK 1,A6; B B5 (B5 = the second page); NOP 5 at the end of the
// first page, MVK 7,A5; B B4 (B4 = the first); NOP 5 at the start of the second.
TEST(FetchFront, ALoopOverTwoPagesHitsBothAndSeesACodeWrite) {
  constexpr uint32_t kFirst = kCode + 0xFE0, kSecond = kCode + 0x1000;
  std::vector<uint8_t> bytes(0x2000, 0);
  const auto put = [&](uint32_t at, uint32_t w) {
    for (int k = 0; k < 4; ++k) bytes[at - kCode + k] = uint8_t(w >> (8 * k));
  };
  put(kFirst, kMvk1A6);
  put(kFirst + 4, kBB5);
  put(kFirst + 8, kNop5);
  put(kSecond, kMvk7A5);
  put(kSecond + 4, kBB4);
  put(kSecond + 8, kNop5);
  MemoryMap mem;
  ASSERT_TRUE(mem.map_region(kCode, bytes, true));
  CpuState s;
  s.pc = kFirst;
  s.regs[reg_index(1, 5)] = kSecond;
  s.regs[reg_index(1, 4)] = kFirst;
  const auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      commit_due_writes(s);
      ASSERT_TRUE(step_strict(s, mem).has_value());
    }
  };
  cycles(28);  // two rounds of both pages (7 cycles each half)
  EXPECT_EQ(s.decode_front.pages(), 2u);
  const uint64_t misses = s.decode_misses;
  cycles(28);
  EXPECT_EQ(s.decode_misses, misses) << "no packet is decoded again";
  EXPECT_NE(s.decode_front.find(kFirst), nullptr);
  EXPECT_NE(s.decode_front.find(kSecond), nullptr);
  EXPECT_EQ(s.read_reg(0, 6), 1u);
  EXPECT_EQ(s.read_reg(0, 5), 7u);
  // A store over the first page's MVK is seen the next time round.
  ASSERT_TRUE(mem.write_u32(kFirst, kMvk2A6));
  cycles(14);
  EXPECT_EQ(s.read_reg(0, 6), 2u);
  EXPECT_GT(s.decode_misses, misses);
}

// A loop: MVK 7,A5; B B5 (B5 = the loop); NOP 5; then NOPs.
struct Loop {
  CpuState s;
  MemoryMap mem;
  Loop() {
    const uint32_t words[16] = {kMvk7A5, kBB5, kNop5};
    std::vector<uint8_t> bytes(sizeof words);
    for (size_t i = 0; i < 16; ++i)
      for (int k = 0; k < 4; ++k) bytes[4 * i + k] = uint8_t(words[i] >> (8 * k));
    EXPECT_TRUE(mem.map_region(kCode, bytes, true));
    s.pc = kCode;
    s.regs[reg_index(1, 5)] = kCode;
  }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) {
      commit_due_writes(s);
      ASSERT_TRUE(step_strict(s, mem).has_value());
    }
  }
};

TEST(FetchFront, PacketsDroppedFromTheMapAreDecodedAgain) {
  Loop m;
  m.cycles(8);  // one pass (MVK, B, NOP 5 = 7 cycles) and the loop head again
  // Decoding the first packet marks its code, which moves the epoch once: it is decoded twice.
  EXPECT_EQ(m.s.decode_misses, 4u);
  EXPECT_EQ(m.s.cycle, 8u);
  // Dropping the map's packets (as a caller may) must not leave the front table pointing at them.
  m.s.decode_cache.clear();
  m.cycles(7);  // B, NOP 5 and its idle cycles, the loop head again
  EXPECT_EQ(m.s.decode_misses, 7u) << "all three packets are decoded again";
  EXPECT_EQ(m.s.decode_cache.size(), 3u);
  m.cycles(1);
  EXPECT_EQ(m.s.read_reg(0, 5), 7u);
}

TEST(FetchFront, CodeWrittenBetweenCyclesRunsAsWritten) {
  Loop m;
  m.cycles(8);
  ASSERT_EQ(m.s.pc, kCode + 4);
  // Replace the MVK (already run this pass) by MVK 1,A6 and let the loop come round again.
  const uint64_t flushes = m.s.decode_flushes;
  ASSERT_TRUE(m.mem.write_u32(kCode, kMvk1A6));
  m.cycles(8);
  EXPECT_EQ(m.s.read_reg(0, 6), 1u);
  EXPECT_EQ(m.s.decode_flushes, flushes + 1);
}

TEST(FetchFront, CloneStepsOnAfterTheOriginalIsGone) {
  auto m = std::make_unique<Loop>();
  m->cycles(8);
  CpuState clone = m->s.clone();
  MemoryMap mem = clone_memory(m->mem);
  m.reset();
  for (int i = 0; i < 14; ++i) {
    commit_due_writes(clone);
    ASSERT_TRUE(step_strict(clone, mem).has_value());
  }
  EXPECT_EQ(clone.read_reg(0, 5), 7u);
  EXPECT_EQ(clone.cycle, 22u);
}

}  // namespace
}  // namespace quimbo::cpu
