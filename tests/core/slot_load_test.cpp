// Loading real effects into slots: every fixture ends Live, Muted or with a load error of the
// known forms; the error texts, the compatibility profile and the knob copies on small cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "core/chain/slot_loader.hpp"
#include "core/chain/slot_status.hpp"
#include "core/render/compat_table.hpp"
#include "import/effect_file.hpp"
#include "fixture_entries.hpp"
#include "shared_data.hpp"

#include "core/chain/slot_instance.hpp"

namespace quimbo::core {
namespace {

namespace fs = std::filesystem;

std::optional<import::CatalogEntry> entry_of(const fs::path& path) { return test::fixture_catalog_entry(path); }

std::vector<fs::path> modules_below(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".ZDL" || ext == ".ZD2")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The class of a status text: the text up to its first bracket or colon, so that the counts
// group the reasons that only differ in their detail.
std::string text_class(const std::string& t) {
  if (t.starts_with("muted: init hit")) return "muted: init hit N unimplemented opcode(s)";
  if (t.starts_with("muted: initial knob materialization failed (")) {
    const auto end = t.find('(', t.find('(') + 1);
    return t.substr(0, end == std::string::npos ? t.size() : end) + "...)";
  }
  if (t == kNoFirmwareImageNote) return "no firmware image";
  if (t.starts_with(kNoFirmwareImageNote)) return "no firmware image; " + text_class(t.substr(std::string(kNoFirmwareImageNote).size() + 2));
  if (t.starts_with("no footswitch handler (")) return "no footswitch handler";
  const auto faulted = t.find(" faulted (");
  if (faulted != std::string::npos) return "N knob handlers of M faulted";
  return t;
}

bool known_status_text(const SlotStatus& s) {
  if (!s.text()) return s.is_live();
  const std::string& t = *s.text();
  if (s.is_muted()) {
    return t == "muted: init did not complete (budget)" || t.starts_with("muted: init hit ") ||
           t.starts_with("muted: initial knob materialization failed (");
  }
  return t.starts_with(kNoFirmwareImageNote) || t.starts_with("no footswitch handler (") ||
         t.find(" faulted (") != std::string::npos;
}

void census_of(const fs::path& dir) {
  QUIMBO_REQUIRE_PATH(dir);
  std::map<std::string, int> counts;
  int modules = 0;
  for (const fs::path& path : modules_below(dir)) {
    if (emu::is_common_library(path)) continue;
    auto entry = entry_of(path);
    if (!entry) {
      ++counts["not an effect file"];
      continue;
    }
    ++modules;
    const auto knobs = default_knob_values(*entry);
    auto slot = load_effect_slot(0, *entry, knobs, LoadConfig{});
    if (!slot) {
      const std::string& e = slot.error();
      EXPECT_TRUE(e.starts_with("load " + entry->name + ": ")) << path << ": " << e;
      ++counts["error: " + e.substr(std::min(e.size(), entry->name.size() + 7))];
      continue;
    }
    const SlotStatus& s = slot->row.status;
    EXPECT_TRUE(known_status_text(s)) << path << ": " << s.text().value_or("");
    // A Muted slot is neither live nor on; a Live one is both, and enabled in its row.
    EXPECT_EQ(slot->body.live, s.is_live()) << path;
    EXPECT_EQ(slot->body.switched_on, s.is_live()) << path;
    EXPECT_EQ(slot->row.enabled, s.is_live()) << path;
    ASSERT_NE(slot_instance(slot->body.instance.get()), nullptr);
    const std::string what = (s.is_live() ? "Live: " : "Muted: ") + (s.text() ? text_class(*s.text()) : std::string("(no note)"));
    if (what != "Live: no firmware image") std::printf("%s: %s\n", path.filename().c_str(), s.text().value_or("").c_str());
    ++counts[what];
  }
  std::printf("%d effect modules below %s\n", modules, dir.string().c_str());
  for (const auto& [what, n] : counts) std::printf("%5d  %s\n", n, what.c_str());
  EXPECT_GT(modules, 0);
}

TEST(SlotLoadCensus, EveryZdlFixture) { census_of(test::fixtures_dir() / "zdl"); }
TEST(SlotLoadCensus, EveryZd2Fixture) { census_of(test::fixtures_dir() / "zd2"); }

fs::path fixture(const char* rel) { return test::fixtures_dir() / rel; }

TEST(SlotLoad, ReadErrorsAndATolerableCompanion) {
  QUIMBO_REQUIRE_PATH(fixture("zdl/BOOSTER.ZDL"));
  auto entry = *entry_of(fixture("zdl/BOOSTER.ZDL"));
  const auto knobs = default_knob_values(entry);

  import::CatalogEntry missing = entry;
  missing.path = "/nonexistent/BOOSTER.ZDL";
  auto r = load_effect_slot(0, missing, knobs, LoadConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read /nonexistent/BOOSTER.ZDL: No such file or directory");

  // An unreadable companion module is left out; the load goes on.
  import::CatalogEntry lost_lib = entry;
  lost_lib.library = "/nonexistent/CMN_DRV.ZDL";
  ASSERT_TRUE(load_effect_slot(0, lost_lib, knobs, LoadConfig{}));

  // A companion that is not a module at all is an error of the load.
  import::CatalogEntry bad_lib = entry;
  bad_lib.library = fixture("README.md").string();
  auto b = load_effect_slot(0, bad_lib, knobs, LoadConfig{});
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().starts_with("load " + entry.name + ": Elf(")) << b.error();

}

TEST(SlotLoad, KnobCopiesAndBudget) {
  QUIMBO_REQUIRE_PATH(fixture("zdl/BOOSTER.ZDL"));
  auto entry = *entry_of(fixture("zdl/BOOSTER.ZDL"));
  // The effect's own knobs at their defaults, then values past its knob list.
  std::vector<float> forty = default_knob_values(entry);
  for (std::size_t i = forty.size(); i < 40; ++i) forty.push_back(float(i));
  auto slot = load_effect_slot(3, entry, forty, LoadConfig{});
  ASSERT_TRUE(slot) << slot.error();
  EXPECT_EQ(slot->row.knobs, forty);
  EXPECT_EQ(slot->row.effect_index, 3u);
  EXPECT_EQ(slot->body.knob_count, 32u);
  EXPECT_EQ(slot->body.knob_values[31], 31.0f);
  const emu::EffectInstance& inst = *slot_instance(slot->body.instance.get());
  EXPECT_EQ(inst.knob_word_count, 32u);
  EXPECT_EQ(inst.param_max, 1.0f);
  // Translation is on by default: the slot's engine has a hook, and none with it off.
  EXPECT_NE(inst.engine.hook, nullptr);
  LoadConfig interpreted;
  interpreted.jit = false;
  auto plain = load_effect_slot(3, entry, forty, interpreted);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(slot_instance(plain->body.instance.get())->engine.hook, nullptr);

  // A budget too small for init mutes the slot; nothing after init runs.
  LoadConfig tiny;
  tiny.cycle_budget = 50;
  auto muted = load_effect_slot(0, entry, default_knob_values(entry), tiny);
  ASSERT_TRUE(muted) << muted.error();
  EXPECT_EQ(muted->row.status, SlotStatus::muted("muted: init did not complete (budget)"));
  EXPECT_FALSE(muted->body.live);
  EXPECT_FALSE(muted->body.footswitch_ok);
  EXPECT_EQ(slot_instance(muted->body.instance.get())->handlers_run, 0u);

  // Tempo in 1..=999 reaches the engine; outside it the engine keeps its own.
  LoadConfig fast;
  fast.tempo_bpm = 240;
  EXPECT_EQ(slot_instance(load_effect_slot(0, entry, default_knob_values(entry), fast)->body.instance.get())->engine.tempo_bpm, 240u);
  fast.tempo_bpm = 1000;
  EXPECT_EQ(slot_instance(load_effect_slot(0, entry, default_knob_values(entry), fast)->body.instance.get())->engine.tempo_bpm, 100u);
}

// A build named in the compatibility table, found by the identity of its content-store path:
// its reason follows the no-firmware notice and its paramMax reaches the instance alone.
TEST(SlotLoad, CompatibilityProfileByStoreIdentity) {
  QUIMBO_REQUIRE_PATH(fixture("zdl/BOOSTER.ZDL"));
  const BuildRule& rule = compat_table().rules()[0];
  ASSERT_TRUE(rule.param_max);
  const std::string hex = rule.hash.substr(7);
  const fs::path dir = fs::temp_directory_path() / ("quimbo-slot-" + std::to_string(::getpid())) / "blobs" / hex.substr(0, 2);
  fs::create_directories(dir);
  const fs::path blob = dir / hex.substr(2);
  fs::copy_file(fixture("zdl/BOOSTER.ZDL"), blob, fs::copy_options::overwrite_existing);
  auto entry = *entry_of(fixture("zdl/BOOSTER.ZDL"));
  entry.path = blob.string();

  auto slot = load_effect_slot(0, entry, default_knob_values(entry), LoadConfig{});
  ASSERT_TRUE(slot) << slot.error();
  ASSERT_TRUE(slot->row.status.text());
  EXPECT_TRUE(slot->row.status.text()->ends_with("; " + rule.reason)) << *slot->row.status.text();
  const emu::EffectInstance& inst = *slot_instance(slot->body.instance.get());
  EXPECT_EQ(inst.param_max, *rule.param_max);
  EXPECT_EQ(slot->body.param_max, 1.0f);
  ASSERT_EQ(inst.inherited_state.size(), rule.inherited_state.size());

  LoadConfig no_compat;
  no_compat.use_compat = false;
  auto plain = load_effect_slot(0, entry, default_knob_values(entry), no_compat);
  ASSERT_TRUE(plain);
  EXPECT_EQ(slot_instance(plain->body.instance.get())->param_max, 1.0f);
  EXPECT_FALSE(plain->row.status.text()->ends_with(rule.reason));
  fs::remove_all(dir.parent_path().parent_path());
}

}  // namespace
}  // namespace quimbo::core

