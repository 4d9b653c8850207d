// patch.json and settings.json: the written form, the reader's refusals, the round trip, the
// restore against a catalogue and the atomic replace.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <unistd.h>

#include "app/atomic_file.hpp"
#include "app/documents.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quimbo::app;
using quimbo::import::CatalogEntry;
using quimbo::import::Knob;

// Either argument may be nullopt, which stands for a catalogue knob without a maximum or without a
// default.
Knob knob(std::optional<std::uint16_t> max, std::optional<std::uint16_t> def) {
  Knob k;
  k.max = max;
  k.default_value = def;
  return k;
}

// The name is derived from the hash, and leaving out the cost gives an entry without one.
CatalogEntry entry(std::string hash, std::vector<Knob> knobs, std::optional<float> cost = std::nullopt) {
  CatalogEntry e;
  e.hash = std::move(hash);
  e.name = "fx " + e.hash;
  e.knobs = std::move(knobs);
  e.cpu_cost = cost;
  return e;
}

// A folder for one test. The process id and the test's name keep parallel runs apart. It can only
// be made inside a running test, because the name comes from current_test_info().
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("quimbo-docs-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Clears what an aborted run with the same process id may have left, so each test starts with an
  // empty folder.
  TempDir() { fs::remove_all(path), fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the next call reads it.
  void write(const char* name, const std::string& text) const { std::ofstream(path / name, std::ios::binary) << text; }
  std::string read(const char* name) const {
    std::ifstream in(path / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// Fixes the layout as well as the content: two spaces a level, knobs one to a line, empty arrays
// as [] and no newline at the end. The volume is never set here, so 100 is the default of
// SavedPatch.
TEST(AppDocuments, PatchWrittenFormIsPinnedByteForByte) {
  SavedPatch p;
  p.rows.push_back({"0123456789ab", {50.0f, 0.1f}, true});
  p.rows.push_back({"abcdefabcdef", {}, false});
  EXPECT_EQ(encode_patch(p),
            "{\n"
            "  \"schema\": \"quimbo-wip-patch-2\",\n"
            "  \"volume\": 100,\n"
            "  \"rows\": [\n"
            "    {\n"
            "      \"effect_hash\": \"0123456789ab\",\n"
            "      \"knobs\": [\n"
            "        50.0,\n"
            "        0.1\n"
            "      ],\n"
            "      \"enabled\": true\n"
            "    },\n"
            "    {\n"
            "      \"effect_hash\": \"abcdefabcdef\",\n"
            "      \"knobs\": [],\n"
            "      \"enabled\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(encode_patch(SavedPatch{}), "{\n  \"schema\": \"quimbo-wip-patch-2\",\n  \"volume\": 100,\n  \"rows\": []\n}");
  EXPECT_EQ(encode_settings({std::string(kSettingsSchema), 120}),
            "{\n  \"schema\": \"quimbo-wip-settings-1\",\n  \"tempo_bpm\": 120\n}");
}

// Whole numbers keep ".0" unless they are written with an exponent, as 1e20 is. Reading each text
// back with strtof must give the very same float, so the short form loses nothing.
TEST(AppDocuments, FloatTextIsShortestAndAlwaysShowsAFractionOrExponent) {
  const std::pair<float, const char*> cases[] = {
      {50.0f, "50.0"},  {0.1f, "0.1"},   {-2.5f, "-2.5"},   {0.0f, "0.0"},         {1e20f, "1e20"},
      {1.5e-7f, "1.5e-7"}, {0.001f, "0.001"}, {123456.7f, "123456.7"}, {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(float_text(v), text);
    EXPECT_EQ(std::strtof(float_text(v).c_str(), nullptr), v) << text;
  }
}

// Each case breaks one rule, and the label is printed if the reader accepts it. Only the refusal
// is checked, not the wording of the error.
TEST(AppDocuments, ReaderRefusesEveryBreachOfTheRules) {
  const std::string row = R"({"effect_hash": "0123456789ab", "knobs": [1.0], "enabled": true})";
  // Volume and rows are pasted in as raw JSON, which lets a case use text such as 007 or 1e2 that
  // no encoder would write.
  auto patch = [&](const std::string& volume, const std::string& rows) {
    return "{\"schema\": \"quimbo-wip-patch-2\", \"volume\": " + volume + ", \"rows\": " + rows + "}";
  };
  const std::pair<const char*, std::string> refused[] = {
      {"volume 256", patch("256", "[]")},
      {"negative volume", patch("-1", "[]")},
      {"volume with a fraction", patch("100.0", "[]")},
      {"volume with an exponent", patch("1e2", "[]")},
      {"upper-case hash", patch("100", R"([{"effect_hash": "0123456789AB", "knobs": [], "enabled": true}])")},
      {"short hash", patch("100", R"([{"effect_hash": "0123456789a", "knobs": [], "enabled": true}])")},
      {"missing enabled", patch("100", R"([{"effect_hash": "0123456789ab", "knobs": []}])")},
      {"enabled as a string", patch("100", R"([{"effect_hash": "0123456789ab", "knobs": [], "enabled": "true"}])")},
      {"null knob", patch("100", R"([{"effect_hash": "0123456789ab", "knobs": [null], "enabled": true}])")},
      {"duplicate key", R"({"schema": "quimbo-wip-patch-2", "volume": 1, "volume": 2, "rows": []})"},
      {"missing rows", R"({"schema": "quimbo-wip-patch-2", "volume": 1})"},
      {"array of the wrong length", R"(["quimbo-wip-patch-2", 100])"},
      {"rows not an array", patch("100", "{}")},
      {"trailing text", patch("100", "[]") + " x"},
      {"invalid UTF-8", "{\"schema\": \"\xff\", \"volume\": 1, \"rows\": []}"},
      {"leading zero", patch("007", "[]")},
      {"empty file", ""},
  };
  for (const auto& [what, text] : refused) EXPECT_FALSE(decode_patch(text).has_value()) << what;
  // The control: the same helper with a good row must be accepted, which shows that the refusals
  // come from the change in each case and not from the frame around it.
  ASSERT_TRUE(decode_patch(patch("100", "[" + row + "]")).has_value());
}

// Reads the same patch twice, first as objects with shuffled and unknown keys, then as nested
// arrays in the order schema, volume, rows, with each row as hash, knobs, enabled. Volume 255 is
// the highest accepted, since 256 is refused above.
TEST(AppDocuments, ReaderTakesAnyKeyOrderUnknownKeysAndTheArrayForm) {
  const auto a = decode_patch(R"( { "rows": [ {"enabled": false, "extra": [1, {"x": null}], "knobs": [1e0, -0.5],
      "effect_hash": "0123456789ab"} ], "comment": "hi", "volume": 255, "schema": "quimbo-wip-patch-2" } )");
  ASSERT_TRUE(a.has_value()) << a.error();
  const auto b = decode_patch("[\"quimbo-wip-patch-2\", 255, [[\"0123456789ab\", [1, -0.5], false]]]\r\n\t");
  ASSERT_TRUE(b.has_value()) << b.error();
  // Knob 1e0 in one text and 1 in the other must give the same float for this to hold.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->volume, 255);
  EXPECT_EQ(a->rows.at(0).knobs, (std::vector<float>{1.0f, -0.5f}));
  EXPECT_FALSE(a->rows.at(0).enabled);
}

// The knobs include the largest float, the smallest subnormal and negative zero. Bits are compared
// because == would treat -0.0 and 0.0 as equal and miss a lost sign.
TEST(AppDocuments, PatchRoundTripKeepsEveryFloatBit) {
  SavedPatch p;
  p.volume = 0;
  p.rows.push_back({"00000000000f", {0.1f, 1e-30f, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), -0.0f, 7.0f}, true});
  const auto back = decode_patch(encode_patch(p));
  ASSERT_TRUE(back.has_value()) << back.error();
  // An assertion rather than an expectation, since the loop below indexes the first row.
  ASSERT_EQ(back->rows.size(), 1u);
  for (std::size_t i = 0; i < p.rows[0].knobs.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back->rows[0].knobs[i]), std::bit_cast<std::uint32_t>(p.rows[0].knobs[i]));
}

TEST(AppDocuments, NonFiniteKnobIsWrittenAsTheKnobsInitialValueSoThePatchStaysReadable) {
  TempDir dir;
  Library lib;
  // The three knobs cover the three rules for an initial value: the default 30, half of 9 rounded
  // down to 4, and 50 without a maximum.
  lib.catalog.push_back(entry("aaaaaaaaaaaa", {knob(100, 30), knob(9, std::nullopt), knob(std::nullopt, std::nullopt)}));
  Rack rack;
  // rack_insert does not check knob values, so the non-finite ones reach save_patch.
  ASSERT_TRUE(rack_insert(rack, 0, 1.0, {INFINITY, NAN, -INFINITY}));
  ASSERT_TRUE(save_patch(dir.path, &lib, rack, 80));
  const RestoredPatch back = restore_patch(dir.path, lib.catalog);
  ASSERT_EQ(back.rack.size(), 1u);
  EXPECT_EQ(back.rack[0].knobs, (std::vector<float>{30.0f, 4.0f, 50.0f}));
  EXPECT_EQ(back.volume, 80);

  // A number beyond the float range reads as infinite and is mended on the next write.
  dir.write("patch.json", R"({"schema":"quimbo-wip-patch-2","volume":1,"rows":[{"effect_hash":"aaaaaaaaaaaa","knobs":[1e39,2,3],"enabled":true}]})");
  RestoredPatch big = restore_patch(dir.path, lib.catalog);
  ASSERT_EQ(big.rack.size(), 1u);
  // 1e39 is above the largest float, about 3.4e38. Reading keeps the infinity; only the next save
  // replaces it.
  EXPECT_TRUE(std::isinf(big.rack[0].knobs[0]));
  ASSERT_TRUE(save_patch(dir.path, &lib, big.rack, big.volume));
  // Only the first knob returns to its initial value; 2 and 3 are kept as they were.
  EXPECT_EQ(restore_patch(dir.path, lib.catalog).rack.at(0).knobs, (std::vector<float>{30.0f, 2.0f, 3.0f}));
}

// The saved rows are in a different order from the catalogue. The rack must follow the saved
// order, while effect_index gives the position in the catalogue.
TEST(AppDocuments, RestoreMatchesByHashAndMendsWrongKnobCounts) {
  const std::vector<CatalogEntry> catalog = {entry("aaaaaaaaaaaa", {knob(10, 3), knob(10, 20)}, 2.5f),
                                             entry("bbbbbbbbbbbb", {knob(std::nullopt, std::nullopt)})};
  SavedPatch saved;
  saved.volume = 42;
  saved.rows = {{"cccccccccccc", {1}, true},          // unknown: dropped
                {"bbbbbbbbbbbb", {7}, false},         // kept as saved
                {"aaaaaaaaaaaa", {1, 2, 3}, false}};  // one knob too many: initial values
  const RestoredPatch r = restore_rows(saved, catalog);
  ASSERT_EQ(r.rack.size(), 2u);
  // The first saved row is dropped, so the first rack row is the "bbbbbbbbbbbb" one, at catalogue
  // index 1.
  EXPECT_EQ(r.rack[0].effect_index, 1u);
  EXPECT_EQ(r.rack[0].knobs, std::vector<float>{7});
  EXPECT_FALSE(r.rack[0].enabled);
  // This entry has no cpu_cost, so the weight falls back to 1.
  EXPECT_EQ(r.rack[0].cost_weight, 1.0);
  EXPECT_EQ(r.rack[1].effect_index, 0u);
  EXPECT_EQ(r.rack[1].knobs, (std::vector<float>{3, 5}));  // default 20 above max 10: half the max
  // Replacing the knobs leaves the saved enabled flag alone.
  EXPECT_FALSE(r.rack[1].enabled);
  EXPECT_EQ(r.rack[1].cost_weight, 2.5);
  EXPECT_EQ(r.volume, 42);

  // More rows than the rack holds: the first six are kept and the rest dropped. Each row carries
  // its own number as its knob, so the last one kept must show 5.
  SavedPatch eight;
  for (int i = 0; i < 8; ++i) eight.rows.push_back({"bbbbbbbbbbbb", {static_cast<float>(i)}, true});
  const RestoredPatch six = restore_rows(eight, catalog);
  ASSERT_EQ(six.rack.size(), 6u);
  EXPECT_EQ(six.rack.back().knobs, std::vector<float>{5});
}

// Covers a missing file, broken JSON, another schema and no folder at all. None of these is an
// error for the caller, which gets the defaults instead.
TEST(AppDocuments, UnreadableOrForeignPatchGivesAnEmptyRackAtVolume100) {
  TempDir dir;
  const std::vector<CatalogEntry> catalog = {entry("aaaaaaaaaaaa", {})};
  EXPECT_TRUE(restore_patch(dir.path, catalog).rack.empty());  // missing
  // The second text is well formed with volume 5, so a result of 100 shows that nothing is taken
  // from a document with a foreign schema.
  for (const char* text : {"{ half a document", R"({"schema":"quimbo-wip-patch-1","volume":5,"rows":[]})"}) {
    dir.write("patch.json", text);
    const RestoredPatch r = restore_patch(dir.path, catalog);
    EXPECT_TRUE(r.rack.empty());
    EXPECT_EQ(r.volume, 100);
  }
  EXPECT_EQ(restore_patch(std::nullopt, catalog).volume, 100);
}

// Tempos from 1 to 999 are kept and anything else gives 100. The limits are tried from both sides,
// along with the largest 32-bit number and the one after it.
TEST(AppDocuments, SettingsTempoIsKeptOnlyInRange) {
  TempDir dir;
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"1", 1}, {"999", 999}, {"120", 120}, {"0", 100}, {"1000", 100}, {"4294967295", 100},
      {"4294967296", 100}, {"-5", 100}, {"120.5", 100},
  };
  for (const auto& [tempo, want] : cases) {
    // The tempo is pasted in as raw text ahead of the schema, and the extra key x must not matter.
    dir.write("settings.json", R"({"tempo_bpm": )" + tempo + R"(, "schema": "quimbo-wip-settings-1", "x": 1})");
    EXPECT_EQ(load_settings(dir.path), want) << tempo;
  }
  // The tempo is in range here, so only the schema can cause the fallback to 100.
  dir.write("settings.json", R"({"schema": "quimbo-wip-settings-2", "tempo_bpm": 120})");
  EXPECT_EQ(load_settings(dir.path), 100u);
  // Settings have an array form too: the schema, then the tempo.
  dir.write("settings.json", R"(["quimbo-wip-settings-1", 77])");
  EXPECT_EQ(load_settings(dir.path), 77u);
  fs::remove(dir.path / "settings.json");
  EXPECT_EQ(load_settings(dir.path), 100u);
  EXPECT_EQ(load_settings(std::nullopt), 100u);

  // The file was removed above, so this save has to create it rather than replace it.
  ASSERT_TRUE(save_settings(dir.path, 133));
  EXPECT_EQ(load_settings(dir.path), 133u);
}

// Without a library there is no catalogue to take hashes from, so the save succeeds and writes no
// file.
TEST(AppDocuments, SavesNothingWithoutALibraryAndDropsRowsOutsideTheCatalogue) {
  TempDir dir;
  Rack rack;
  ASSERT_TRUE(rack_insert(rack, 0, 1, {1}));
  // Index 9 lies outside the one-entry catalogue used below. rack_insert accepts it because it
  // never sees a catalogue.
  ASSERT_TRUE(rack_insert(rack, 9, 1, {2}));
  ASSERT_TRUE(save_patch(dir.path, nullptr, rack, 100));
  EXPECT_FALSE(fs::exists(dir.path / "patch.json"));
  Library lib;
  lib.catalog.push_back(entry("aaaaaaaaaaaa", {knob(5, 1)}));
  ASSERT_TRUE(save_patch(dir.path, &lib, rack, 100));
  const auto saved = decode_patch(dir.read("patch.json"));
  ASSERT_TRUE(saved.has_value());
  // The row with index 0 is written and the one with index 9 left out, without failing the save.
  ASSERT_EQ(saved->rows.size(), 1u);
  EXPECT_EQ(saved->rows[0].effect_hash, "aaaaaaaaaaaa");
}

TEST(AppDocuments, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path / "patch.json";
  // The old text is longer on purpose: writing over it in place without truncating would leave its
  // tail behind "new".
  dir.write("patch.json", "old contents that are longer than the new ones");
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(dir.read("patch.json"), "new");

  // A target that cannot be replaced (a folder) keeps what it was and reports the path.
  fs::create_directories(dir.path / "blocked" / "inner");
  const auto failed = write_file_atomic(dir.path / "blocked", "x");
  ASSERT_FALSE(failed.has_value());
  // The store's atomic write: the rename over a folder fails after the temporary file was written.
  EXPECT_EQ(failed.error(), "could not finish writing " + (dir.path / "blocked").string() + ": Is a directory");
  // The inner folder must survive as well, so the failed write has not emptied its target.
  EXPECT_TRUE(fs::is_directory(dir.path / "blocked" / "inner"));

  // Counts names ending in .tmp directly in the test's folder, after both the successful write and
  // the failed one. Each comparison adds 0 or 1.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) files += e.path().filename().string().ends_with(".tmp");
  EXPECT_EQ(files, 0u);
}

}  // namespace
