// Deriving the pool from a store: the synthetic packages give the catalogue (knobs, models,
// categories, displays), the factory banks and the worlds with their budgets; the problems come
// in walk order; the name rules (version token, stem, package model) follow their tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "import/effect_file.hpp"
#include "import/pool/build.hpp"
#include "import/updater_import.hpp"
#include "pool_synthetic_store.hpp"

namespace quimbo::import {
namespace {

namespace fs = std::filesystem;
using test::pool::SyntheticStore;
using test::pool::TempDir;

const CatalogEntry* find_entry(const Pool& p, std::string_view name, EffectFormat format) {
  for (const CatalogEntry& e : p.catalog.entries) {
    if (e.name == name && e.id.format() == format) return &e;
  }
  return nullptr;
}

TEST(PoolBuild, SyntheticStore) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir());
  TempDir dir;
  const SyntheticStore s = test::pool::make_synthetic_store(dir.path() / "store");
  auto built = build_pool(s.store);
  ASSERT_TRUE(built.has_value()) << built.error().text();
  const Pool& p = *built;

  // The catalogue: four effects sorted by name, each with the loaded fields, its blob path and
  // the models of the packages that carry it.
  ASSERT_EQ(p.catalog.entries.size(), 4u);
  EXPECT_TRUE(std::is_sorted(p.catalog.entries.begin(), p.catalog.entries.end(),
                             [](const CatalogEntry& a, const CatalogEntry& b) { return a.name < b.name; }));
  const CatalogEntry* comp = find_entry(p, s.comp.name, EffectFormat::Zdl);
  const CatalogEntry* acosim = find_entry(p, s.acosim.name, EffectFormat::Zd2);
  ASSERT_TRUE(comp && acosim);
  EXPECT_EQ(comp->path, blob_path(s.store, s.g1on.effects[0].id).string());
  EXPECT_EQ(comp->world, blob_path(s.store, *s.g1on.world).string());
  EXPECT_FALSE(comp->library.has_value());
  EXPECT_EQ(comp->models, ModelSet{Model::G1on});
  EXPECT_EQ(comp->category, s.comp.category);
  EXPECT_EQ(comp->cpu_cost, s.comp.cpu_cost);
  EXPECT_EQ(comp->hash, s.comp.hash);
  ASSERT_EQ(comp->knobs.size(), s.comp.knobs.size());
  // The display table replaced the first knob's map and offset only; the empty list left the
  // second as loaded.
  EXPECT_EQ(comp->knobs[0].display_map, (DisplayMap{{0, "soft"}, {1, "hard"}}));
  EXPECT_EQ(comp->knobs[0].display_offset, 0);
  EXPECT_EQ(comp->knobs[1], s.comp.knobs[1]);
  EXPECT_EQ(comp->knobs[0].max, s.comp.knobs[0].max);
  EXPECT_EQ(acosim->models, ModelSet{Model::G1Four});
  EXPECT_FALSE(acosim->world.has_value());
  EXPECT_EQ(acosim->knobs, s.acosim.knobs);

  // Banks: the ZDL-era bank first, with the image's hundred decoded patches; then the ZD2 bank
  // with its two whole records.
  ASSERT_EQ(p.banks.size(), 2u);
  EXPECT_EQ(p.banks[0].model, Model::G1on);
  EXPECT_EQ(p.banks[0].name, "G1on_v1.21_Win.zip");
  EXPECT_EQ(p.banks[0].source, s.g1on.source.text());
  ASSERT_TRUE(std::holds_alternative<ZdlPatches>(p.banks[0].patches));
  const auto& zdl = std::get<ZdlPatches>(p.banks[0].patches).patches;
  ASSERT_EQ(zdl.size(), 100u);
  EXPECT_EQ(zdl[0].name, "Comp");
  EXPECT_EQ(zdl[0].slots[0].effect_id, *s.comp.id.number());
  EXPECT_EQ(p.banks[1].model, Model::G1Four);
  ASSERT_TRUE(std::holds_alternative<Zd2Patches>(p.banks[1].patches));
  const auto& zd2 = std::get<Zd2Patches>(p.banks[1].patches).records;
  ASSERT_EQ(zd2.size(), 2u);
  EXPECT_EQ(zd2[1].size(), 736u);

  // Worlds, in model order: the G1on budgets from its BIN and its image's ceiling; the G1 FOUR
  // without a BIN, its slots from the updater's bank and one ceiling found twice.
  ASSERT_EQ(p.worlds.size(), 2u);
  const ImportedWorld& g1on = p.worlds[0];
  EXPECT_EQ(g1on.model, Model::G1on);
  EXPECT_EQ(g1on.firmware, "1.21");
  EXPECT_EQ(g1on.updater, blob_path(s.store, *s.g1on.updater).string());
  EXPECT_EQ(g1on.image, blob_path(s.store, *s.g1on.world).string());
  EXPECT_EQ(g1on.budgets.storage, (Storage{85, 253}));
  EXPECT_EQ(g1on.budgets.chain, (ChainLimits{5, 80.0}));
  EXPECT_TRUE(g1on.problems.empty());
  const ImportedWorld& four = p.worlds[1];
  EXPECT_EQ(four.model, Model::G1Four);
  EXPECT_EQ(four.firmware, "1.10");
  EXPECT_FALSE(four.image.has_value());
  EXPECT_FALSE(four.budgets.storage.has_value());
  EXPECT_EQ(four.budgets.chain, (ChainLimits{4, 10.0}));
  EXPECT_EQ(four.problems, std::vector<std::string>{"storage: parse error: firmware BIN start pattern not found"});

  // Problems in listing order (by the archive's identity), each package's in walk order.
  std::vector<std::string> g1on_problems = {"G1on_v1.21_Win.zip: DELAY.ZDL: carried from the import"};
  std::vector<std::string> four_problems = {
      "G1_FOUR_v1.10.zip: no derived displays, so knob values will read as bare numbers",
      "G1_FOUR_v1.10.zip: no firmware image in this package, so its coefficient knobs (depth/rate/mix) will not "
      "respond. Re-import from the Zoom updater .zip, which carries the image; a loose effect file does not."};
  std::vector<std::string> expected = s.g1on.source < s.g1four.source ? g1on_problems : four_problems;
  const auto& second = s.g1on.source < s.g1four.source ? four_problems : g1on_problems;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(p.problems, expected);
}

TEST(PoolBuild, SharedEffectsAndFailures) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir());
  TempDir dir;
  const fs::path store = dir.path() / "store";
  ASSERT_TRUE(open_store(store).has_value());
  const StoredEffect comp = test::pool::stored_effect(store, test::pool::zdl_fixture("160_COMP.ZDL"));
  const StoredEffect junk{test::pool::put(store, test::fw::text_bytes("not a module")), "JUNK.ZDL"};
  const ContentId missing = ContentId::of(test::fw::text_bytes("never stored"));
  const ContentId bad_factory = test::pool::put(store, test::fw::text_bytes("short"));

  StoredPackage a;
  a.schema = "quimbo-store-4";
  a.source = ContentId::of(test::fw::text_bytes("a"));
  a.original_name = "B1on.zip";
  a.effects = {comp, junk, {missing, "GONE.ZDL"}};
  a.factory = bad_factory;
  a.problems = {"X.zd2: not a ZDL: missing ZOOM EFFECT DLL magic", "Y.ZD2: NOT A ZDL: missing ZOOM EFFECT DLL MAGIC"};
  StoredPackage b = a;
  b.source = ContentId::of(test::fw::text_bytes("b"));
  b.original_name = "MS-50G_v3.00.zip";
  b.effects = {comp, junk};
  b.problems = {};
  b.factory.reset();
  b.zd2_bank = missing;
  ASSERT_TRUE(write_stored_package(store, a).has_value());
  ASSERT_TRUE(write_stored_package(store, b).has_value());

  const Pool p = build_pool(store).value();
  ASSERT_EQ(p.catalog.entries.size(), 1u);
  EXPECT_EQ(p.catalog.entries[0].models, (ModelSet{Model::B1on, Model::Ms50G}));
  const std::string gone = blob_path(store, missing).string();
  const std::string not_loadable =
      "JUNK.ZDL is not a loadable effect -- Quimbo reads .ZDL and .ZD2 files out of a Zoom updater .zip, and this is neither";
  std::vector<std::string> pa = {
      "B1on.zip: factory image: parse error: ",  // the reader's message follows
      "B1on.zip: no derived displays, so knob values will read as bare numbers",
      "B1on.zip: no firmware image in this package, so its coefficient knobs (depth/rate/mix) will not respond. "
      "Re-import from the Zoom updater .zip, which carries the image; a loose effect file does not.",
      "B1on.zip: Y.ZD2: NOT A ZDL: missing ZOOM EFFECT DLL MAGIC", not_loadable, "GONE.ZDL: read " + gone + ": "};
  std::vector<std::string> pb = {
      "MS-50G_v3.00.zip: no derived displays, so knob values will read as bare numbers",
      "MS-50G_v3.00.zip: no firmware image in this package, so its coefficient knobs (depth/rate/mix) will not "
      "respond. Re-import from the Zoom updater .zip, which carries the image; a loose effect file does not.",
      not_loadable, "MS-50G_v3.00.zip: ZD2 factory bank: read " + gone + ": "};
  std::vector<std::string> expected = a.source < b.source ? pa : pb;
  const auto& second = a.source < b.source ? pb : pa;
  expected.insert(expected.end(), second.begin(), second.end());
  ASSERT_EQ(p.problems.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(p.problems[i].rfind(expected[i], 0), 0u) << p.problems[i] << "\nexpected to start with\n" << expected[i];
  }
}

// The committed synthetic updaters of both eras, imported as the application imports them.
TEST(PoolBuild, ImportedSyntheticUpdaters) {
  TempDir dir;
  const fs::path store = dir.path() / "store";
  ASSERT_TRUE(open_store(store).has_value());
  const auto zdl = test::read_file(test::repo_fixtures_dir() / "updaters" / "zdl_era_updater.zip");
  const auto zd2 = test::read_file(test::repo_fixtures_dir() / "updaters" / "zd2_era_updater.zip");
  ASSERT_TRUE(import_updater_zip(store, zdl, "G1on_v1.20_Win.zip", engine_display_routine()).has_value());
  ASSERT_TRUE(import_updater_zip(store, zd2, "G1_FOUR_v2.00.zip", engine_display_routine()).has_value());
  const Pool p = build_pool(store).value();

  std::size_t zdl_entries = 0, zd2_entries = 0;
  for (const CatalogEntry& e : p.catalog.entries) {
    (e.id.format() == EffectFormat::Zdl ? zdl_entries : zd2_entries) += 1;
    EXPECT_EQ(e.models, ModelSet{e.id.format() == EffectFormat::Zdl ? Model::G1on : Model::G1Four}) << e.name;
    // Knobs, category, name and cost as the effect-file loading gives them; every knob with a
    // maximum gains the derived display table's text for each raw value.
    const auto loaded = load_effect_file("x", test::read_file(e.path));
    ASSERT_TRUE(loaded.has_value()) << e.path;
    ASSERT_EQ(e.knobs.size(), loaded->knobs.size()) << e.name;
    for (std::size_t k = 0; k < e.knobs.size(); ++k) {
      Knob expected = loaded->knobs[k];
      if (e.knobs[k].max) {
        EXPECT_EQ(e.knobs[k].display_map.size(), std::size_t{*e.knobs[k].max} + 1) << e.name << " " << e.knobs[k].name;
        expected.display_map = e.knobs[k].display_map;
      }
      EXPECT_EQ(e.knobs[k], expected) << e.name << " " << e.knobs[k].name;
    }
    EXPECT_EQ(e.category, loaded->category) << e.name;
    EXPECT_EQ(e.name, loaded->name);
    EXPECT_EQ(e.cpu_cost, loaded->cpu_cost);
    EXPECT_FALSE(e.knobs.empty()) << e.name;
  }
  EXPECT_GE(zdl_entries, 3u);
  EXPECT_EQ(zd2_entries, 3u);
  ASSERT_EQ(p.worlds.size(), 2u);
  EXPECT_EQ(p.worlds[0].model, Model::G1on);
  EXPECT_EQ(p.worlds[0].firmware, "1.20");
  ASSERT_TRUE(p.worlds[0].budgets.storage.has_value());
  EXPECT_EQ(p.worlds[1].model, Model::G1Four);
  // The synthetic firmware image holds no summing compare, so neither world has a ceiling.
  for (const ImportedWorld& w : p.worlds) {
    EXPECT_FALSE(w.budgets.chain.has_value());
    EXPECT_EQ(w.problems.back(), "chain: no chain ceiling found in this firmware");
  }
  ASSERT_EQ(p.banks.size(), 2u);
  EXPECT_EQ(p.banks[0].model, Model::G1on);
  EXPECT_EQ(p.banks[1].model, Model::G1Four);
  EXPECT_EQ(std::get<Zd2Patches>(p.banks[1].patches).records.size(), 3u);
}

TEST(PoolNames, VersionTokenStemAndModel) {
  struct Token {
    const char* name;
    std::optional<VersionToken> token;
  };
  const Token tokens[] = {
      {"G1on_v1.21_Win", VersionToken{4, "1.21"}}, {"G5n_V3.10.1", VersionToken{3, "3.10.1"}},
      {"B1on_2.10b", VersionToken{4, "2.10"}},     {"G1on_v1._x", std::nullopt},
      {"G3n_V_2.0", VersionToken{5, "2.0"}},       {"_1.0", std::nullopt},
      {"MS-50G_Ver3.00", std::nullopt},            {"x", std::nullopt},
  };
  for (const Token& t : tokens) EXPECT_EQ(updater_version_in_name(t.name), t.token) << t.name;

  EXPECT_EQ(name_stem("G1on_v1.21_Win.zip"), "G1on_v1.21_Win");
  EXPECT_EQ(name_stem("name."), "name.");
  EXPECT_EQ(name_stem("G3n_v2.20"), "G3n_v2.20");  // "20" is not all letters

  struct Guess {
    const char* name;
    Model model;
  };
  const Guess guesses[] = {
      {"G3n_v2.20_Win.zip", Model::G3n}, {"B1on.zip", Model::B1on},       {"G1on_v1.20_Win.zip", Model::G1on},
      {"MS-50G_mac.zip", Model::Ms50G},  {"B1_FOUR_v1.10.zip", Model::B1Four}, {"Something.zip", Model::None},
  };
  for (const Guess& g : guesses) EXPECT_EQ(guess_package_model(g.name, nullptr), g.model) << g.name;

  // A model text in the factory image wins over the name, also when it names no pedal.
  formats::FactoryImage image;
  image.pedal_name = formats::PedalName{1, "  G1on "};
  EXPECT_EQ(guess_package_model("B1on.zip", &image), Model::G1on);
  image.pedal_name = formats::PedalName{1, "Z9"};
  EXPECT_EQ(guess_package_model("B1on.zip", &image), Model::None);

  EXPECT_TRUE(is_stale_zd2_problem("a.zd2: not a ZDL: missing ZOOM EFFECT DLL magic"));
  EXPECT_FALSE(is_stale_zd2_problem("a.zd2: NOT A ZDL: missing ZOOM EFFECT DLL magic"));
  EXPECT_FALSE(is_stale_zd2_problem("a.zdl: not a ZDL: missing ZOOM EFFECT DLL magic"));
}

// Positions are 16 bits wide where presets and racks name them: past the limit the pool leaves
// effects, banks, bank patches and display texts out with a problem instead of wrapping. The
// limit is lowered here so that a few records show it.
TEST(PoolBuild, PositionsPastTheLimitAreLeftOutWithAProblem) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir());
  TempDir dir;
  const SyntheticStore s = test::pool::make_synthetic_store(dir.path() / "store");
  const auto packages = list_stored_packages(s.store).value();
  const Pool p = build_pool_from(s.store, packages, 1);
  EXPECT_EQ(p.catalog.entries.size(), 1u);
  ASSERT_EQ(p.banks.size(), 1u);
  const auto has = [&](std::string_view text) {
    return std::find(p.problems.begin(), p.problems.end(), text) != p.problems.end();
  };
  EXPECT_TRUE(has("the catalogue holds at most 1 effects, so 3 more were left out"));
  EXPECT_TRUE(has("the pool holds at most 1 factory banks, so 1 more were left out"));
  EXPECT_TRUE(has("G1_FOUR_v1.10.zip: ZD2 factory bank: only the first 1 of its 2 patches are offered"));
  if (p.catalog.entries[0].name == s.comp.name) {
    EXPECT_TRUE(has("160_COMP.ZDL: displays: knob 1 lists 2 texts, so only the first 1 are kept"));
  }
  // The real limit is the 16-bit range.
  EXPECT_EQ(build_pool_from(s.store, packages, 1u << 20), build_pool_from(s.store, packages));
  EXPECT_EQ(kMaxPoolPositions, 65536u);
}

TEST(PoolBuild, FactoryBanksByModelWordAndSharedBlobs) {
  TempDir dir;
  const fs::path store = dir.path() / "store";
  ASSERT_TRUE(open_store(store).has_value());
  const auto ptcf = [](std::uint32_t word) {
    test::fw::Ptcf p = test::fw::factory_ptcf("P", {1});
    p.word16 = word;
    return p;
  };
  test::fw::Bytes cut = test::fw::ptcf_bank({ptcf(16), ptcf(16), ptcf(16)});
  cut.resize(2000);  // two whole records and a cut third
  const struct {
    const char* name;
    test::fw::Bytes blob;
  } banks[] = {
      {"a.zip", cut},
      {"b.zip", test::fw::ptcf_bank({ptcf(16), ptcf(32)})},
      {"c.zip", test::fw::ptcf_bank({ptcf(48)})},
      {"d.zip", test::fw::text_bytes("no records here")},
      {"e.zip", cut},  // the same blob as a.zip: handled once
  };
  for (const auto& b : banks) {
    StoredPackage pkg;
    pkg.schema = "quimbo-store-4";
    pkg.source = ContentId::of(test::fw::text_bytes(b.name));
    pkg.original_name = b.name;
    pkg.zd2_bank = test::pool::put(store, b.blob);
    ASSERT_TRUE(write_stored_package(store, pkg).has_value());
  }
  const Pool p = build_pool(store).value();
  ASSERT_EQ(p.banks.size(), 1u);
  EXPECT_EQ(p.banks[0].model, Model::G1Four);
  const auto& records = std::get<Zd2Patches>(p.banks[0].patches).records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], std::vector<std::uint8_t>(cut.begin() + 736, cut.begin() + 1472));
  const std::string unknown =
      ": its factory presets name a pedal this build does not recognise, so they are not offered. Its effects are "
      "unaffected.";
  std::vector<std::string> expected;
  for (const char* n : {"b.zip", "c.zip", "d.zip"}) expected.push_back(n + unknown);
  std::vector<std::string> problems = p.problems;
  std::sort(problems.begin(), problems.end());
  EXPECT_EQ(problems, expected);
}

TEST(PoolBuild, EmptyStore) {
  TempDir dir;
  ASSERT_TRUE(open_store(dir.path() / "store").has_value());
  EXPECT_EQ(build_pool(dir.path() / "store").value(), Pool{});
}

}  // namespace
}  // namespace quimbo::import
