// Effect file loading: the knob conversions and corrections as tables, and the loader's paths
// over real modules of the shared fixtures with single fields changed in place.
#include "import/effect_file.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/bitmap.hpp"
#include "formats/dll.hpp"
#include "formats/elf.hpp"
#include "formats/zd2.hpp"
#include "formats/zdl.hpp"
#include "shared_data.hpp"

namespace quimbo::import {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fixture(const std::string& rel) { return test::read_file(test::fixtures_dir() / rel); }

// The file offset of runtime address ADDR of the ELF object that starts at ELF_START in FILE.
std::size_t file_offset_of(const formats::ElfFile& elf, std::size_t elf_start, std::uint32_t addr) {
  // Takes the distance of ADDR from its section's start and adds it to the section's place in the
  // file. With a section at address 0x1000 and offset 0x200 in an object that starts at 0x50,
  // address 0x1010 gives 0x50 + 0x200 + 0x10 = 0x260.
  for (const formats::ElfSection& s : elf.sections) {
    // Sections without file bytes are skipped, as their offset leads to no data. Comparing the
    // distance with the size, not ADDR with the section's end, avoids overflow near the top of the
    // address range.
    if (s.section_type == 1 /* PROGBITS */ && addr >= s.address && addr - s.address < s.size) {
      return elf_start + s.offset + (addr - s.address);
    }
  }
  // Marks the test as failed but can't stop it, so the caller goes on with offset 0.
  ADD_FAILURE() << "address " << addr << " is in no section with file bytes";
  return 0;
}

// Overwrites in place, so the file keeps its length and all other offsets stay valid. AT + 3 must
// lie inside the vector.
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The other fields keep their defaults; the tests set the ones they need afterwards.
formats::DllKnob descriptor(std::string name, std::uint32_t max, std::uint32_t def) {
  formats::DllKnob k;
  k.name = std::move(name);
  k.max_word = max;
  k.default_word = def;
  return k;
}

TEST(EffectFileLoad, FormatIsChosenByTheMagicAloneAndUnreadableBytesGiveNoEntry) {
  const Bytes none;
  const Bytes three = {'Z', 'D', 'L'};
  const Bytes magic = {'Z', 'D', 'L', 'F'};
  // ZDL is the answer for whatever does not start with the full four-byte magic, even for no
  // bytes. Choosing a format therefore says nothing about whether the file can be loaded.
  EXPECT_EQ(effect_format_of(none), EffectFormat::Zdl);
  EXPECT_EQ(effect_format_of(three), EffectFormat::Zdl);
  EXPECT_EQ(effect_format_of(magic), EffectFormat::Zd2);
  EXPECT_FALSE(load_effect_file("x.ZDL", none));
  EXPECT_FALSE(load_effect_file("x.ZDL", three));
  EXPECT_FALSE(load_effect_file("x.ZD2", magic));

  QUIMBO_REQUIRE_PATH(test::fixtures_dir() / "zdl" / "BOOSTER.ZDL");
  Bytes zdl = fixture("zdl/BOOSTER.ZDL");
  ASSERT_TRUE(load_effect_file("BOOSTER.ZDL", zdl));
  // Only the first four bytes change and the name keeps its ZDL extension. The load must fail now,
  // since the loader neither looks at the extension nor tries the other format.
  std::memcpy(zdl.data(), "ZDLF", 4);  // now read as a ZD2 only, which it is not
  EXPECT_EQ(effect_format_of(zdl), EffectFormat::Zd2);
  EXPECT_FALSE(load_effect_file("BOOSTER.ZDL", zdl));
}

TEST(EffectFileLoad, DescriptorKnobLimitsAndFlags) {
  struct Case {
    std::uint32_t max_word, default_word;
    std::optional<std::uint16_t> max, def;
  };
  // A maximum of 0, 0xFFFF or more than 16 bits counts as no maximum, and then there is no default
  // either. A default above the maximum becomes half of it, rounded down: 150 of 100 gives 50, and
  // 0xFFFF of 0xFFFE gives 0x7FFF. A default equal to the maximum is kept.
  const Case cases[] = {
      {0, 0, std::nullopt, std::nullopt},        {0xFFFF, 3, std::nullopt, std::nullopt},
      {70000, 5, std::nullopt, std::nullopt},    {100, 150, 100, 50},
      {100, 100, 100, 100},                      {1, 0, 1, 0},
      {0xFFFE, 0xFFFF, 0xFFFE, 0x7FFF},
  };
  for (const Case& c : cases) {
    const Knob k = knob_from_descriptor(descriptor("Gain", c.max_word, c.default_word), 0, 0);
    EXPECT_EQ(k.max, c.max) << c.max_word;
    EXPECT_EQ(k.default_value, c.def) << c.max_word << " " << c.default_word;
  }

  // An empty name becomes P and the knob's index plus one, so index 2 gives P3. A pedal maximum of
  // 0xFFFF means none, and a numeric limit of 0x10000 does not fit 16 bits and becomes 0. The two
  // tempo bits are 0x20 and 0x08, together 0x28.
  formats::DllKnob d = descriptor("", 10, 2);
  d.pedal_max_word = 0xFFFF;
  d.numeric_max_word = 0x10000;
  d.flags = 0x40 | 0x28 | 0x2000;
  d.getstr = 0x8000;
  Knob k = knob_from_descriptor(d, 2, 0);
  EXPECT_EQ(k.name, "P3");
  EXPECT_EQ(k.pedal_max, std::nullopt);
  EXPECT_EQ(k.numeric_max, 0);
  EXPECT_TRUE(k.pedal);
  EXPECT_TRUE(k.tempo);
  EXPECT_TRUE(k.firmware_rendered);
  EXPECT_EQ(k.role, KnobRole::bankB);
  EXPECT_TRUE(k.enum_texts.empty());
  EXPECT_TRUE(k.display_map.empty());
  EXPECT_EQ(k.display_offset, 0);

  d.pedal_max_word = 50;
  // 0xFFFF is an ordinary value for the numeric limit, although it means none for the pedal
  // maximum.
  d.numeric_max_word = 0xFFFF;
  d.flags = 0x08;  // one tempo bit alone is not a tempo knob
  k = knob_from_descriptor(d, 0, 0);
  EXPECT_EQ(k.pedal_max, 50);
  EXPECT_EQ(k.numeric_max, 0xFFFF);
  EXPECT_FALSE(k.tempo);
  EXPECT_FALSE(k.pedal);
}

TEST(EffectFileLoad, CorrectionsApplyOnlyToTheirEffectsAndKnobs) {
  struct Case {
    std::uint32_t effect_id;
    std::string name;
    std::uint32_t max_word, numeric_max_word, getstr;
    std::int16_t offset;
    bool bright;
  };
  // The offset depends on effect id, range and display routine together: range 90 for 0x04000021
  // and 0x0400002C, range 110 for 0x04000028. The range can come from the numeric limit, as for
  // Speed with 90 below a maximum of 100. BRIGHT depends on the effect and the exact name and
  // needs no routine. Most refusals differ from an accepted row in a single field.
  const Case cases[] = {
      {0x04000021, "Bass", 90, 0, 0x100, 10, false},
      {0x04000021, "Speed", 100, 90, 0x100, 10, false},
      {0x04000021, "Speed", 100, 90, 0, 0, false},  // no display routine: no correction
      {0x0400002C, "Gain", 90, 0, 0x100, 10, false},
      {0x0400002C, "Gain", 110, 0, 0x100, 0, false},
      {0x04000028, "Gain", 110, 0, 0x100, 10, false},
      {0x04000028, "Gain", 90, 0, 0x100, 0, false},
      {0x04000028, "Input", 1, 0, 0, 0, true},
      {0x04000028, "input", 1, 0, 0, 0, false},  // the name must match exactly
      {0x04000021, "Input", 1, 0, 0, 0, false},
      {0x04000022, "Bass", 90, 0, 0x100, 0, false},
  };
  for (const Case& c : cases) {
    formats::DllKnob d = descriptor(c.name, c.max_word, 0);
    d.numeric_max_word = c.numeric_max_word;
    d.getstr = c.getstr;
    const Knob k = knob_from_descriptor(d, 0, c.effect_id);
    SCOPED_TRACE(std::to_string(c.effect_id) + " " + c.name);
    EXPECT_EQ(k.display_offset, c.offset);
    const DisplayMap want = c.bright ? DisplayMap{{1, "BRIGHT"}} : DisplayMap{};
    EXPECT_EQ(k.display_map, want);
  }
}

TEST(EffectFileLoad, CensusKnobConversion) {
  formats::KnobSummary s;
  s.name = "Time";
  s.enum_texts = {"A", "B"};
  // In a census knob, 0 means no maximum, and 0xFFFF means no default or no pedal maximum. The
  // numeric limit of 30 is kept although the maximum is missing.
  s.max = 0;
  s.default_value = 0xFFFF;
  s.pedal_max = 0xFFFF;
  s.numeric_max = 30;
  s.tempo = true;
  Knob k = knob_from_summary(s, 0);
  EXPECT_EQ(k.name, "Time");
  EXPECT_EQ(k.enum_texts, s.enum_texts);
  EXPECT_EQ(k.max, std::nullopt);
  EXPECT_EQ(k.default_value, std::nullopt);
  EXPECT_EQ(k.pedal_max, std::nullopt);
  EXPECT_EQ(k.numeric_max, 30);
  EXPECT_TRUE(k.tempo);
  EXPECT_EQ(k.role, KnobRole::normal);

  s.name.clear();
  s.max = 100;
  // A default of 0 is a real value once the knob has a maximum, unlike a maximum of 0.
  s.default_value = 0;
  s.pedal_max = 100;
  k = knob_from_summary(s, 4);
  EXPECT_EQ(k.name, "P5");
  EXPECT_EQ(k.max, 100);
  EXPECT_EQ(k.default_value, 0);
  EXPECT_EQ(k.pedal_max, 100);
}

TEST(EffectFileLoad, ZdlCategoryCodes) {
  struct Case {
    std::uint16_t code;
    Category want;
  };
  // The whole 16-bit code is matched, not its low byte: 0x1005 is a bass amp, but 0x0105 and
  // 0x1006 name no category although 5 and 6 do.
  const Case cases[] = {
      {1, Category::Dyn},          {2, Category::Flt},          {3, Category::Drv},
      {4, Category::Amp},          {5, Category::BassAmp},      {6, Category::Mod},
      {7, Category::Sfx},          {8, Category::Dly},          {9, Category::Rev},
      {10, Category::None},        {11, Category::Pdl},         {12, Category::BassDrv},
      {13, Category::BassPreamp},  {14, Category::None},        {15, Category::Common},
      {0, Category::None},         {16, Category::None},        {0x1005, Category::BassAmp},
      {0x1006, Category::None},    {0x4001, Category::BassDrv}, {0x6001, Category::BassPreamp},
      {0x0105, Category::None},
  };
  for (const Case& c : cases) EXPECT_EQ(zdl_category(c.code), c.want) << c.code;
}

TEST(EffectFileLoad, FileStem) {
  struct Case {
    std::string path, want;
  };
  // The last dot ends the stem unless it is the name's first character, so .hidden stays whole and
  // .x.y gives .x. A trailing slash is ignored, and an empty path or a bare slash gives an empty
  // stem. The byte 0xFF is not valid UTF-8 and becomes the replacement character.
  const Case cases[] = {
      {"BOOSTER.ZDL", "BOOSTER"},
      {"store/blobs/ab/cd.ZD2", "cd"},
      {"a/b.c.d", "b.c"},
      {"a/.hidden", ".hidden"},
      {"a/.x.y", ".x"},
      {"a/..", ".."},
      {"a/noext", "noext"},
      {"dir/", "dir"},
      {"a/b.", "b"},
      {"", ""},
      {"/", ""},
      {"a/\xFF.ZDL", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_stem(c.path), c.want) << c.path;
}

TEST(EffectFileLoad, Zd2NameFallsBackToTheTableNameAndThenTheFileStem) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir() / "zd2" / "G1_FOUR" / "PHASER.ZD2");
  Bytes b = fixture("zd2/G1_FOUR/PHASER.ZD2");
  ASSERT_EQ(load_effect_file("PHASER.ZD2", b)->name, "Phaser");

  // A blank header name: the table's effect-record name, cleaned of a control character.
  std::memset(b.data() + 0x64, ' ', 11);
  // The name to change is known by its runtime address, so the way to it leads through the DATA
  // chunk, the ELF object inside it and the section that holds the address.
  const auto header = formats::parse_zd2_header(b);
  ASSERT_TRUE(header);
  const auto data = formats::find_chunk(*header, formats::chunk_tag("DATA"));
  ASSERT_TRUE(data);
  const auto elf = formats::parse_elf32(std::span(b).subspan(data->data_offset, data->length));
  ASSERT_TRUE(elf);
  const auto table = formats::load_zd2(b);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->name, "Phaser");
  // The effect record is the table's second entry, so the size of one entry is skipped: 56 bytes
  // in a wide table, 48 otherwise.
  const std::uint32_t entry = table->wide ? 56 : 48;
  const std::size_t record = file_offset_of(*elf, data->data_offset, table->address + entry);
  // Proves that the computed offset really points at the name and its ending zero before anything
  // is overwritten.
  ASSERT_EQ(std::memcmp(b.data() + record, "Phaser\0", 7), 0);
  // Replaces the ending zero, so the name now runs on into a control character that the loader has
  // to remove.
  b[record + 6] = 0x07;
  EXPECT_EQ(load_effect_file("dir/PHASER.ZD2", b)->name, "Phaser");

  // Neither name: the file stem of the path.
  std::memset(b.data() + record, 0, 7);
  EXPECT_EQ(load_effect_file("dir/PHASER.ZD2", b)->name, "PHASER");
}

TEST(EffectFileLoad, Zd2CategoryAndCostComeFromTheInfoChunk) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir() / "zd2" / "G1_FOUR" / "FDBMAN1U.ZD2");
  Bytes b = fixture("zd2/G1_FOUR/FDBMAN1U.ZD2");
  const auto entry = load_effect_file("FDBMAN1U.ZD2", b);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, EffectId::zd2(0x04000028));
  EXPECT_EQ(entry->family, 4);
  EXPECT_EQ(entry->category, Category::Amp);
  EXPECT_TRUE(entry->cpu_cost.has_value());

  // The real corrections of this effect: the knob "Input" shows 1 as BRIGHT, the knobs of
  // range 110 with a display routine are shown 10 up.
  ASSERT_FALSE(entry->knobs.empty());
  for (const Knob& k : entry->knobs) {
    SCOPED_TRACE(k.name);
    const DisplayMap want = k.name == "Input" ? DisplayMap{{1, "BRIGHT"}} : DisplayMap{};
    EXPECT_EQ(k.display_map, want);
    EXPECT_EQ(k.display_offset, k.max == 110 && k.firmware_rendered ? 10 : 0);
  }

  const auto header = formats::parse_zd2_header(b);
  ASSERT_TRUE(header);
  const auto info = formats::find_chunk(*header, formats::chunk_tag("INFO"));
  ASSERT_TRUE(info);
  // A chunk's tag and length take four bytes each and stand right before its data, so the tag
  // starts 8 bytes earlier.
  const std::size_t tag_at = info->data_offset - 8;

  Bytes negative = b;  // a negative cost is no cost
  // 0xBF800000 is -1.0 as a float. The cost is read from byte 16 of the chunk's data.
  put_le32(negative, info->data_offset + 16, 0xBF800000u);
  EXPECT_EQ(load_effect_file("FDBMAN1U.ZD2", negative)->cpu_cost, std::nullopt);

  Bytes unknown = b;  // a category text that names no category
  std::memcpy(unknown.data() + info->data_offset + 4, "XYZ", 3);
  EXPECT_EQ(load_effect_file("FDBMAN1U.ZD2", unknown)->category, Category::None);

  // Renaming the tag leaves the lengths alone, so the other chunks are still found. The file must
  // still load with the same knobs, which shows that category and cost are all it loses.
  std::memcpy(b.data() + tag_at, "INFX", 4);  // no "INFO" chunk any more
  const auto without = load_effect_file("FDBMAN1U.ZD2", b);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->category, Category::None);
  EXPECT_EQ(without->cpu_cost, std::nullopt);
  EXPECT_EQ(without->knobs, entry->knobs);
}

TEST(EffectFileLoad, ZdlKnobsCategoryAndFamily) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir() / "zdl" / "BOOSTER.ZDL");
  Bytes b = fixture("zdl/BOOSTER.ZDL");
  const auto entry = load_effect_file("zdl/BOOSTER.ZDL", b);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Booster");
  EXPECT_EQ(entry->category, Category::Drv);
  EXPECT_EQ(entry->family, 0);
  EXPECT_EQ(entry->id.format(), EffectFormat::Zdl);
  ASSERT_EQ(entry->knobs.size(), 3u);
  EXPECT_EQ(entry->knobs[0].name, "Gain");

  // An effect-type image with more entries than the census has knobs adds placeholders.
  const auto header = formats::parse_zdl_header(b);
  ASSERT_TRUE(header);
  const auto elf = formats::parse_elf32(std::span(b).subspan(header->elf_offset));
  ASSERT_TRUE(elf);
  // Stays empty if the symbol is missing, and the check after the loop then stops the test before
  // it writes anywhere.
  std::optional<std::uint32_t> image;
  for (const formats::ElfSymbol& s : elf->symbols) {
    if (s.name == "effectTypeImageInfo") image = s.value;
  }
  ASSERT_TRUE(image);
  Bytes wider = b;
  // The entry count stands 32 bytes into the image information. The symbol gives a runtime
  // address, which must first be turned into a file offset. The change goes into a copy because B
  // is used again below.
  put_le32(wider, file_offset_of(*elf, header->elf_offset, *image + 32), 5);
  const auto widened = load_effect_file("BOOSTER.ZDL", wider);
  ASSERT_TRUE(widened);
  // The three real knobs come first and keep their places; the two extra entries are filled up
  // behind them as P4 and P5.
  ASSERT_EQ(widened->knobs.size(), 5u);
  EXPECT_EQ(widened->knobs[2].name, entry->knobs[2].name);
  // Compares the whole knob, so a placeholder has to be a default knob with nothing but its name
  // set.
  Knob p4;
  p4.name = "P4";
  EXPECT_EQ(widened->knobs[3], p4);
  EXPECT_EQ(widened->knobs[4].name, "P5");

  // The category code is the big-endian word at 0x42; its high byte is the family.
  b[0x42] = 0x40;
  b[0x43] = 0x01;
  const auto bass = load_effect_file("BOOSTER.ZDL", b);
  ASSERT_TRUE(bass);
  EXPECT_EQ(bass->category, Category::BassDrv);
  EXPECT_EQ(bass->family, 0x40);
  // Code 0x000A, or 10, names no category. The effect still loads, since an unknown code is no
  // error.
  b[0x42] = 0x00;
  b[0x43] = 0x0A;
  EXPECT_EQ(load_effect_file("BOOSTER.ZDL", b)->category, Category::None);
}

}  // namespace
}  // namespace quimbo::import
