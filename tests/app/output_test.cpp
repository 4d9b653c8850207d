// The audio output: the configuration choice, the data callback's looping and clip hand-over
// (with zero allocations), and opening over a service double and over the real platform.
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "app/play/output.hpp"

namespace {
// Every allocation and release of this program goes through these, so a test can count the
// ones made while the data callback runs.
std::atomic<std::uint64_t> g_news{0};
std::atomic<std::uint64_t> g_deletes{0};
}  // namespace

namespace {
void* counted_alloc(std::size_t n) noexcept {
  g_news.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void counted_free(void* p) noexcept {
  if (p) g_deletes.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

// Every form, so that each allocation pairs malloc with free (the sanitizers check the pairing).
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { counted_free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace quimbo::app {
namespace {

using F = SampleFormat;

TEST(OutputConfig, ChoosesTheRangeNearest44100) {
  struct Case {
    const char* what;
    std::vector<OutputConfigRange> ranges;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {"48000 alone", {{2, F::F32, 48000, 48000}}, 48000},
      {"a range holding 44100 beats an earlier one", {{2, F::F32, 48000, 48000}, {2, F::F32, 22050, 44100}}, 44100},
      {"equal keys keep the service's order", {{2, F::F32, 22050, 96000}, {2, F::F32, 44100, 44100}}, 44100},
      {"nearer end wins", {{2, F::F32, 8000, 32000}, {2, F::F32, 48000, 192000}}, 48000},
      {"mono and 16-bit ranges are ignored",
       {{1, F::F32, 44100, 44100}, {2, F::I16, 44100, 44100}, {2, F::F32, 96000, 96000}}, 96000},
  };
  for (const Case& c : cases) {
    auto chosen = choose_output_config(c.ranges);
    ASSERT_TRUE(chosen) << c.what;
    EXPECT_EQ(chosen->rate, c.rate) << c.what;
  }
  std::vector<OutputConfigRange> ranges = {{2, F::F32, 8000, 32000}, {2, F::F32, 48000, 192000},
                                           {2, F::F32, 22050, 96000}};
  order_output_configs(ranges);
  EXPECT_EQ(ranges[0].min_rate, 22050u);
  EXPECT_EQ(ranges[1].min_rate, 48000u);
  EXPECT_EQ(ranges[2].min_rate, 8000u);

  auto none = choose_output_config({{1, F::F32, 44100, 44100}, {2, F::I16, 8000, 96000}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no stereo f32 output config");
}

// A callback state wired to the two queues, as open_output wires it.
struct Rig {
  explicit Rig(std::size_t slots = kClipQueueSlots) {
    auto [ctx, crx] = make_spsc<Clip>(slots);
    auto [rtx, rrx] = make_spsc<Clip>(slots);
    clip_tx = std::move(ctx);
    return_rx = std::move(rrx);
    state.clip_rx = std::move(crx);
    state.return_tx = std::move(rtx);
    state.play_state = play;
  }
  std::vector<float> run(std::size_t frames) {
    std::vector<float> buffer(2 * frames, -9.0f);
    output_callback(state, buffer);
    return buffer;
  }
  void send(Clip c) { ASSERT_TRUE(clip_tx.try_send(c)); }
  std::vector<Clip> returned() {
    std::vector<Clip> out;
    Clip c;
    while (return_rx.try_recv(c)) out.push_back(std::move(c));
    return out;
  }

  std::shared_ptr<PlayState> play = std::make_shared<PlayState>();
  SpscSender<Clip> clip_tx;
  SpscReceiver<Clip> return_rx;
  CallbackState state;
};

Clip ramp(std::size_t samples, float base) {
  Samples s(samples);
  for (std::size_t i = 0; i < samples; ++i) s[i] = base + static_cast<float>(i);
  return make_clip(std::move(s));
}

TEST(OutputCallback, LoopsPausesAndResumes) {
  Rig rig;
  rig.play->playing = true;
  EXPECT_EQ(rig.run(4), std::vector<float>(8, 0.0f)) << "silence before any clip";
  rig.send(ramp(6, 0));  // three frames
  EXPECT_EQ(rig.run(4), (std::vector<float>{0, 1, 2, 3, 4, 5, 0, 1}));
  EXPECT_EQ(rig.play->length.load(), 3u);
  EXPECT_EQ(rig.play->playhead.load(), 1u);
  rig.play->playing = false;
  EXPECT_EQ(rig.run(2), std::vector<float>(4, 0.0f));
  EXPECT_EQ(rig.play->playhead.load(), 1u);
  rig.play->playing = true;
  EXPECT_EQ(rig.run(2), (std::vector<float>{2, 3, 4, 5})) << "resumes at the same frame";

  // A clip arriving while paused sets the length at once; the playhead waits for playing.
  rig.play->playing = false;
  rig.send(ramp(10, 100));
  rig.run(1);
  EXPECT_EQ(rig.play->length.load(), 5u);
  EXPECT_EQ(rig.play->playhead.load(), 0u);
  rig.play->playing = true;
  EXPECT_EQ(rig.run(1), (std::vector<float>{100, 101})) << "a new clip starts at its first frame";
}

TEST(OutputCallback, OddLengthClipTakesTheRightSampleFromTheStart) {
  Rig rig;
  rig.play->playing = true;
  rig.send(ramp(3, 10));
  EXPECT_EQ(rig.run(3), (std::vector<float>{10, 11, 12, 10, 11, 12}));
}

TEST(OutputCallback, KeepsTheNewestClipAndReturnsTheRest) {
  Rig rig;
  rig.play->playing = true;
  Clip first = ramp(4, 0);
  rig.send(first);
  rig.run(1);
  Clip a = ramp(4, 10), b = ramp(4, 20), c = ramp(4, 30);
  rig.send(a);
  rig.send(b);
  rig.send(c);
  EXPECT_EQ(rig.run(1), (std::vector<float>{30, 31}));
  const auto back = rig.returned();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], first);
  EXPECT_EQ(back[1], a);
  EXPECT_EQ(back[2], b);
  EXPECT_EQ(rig.state.current, c);
}

// With the return queue full the callback must neither free the replaced clip nor drop it: it
// keeps playing the old clip until the UI has drained the queue.
TEST(OutputCallback, FullReturnQueueKeepsTheOldClip) {
  Rig rig(1);
  rig.play->playing = true;
  rig.send(ramp(4, 0));
  rig.run(1);
  rig.send(ramp(4, 10));
  rig.run(1);  // returns the first clip: the return queue (one slot) is now full
  Clip waiting = ramp(4, 20);
  rig.send(waiting);
  EXPECT_EQ(rig.run(1), (std::vector<float>{12, 13})) << "the current clip keeps playing";
  EXPECT_EQ(waiting.use_count(), 2) << "the new clip still waits in its queue";
  ASSERT_EQ(rig.returned().size(), 1u);
  EXPECT_EQ(rig.run(1), (std::vector<float>{20, 21})) << "taken once there is room";
  EXPECT_EQ(rig.returned().size(), 1u);
}

TEST(OutputCallback, NeverAllocatesOrFrees) {
  Rig rig;
  rig.play->playing = true;
  std::vector<float> buffer(2 * 256);
  std::vector<Clip> clips;
  for (int i = 0; i < 6; ++i) clips.push_back(ramp(1000 + 2 * i, static_cast<float>(i)));
  const auto news = g_news.load(), deletes = g_deletes.load();
  ASSERT_GT(news, 0u) << "the counting operator new is not in use";
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2 * round + 1; ++i) {
      Clip c = clips[(round + i) % clips.size()];  // a copy: a count, no allocation
      rig.clip_tx.try_send(c);
    }
    for (int k = 0; k < 20; ++k) output_callback(rig.state, buffer);
    rig.play->playing = round != 1;
    Clip back;
    while (rig.return_rx.try_recv(back)) back = nullptr;  // clips still held by `clips`
  }
  EXPECT_EQ(g_news.load() - news, 0u);
  EXPECT_EQ(g_deletes.load() - deletes, 0u);
}

// The queue between the two threads keeps every item, in order, with neither side waiting.
TEST(SpscQueue, CarriesItemsInOrderAcrossThreads) {
  auto [tx, rx] = make_spsc<std::uint64_t>(7);
  constexpr std::uint64_t kItems = 200000;
  std::thread producer([&tx] {
    for (std::uint64_t i = 1; i <= kItems;) {
      std::uint64_t item = i;
      if (tx.try_push(item)) ++i;
    }
  });
  std::uint64_t expected = 1, out_of_order = 0;
  while (expected <= kItems) {
    std::uint64_t got = 0;
    if (rx.try_recv(got)) out_of_order += got != expected++;
  }
  producer.join();
  EXPECT_EQ(out_of_order, 0u);
  std::uint64_t extra = 0;
  EXPECT_FALSE(rx.try_recv(extra));
}

// A service double whose answers each step can fail.
struct FakeStream : OutputStream {
  explicit FakeStream(std::unique_ptr<CallbackState> s, std::string play_error)
      : state(std::move(s)), error(std::move(play_error)) {}
  std::expected<void, std::string> play() override {
    if (error.empty()) return {};
    return std::unexpected(error);
  }
  std::unique_ptr<CallbackState> state;
  std::string error;
};
struct FakeService : OutputService {
  bool device = true;
  std::string configs_error, build_error, play_error;
  std::vector<OutputConfigRange> ranges = {{2, F::F32, 48000, 48000}};
  FakeStream* built = nullptr;

  bool has_default_device() override { return device; }
  std::expected<std::vector<OutputConfigRange>, std::string> output_configs() override {
    if (!configs_error.empty()) return std::unexpected(configs_error);
    return ranges;
  }
  std::expected<std::unique_ptr<OutputStream>, std::string> build_stream(
      std::uint32_t, std::unique_ptr<CallbackState> state) override {
    if (!build_error.empty()) return std::unexpected(build_error);
    auto s = std::make_unique<FakeStream>(std::move(state), play_error);
    built = s.get();
    return s;
  }
};

TEST(OpenOutput, EachFailingStepLeavesALinkWithoutStream) {
  struct Case {
    void (*set)(FakeService&);
    const char* text;
  };
  const Case cases[] = {
      {[](FakeService& s) { s.device = false; }, "no output device"},
      {[](FakeService& s) { s.configs_error = "busy"; }, "query output configs: busy"},
      {[](FakeService& s) { s.ranges = {{1, F::F32, 44100, 44100}}; }, "no stereo f32 output config"},
      {[](FakeService& s) { s.build_error = "denied"; }, "build output stream: denied"},
      {[](FakeService& s) { s.play_error = "gone"; }, "start stream: gone"},
  };
  for (const Case& c : cases) {
    FakeService service;
    c.set(service);
    PlaybackLink link = open_output(service);
    EXPECT_EQ(link.open_error, c.text);
    EXPECT_FALSE(link.stream);
    EXPECT_EQ(link.sample_rate, 44100.0f);
    EXPECT_FALSE(link.send_clip(ramp(4, 0))) << c.text << ": nobody receives clips";
    link.release_returned();
    EXPECT_EQ(link.play_state->length.load(), 0u);
  }
}

TEST(OpenOutput, WiresTheStreamToTheLink) {
  FakeService service;
  PlaybackLink link = open_output(service);
  ASSERT_TRUE(link.stream) << link.open_error;
  EXPECT_EQ(link.sample_rate, 48000.0f);
  Clip clip = ramp(8, 1);
  ASSERT_TRUE(link.send_clip(clip));
  link.play_state->playing = true;
  std::vector<float> buffer(4);
  output_callback(*service.built->state, buffer);
  EXPECT_EQ(buffer, (std::vector<float>{1, 2, 3, 4}));
  ASSERT_TRUE(link.send_clip(ramp(8, 50)));
  output_callback(*service.built->state, buffer);
  link.release_returned();
  EXPECT_EQ(clip.use_count(), 1) << "the replaced clip came back and was released by the UI";

  // A full clip queue holds the newest clip back instead of losing it.
  for (std::size_t i = 0; i < kClipQueueSlots; ++i) ASSERT_TRUE(link.send_clip(ramp(8, 100)));
  Clip newest = ramp(8, 200);
  ASSERT_TRUE(link.send_clip(newest));
  EXPECT_EQ(link.pending, newest);
  output_callback(*service.built->state, buffer);  // takes what the return queue has room for
  link.release_returned();
  EXPECT_FALSE(link.pending) << "sent once there was room";
  output_callback(*service.built->state, buffer);
  EXPECT_EQ(service.built->state->current, newest);
  EXPECT_EQ(buffer, (std::vector<float>{200, 201, 202, 203}));
}

// The platform's own output with no sound server (a server address that does not exist keeps
// the sound-server client from finding or starting one) and, on CI, no sound card: the link
// comes back without a stream at 44,100 Hz, and the rest of the system carries on.
TEST(OpenOutput, WithoutADeviceTheSystemRunsSilently) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/quimbo-no-sound-server", 1);
  PlaybackLink link = open_output();
  if (link.stream) GTEST_SKIP() << "an output device exists here";
  EXPECT_FALSE(link.open_error.empty());
  EXPECT_EQ(link.sample_rate, 44100.0f);
  EXPECT_FALSE(link.send_clip(ramp(4, 0)));
  link.play_state->playing = true;
  link.release_returned();
  EXPECT_EQ(link.play_state->playhead.load(), 0u);
}

}  // namespace
}  // namespace quimbo::app
