// Rendering allocates nothing once the chain is built: no wave, no hand-over, no drain.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "allocation_probe.hpp"
#include "chain_doubles.hpp"

using quimbo::test::g_allocations;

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
