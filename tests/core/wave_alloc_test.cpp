// Rendering allocates nothing once the chain is built: no wave, no hand-over, no drain.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "chain_doubles.hpp"

namespace {
std::atomic<long> g_allocations{0};
}
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quimbo::core::test {
namespace {

TEST(WaveAllocations, WavesAllocateNothing) {
  std::vector<DoubleSlot> slots(4);
  for (auto& s : slots) s.behaviour.cost = 50;
  Chain chain = build_double_chain(slots, 3);
  auto lanes = two_tone_lanes(200);
  chain.run_wave(lanes);  // threads have started and run once
  const long before = g_allocations.load();
  for (int round = 0; round < 20; ++round) {
    chain.run_wave(lanes);
    ASSERT_EQ(chain.senders()[round % 4].send(SetEnabled{round % 3 != 0}), SendResult::Sent);
  }
  EXPECT_EQ(g_allocations.load(), before);
}

}  // namespace
}  // namespace quimbo::core::test
