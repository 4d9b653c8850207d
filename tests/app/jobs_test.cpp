// The worker protocol (poll, cancel, disconnect, a throwing worker) and the render worker over
// a chain double.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/jobs/records.hpp"
#include "app/jobs/render_worker.hpp"

namespace quimbo::app {
namespace {

using namespace std::chrono_literals;

// Checks the channel and job machinery with tiny workers, then the render worker with a chain
// whose output is easy to compute. A job and its worker share the cancel flag and progress record,
// while the results sender and the chain move into the request. Most render tests call the worker
// directly, so its message is waiting when the call returns. Tests with a real thread poll through
// the helper here, which after at least five seconds records a failure and returns an error value
// in place of a message. Expected samples repeat the double's arithmetic, so they are compared
// exactly.
template <class Job>
auto wait_for(Job& job) {
  for (int i = 0; i < 5000; ++i) {
    if (auto got = job.poll()) return *got;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "the worker never ended";
  return decltype(*job.poll())(std::unexpected(std::string("timeout")));
}

struct CountRequest {
  ChannelSender<JobMessage<WarmReport>> results;
  CancelFlag cancel;
  int mode = 0;  // 0 send, 1 throw, 2 end without sending
};
void count_body(CountRequest r) {
  // Modes 1 and 2 both destroy r, and its sender with it, without a message, so the job has to
  // learn of the end from the code around this function.
  if (r.mode == 1) throw std::runtime_error("slot table corrupt");
  if (r.mode == 0) r.results.send(WarmReport{3, r.cancel->load()});
}

TEST(WorkerJob, MessageThrowAndSilentEnd) {
  struct Case {
    int mode;
    std::string expect;  // "" for the message
  };
  const Case cases[] = {
      {0, ""},
      {1, std::string(kWarmStoppedText) + ": slot table corrupt"},
      {2, kWarmStoppedText},
  };
  for (const Case& c : cases) {
    // The stopped text goes to the job as well as to the worker: a throw is expected to give it
    // followed by the exception's message, a silent end to give it alone.
    auto [job, ends] = make_job<WarmReport, WarmProgressRecord>(new_warm_progress(2), kWarmStoppedText);
    start_worker<WarmReport>(CountRequest{std::move(ends.results), ends.cancel, c.mode},
                             &CountRequest::results, kWarmStoppedText, GuiHandle{}, count_body);
    auto got = wait_for(job);
    if (c.expect.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->failed, 3u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.expect);
    }
  }
}

TEST(WorkerJob, ChannelReportsRunningAndDroppedReceivers) {
  auto [tx, rx] = make_channel<int>();
  std::optional<int> out;
  EXPECT_EQ(rx.try_recv(out), Received::Empty);
  // This second sender keeps the channel open once tx is destroyed, which is why the later receive
  // finds it empty rather than closed.
  auto second = tx.share();
  ASSERT_TRUE(tx.send(7));
  { auto gone = std::move(tx); }
  // The 7 was queued before its sender went away and is still delivered.
  EXPECT_EQ(rx.try_recv(out), Received::Message);
  EXPECT_EQ(*out, 7);
  EXPECT_EQ(rx.try_recv(out), Received::Empty) << "one sender is still there";
  { auto gone = std::move(rx); }
  EXPECT_FALSE(second.send(8)) << "a dropped job's message is dropped";
}

TEST(ProgressRecords, TextsAndLocks) {
  EXPECT_EQ(import_progress_text(ImportChecking{}), "Checking updater archives\u2026");
  EXPECT_EQ(import_progress_text(ImportImporting{"a.zip"}), "Importing a.zip\u2026");
  EXPECT_EQ(import_progress_text(ImportUpdating{}), "Updating the effect and preset lists\u2026");
  auto warm = new_warm_progress(5);
  EXPECT_EQ(warm->get(), (WarmProgress{"", 0, 5}));
  warm->set({"Comp", 1, 5});
  EXPECT_EQ(warm->get().name, "Comp");
  EXPECT_EQ(new_import_progress()->get(), ImportProgress(ImportChecking{}));
}

// GoogleTest runs suites whose names end in DeathTest before the others, so ahead of the tests
// here that start threads. The dying call runs in a child process, and the text is a pattern
// searched for in that child's error output.
TEST(ProgressRecordsDeathTest, PoisonedLockIsFatalWithItsName) {
  auto warm = new_warm_progress(1);
  warm->poison_for_test();
  EXPECT_DEATH(warm->get(), "warm progress lock");
}

// A chain double: every wave's lanes are scaled by a factor per stage, in place, as the real
// chain's stages rewrite their ring lanes. It records the wave sizes and can stall per wave.
struct ScaleChain : RenderChain {
  ScaleChain(std::size_t capacity, float gain, std::chrono::milliseconds stall = 0ms)
      : capacity_(capacity), gain_(gain), stall_(stall) {}
  ~ScaleChain() override {
    if (released) *released = true;
  }
  std::size_t ring_capacity() const override { return capacity_; }
  void run_wave(std::span<RenderLane> lanes) override {
    waves.push_back(lanes.size());
    // The added offset exposes a lane that is run twice or skipped, even where a sample is zero.
    // With gain 0.75, -0.5 becomes -0.25 after one pass and -0.0625 after two.
    for (RenderLane& l : lanes)
      for (float& x : l.v) x = x * gain_ + 0.125f;
    if (stall_ > 0ms) std::this_thread::sleep_for(stall_);
    // Comes last, so the hook finds the current wave already in the list, and an exception it
    // throws leaves run_wave as a failing stage's would.
    if (on_wave) on_wave();
  }
  std::size_t capacity_;
  float gain_;
  std::chrono::milliseconds stall_;
  std::vector<std::size_t> waves;
  std::function<void()> on_wave;
  // Points at a flag of the test, which has to outlive the chain because the destructor writes to
  // it; null when no test is watching.
  bool* released = nullptr;
};

std::vector<float> tone(std::size_t samples) {
  std::vector<float> v(samples);
  // Climbs from -0.5 to just under 0.49 and repeats every 97 samples, which does not divide the
  // 1024 samples of a chunk. Sample 0 is -0.5 but sample 1024 is 54/97 - 0.5, about 0.06, so a
  // chunk in the wrong place shows up.
  for (std::size_t i = 0; i < samples; ++i) v[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  return v;
}

// What rendering straight through the double gives, frame by frame, times the volume.
std::vector<float> direct(const std::vector<float>& in, float gain, std::uint8_t volume) {
  // Rounds down to whole stereo frames: 1027 samples give 1026, and a single sample gives none.
  std::vector<float> out(in.size() / 2 * 2);
  // The volume is a percentage and may exceed 100: 255 gives a factor of 2.55. Nothing is clamped,
  // so with gain 0.75 the highest samples are expected at about 1.26.
  const float g = static_cast<float>(volume) / 100.0f;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (in[i] * gain + 0.125f) * g;
  return out;
}

RenderResult run_render(std::unique_ptr<RenderChain> chain, std::vector<float> input,
                        std::optional<std::chrono::nanoseconds> limit, std::uint8_t volume,
                        bool cancel_first = false, RenderProgress* progress_out = nullptr) {
  auto [job, ends] = make_job<RenderResult, RenderProgress>(std::make_shared<RenderProgress>(),
                                                            kRenderStoppedText);
  // Raised before the worker starts, so the request is already there at its first check.
  if (cancel_first) job.request_cancel();
  RenderRequest request{std::move(ends.results), std::move(chain), std::move(input), limit,
                        ends.progress, GuiHandle{}, ends.cancel, volume};
  render_worker(std::move(request));
  auto got = job.poll();
  EXPECT_TRUE(got && *got);
  // The fields are atomics, which cannot be copied as a whole, so each value is loaded and stored
  // by itself.
  if (progress_out) {
    progress_out->done = job.progress->done.load();
    progress_out->total = job.progress->total.load();
  }
  return got && *got ? std::move(**got) : RenderResult{};
}

TEST(RenderWorker, EqualsTheChainRenderedDirectly) {
  struct Case {
    std::size_t samples;
    std::size_t capacity;
    std::uint8_t volume;
    // Lanes expected in each wave. A full chunk of 512 frames fills 64 lanes, so a ring of 16
    // needs four waves for it and eight for 1024 frames.
    std::vector<std::size_t> waves;
  };
  const Case cases[] = {
      {2 * 513, 64, 100, {64, 1}},         // two chunks, the second one frame in one lane
      {2 * 513 + 1, 64, 255, {64, 1}},     // an odd last sample is ignored
      {2 * 1024, 16, 0, {16, 16, 16, 16, 16, 16, 16, 16}},  // chunks split into ring-sized waves
      {1, 64, 100, {}},                    // no frame: no chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto input = tone(c.samples);
    auto chain = std::make_unique<ScaleChain>(c.capacity, 0.75f);
    auto* seen = chain.get();
    bool released = false;
    chain->released = &released;
    std::vector<std::size_t> waves;
    // The chain is already destroyed when run_render returns, so its list is copied out after each
    // wave while it still exists. With no wave the copy stays empty, as the last case expects.
    chain->on_wave = [&] { waves = seen->waves; };
    RenderProgress progress;
    const RenderResult r = run_render(std::move(chain), input, kRenderLimit, c.volume, false, &progress);
    EXPECT_EQ(r.samples, direct(input, 0.75f, c.volume));
    EXPECT_EQ(waves, c.waves);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
    EXPECT_TRUE(released) << "the chain is released at the end";
    // Without a frame there is no last chunk, and the unsigned 0 - 1 in the formula below would
    // wrap round.
    if (c.samples >= 2) {
      EXPECT_EQ(progress.total.load(), c.samples / 2);
      // For 513 frames, 512 / 512 * 512 is 512. For 1024 frames, 1023 / 512 * 512 is 512 too, so
      // done stays short of the total even after a full render.
      EXPECT_EQ(progress.done.load(), (c.samples / 2 - 1) / 512 * 512) << "start of the last chunk";
    }
  }
}

TEST(RenderWorker, CancelAndTimeLimitStopBetweenChunks) {
  const auto input = tone(2 * 2000);
  const RenderResult cancelled = run_render(std::make_unique<ScaleChain>(64, 1.0f), input, kRenderLimit, 100, true);
  EXPECT_TRUE(cancelled.samples.empty());
  // Set for a cancel as well as for the time limit: it means that rendering stopped before the
  // end, and the cancelled flag tells the two apart.
  EXPECT_TRUE(cancelled.timed_out);
  EXPECT_TRUE(cancelled.cancelled);

  // A shortened limit that the first chunk already overruns: its 512 frames are kept.
  const RenderResult late = run_render(std::make_unique<ScaleChain>(64, 1.0f, 60ms), input, 20ms, 100);
  // The 64 lanes of the first chunk go through as one wave, which stalls for 60 ms. The limit has
  // passed by the next check, so the other three chunks of the 2000 frames are not rendered.
  ASSERT_EQ(late.samples.size(), 2u * 512);
  const auto whole = direct(input, 1.0f, 100);
  EXPECT_EQ(late.samples, std::vector<float>(whole.begin(), whole.begin() + 1024));
  EXPECT_TRUE(late.timed_out);
  EXPECT_FALSE(late.cancelled);
  EXPECT_GE(late.elapsed, 60ms);
}

TEST(RenderWorker, CancelDuringTheLastChunkKeepsEverySample) {
  auto [job, ends] = make_job<RenderResult, RenderProgress>(std::make_shared<RenderProgress>(),
                                                            kRenderStoppedText);
  auto chain = std::make_unique<ScaleChain>(64, 1.0f);
  CancelFlag cancel = ends.cancel;
  int wave = 0;
  chain->on_wave = [&] {
    // The 1000 frames make chunks of 512 and 488, each small enough for one wave, so the second
    // wave belongs to the last chunk.
    if (++wave == 2) cancel->store(true);
  };
  const auto input = tone(2 * 1000);
  render_worker(RenderRequest{std::move(ends.results), std::move(chain), input, kRenderLimit,
                              ends.progress, GuiHandle{}, ends.cancel, 100});
  auto got = job.poll();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->samples.size(), 2000u);
  // No chunk was left to stop, so the result counts as complete although the cancel is still
  // reported.
  EXPECT_FALSE((*got)->timed_out);
  EXPECT_TRUE((*got)->cancelled);
}

// Started on its own thread: a chain that throws mid-render reports through the job's error
// text instead of ending the program, and repaints are requested along the way.
TEST(RenderWorker, RunsOnItsOwnThreadAndReportsAFailure) {
  // Atomic because the worker's thread adds to it while the test's thread reads it.
  std::atomic<int> repaints{0};
  GuiHandle gui{[&] { repaints.fetch_add(1); }};
  RenderWorkerJob ok = start_render_job(std::make_unique<ScaleChain>(64, 0.5f), tone(2 * 600), kRenderLimit, gui, 100);
  auto got = wait_for(ok);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->samples, direct(tone(2 * 600), 0.5f, 100));
  EXPECT_GE(repaints.load(), 3) << "two chunks and the message";

  auto failing = std::make_unique<ScaleChain>(64, 0.5f);
  // Thrown in the first of the two waves, so the job ends with an error and no partial samples are
  // returned.
  failing->on_wave = [] { throw std::runtime_error("stage thread lost"); };
  RenderWorkerJob bad = start_render_job(std::move(failing), tone(2 * 600), kRenderLimit, gui, 100);
  auto failed = wait_for(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::string(kRenderStoppedText) + ": stage thread lost");
}

}  // namespace
}  // namespace quimbo::app
