// The preparation and render workers over the real effect chain, with real effect modules: a
// prepared effect loads or counts as failed; the render worker's clip equals the chain rendered
// directly, bit for bit; a cancelled render stops within a bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "app/chain/chain_link.hpp"
#include "app/worker_services.hpp"
#include "core/chain/chain.hpp"
#include "import/effect_file.hpp"
#include "shared_data.hpp"

namespace {

using namespace quimbo;
using namespace quimbo::app;
namespace fs = std::filesystem;

fs::path zdl_dir() { return test::fixtures_dir() / "zdl"; }

import::CatalogEntry fixture_entry(const std::string& file) {
  const fs::path p = zdl_dir() / file;
  const auto bytes = test::read_file(p);
  auto entry = import::load_effect_file(p.string(), bytes);
  EXPECT_TRUE(entry) << p;
  if (!entry) return {};
  entry->library = (zdl_dir() / "CMN_DRV.ZDL").string();
  return *entry;
}

std::vector<float> two_tone(std::size_t frames) {
  std::vector<float> v(2 * frames);
  for (std::size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / 44100.0;
    v[2 * n] = static_cast<float>(0.5 * std::sin(2 * M_PI * 220 * t));
    v[2 * n + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 277 * t));
  }
  return v;
}

template <class Job>
auto wait_for(Job& job, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (auto m = job.try_receive()) return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return decltype(job.try_receive()){};
}

const std::vector<std::string> kThree = {"AIR.ZDL", "ANLGDLY.ZDL", "AUTOPAN.ZDL"};

TEST(ChainLink, PreparesARealEffectAndCountsAFailedLoad) {
  QUIMBO_REQUIRE_PATH(zdl_dir());
  import::CatalogEntry good = fixture_entry("ANLGDLY.ZDL");
  import::CatalogEntry missing = good;
  missing.path = (zdl_dir() / "NO_SUCH.ZDL").string();
  missing.hash = "ffffffffffff";
  good.hash = "000000000000";

  auto warm = warm_service(std::make_shared<ChainWarmServices>());
  auto job = warm({{0, good}, {1, missing}}, {});
  ASSERT_TRUE(job);
  auto report = wait_for(*job, std::chrono::seconds(180));  // a liveness bound: sanitizer builds translate slowly
  ASSERT_TRUE(report && *report) << (report ? report->error() : "no report");
  EXPECT_EQ((*report)->failed, 1u);
  EXPECT_FALSE((*report)->cancelled);
}

struct RackOfThree {
  std::vector<import::CatalogEntry> catalog;
  Rack rows;
  RackOfThree() {
    for (const std::string& f : kThree) catalog.push_back(fixture_entry(f));
    for (std::size_t i = 0; i < catalog.size(); ++i)
      EXPECT_TRUE(rack_insert(rows, i, 1.0, knob_initial_values(catalog[i].knobs)));
    rows[1].knobs[0] = rows[1].knobs[0] / 2;  // a turned knob reaches the render
  }
  RenderStart start(std::vector<float> input) const {
    RenderStart s;
    s.rows = rows;
    s.catalog = &catalog;
    s.input = std::move(input);
    return s;
  }
};

TEST(ChainLink, RenderWorkerEqualsTheChainRenderedDirectly) {
  QUIMBO_REQUIRE_PATH(zdl_dir());
  RackOfThree rack;
  // Not a whole number of chunks or lanes: the tail is rendered as the chain renders it.
  const std::vector<float> input = two_tone(3 * 512 + 13);

  auto direct_chain = build_app_chain(rack.start(input));
  ASSERT_TRUE(direct_chain) << direct_chain.error();
  EXPECT_EQ(direct_chain->slot_count(), 3u);
  std::vector<float> direct;
  core::render_interleaved(*direct_chain, input, direct);

  auto render = render_service(build_render_chain);
  auto job = render(rack.start(input));
  ASSERT_TRUE(job) << job.error();
  auto result = wait_for(**job, std::chrono::seconds(30));
  ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
  ASSERT_EQ((*result)->samples.size(), input.size());
  EXPECT_EQ(std::memcmp((*result)->samples.data(), direct.data(), direct.size() * sizeof(float)), 0);
  EXPECT_NE(direct, input) << "the effects changed nothing";
}

TEST(ChainLink, ABadRowIsTheChainsError) {
  RenderStart s;
  std::vector<import::CatalogEntry> none;
  s.catalog = &none;
  ASSERT_TRUE(rack_insert(s.rows, 4, 1.0, {}));
  auto job = render_service(build_render_chain)(std::move(s));
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "effect index 4 is not in the library");
}

// A cancelled render stops between chunks, not at the end of its input: its result says so and
// holds only the chunks done before the cancel. (How soon it stops depends on the machine's load;
// the wait is a liveness bound, far below what the whole two minutes of input take.)
TEST(ChainLink, CancelStopsALongRenderBeforeItsEnd) {
  QUIMBO_REQUIRE_PATH(zdl_dir());
  RackOfThree rack;
  const std::size_t frames = 44100 * 120;
  auto job = render_service(build_render_chain)(rack.start(two_tone(frames)));
  ASSERT_TRUE(job) << job.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*job)->cancel();
  auto result = wait_for(**job, std::chrono::seconds(60));
  ASSERT_TRUE(result && *result) << (result ? result->error() : "the render did not stop");
  EXPECT_TRUE((*result)->cancelled);
  EXPECT_LT((*result)->samples.size(), 2 * frames) << "the render ran to the end of its input";
}

}  // namespace
