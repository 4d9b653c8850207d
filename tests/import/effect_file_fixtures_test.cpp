// Every real module of the shared fixtures loads into a catalogue entry, and the entries agree
// with what the module's own descriptor table says and with effects_settings.csv, a list of
// the ZDL effects written outside this project. Where the loader's rules make an entry differ
// from the list, the difference is listed here with its reason.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/bytes.hpp"
#include "formats/dll.hpp"
#include "formats/elf.hpp"
#include "formats/model.hpp"
#include "formats/zd2.hpp"
#include "formats/zdl.hpp"
#include "import/effect_file.hpp"
#include "shared_data.hpp"

namespace quimbo::import {
namespace {

namespace fs = std::filesystem;

struct Module {
  std::string rel;  // path below the fixtures folder, e.g. "zdl/MS-60B/SVT.ZDL"
  std::vector<std::uint8_t> bytes;
};

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::vector<Module> all_modules() {
  std::vector<Module> out;
  const fs::path root = test::fixtures_dir();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = upper(entry.path().extension().string());
    if (ext != ".ZDL" && ext != ".ZD2") continue;
    out.push_back({fs::relative(entry.path(), root).generic_string(), test::read_file(entry.path())});
  }
  std::sort(out.begin(), out.end(), [](const Module& a, const Module& b) { return a.rel < b.rel; });
  return out;
}

// One row of effects_settings.csv: the display name and the group (category) name and number.
struct SettingsRow {
  std::string name;
  std::string group;
  std::string group_number;
};

// The rows keyed by the file's path below zdl/: the "file" column names a file of zdl/, the
// "file_alter_v" column the bass build of the same effect in zdl/MS-60B/.
std::map<std::string, SettingsRow> read_settings(const fs::path& csv) {
  std::map<std::string, SettingsRow> rows;
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, ';')) cols.push_back(col);
    if (cols.size() < 13) continue;
    const SettingsRow row{cols[1], cols[11], cols[12]};
    rows.emplace(cols[2], row);
    if (!cols[3].empty()) rows.emplace("MS-60B/" + cols[3], row);
  }
  return rows;
}

// The categories that the list's groups stand for. The list files the bass preamps (group
// number 0x16) under B_DRIVE beside the bass drives (0x14); the ZDL category codes of those
// modules (13 and 0x6001) are BASSPREAMP, which is the category the catalogue gives them.
Category category_of_group(const SettingsRow& row) {
  static const std::map<std::pair<std::string, std::string>, Category> kGroups = {
      {{"DYN", "0x01"}, Category::Dyn},      {{"FLTR", "0x02"}, Category::Flt},
      {{"DRIVE", "0x03"}, Category::Drv},    {{"AMP", "0x04"}, Category::Amp},
      {{"B_AMP", "0x05"}, Category::BassAmp}, {{"MOD", "0x06"}, Category::Mod},
      {{"SFX", "0x07"}, Category::Sfx},      {{"DELAY", "0x08"}, Category::Dly},
      {{"REVERB", "0x09"}, Category::Rev},   {{"PEDAL", "0x0B"}, Category::Pdl},
      {{"B_DRIVE", "0x14"}, Category::BassDrv},
      {{"B_DRIVE", "0x16"}, Category::BassPreamp},
  };
  const auto it = kGroups.find({row.group, row.group_number});
  return it == kGroups.end() ? Category::None : it->second;
}

// Names that the module itself gives differently from the list: the catalogue takes the name
// of the effect record in the module's descriptor table (at most 12 bytes), the list its own.
const std::map<std::string, std::string> kModuleNames = {
    {"DYNDRIVE.ZDL", "DynmcDrv"},  // list: "DYNAMIC DRIVE", too long for the record anyway
    {"RAINSEL.ZDL", "RainSel"},    // list: "RailSel"
    {"SWEETDRV.ZDL", "SweetDrv"},  // list: "Sweet Drive"
};

TEST(EffectFileFixtures, EveryModuleLoadsAndAgreesWithItsTableAndTheSettingsList) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir() / "zdl" / "effects_settings.csv");
  const std::vector<Module> modules = all_modules();
  const auto settings = read_settings(test::fixtures_dir() / "zdl" / "effects_settings.csv");
  ASSERT_GT(modules.size(), 600u);

  std::size_t zdl = 0, zd2 = 0, compared = 0, trimmed = 0, libraries = 0;
  std::set<std::string> names_seen;
  for (const Module& m : modules) {
    SCOPED_TRACE(m.rel);
    const auto entry = load_effect_file(m.rel, m.bytes);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->path, m.rel);
    EXPECT_EQ(entry->size, m.bytes.size());
    EXPECT_EQ(entry->hash, formats::content_sha256_hex(m.bytes));
    EXPECT_FALSE(entry->name.empty());
    for (const Knob& knob : entry->knobs) EXPECT_FALSE(knob.name.empty());

    if (entry->id.format() == EffectFormat::Zd2) {
      ++zd2;
      EXPECT_TRUE(entry->id.number().has_value());
      EXPECT_NE(entry->category, Category::None);
      EXPECT_TRUE(entry->cpu_cost.has_value());
      // The descriptor table's knobs, less the trailing "Dummy" placeholders of wide tables.
      const auto table = formats::load_zd2(m.bytes);
      ASSERT_TRUE(table.has_value());
      EXPECT_EQ(entry->knobs.size(), formats::trim_dummy_knobs(*table));
      if (entry->knobs.size() < table->knobs.size()) ++trimmed;
      continue;
    }

    ++zdl;
    EXPECT_TRUE(entry->id.number().has_value());
    const auto header = formats::parse_zdl_header(m.bytes);
    ASSERT_TRUE(header.has_value());
    const auto elf = formats::parse_elf32(std::span(m.bytes).subspan(header->elf_offset));
    ASSERT_TRUE(elf.has_value());
    const auto table = formats::find_dll_table(*elf);
    const std::string file = fs::path(m.rel).filename().string();
    if (formats::is_common_zdl_name(file)) {
      // The common libraries carry code for the effects, no descriptor table and no knobs.
      ++libraries;
      EXPECT_FALSE(table.has_value());
      EXPECT_TRUE(entry->knobs.empty());
      EXPECT_EQ(entry->category, Category::Common);
      continue;
    }
    ASSERT_TRUE(table.has_value()) << table.error().text();
    EXPECT_EQ(entry->knobs.size(), table->knobs.size());

    const auto row = settings.find(m.rel.substr(4));  // the path below zdl/
    ASSERT_NE(row, settings.end());
    ++compared;
    EXPECT_EQ(entry->category, category_of_group(row->second))
        << row->second.group << " " << row->second.group_number;
    const auto own = kModuleNames.find(m.rel.substr(4));
    if (own != kModuleNames.end()) {
      EXPECT_NE(entry->name, row->second.name);
      EXPECT_EQ(entry->name, own->second);
      names_seen.insert(own->first);
    } else {
      EXPECT_EQ(entry->name, row->second.name);
    }
  }
  EXPECT_GT(zdl, 200u);
  EXPECT_GT(zd2, 380u);
  EXPECT_EQ(libraries, 2u);
  EXPECT_EQ(compared, zdl - libraries);
  EXPECT_GT(trimmed, 0u);  // some ZD2 tables end in placeholders
  EXPECT_EQ(names_seen.size(), kModuleNames.size());
}

}  // namespace
}  // namespace quimbo::import
