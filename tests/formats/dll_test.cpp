#include "formats/dll.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "elf_builder.hpp"
#include "formats/bitmap.hpp"

namespace qf = quimbo::formats;
using quimbo::test::put32;

namespace {

constexpr std::uint32_t kBase = 0x80000000u;

struct TestKnob {
  std::string name;
  std::uint32_t max = 100, def = 50, flags = 0, word28 = 1, getstr = 0;
};

// Descriptor table bytes: entry 0 "OnOff", entry 1 the effect record NAME with the sentinel,
// then the knobs; ENTRIES entries in all (at least 2 + knobs).
std::vector<std::uint8_t> table_bytes(bool wide, const std::string& name, const std::vector<TestKnob>& knobs,
                                      std::size_t entries = 0) {
  const std::size_t e = wide ? 56 : 48, f = wide ? 48 : 44;
  std::vector<std::uint8_t> b(e * std::max(entries, knobs.size() + 2), 0);
  std::memcpy(b.data(), "OnOff", 5);
  put32(b, 28, 0x28);
  std::memcpy(b.data() + e, name.data(), std::min<std::size_t>(name.size(), 12));
  put32(b, e + 12, 0xFFFFFFFFu);
  put32(b, e + 20, 0x20);
  put32(b, e + 28, 0x2828);
  put32(b, e + 32, 0x32);
  put32(b, e + 40, 0x41F3AE14u);  // 30.46f
  put32(b, e + f, 0xF1);
  for (std::size_t k = 0; k < knobs.size(); ++k) {
    const std::size_t x = e * (k + 2);
    std::memcpy(b.data() + x, knobs[k].name.data(), std::min<std::size_t>(knobs[k].name.size(), 12));
    put32(b, x + 12, knobs[k].max);
    put32(b, x + 16, knobs[k].def);
    put32(b, x + 20, knobs[k].max);
    put32(b, x + 24, 0x10);
    put32(b, x + 28, knobs[k].word28);
    put32(b, x + 36, knobs[k].getstr);
    put32(b, x + f, knobs[k].flags);
  }
  return b;
}

qf::ElfFile object_with(std::vector<std::uint8_t> data, std::vector<qf::ElfSymbol> symbols) {
  qf::ElfFile elf;
  elf.segments.push_back({kBase, std::move(data)});
  elf.segment_flags.push_back(4);
  elf.symbols = std::move(symbols);
  return elf;
}

qf::ElfSymbol symbol(std::string name, std::uint32_t value, std::uint32_t size) {
  return {std::move(name), value, size, 1};
}

std::string error_of(const qf::ElfFile& elf) {
  const auto t = qf::find_dll_table(elf);
  return t ? std::string("ok") : t.error().text();
}

}  // namespace

TEST(DllTable, NarrowTableWithKnobsAndRecord) {
  const std::vector<TestKnob> knobs = {{"Gain", 100, 80, 0x40}, {"Tone", 100, 50, 0}, {"Level12345", 150, 100, 0x4}};
  const auto bytes = table_bytes(false, "Booster", knobs);
  // A symbol holding "OnOff" but smaller than 96 bytes comes first and is passed over.
  qf::ElfFile elf = object_with(bytes, {symbol("small", kBase, 95), symbol("Booster", kBase, 240)});
  const auto t = qf::find_dll_table(elf);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_FALSE(t->wide);
  EXPECT_EQ(t->symbol, "Booster");
  EXPECT_EQ(t->name, "Booster");
  ASSERT_EQ(t->knobs.size(), 3u);
  EXPECT_EQ(t->knobs[0].name, "Gain");
  EXPECT_EQ(t->knobs[0].default_word, 80u);
  EXPECT_EQ(t->knobs[2].name, "Level123");  // eight bytes at most
  EXPECT_EQ(t->table_word28, 0x28u);
  EXPECT_EQ(t->record_word28, 0x2828u);
  EXPECT_EQ(t->record_word32, 0x32u);
  EXPECT_EQ(t->record_word20, 0x20u);
  EXPECT_EQ(t->record_flags, 0xF1u);
  EXPECT_EQ(t->record_word40, 0x41F3AE14u);
  EXPECT_TRUE(t->problems.empty());

  const qf::KnobSummary s = qf::knob_summary(t->knobs[0]);
  EXPECT_EQ(s.max, 100);
  EXPECT_EQ(s.default_value, 80);
  EXPECT_TRUE(s.pedal);
  EXPECT_FALSE(s.tempo);
  EXPECT_FALSE(s.firmware_rendered);
}

TEST(DllTable, EraAndKnobCountRules) {
  // 96 bytes with the sentinel: a narrow table without knobs.
  auto t = qf::find_dll_table(object_with(table_bytes(false, "E", {}), {symbol("T", kBase, 96)}));
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->knobs.empty());

  // 336 bytes is a multiple of 48 and of 56; the sentinel at +68 only makes it wide: 4 knobs.
  t = qf::find_dll_table(object_with(table_bytes(true, "W", {{"A"}, {"B"}, {"C"}, {"D"}}), {symbol("T", kBase, 336)}));
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_TRUE(t->wide);
  EXPECT_EQ(t->knobs.size(), 4u);

  // Six narrow knob entries, the third marked last: three knobs.
  t = qf::find_dll_table(
      object_with(table_bytes(false, "N", {{"A"}, {"B"}, {"C", 1, 0, 0x4}, {"D"}, {"E"}, {"F"}}), {symbol("T", kBase, 384)}));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->knobs.size(), 3u);

  EXPECT_EQ(error_of(object_with(table_bytes(false, "N", {}), {symbol("T", kBase, 100)})),
            "parse error: descriptor table length 0x64 fits no era, or entry 1 does not carry the 0xffffffff "
            "effect-record sentinel");
  EXPECT_EQ(error_of(object_with(table_bytes(false, "N", {}), {symbol("x", kBase + 4, 200)})),
            "parse error: no Dll descriptor table (no OnOff entry-0 symbol) found");
}

TEST(DllTable, TableAcrossSegmentsIsRefused) {
  // Two segments that hold the table between them: the display-routine word of knob 0 (at
  // +96+36) lies in a gap.
  auto bytes = table_bytes(false, "E", {{"A", 1, 0, 0x4}}, 3);
  qf::ElfFile elf;
  elf.segments.push_back({kBase, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 132)});
  elf.segments.push_back({kBase + 136, std::vector<std::uint8_t>(bytes.begin() + 136, bytes.end())});
  elf.segment_flags = {4, 4};
  elf.symbols = {symbol("T", kBase, 144)};
  // No single segment holds the whole table, which is refused before any word is read.
  EXPECT_EQ(error_of(elf),
            "parse error: descriptor table at 0x80000000 (0x90 bytes) does not lie inside one load segment");
}

// A knob count derived from a damaged symbol size is capped, and the table must lie in one
// segment, so that the reader's work follows the data, not the claim.
TEST(DllTable, ClaimedLengthIsBoundedByTheData) {
  auto bytes = table_bytes(false, "E", {{"A"}});
  const std::uint32_t huge = 48u * 10000000u;
  EXPECT_EQ(error_of(object_with(bytes, {symbol("T", kBase, huge)})),
            "parse error: descriptor table at 0x80000000 (0x1c9c3800 bytes) does not lie inside one load segment");

  // A table that fits its segment but has no last-knob mark and more entries than the cap.
  bytes = table_bytes(false, "E", {{"A"}}, 2 + qf::kMaxDllKnobs + 10);
  const auto len = static_cast<std::uint32_t>(bytes.size());
  const auto t = qf::find_dll_table(object_with(bytes, {symbol("T", kBase, len)}));
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->knobs.size(), qf::kMaxDllKnobs);
  ASSERT_EQ(t->problems.size(), 1u);
  EXPECT_EQ(t->problems[0], "descriptor table of 0x3240 bytes claims 266 knobs; only the first 256 are read");
}

TEST(DllKnobs, RolesTrimmingAndSummaries) {
  EXPECT_EQ(qf::knob_role(0x1 | 0x1000 | 0x10000), qf::KnobRole::footswitchState);
  EXPECT_EQ(qf::knob_role(0x1000 | 0x2000), qf::KnobRole::bankA);
  EXPECT_EQ(qf::knob_role(0x2000), qf::KnobRole::bankB);
  EXPECT_EQ(qf::knob_role(0x10000 | 0x2000), qf::KnobRole::footswitchAction);
  EXPECT_EQ(qf::knob_role(0x28), qf::KnobRole::normal);
  EXPECT_EQ(qf::knob_role_text(qf::KnobRole::footswitchAction), "footswitchAction");

  qf::DllTable wide;
  wide.wide = true;
  wide.knobs = {{"Gain"}, {"Dummy"}, {"Dummy"}, {"Dummy"}};
  wide.knobs[1].word28 = 5;  // not a placeholder: trimming stops here
  EXPECT_EQ(qf::trim_dummy_knobs(wide), 2u);
  wide.knobs[1].word28 = 0;
  wide.knobs[0].name = "Dummy";
  EXPECT_EQ(qf::trim_dummy_knobs(wide), 0u);
  wide.wide = false;
  EXPECT_EQ(qf::trim_dummy_knobs(wide), 4u);

  qf::DllKnob k{"Time", 70000, 0x10000, 5, 0x1FFFF, 0, 0x1234, 0x28};
  const qf::KnobSummary s = qf::knob_summary(k);
  EXPECT_EQ(s.max, 0);
  EXPECT_EQ(s.default_value, 0);
  EXPECT_EQ(s.pedal_max, 5);
  EXPECT_EQ(s.numeric_max, 0);
  EXPECT_TRUE(s.tempo);
  EXPECT_TRUE(s.firmware_rendered);
}

// A cost that cannot be one (NaN, infinite, negative) is absent rather than passed on.
TEST(DllKnobs, CpuCostValues) {
  EXPECT_EQ(qf::cpu_cost_value(12.5f), 12.5f);
  EXPECT_EQ(qf::cpu_cost_value(0.0f), 0.0f);
  EXPECT_FALSE(qf::cpu_cost_value(-1.0f).has_value());
  EXPECT_FALSE(qf::cpu_cost_value(std::numeric_limits<float>::infinity()).has_value());
  EXPECT_FALSE(qf::cpu_cost_value(std::nanf("")).has_value());
  EXPECT_FALSE(qf::cpu_cost_from_bits(0x7FC00000u).has_value());
  EXPECT_FALSE(qf::cpu_cost_from_bits(0xFF800000u).has_value());
  EXPECT_EQ(qf::cpu_cost_from_bits(0x41480000u), 12.5f);
}

TEST(EffectTypeImage, SymbolChoiceAndWords) {
  std::vector<std::uint8_t> data(64, 0);
  put32(data, 32, 40);
  const auto read = [&](std::vector<qf::ElfSymbol> syms) {
    const auto r = qf::effect_type_image(object_with(data, std::move(syms)));
    return r ? std::to_string(r->entry_count) + "/" + std::to_string(r->entries) : r.error().text();
  };
  EXPECT_EQ(read({symbol("effectTypeImageInfo2x", kBase + 60, 0), symbol("effectTypeImageInfo12", kBase, 0)}), "40/11");
  EXPECT_EQ(read({symbol("effectTypeImageInfo", kBase, 0)}), "40/11");
  EXPECT_EQ(read({symbol("effectTypeImageInf", kBase, 0)}), "parse error: no effectTypeImageInfo symbol");
  // Word +28 outside every segment; a later readable descriptor is not tried.
  EXPECT_EQ(read({symbol("effectTypeImageInfo", kBase + 36, 0), symbol("effectTypeImageInfo1", kBase, 0)}),
            "parse error: descriptor +0x1c unmapped");
  put32(data, 32, 0);
  EXPECT_EQ(read({symbol("effectTypeImageInfo", kBase, 0)}), "0/0");
}
