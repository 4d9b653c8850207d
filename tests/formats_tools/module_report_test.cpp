// fxinspect module over all shared fixtures: every module reads, a handful of known facts hold,
// and names, categories and versions agree with effects_settings.csv (written by someone
// outside this project).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_command.hpp"
#include "shared_data.hpp"

namespace {

using Json = nlohmann::json;

// Runs the inspector once over the whole fixture tree and checks its JSON output, one object per
// line. The first call of report() starts the command and indexes the parsed lines by relative
// path; the tests then look modules up in that shared, read-only result. One test sweeps all
// entries for general rules, one pins exact values of chosen modules, and one compares entries
// with the CSV list. Each test requires its fixture path before it calls report(), so the command
// is not started without it.
struct Report {
  int status = -1;
  std::map<std::string, Json> by_file;  // keyed by the path below fixtures/
};

// The function-local static runs the command on the first call and hands every later caller the
// same object.
const Report& report() {
  static const Report r = [] {
    Report out;
    const std::string fixtures = quimbo::test::fixtures_dir().string();
    const std::string cmd = std::string(FXINSPECT_PATH) + " module '" + fixtures + "'";
    const auto run = quimbo::test::run_command(cmd);
    // Leaves the map empty and the status at -1, so the tests fail on their own checks instead of
    // on a parse.
    if (run.status == -1) return out;
    out.status = run.status;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      // Throws on a line that is not JSON, so the command's standard output must hold nothing but
      // one object per line.
      Json j = Json::parse(line);
      std::string file = j["file"];
      // The extra 1 drops the slash after the root, giving keys such as "zdl/BOOSTER.ZDL". The
      // path was copied out first because the object is moved away here.
      out.by_file[file.substr(fixtures.size() + 1)] = std::move(j);
    }
    return out;
  }();
  return r;
}

std::vector<std::string> knob_names(const Json& j) {
  std::vector<std::string> names;
  for (const Json& k : j["knobs"]) names.push_back(k["name"]);
  return names;
}

}  // namespace

TEST(ModuleReport, EveryFixtureReads) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const Report& r = report();
  EXPECT_EQ(r.status, 0);
  std::size_t zdl = 0, zd2 = 0;
  for (const auto& [file, j] : r.by_file) {
    EXPECT_FALSE(j.contains("error")) << file << ": " << j.value("error", "");
    EXPECT_TRUE(j["problems"].empty()) << file;
    // The hash is a string of exactly 12 characters, whatever the format.
    EXPECT_EQ(j["hash"].get<std::string>().size(), 12u);
    (j["format"] == "ZD2" ? zd2 : zdl)++;
    if (j["format"] == "ZD2") {
      EXPECT_EQ(j["table_era"], "wide") << file;
      EXPECT_FALSE(j["category"].is_null()) << file;
    } else if (!j["library"].get<bool>()) {
      // Every effect module of the older generation has its table, image descriptor, effect id
      // and a consistent size block.
      EXPECT_FALSE(j["knobs"].empty()) << file;
      EXPECT_EQ(j["elf_identity"], "class=1 data=1 type=3 machine=140") << file;
      EXPECT_FALSE(j["entry_count"].is_null()) << file;
      EXPECT_FALSE(j["effect_type_image_entries"].is_null()) << file;
      EXPECT_FALSE(j["effect_id"].is_null()) << file;
      EXPECT_EQ(j["size_check"], "consistent") << file;
    }
  }
  // Lower bounds let fixtures be added freely, and they fail an empty report, which the loop above
  // would pass without checking anything.
  EXPECT_GE(zdl, 200u);
  EXPECT_GE(zd2, 350u);
}

TEST(ModuleReport, KnownFacts) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const auto& m = report().by_file;
  // Stops here if the module is missing, because at() would throw.
  ASSERT_TRUE(m.count("zdl/BOOSTER.ZDL"));
  const Json& booster = m.at("zdl/BOOSTER.ZDL");
  EXPECT_EQ(booster["format"], "ZDL");
  EXPECT_EQ(booster["dll_symbol"], "Dll_Booster");
  EXPECT_EQ(booster["table_symbol"], "Booster");
  EXPECT_EQ(booster["name"], "Booster");
  EXPECT_EQ(booster["category"], "DRV");
  EXPECT_FALSE(booster["library"].get<bool>());
  EXPECT_EQ(booster["soname"], "ZDL_DRV_Booster.out");
  EXPECT_EQ(knob_names(booster), (std::vector<std::string>{"Gain", "Tone", "Level"}));
  EXPECT_EQ(booster["knobs"][2]["max"], 150);
  EXPECT_EQ(booster["knobs"][0]["default"], 80);
  // Five entries are the on/off entry, the effect's name entry and the three knobs.
  EXPECT_EQ(booster["entry_count"], 5);
  // Compares whole objects: key order does not matter, but an additional count would fail.
  EXPECT_EQ(booster["counts"], Json({{"sections", 31}, {"symbols", 72}, {"relocations", 19}, {"segments", 5}}));

  for (const char* lib : {"zdl/CMN_DRV.ZDL", "zdl/MS-60B/CMN_BASS.ZDL"}) {
    ASSERT_TRUE(m.count(lib)) << lib;
    const Json& j = m.at(lib);
    EXPECT_TRUE(j["library"].get<bool>()) << lib;
    EXPECT_EQ(j["category"], "COMMON") << lib;
    EXPECT_TRUE(j["knobs"].empty()) << lib;
    // The key is expected to be present with a null value; operator[] on a const object must not
    // be given a missing key.
    EXPECT_TRUE(j["table_symbol"].is_null()) << lib;
  }
  EXPECT_EQ(m.at("zdl/CMN_DRV.ZDL")["soname"], "ZDL_COMMON_DRV.out");

  ASSERT_TRUE(m.count("zd2/B1_FOUR/AC370_1U.ZD2"));
  const Json& ac = m.at("zd2/B1_FOUR/AC370_1U.ZD2");
  EXPECT_EQ(ac["format"], "ZD2");
  EXPECT_EQ(ac["name"], "AC 370");
  EXPECT_EQ(ac["effect_id"], "0x4800061");
  EXPECT_EQ(ac["version"], "1.00");
  EXPECT_EQ(ac["category"], "AMP");
  EXPECT_EQ(ac["table_era"], "wide");
  EXPECT_EQ(ac["knobs_used"], 7);
  const Json& knobs = ac["knobs"];
  // Nine knobs are listed but seven used, so indexes 7 and 8 are trimmed and 6 is the last one
  // kept.
  ASSERT_EQ(knobs.size(), 9u);
  EXPECT_EQ(knobs[7]["name"], "Dummy");
  EXPECT_TRUE(knobs[7]["trimmed"].get<bool>() && knobs[8]["trimmed"].get<bool>());
  EXPECT_FALSE(knobs[6]["trimmed"].get<bool>());
}

namespace {

// Starts with one empty field and keeps empty ones: "a;;b" gives "a", "", "b". Dropping '\r' keeps
// CRLF line ends out of the last column.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == sep) out.emplace_back();
    else if (c != '\r') out.back().push_back(c);
  }
  return out;
}

}  // namespace

TEST(ModuleReport, AgreesWithEffectsSettings) {
  const auto csv_path = quimbo::test::fixtures_dir() / "zdl" / "effects_settings.csv";
  QUIMBO_REQUIRE_PATH(csv_path);
  const auto& m = report().by_file;
  // Where the list's author wrote a longer or misspelt display name than the module carries.
  const std::map<std::string, std::string> known_names = {
      {"DYNDRIVE.ZDL", "DynmcDrv"}, {"SWEETDRV.ZDL", "SweetDrv"}, {"RAINSEL.ZDL", "RainSel"}};
  // The list's group names, and the categories of the modules' codes they stand for. Its two
  // bass drive groups (numbers 0x14 and 0x16) cover the bass drive and bass preamp categories.
  const std::map<std::string, std::vector<std::string>> groups = {
      {"DYN", {"DYN"}},     {"FLTR", {"FLT"}},  {"DRIVE", {"DRV"}},   {"AMP", {"AMP"}},
      {"B_AMP", {"BASSAMP"}}, {"MOD", {"MOD"}},  {"SFX", {"SFX"}},     {"DELAY", {"DLY"}},
      {"REVERB", {"REV"}},  {"PEDAL", {"PDL"}}, {"B_DRIVE", {"BASSDRV", "BASSPREAMP"}}};
  std::ifstream in(csv_path);
  std::string line;
  std::getline(in, line);  // key;name;file;file_alter_v;...;group name;group number;version
  std::size_t checked = 0;
  while (std::getline(in, line)) {
    const auto f = split(line, ';');
    // The highest column read below is 13. A blank line splits into one field and so ends the
    // test.
    ASSERT_GE(f.size(), 14u) << line;
    std::vector<std::string> files = {"zdl/" + f[2]};
    if (!f[3].empty()) files.push_back("zdl/MS-60B/" + f[3]);
    for (const std::string& file : files) {
      // Listed files without a fixture are passed over; the final count keeps this from hiding a
      // mostly empty comparison.
      if (!m.count(file)) continue;
      const Json& j = m.at(file);
      ++checked;
      const auto known = known_names.find(f[2]);
      // The exception is looked up by the main file name, so it covers the alternative file of the
      // same row too.
      EXPECT_EQ(j["name"], known != known_names.end() ? known->second : f[1]) << file;
      EXPECT_EQ(j["version"], f[13]) << file;
      ASSERT_TRUE(groups.count(f[11])) << f[11];
      const auto& accepted = groups.at(f[11]);
      ASSERT_TRUE(j["category"].is_string()) << file;
      EXPECT_NE(std::find(accepted.begin(), accepted.end(), j["category"].get<std::string>()), accepted.end())
          << file << ": " << j["category"] << " for group " << f[11];
      // Below 0x10 the list's group number is the category number of the module's code.
      const unsigned number = std::stoul(f[12], nullptr, 16);
      // The text is read as hexadecimal, so "14" means 20 and is left to the group check above.
      if (number < 0x10) {
        EXPECT_EQ(j["category_number"], number) << file;
      }
    }
  }
  // Counts compared files, not rows: a row with both files present adds two.
  EXPECT_GE(checked, 200u);
}
