// The wavefront must render exactly as the slots run one after another on one thread, for any
// number of stages, and its threads must always come home.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "chain_doubles.hpp"
#include "core/wavefront/wavefront.hpp"

namespace quimbo::core::test {
namespace {

DoubleBehaviour behaviour_of(std::uint32_t cost, float gain, float feedback,
                   std::optional<std::uint64_t> fail_lane = std::nullopt,
                   std::optional<std::uint64_t> blow_lane = std::nullopt, bool throws = false) {
  DoubleBehaviour s;
  s.cost = cost;
  s.gain = gain;
  s.feedback = feedback;
  s.fail_lane = fail_lane;
  s.blow_lane = blow_lane;
  s.throw_on_fail = throws;
  return s;
}

// Six slots of different costs: one muted at load, one switched off in its row, one that blows
// up (300.0) from lane 700 on, one that fails a single lane and one that throws on a lane.
std::vector<DoubleSlot> mixed_rack() {
  std::vector<DoubleSlot> s(6);
  s[0].behaviour = behaviour_of(40, 0.9f, 0.1f, 33, std::nullopt);
  s[1].behaviour = behaviour_of(300, 1.1f, 0.3f);
  s[1].muted = true;
  s[2].behaviour = behaviour_of(120, 0.7f, 0.5f, std::nullopt, 700);
  s[3].behaviour = behaviour_of(10, 1.3f, 0.05f);
  s[3].row_enabled = false;
  s[4].behaviour = behaviour_of(200, 0.8f, 0.2f, 5, std::nullopt, true);
  s[5].behaviour = behaviour_of(60, 1.05f, 0.15f);
  for (std::size_t i = 0; i < s.size(); ++i) s[i].weight = 1.0 + static_cast<double>(s[i].behaviour.cost) / 100.0;
  return s;
}

TEST(Wavefront, OutputMatchesSequentialForEveryStageCount) {
  const auto slots = mixed_rack();
  const RackUnderTest rack = double_rack(slots);
  const auto input = two_tone_lanes(1500);
  auto expected = input;
  auto reference = load_sequential(rack);
  render_sequential(reference, expected);
  ASSERT_NE(expected, input);
  for (unsigned k : {1u, 2u, 3u, 6u}) {
    std::size_t stages = 0;
    const auto out = render_rack(rack, k, input, stages);
    EXPECT_EQ(stages, k);
    EXPECT_TRUE(out == expected) << "K = " << k;
  }
  // Counted over the reference and the four chains: the muted and the disabled slot never ran,
  // the slot that blew up stopped for good at its 701st lane.
  EXPECT_EQ(slots[1].log->lanes.load(), 0u);
  EXPECT_EQ(slots[3].log->lanes.load(), 0u);
  EXPECT_EQ(slots[2].log->lanes.load(), 5u * 701u);
  EXPECT_EQ(slots[0].log->lanes.load(), 5u * 1500u);
}

TEST(Wavefront, RenderInterleavedKeepsFrameCountAndOrder) {
  std::vector<DoubleSlot> slots(2);
  slots[0].behaviour.gain = 1.0f;
  slots[0].behaviour.feedback = 0.0f;
  slots[1].behaviour = slots[0].behaviour;
  Chain chain = build_double_chain(slots, 2);
  std::vector<float> in(2 * 1000 + 2 * 13);  // 1013 frames: two chunks, a short last lane
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 97) / 97.0f;
  std::vector<float> out;
  render_interleaved(chain, in, out);
  EXPECT_EQ(out, in);
}

TEST(Wavefront, EmptyChainReturnsLanesUnchanged) {
  Chain chain = build_double_chain({}, 8);
  EXPECT_EQ(chain.stage_count(), 1u);
  EXPECT_EQ(chain.thread_count(), 0u);
  EXPECT_TRUE(chain.stage_sizes().empty());
  auto lanes = two_tone_lanes(130);
  const auto before = lanes;
  chain.run_wave(lanes);
  EXPECT_EQ(lanes, before);
  EXPECT_EQ(chain.generation(), 3u);  // 64 + 64 + 2 lanes
}

TEST(Wavefront, OutputCheckBoundsAndPassThrough) {
  struct Case {
    float sample;
    bool passes;
  } const cases[] = {{256.0f, true},   {-256.0f, true},      {257.0f, false},
                     {-257.0f, false}, {INFINITY, false},    {-INFINITY, false},
                     {NAN, false},     {255.99998f, true}};
  for (const Case& c : cases) {
    Lane lane;
    lane.right(7) = c.sample;
    EXPECT_EQ(lane_is_sane(lane), c.passes) << c.sample;
  }
}

// A slot at the edge of a stage boundary that fails one lane passes that one lane and is not
// faulted; the next lane is processed as usual.
TEST(Wavefront, FailedLanePassesThroughAndSlotGoesOn) {
  std::vector<DoubleSlot> slots(2);
  slots[0].behaviour = behaviour_of(0, 2.0f, 0.0f, 1, std::nullopt);
  slots[1].behaviour = behaviour_of(0, 1.0f, 0.0f);
  for (unsigned k : {1u, 2u}) {
    Chain chain = build_double_chain(slots, k);
    std::vector<Lane> lanes(3);
    for (Lane& l : lanes) l.samples.fill(1.0f);
    chain.run_wave(lanes);
    EXPECT_EQ(lanes[0].left(0), 2.0f);
    EXPECT_EQ(lanes[1].left(0), 1.0f);  // passed through
    EXPECT_EQ(lanes[2].left(0), 2.0f);  // the slot goes on
  }
}

// Commands sent between waves reach slots on stage threads and on the driver's stage.
TEST(Wavefront, CommandsReachEveryStage) {
  std::vector<DoubleSlot> slots(3);
  for (auto& s : slots) s.behaviour = behaviour_of(0, 1.0f, 0.0f);
  Chain chain = build_double_chain(slots, 3);
  ASSERT_EQ(chain.thread_count(), 2u);
  std::vector<Lane> lanes(4);
  for (Lane& l : lanes) l.samples.fill(0.5f);
  ASSERT_EQ(chain.senders()[0].send(SetEnabled{false}), SendResult::Sent);
  ASSERT_EQ(chain.senders()[2].send(SetTempo{120}), SendResult::Sent);
  SetKnobs knobs;
  knobs.knob_count = 1;
  knobs.knob_values[0] = 512.0f;  // adds 0.5 left, takes 0.5 right
  ASSERT_EQ(chain.senders()[1].send(knobs), SendResult::Sent);
  chain.run_wave(lanes);
  EXPECT_EQ(lanes[0].left(0), 1.0f);
  EXPECT_EQ(lanes[0].right(0), 0.0f);
  EXPECT_EQ(slots[0].log->lanes.load(), 0u);
  EXPECT_EQ(slots[2].log->tempo.load(), 120u);
  EXPECT_EQ(slots[2].log->knob_runs.load(), 1);
}

TEST(Wavefront, StagesFollowTheCostWeights) {
  std::vector<DoubleSlot> slots(6);
  Chain four = build_double_chain(slots, 4);
  EXPECT_EQ(four.stage_sizes(), (std::vector<std::size_t>{1, 1, 2, 2}));
  EXPECT_EQ(four.thread_count(), 3u);
  Chain one = build_double_chain(slots, 1);
  EXPECT_EQ(one.stage_sizes(), (std::vector<std::size_t>{6}));
  EXPECT_EQ(one.thread_count(), 0u);
  slots[0].weight = INFINITY;  // an infinite weight may leave stages empty; none is formed
  Chain inf = build_double_chain(slots, 3);
  for (std::size_t size : inf.stage_sizes()) EXPECT_GT(size, 0u);
  EXPECT_EQ(inf.stage_count(), inf.stage_sizes().size());
}

// Ends the test program with a message when a test does not finish in time: a lost wake-up
// leaves a chain's drop waiting for ever, and a clear failure beats a hung run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: the chain did not come home within %lld s\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// The no-lost-wake-up rule under stress: waves of one lane with pauses that let the stage
// threads park in between, chains dropped while parked, chains that never ran a wave. Every
// drop joins every thread (a lost wake-up hangs the test).
TEST(WavefrontStress, ShortWavesParkedDropsAndIdleChains) {
  Watchdog watchdog(std::chrono::seconds(120));
  std::vector<DoubleSlot> slots(6);
  for (auto& s : slots) s.behaviour = behaviour_of(0, 1.0f, 0.0f);
  for (int round = 0; round < 20; ++round) {
    Chain idle = build_double_chain(slots, 6);  // never runs a wave
  }
  std::uint64_t waves = 0;
  for (unsigned k : {2u, 6u}) {
    for (int round = 0; round < 8; ++round) {
      Chain chain = build_double_chain(slots, k);
      Lane lane;
      for (int w = 0; w < 150; ++w, ++waves) {
        lane.samples.fill(static_cast<float>(w));
        chain.run_wave(std::span<Lane>(&lane, 1));
        ASSERT_EQ(lane.left(0), static_cast<float>(w));
        if (w % 30 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // park
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // dropped while parked
    }
  }
  EXPECT_EQ(slots[5].log->lanes.load(), waves);
}

// A stage waiting for a lane of the previous stage that never comes gives up once the chain is
// stopped, without publishing a lane it has not processed.
TEST(Wavefront, StopEndsTheWaitForThePreviousStage) {
  WavefrontShared shared(2);
  shared.lanes_in_wave.store(4);
  WavefrontStage stage;
  std::thread waiting([&] { run_stage(stage, shared, 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  shared.stop.store(true);
  waiting.join();
  EXPECT_EQ(shared.counters[1].lanes.load(), 0u);
}

// A stage thread that cannot be started fails the build with a message; the threads already
// started are stopped and joined.
TEST(Wavefront, ThreadThatCannotStartFailsTheBuild) {
  std::vector<DoubleSlot> slots(4);
  std::atomic<int> started{0};
  ThreadSpawner spawn = [&](std::move_only_function<void()> body)
      -> std::expected<std::thread, std::string> {
    if (started.load() == 2) return std::unexpected(std::string("Resource temporarily unavailable"));
    ++started;
    return std::thread(std::move(body));
  };
  auto lib = double_library(slots.size());
  auto chain = build_chain(double_rows(slots), lib, LoadConfig{}, double_loader(slots),
                           ChainOptions{4, spawn});
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error(), "failed to spawn thread for stage 2: Resource temporarily unavailable");
  EXPECT_EQ(started.load(), 2);
}

TEST(ChainBuild, RefusesRowsItCannotLoad) {
  std::vector<DoubleSlot> slots(2);
  auto lib = double_library(2);
  auto rows = double_rows(slots);
  rows[1].effect_index = 2;
  auto past = build_chain(rows, lib, LoadConfig{}, double_loader(slots), ChainOptions{2, {}});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "effect index 2 is not in the library");

  SlotLoader failing = [](std::uint64_t, const import::CatalogEntry& e, std::span<const float>,
                          const LoadConfig& config) -> std::expected<LoadedSlot, std::string> {
    EXPECT_TRUE(config.use_compat);  // always consulted, whatever the caller says
    return std::unexpected("read " + e.name + ": No such file or directory");
  };
  LoadConfig no_compat;
  no_compat.use_compat = false;
  auto failed = build_chain(double_rows(slots), lib, no_compat, failing, ChainOptions{2, {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "read double 0: No such file or directory");
}

// A disabled row still loads; its effect is told to switch off only when switching on worked
// at load; a muted slot is never switched and starts disabled.
TEST(ChainBuild, DisabledAndMutedRowsStartOff) {
  std::vector<DoubleSlot> slots(3);
  slots[0].row_enabled = false;
  slots[1].row_enabled = false;
  slots[1].behaviour.onf_fails = true;
  slots[2].muted = true;
  {
    Chain chain = build_double_chain(slots, 1);
    std::vector<Lane> lanes(2);
    chain.run_wave(lanes);
  }
  EXPECT_EQ(slots[0].log->onf_calls.load(), 1);
  EXPECT_EQ(slots[0].log->last_onf.load(), 0);
  EXPECT_EQ(slots[1].log->onf_calls.load(), 0);
  EXPECT_EQ(slots[2].log->onf_calls.load(), 0);
  for (const auto& s : slots) EXPECT_EQ(s.log->lanes.load(), 0u);
}

// Knob values out of the knob's range are brought into it before the load sees them.
TEST(ChainBuild, ClampsKnobsToTheCatalogue) {
  std::vector<DoubleSlot> slots(1);
  auto lib = double_library(1);
  lib[0].knobs.resize(3);
  lib[0].knobs[0].max = 100;
  lib[0].knobs[1].max = 10;
  lib[0].knobs[1].default_value = 4;
  auto rows = double_rows(slots);
  rows[0].knobs = {250.0f, NAN, -3.0f, 7.0f};
  std::vector<float> seen;
  SlotLoader spy = [&](std::uint64_t i, const import::CatalogEntry& e, std::span<const float> knobs,
                       const LoadConfig& c) {
    seen.assign(knobs.begin(), knobs.end());
    return double_loader(slots)(i, e, knobs, c);
  };
  ASSERT_TRUE(build_chain(rows, lib, LoadConfig{}, spy, ChainOptions{1, {}}));
  EXPECT_EQ(seen, (std::vector<float>{100.0f, 4.0f, 0.0f, 7.0f}));
}

}  // namespace
}  // namespace quimbo::core::test
