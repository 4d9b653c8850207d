// The decode cache's front table, which stepping reads before the hash map: it must never hand
// out a packet the map no longer holds, nor a packet decoded from bytes that have changed.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "cpu/interp/step.hpp"

namespace quimbo::cpu {
namespace {

constexpr uint32_t kCode = 0x00100000;
constexpr uint32_t kMvk7A5 = 0x028003a8;  // mvk .S1 7,a5
constexpr uint32_t kMvk1A6 = 0x030000a8;  // mvk .S1 1,a6
constexpr uint32_t kBB5 = 0x00140362;     // b .S2 b5
constexpr uint32_t kNop5 = 0x00008000;    // nop 5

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
