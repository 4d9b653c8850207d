// The preparation worker over a services double: the work list, progress, failures, cancel,
// the cache pruning, and the knob and test-signal inputs.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "app/warm/warm_worker.hpp"

namespace quimbo::app {
namespace {

using namespace std::chrono_literals;

// The warm worker is run here against a services double that records the calls it gets, so no
// effect is really prepared. Most tests go through run(), which builds the work list and the job,
// calls the worker on the test's own thread and then polls once for the report. The double's
// vectors can therefore be read without locking. One test uses start_warm_job instead and has to
// poll until the message arrives.
PrepItem item(std::uint64_t index, const char* hash, const char* name) {
  PrepItem p;
  p.index = index;
  p.entry.hash = hash;
  p.entry.name = name;
  return p;
}

struct FakeServices : WarmServices {
  std::vector<std::string> prepared;
  std::vector<std::string> fail;  // names whose load fails
  std::function<void(std::size_t)> on_prepare;
  int prunes = 0;
  // The name is recorded before the hook runs, so an effect whose hook throws or cancels still
  // counts as prepared. The hook gets the count including the current effect: 1 on the first call.
  bool prepare(const PrepItem& it, std::span<const float>, std::span<const RenderLane, 8>) override {
    prepared.push_back(it.entry.name);
    if (on_prepare) on_prepare(prepared.size());
    return std::find(fail.begin(), fail.end(), it.entry.name) == fail.end();
  }
  void prune_native_cache() override { ++prunes; }
};

TEST(WarmWorker, WorkListIsSortedByHashOncePerHash) {
  auto list = prep_work_list({item(0, "bb", "H2"), item(1, "aa", "H1"), item(2, "bb", "H2 again"),
                              item(3, "b", "prefix first")});
  ASSERT_EQ(list.size(), 3u);
  // Plain string order applies: "aa", then "b", then "bb", since a prefix sorts before the longer
  // hash. The two "bb" items collapse into one, and only its hash is checked, not which of them
  // stayed.
  EXPECT_EQ(list[0].entry.name, "H1");
  EXPECT_EQ(list[1].entry.name, "prefix first");
  EXPECT_EQ(list[2].entry.hash, "bb");
  std::vector<import::CatalogEntry> entries(3);
  auto items = make_prep_items(entries, 7);
  // Indices continue from the given first one: 7 + position 2 = 9.
  EXPECT_EQ(items[2].index, 9u);
}

WarmReport run(std::vector<PrepItem> items, const std::shared_ptr<FakeServices>& services,
               std::vector<WarmProgress>* seen, CancelFlag* cancel_out = nullptr) {
  // Duplicates go before the progress record is sized, so totals count distinct hashes: four items
  // with "a" twice give 3.
  items = prep_work_list(std::move(items));
  auto [job, ends] = make_job<WarmReport, WarmProgressRecord>(new_warm_progress(items.size()), kWarmStoppedText);
  auto progress = ends.progress;
  // Handed out before the worker starts, because a hook inside prepare sets this flag while the
  // call below is still running.
  if (cancel_out) *cancel_out = ends.cancel;
  GuiHandle gui{[seen, progress] { seen->push_back(progress->get()); }};
  // Read before the request is built: its braces evaluate left to right, so items would already be
  // moved from by the time the total is reached.
  const std::uint64_t total = items.size();
  warm_worker(WarmRequest{std::move(ends.results), std::move(items), ends.cancel, progress, gui, total, services});
  auto got = job.poll();
  EXPECT_TRUE(got && *got);
  return got && *got ? **got : WarmReport{};
}

TEST(WarmWorker, PreparesEachEffectAndCountsFailedLoads) {
  auto services = std::make_shared<FakeServices>();
  services->fail = {"B"};
  std::vector<WarmProgress> seen;
  const WarmReport r = run({item(0, "c", "C"), item(1, "a", "A"), item(2, "b", "B"), item(3, "a", "A")}, services, &seen);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(services->prepared, (std::vector<std::string>{"A", "B", "C"})) << "a failed load does not stop the list";
  EXPECT_EQ(services->prunes, 1);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], (WarmProgress{"A", 1, 3}));
  EXPECT_EQ(seen.back(), (WarmProgress{"C", 3, 3}));
}

TEST(WarmWorker, CancelFinishesTheCurrentEffectAndStillPrunes) {
  auto services = std::make_shared<FakeServices>();
  services->fail = {"1"};
  CancelFlag cancel;
  services->on_prepare = [&](std::size_t n) {
    if (n == 2) cancel->store(true);
  };
  std::vector<WarmProgress> seen;
  const WarmReport r = run({item(0, "1", "1"), item(1, "2", "2"), item(2, "3", "3"), item(3, "4", "4"),
                            item(4, "5", "5")},
                           services, &seen, &cancel);
  // Effect "1" fails, then "2" raises the flag from inside its own prepare and still completes;
  // "3" is never started.
  EXPECT_EQ(services->prepared.size(), 2u);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(services->prunes, 1);
}

TEST(WarmWorker, EmptyListStartsNoJobAndAThrowIsReported) {
  EXPECT_FALSE(start_warm_job({}, GuiHandle{}, std::make_shared<FakeServices>()));
  auto services = std::make_shared<FakeServices>();
  services->on_prepare = [](std::size_t) { throw std::runtime_error("slot out of memory"); };
  auto job = start_warm_job({item(0, "a", "A")}, GuiHandle{}, services);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->progress->get().total, 1u);
  std::optional<JobMessage<WarmReport>> got;
  // Bounds the wait at 5000 polls a millisecond apart, so a lost message fails the test instead of
  // hanging it.
  for (int i = 0; i < 5000 && !got; ++i, std::this_thread::sleep_for(1ms)) got = job->poll();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), std::string(kWarmStoppedText) + ": slot out of memory");
}

TEST(WarmWorker, KnobValuesAndTestSignal) {
  std::vector<import::Knob> knobs(4);
  knobs[0].max = 100, knobs[0].default_value = 30;
  knobs[1].max = 9, knobs[1].default_value = 12;  // default above the maximum
  knobs[2].max = 7;
  // A default within the maximum is kept (30). One above it, or none, gives half the maximum
  // rounded down: 9 becomes 4 and 7 becomes 3.
  EXPECT_EQ(knob_initial_values(knobs), (std::vector<float>{30, 4, 3, 50}));

  const auto lanes = warm_test_lanes();
  EXPECT_EQ(lanes[0].v[0], 0.0f);
  const float t = 9.0f / 44100.0f;  // frame 9: lane 1, position 1
  EXPECT_EQ(lanes[1].v[1], 0.5f * std::sin(t * 1382.3008f));
  // Index 9 is 8 + 1: the same frame in the lane's second block of eight, which carries a
  // different frequency.
  EXPECT_EQ(lanes[1].v[9], 0.5f * std::sin(t * 1740.4424f));
  // The last of the 64 frames, 7 * 8 + 7 = 63. This value is computed in double, hence a tolerance
  // where the float expressions above match exactly.
  EXPECT_NEAR(lanes[7].v[7], 0.5 * std::sin(2 * M_PI * 220 * 63 / 44100.0), 1e-5);
}

}  // namespace
}  // namespace quimbo::app
