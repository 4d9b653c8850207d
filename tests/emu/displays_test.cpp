// Knob display texts from the modules' own display routines: every fixture effect derives, the
// texts read as the knobs' names and ranges say, failures name the knob and value, the total
// bound of one effect stops a derivation, and the import's per-value routine gives the same
// bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "emu/effect/displays.hpp"
#include "emu/image/library_path.hpp"
#include "shared_data.hpp"

namespace {

namespace qe = quimbo::emu;
namespace fs = std::filesystem;
using quimbo::test::fixtures_dir;

struct Derived {
  std::vector<quimbo::formats::KnobSummary> knobs;
  qe::EngineResult<qe::DisplayRun> run;
};

Derived derive(const fs::path& p, const qe::DisplayLimits& limits = {}) {
  const std::vector<unsigned char> bytes = quimbo::test::read_file(p);
  auto knobs = qe::display_summaries(bytes);
  EXPECT_TRUE(knobs.has_value()) << p;
  auto run = qe::derive_knob_displays(bytes, *knobs, limits);
  return {std::move(*knobs), std::move(run)};
}

const std::vector<std::string>& texts_of(const Derived& d, const std::string& name) {
  for (std::size_t k = 0; k < d.knobs.size(); ++k) {
    if (d.knobs[k].name == name) return d.run->texts[k];
  }
  static const std::vector<std::string> none;
  ADD_FAILURE() << "no knob " << name;
  return none;
}

TEST(KnobDisplays, EveryFixtureEffectDerives) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  std::size_t modules = 0, knobs = 0, values = 0;
  std::map<std::string, std::string> failures;
  for (const auto& e : fs::recursive_directory_iterator(fixtures_dir())) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".ZDL" && ext != ".ZD2") || qe::is_common_library(e.path())) continue;
    ++modules;
    const Derived d = derive(e.path());
    if (!d.run) {
      failures[e.path().filename().string()] = d.run.error().text();
      continue;
    }
    ASSERT_EQ(d.run->texts.size(), d.knobs.size());
    for (std::size_t k = 0; k < d.knobs.size(); ++k) {
      EXPECT_EQ(d.run->texts[k].size(), std::size_t(d.knobs[k].max) + 1) << e.path() << " " << d.knobs[k].name;
      if (d.knobs[k].firmware_rendered) {
        ++knobs;
        values += d.run->texts[k].size();
      }
    }
    // Far inside the per-effect bound.
    EXPECT_LT(d.run->cycles, qe::kDisplayEffectBudget / 100) << e.path();
  }
  EXPECT_GT(modules, 600u);
  EXPECT_GT(knobs, 1000u);
  EXPECT_GT(values, 150000u);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first " << failures.begin()->first << ": "
                                << failures.begin()->second;
}

TEST(KnobDisplays, TextsReadAsTheKnobsSay) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  const Derived delay = derive(fixtures_dir() / "zdl" / "DELAY.ZDL");
  ASSERT_TRUE(delay.run.has_value()) << delay.run.error().text();
  const auto& time = texts_of(delay, "Time");
  ASSERT_EQ(time.size(), 4023u);
  EXPECT_EQ(time[0], "1");      // milliseconds from 1
  EXPECT_EQ(time[3999], "4000");
  EXPECT_EQ(time[4000], "note 1");  // then tempo notes
  EXPECT_EQ(time[4022], "note 23");
  EXPECT_EQ(texts_of(delay, "Tail"), (std::vector<std::string>{"OFF", "ON"}));
  EXPECT_EQ(texts_of(delay, "P-P"), (std::vector<std::string>{"MONO", "P-P"}));

  const Derived eq = derive(fixtures_dir() / "zd2" / "G3n" / "PARAEQ.ZD2");
  ASSERT_TRUE(eq.run.has_value());
  const auto& freq = texts_of(eq, "FREQ");
  EXPECT_EQ(freq.front(), "20");
  EXPECT_EQ(freq[17], "1.0K");
  EXPECT_EQ(freq.back(), "20K");
  const auto& gain = texts_of(eq, "Gain");
  EXPECT_EQ(gain.front(), "-12.0");
  EXPECT_EQ(gain[24], "0.0");
  EXPECT_EQ(gain.back(), "12.0");
}

TEST(KnobDisplays, FailuresNameTheKnobAndValueAndTheEffectBoundStopsIt) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  const fs::path delay = fixtures_dir() / "zdl" / "DELAY.ZDL";
  const Derived full = derive(delay);
  ASSERT_TRUE(full.run.has_value());

  const Derived tight = derive(delay, {10, qe::kDisplayEffectBudget});
  ASSERT_FALSE(tight.run.has_value());
  EXPECT_EQ(tight.run.error().text(), "getstr: Time/0: execution budget exhausted after 10 cycles");

  // A total below what the effect needs fails the effect with the bound's text.
  const std::uint64_t total = full.run->cycles / 2;
  const Derived bounded = derive(delay, {1'000'000, total});
  ASSERT_FALSE(bounded.run.has_value());
  EXPECT_EQ(bounded.run.error().text(), "getstr: " + qe::display_budget_text(total));
}

TEST(KnobDisplays, ImportRoutineGivesTheRoutineBytesPerValue) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  const std::vector<unsigned char> bytes = quimbo::test::read_file(fixtures_dir() / "zd2" / "G3n" / "PARAEQ.ZD2");
  const qe::DisplayRoutineFn routine = qe::getstr_display_routine();
  const auto v17 = routine(bytes, 0, 17);
  ASSERT_TRUE(v17.has_value()) << v17.error();
  EXPECT_EQ(*v17, "1.0K ");  // raw bytes: the import trims
  const auto g48 = routine(bytes, 2, 48);
  ASSERT_TRUE(g48.has_value());
  EXPECT_NE(g48->find("12.0"), std::string::npos);
  EXPECT_FALSE(routine(bytes, 99, 0).has_value());
  // A second derivation of the same bytes gets its own budget: with the smallest total that one
  // pass of two calls fits, going back to the first value starts afresh instead of failing.
  std::uint64_t total = 20;
  for (; total < 100'000; total += 20) {
    const qe::DisplayRoutineFn probe = qe::getstr_display_routine({1'000'000, total});
    if (probe(bytes, 0, 0) && probe(bytes, 0, 1)) break;
  }
  const qe::DisplayRoutineFn small = qe::getstr_display_routine({1'000'000, total});
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(small(bytes, 0, 0).has_value()) << pass;
    EXPECT_TRUE(small(bytes, 0, 1).has_value()) << pass;
  }
  const std::vector<unsigned char> junk(64, 0xAB);
  const auto bad = routine(junk, 0, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("elf: ")) << bad.error();
}

}  // namespace
