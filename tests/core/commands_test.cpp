/*
 * Each test puts commands into a slot's channel through the sender half, and drain_commands
 * applies them to the slot that owns the receiving half. The expectations then read the slot's
 * fields and the log shared with its effect double. Nothing reaches the slot before a drain, so a
 * test decides which commands fall into the same one. No chain is built, and most tests play both
 * ends on one thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "allocation_probe.hpp"
#include "chain_doubles.hpp"
#include "core/chain/commands.hpp"
#include "core/wavefront/realtime.hpp"

// Counts allocations of this program, to show that sending and draining allocate nothing.
using quimbo::test::g_allocations;

namespace quimbo::core::test {
namespace {

struct Fixture {
  std::shared_ptr<DoubleLog> log = std::make_shared<DoubleLog>();
  SlotSender sender;
  ChainSlot slot;

  // The two knobs are put straight into the slot, not sent, so the log holds no knobs until some
  // command makes the slot write its own. The log's tempo starts at 100.
  Fixture() {
    auto [tx, rx] = make_command_channel();
    sender = std::move(tx);
    slot.commands = std::move(rx);
    slot.instance = std::make_unique<DoubleEffect>(DoubleBehaviour{}, log);
    slot.knob_count = 2;
    slot.knob_values[0] = 10.0f;
    slot.knob_values[1] = 20.0f;
    slot.enabled = true;
  }
};

// The copy checks no bounds, so the list must fit in knob_values.
SetKnobs knobs_of(std::initializer_list<float> values, float param_max = 1.0f) {
  SetKnobs k;
  std::copy(values.begin(), values.end(), k.knob_values.begin());
  k.knob_count = values.size();
  k.param_max = param_max;
  return k;
}

// Stops the build on a platform where a 64-bit atomic would need a lock, since one thread could
// then wait for another.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Tempos 200 to 207 fill the channel. Receiving 200 by hand frees one place, which SetEnabled
// takes behind 207, so the drain applies 201 to 207 and then switches the slot off.
TEST(SlotCommands, ChannelHoldsEightAndRefusesTheNinth) {
  Fixture f;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(f.sender.send(SetTempo{static_cast<std::uint32_t>(200 + i)}), SendResult::Sent);
  EXPECT_EQ(f.sender.send(SetEnabled{false}), SendResult::Full);
  SlotCommand c;
  ASSERT_TRUE(f.slot.commands.try_receive(c));
  EXPECT_EQ(std::get<SetTempo>(c).tempo_bpm, 200u);  // first in, first out
  EXPECT_EQ(f.sender.send(SetEnabled{false}), SendResult::Sent);
  drain_commands(f.slot);
  EXPECT_EQ(f.log->tempo.load(), 207u);
  EXPECT_FALSE(f.slot.enabled);  // the command sent after the refusal arrived last
  EXPECT_FALSE(f.slot.commands.try_receive(c));
}

// Three knob commands in one drain cost a single handler run, with the third one's values. The
// slot's knob count grows from 2 to 3 with them.
TEST(SlotCommands, LastSetKnobsOfADrainWinsOnce) {
  Fixture f;
  ASSERT_EQ(f.sender.send(knobs_of({1.0f})), SendResult::Sent);
  ASSERT_EQ(f.sender.send(knobs_of({2.0f, 3.0f})), SendResult::Sent);
  ASSERT_EQ(f.sender.send(knobs_of({4.0f, 5.0f, 6.0f}, 0.0f)), SendResult::Sent);
  drain_commands(f.slot);
  EXPECT_EQ(f.log->knob_runs.load(), 1);
  EXPECT_EQ(f.log->knobs, (std::vector<float>{4.0f, 5.0f, 6.0f}));
  EXPECT_EQ(f.log->param_max, 1.0f);  // 0 means 1.0
  EXPECT_EQ(f.slot.knob_count, 3u);
  EXPECT_EQ(f.slot.knob_values[2], 6.0f);
}

// Each tempo gets a fresh fixture, so the log starts at 100 again and the third value really is
// unchanged.
TEST(SlotCommands, TempoOutsideTheRangeOrUnchangedDoesNothing) {
  for (std::uint32_t bpm : {0u, 1000u, 100u}) {
    Fixture f;
    ASSERT_EQ(f.sender.send(SetTempo{bpm}), SendResult::Sent);
    drain_commands(f.slot);
    EXPECT_EQ(f.log->tempo.load(), 100u) << bpm;
    EXPECT_EQ(f.log->knob_runs.load(), 0) << bpm;
  }
  // 999 is accepted where 1000 was refused, and a real tempo change also runs the knob handlers
  // once.
  Fixture f;
  ASSERT_EQ(f.sender.send(SetTempo{999}), SendResult::Sent);
  drain_commands(f.slot);
  EXPECT_EQ(f.log->tempo.load(), 999u);
  EXPECT_EQ(f.log->knob_runs.load(), 1);
}

TEST(SlotCommands, SetEnabledRunsNoHandlerAndResetSwitchesAsTheSlotIs) {
  Fixture f;
  ASSERT_EQ(f.sender.send(SetEnabled{false}), SendResult::Sent);
  drain_commands(f.slot);
  EXPECT_FALSE(f.slot.enabled);
  EXPECT_EQ(f.log->onf_calls.load(), 0);
  ASSERT_EQ(f.sender.send(Reset{}), SendResult::Sent);
  drain_commands(f.slot);
  EXPECT_EQ(f.log->reinits.load(), 1);
  EXPECT_EQ(f.log->onf_calls.load(), 1);
  // The log starts at -1, so 0 shows that the reset did call switch_onf, with off.
  EXPECT_EQ(f.log->last_onf.load(), 0);
  EXPECT_EQ(f.log->knobs, (std::vector<float>{10.0f, 20.0f}));  // the chain's own knobs
  EXPECT_EQ(f.log->knob_runs.load(), 1);
}

// A drained SetKnobs replaces the slot's own knobs and scale, so the later Reset writes 7 with 100
// and not the fixture's 10 and 20.
TEST(SlotCommands, ResetRestoresTheLastSetKnobs) {
  Fixture f;
  ASSERT_EQ(f.sender.send(knobs_of({7.0f}, 100.0f)), SendResult::Sent);
  drain_commands(f.slot);
  ASSERT_EQ(f.sender.send(Reset{}), SendResult::Sent);
  drain_commands(f.slot);
  EXPECT_EQ(f.log->knobs, std::vector<float>{7.0f});
  EXPECT_EQ(f.log->param_max, 100.0f);
}

TEST(SlotCommands, FaultedSlotStillTakesCommandsAndStaysFaulted) {
  Fixture f;
  f.slot.faulted = true;
  f.slot.enabled = false;
  ASSERT_EQ(f.sender.send(SetEnabled{true}), SendResult::Sent);
  drain_commands(f.slot);
  EXPECT_TRUE(f.slot.enabled);
  EXPECT_TRUE(f.slot.faulted);
}

TEST(SlotCommands, PromoteRealtimeActsOnTheDrainingThreadOnce) {
  Fixture f;
  // Promotion acts on the calling thread, so a thread of its own keeps the test runner's priority
  // as it was.
  std::thread stage([&] {
    ASSERT_EQ(f.sender.send(PromoteRealtime{}), SendResult::Sent);
    ASSERT_EQ(f.sender.send(PromoteRealtime{}), SendResult::Sent);
    drain_commands(f.slot);  // refused or granted, nothing fails
    const bool promoted = thread_promoted();
    promote_thread_pro_audio();
    EXPECT_EQ(thread_promoted(), promoted);
  });
  stage.join();
}

TEST(SlotCommands, SendAndDrainAllocateNothing) {
  Fixture f;
  SlotCommand c;
  (void)f.sender.send(knobs_of({1.0f, 2.0f}));
  drain_commands(f.slot);  // the double's own record of the knobs takes its room once
  const long before = g_allocations.load();
  // Three commands a round fit the channel because each round drains it. Tempo alternates between
  // 100 and 101, so round 0 covers the unchanged case and later rounds a real change.
  for (int round = 0; round < 100; ++round) {
    (void)f.sender.send(knobs_of({1.0f, 2.0f}));
    (void)f.sender.send(SetEnabled{true});
    (void)f.sender.send(SetTempo{static_cast<std::uint32_t>(100 + round % 2)});
    drain_commands(f.slot);
    drain_commands(f.slot);  // an empty drain
  }
  EXPECT_EQ(g_allocations.load(), before);
}

// One sender thread, one draining thread: every command arrives once, in order.
TEST(SlotCommands, OrderAcrossThreads) {
  auto [tx, rx] = make_command_channel();
  constexpr std::uint32_t kCount = 20000;
  std::thread producer([&, sender = std::move(tx)]() mutable {
    // The number advances only when the send succeeds, so a full channel means another try with
    // the same value. Values above 999 do no harm, as the commands are read straight from the
    // channel and never applied to a slot.
    for (std::uint32_t i = 1; i <= kCount;)
      if (sender.send(SetTempo{i}) == SendResult::Sent) ++i;
  });
  std::uint32_t expect = 1;
  SlotCommand c;
  while (expect <= kCount) {
    if (rx.try_receive(c)) {
      ASSERT_EQ(std::get<SetTempo>(c).tempo_bpm, expect++);
    }
  }
  producer.join();
}

}  // namespace
}  // namespace quimbo::core::test
