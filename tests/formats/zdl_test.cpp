#include "formats/zdl.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elf_builder.hpp"
#include "formats/bytes.hpp"
#include "formats/zdl_validate.hpp"
#include "shared_data.hpp"

namespace qf = quimbo::formats;
using quimbo::test::put32;

namespace {

std::vector<std::uint8_t> zdl_bytes(std::size_t size, std::size_t magic_at, std::size_t elf_at) {
  std::vector<std::uint8_t> b(size, 0x20);
  std::memcpy(b.data() + magic_at, "ZOOM EFFECT DLL", 15);
  if (elf_at + 4 <= size) std::memcpy(b.data() + elf_at, "\x7F" "ELF", 4);
  return b;
}

std::string header_result(const std::vector<std::uint8_t>& b) {
  const auto h = qf::parse_zdl_header(b);
  return h ? "elf at " + std::to_string(h->elf_offset) : h.error().text();
}

}  // namespace

TEST(ZdlHeader, MagicWindowAndErrors) {
  EXPECT_EQ(header_result(zdl_bytes(71, 0, 40)), "parse error: ZDL too short for header");
  EXPECT_EQ(header_result(zdl_bytes(600, 497, 100)), "elf at 100");  // the magic ends at byte 511
  EXPECT_EQ(header_result(zdl_bytes(600, 498, 100)), "parse error: not a ZDL: missing ZOOM EFFECT DLL magic");
  EXPECT_EQ(header_result(zdl_bytes(600, 100, 508)), "elf at 508");
  EXPECT_EQ(header_result(zdl_bytes(600, 100, 509)), "parse error: not a ZDL: inner ELF header not found");
  // The search for the object starts at 0, not behind the magic text.
  EXPECT_EQ(header_result(zdl_bytes(600, 300, 80)), "elf at 80");
}

TEST(ZdlHeader, FixedFields) {
  auto b = zdl_bytes(600, 100, 200);
  b[0x40] = 0x05, b[0x41] = 0x10, b[0x42] = 0x10, b[0x43] = 0x05;
  std::memcpy(b.data() + 0x44, "1.10", 4);
  auto h = qf::parse_zdl_header(b);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->word40, 0x1005);
  EXPECT_EQ(h->category_code, 0x1005);
  EXPECT_EQ(h->version, "1.10");
  EXPECT_FALSE(h->size_block.has_value());

  b[0x47] = 0;
  std::memcpy(b.data() + 4, "SIZE", 4);
  put32(b, 8, 8);
  put32(b, 12, 180);
  put32(b, 16, 400);
  h = qf::parse_zdl_header(b);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->version, "1.1");
  ASSERT_TRUE(h->size_block.has_value());
  EXPECT_EQ(*h->size_block, (qf::ZdlSizeBlock{8, 180, 400, 580, 200}));
}

namespace {

// A chunk stream from offset 4: (tag, data) pairs, then the object's magic.
std::vector<std::uint8_t> chunk_file(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& chunks) {
  std::vector<std::uint8_t> b(4, 0);
  for (const auto& [tag, data] : chunks) {
    b.insert(b.end(), tag.begin(), tag.end());
    quimbo::test::append32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  }
  b.insert(b.end(), {0x7F, 'E', 'L', 'F'});
  b.resize(b.size() + 64, 0);
  return b;
}

std::vector<std::uint8_t> cabinet_data(std::size_t length) {
  std::vector<std::uint8_t> d(length, 0);
  put32(d, 0, 0xCAB1);
  std::memcpy(d.data() + 4, "Name1", 5);
  std::memcpy(d.data() + 12, "EightChr", 8);
  std::memcpy(d.data() + 20, "N3", 2);
  for (std::size_t i = 28; i < length; ++i) d[i] = static_cast<std::uint8_t>(i);
  return d;
}

}  // namespace

TEST(ZdlCabinet, ChunkWalk) {
  const auto found = qf::find_cabinet_chunk(chunk_file({{"SIZE", {1, 2, 3, 4, 5, 6, 7, 8}}, {"BCAB", cabinet_data(60)}}));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->names[0], "Name1");
  EXPECT_EQ(found->names[1], "EightChr");
  EXPECT_EQ(found->names[2], "N3");
  EXPECT_EQ(found->payload.size(), 32u);
  EXPECT_EQ(found->payload[0], 28);
  EXPECT_EQ(qf::tag_text(found->tag), "BCAB");
  EXPECT_EQ(found->first_word, 0xCAB1u);

  // A cabinet chunk of 28 bytes is skipped like any other; the walk goes on to the next.
  const auto second = qf::find_cabinet_chunk(chunk_file({{"CABI", cabinet_data(28)}, {"CABI", cabinet_data(29)}}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->payload.size(), 1u);

  EXPECT_FALSE(qf::find_cabinet_chunk(chunk_file({{"SiZE", {}}, {"BCAB", cabinet_data(60)}})).has_value());
  auto past = chunk_file({{"BCAB", cabinet_data(60)}});
  put32(past, 8, 0xFFFFFFF0u);  // the length runs past the end of the file
  EXPECT_FALSE(qf::find_cabinet_chunk(past).has_value());
  EXPECT_FALSE(qf::find_cabinet_chunk(std::vector<std::uint8_t>(100, 'A')).has_value());  // no object
}

namespace {

constexpr std::uint32_t kBase = 0x80000000u;

// A ZDL census fixture: a data segment at kBase holding a 48-byte-entry table and whatever the
// test puts behind it, plus the symbols the test names.
struct CensusFixture {
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(0x1000, 0);
  std::vector<qf::ElfSymbol> symbols;
  qf::ZdlHeader header;

  void entry(std::size_t i, const std::string& name, std::uint32_t max, std::uint32_t flags, std::uint32_t getstr = 0) {
    const std::size_t x = 48 * i;
    std::memcpy(data.data() + x, name.data(), name.size());
    put32(data, x + 12, max);
    put32(data, x + 16, max / 2);
    put32(data, x + 20, 0x10000 + max);  // only the low 16 bits count
    put32(data, x + 24, 7);
    put32(data, x + 36, getstr);
    put32(data, x + 44, flags);
  }
  // entry 0 "OnOff", entry 1 NAME, then knobs with the last one marked.
  void table(const std::string& name, const std::vector<std::string>& knobs) {
    entry(0, "OnOff", 1, 0);
    entry(1, name, 0, 0);
    for (std::size_t k = 0; k < knobs.size(); ++k) entry(k + 2, knobs[k], 2, k + 1 == knobs.size() ? 0x4 : 0);
  }
  void text(std::size_t at, const std::string& s) { std::memcpy(data.data() + at, s.c_str(), s.size() + 1); }
  qf::ZdlCensus run(std::size_t file_len = 5000) const {
    qf::ElfFile elf;
    elf.segments.push_back({kBase, data});
    elf.segment_flags.push_back(4);  // read-only data
    elf.symbols = symbols;
    elf.elf_class = 1, elf.data_encoding = 1, elf.object_type = 3, elf.machine = 140;
    return qf::census_zdl_symbols(file_len, header, elf);
  }
};

qf::ElfSymbol sym(std::string name, std::uint32_t value, std::uint32_t size = 0) { return {std::move(name), value, size, 1}; }

}  // namespace

TEST(ZdlCensus, NamesTableAndKnobs) {
  CensusFixture f;
  f.table(" Booster\x01", {"Gain", "Tone", "Level"});
  f.symbols = {sym("OnOffDecoy", kBase + 48), sym("Dll_Booster", 0x2A0), sym("Booster", kBase, 240)};
  const qf::ZdlCensus c = f.run();
  EXPECT_EQ(c.dll_name, "Booster");
  EXPECT_EQ(c.table_symbol, "Booster");
  EXPECT_EQ(c.effect_name, "Booster");
  EXPECT_EQ(c.entry_count, 5u);
  EXPECT_EQ(c.knob_entry_count, 3u);
  ASSERT_EQ(c.knobs.size(), 3u);
  EXPECT_EQ(c.knobs[2].name, "Level");
  EXPECT_EQ(c.knobs[0].max, 2);
  EXPECT_EQ(c.knobs[0].pedal_max, 2);
  EXPECT_EQ(c.knobs[0].numeric_max, 7);
  EXPECT_EQ(c.elf_identity, "class=1 data=1 type=3 machine=140");

  // Without a Dll_ symbol the table is found by its "OnOff" entry.
  f.symbols = {sym("other", kBase + 48), sym("tbl", kBase, 240)};
  const qf::ZdlCensus by_text = f.run();
  EXPECT_FALSE(by_text.dll_name.has_value());
  EXPECT_EQ(by_text.table_symbol, "tbl");
  EXPECT_EQ(by_text.knobs.size(), 3u);

  // No table at all: no knobs, no effect name.
  f.symbols = {sym("other", kBase + 48)};
  const qf::ZdlCensus none = f.run();
  EXPECT_FALSE(none.table_symbol.has_value());
  EXPECT_TRUE(none.knobs.empty());
  EXPECT_FALSE(none.effect_name.has_value());
  EXPECT_FALSE(none.entry_count.has_value());
}

TEST(ZdlCensus, EntryWalks) {
  CensusFixture f;
  f.table("Fx", {"A", "B", "C", "D"});  // the marker is on entry 5
  f.symbols = {sym("T", kBase)};
  qf::ZdlCensus c = f.run();
  EXPECT_EQ(c.entry_count, 6u);
  EXPECT_EQ(c.knob_entry_count, 4u);
  EXPECT_EQ(c.knobs.size(), 4u);

  // 70 named entries without a marker: no counts, and the knob walk stops after 64 entries.
  CensusFixture g;
  g.data.resize(48 * 72, 0);
  g.entry(0, "OnOff", 1, 0);
  for (std::size_t i = 1; i < 70; ++i) g.entry(i, "K" + std::to_string(i), 3, 0);
  g.symbols = {sym("T", kBase)};
  c = g.run();
  EXPECT_FALSE(c.entry_count.has_value());
  EXPECT_FALSE(c.knob_entry_count.has_value());
  EXPECT_EQ(c.knobs.size(), 62u);

  // An entry without a name cuts the list there.
  CensusFixture h;
  h.table("Fx", {"A", "\x01", "C"});
  h.symbols = {sym("T", kBase)};
  EXPECT_EQ(h.run().knobs.size(), 1u);
}

TEST(ZdlCensus, DisplayTablesMatchKnobs) {
  CensusFixture f;
  f.table("Fx", {"Type", "Mix-Lvl", "Rate", "Depth", "Sync"});
  // Pointer form: three words pointing at texts in the data segment.
  f.text(0x400, "Lo");
  f.text(0x410, "Mid\x01");
  f.text(0x420, "Hi");
  put32(f.data, 0x300, kBase + 0x400);
  put32(f.data, 0x304, kBase + 0x410);
  put32(f.data, 0x308, kBase + 0x420);
  // Inline form: two texts separated and ended by zero bytes (10 bytes).
  std::memcpy(f.data.data() + 0x500, "Soft\0Hard\0", 10);
  // Three texts for a knob of max 2 by count; there are several such knobs, so this is dropped.
  std::memcpy(f.data.data() + 0x600, "x\0y\0z\0", 6);
  f.symbols = {sym("T", kBase),
               sym("disp_prm_type", kBase + 0x300, 12),
               sym("disp_prm_BPM_sync", kBase + 0x500, 10),
               sym("disp_prm_fooBPM_sync", kBase + 0x500, 10),
               sym("disp_prm_MIX_LVL", kBase + 0x500, 10),
               sym("disp_prm_none", kBase + 0x600, 6),
               sym("disp_prm_empty", kBase + 0x700, 0)};
  const qf::ZdlCensus c = f.run();
  ASSERT_EQ(c.knobs.size(), 5u);
  EXPECT_EQ(c.knobs[0].enum_texts, (std::vector<std::string>{"Lo", "Mid", "Hi"}));  // whatever its max
  EXPECT_EQ(c.knobs[1].enum_texts, (std::vector<std::string>{"Soft", "Hard"}));  // case and punctuation ignored
  for (std::size_t k = 2; k < 5; ++k) EXPECT_TRUE(c.knobs[k].enum_texts.empty()) << k;

  // With one knob of max 2 left, the three-text table finds it by count.
  CensusFixture g = f;
  g.table("Fx", {"Type", "Mix-Lvl", "Rate"});
  g.entry(3, "Mix-Lvl", 5, 0);
  g.entry(4, "Rate", 9, 0x4);
  g.entry(2, "Type", 2, 0);
  g.symbols = {sym("T", kBase), sym("disp_prm_xx", kBase + 0x600, 6)};
  const qf::ZdlCensus by_count = g.run();
  ASSERT_EQ(by_count.knobs.size(), 3u);
  EXPECT_EQ(by_count.knobs[0].enum_texts, (std::vector<std::string>{"x", "y", "z"}));
}

TEST(ZdlCensus, HeaderDerivedFields) {
  CensusFixture f;
  f.header.category_code = 0x1005;
  f.header.word40 = 0x0041;
  EXPECT_EQ(f.run().effect_id, 0x82000Au);
  f.header.word40 = 0x3FFF;
  f.header.category_code = 0x000F;
  EXPECT_EQ(f.run().effect_id, (0x7Fu << 17) | (0x7Fu << 8) | (15u << 1));
  f.header.category_code = 0x0010;
  EXPECT_FALSE(f.run().effect_id.has_value());

  EXPECT_EQ(f.run(4090).block_count, 1u);
  EXPECT_EQ(f.run(4091).block_count, 2u);
  EXPECT_EQ(f.run(4091).block_payload, 4090u);

  EXPECT_EQ(f.run().size_check.verdict, qf::SizeCheck::Verdict::Absent);
  f.header.elf_offset = 76;
  f.header.size_block = qf::ZdlSizeBlock{8, 56, 4924, 4980, 76};
  EXPECT_EQ(f.run().size_check.verdict, qf::SizeCheck::Verdict::Consistent);
  f.header.size_block->body_size = 4925;
  const qf::SizeCheck bad = f.run().size_check;
  EXPECT_EQ(bad.verdict, qf::SizeCheck::Verdict::Inconsistent);
  EXPECT_EQ(bad.declared_total, 4981u);
  EXPECT_EQ(bad.rest_len, 4980u);

  f.symbols = {sym("a_edit", 0), sym("_edit", 0), sym("edit", 0), sym("picEffectType_", 0), sym("picEffectType", 0)};
  EXPECT_EQ(f.run().edit_symbol_count, 2u);
  EXPECT_EQ(f.run().pic_effect_type_count, 1u);
}

// The processing cost is a float from the module: NaN, infinite or negative values are absent.
TEST(ZdlCensus, ProcessingCost) {
  CensusFixture f;
  f.table("Fx", {"A"});
  f.symbols = {sym("T", kBase), sym("effectTypeImageInfo", kBase + 0x800)};
  put32(f.data, 0x800 + 32, 3);
  put32(f.data, 88, 0x41F3AE14u);
  EXPECT_FLOAT_EQ(f.run().record_word40.value_or(-1), 30.46f);
  EXPECT_EQ(f.run().effect_type_image_word, 3u);
  for (std::uint32_t bits : {0x7FC00000u, 0x7F800000u, 0xBF800000u}) {
    put32(f.data, 88, bits);
    EXPECT_FALSE(f.run().record_word40.has_value()) << std::hex << bits;
  }
}

TEST(ZdlLoad, ErrorsPassThroughUnchanged) {
  auto b = zdl_bytes(600, 100, 200);  // an object of 400 bytes: a magic, then blanks
  const auto r = qf::load_zdl(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "parse error: program header table truncated");  // no prefix
  b.resize(240);
  EXPECT_EQ(qf::load_zdl(b).error().text(), "parse error: ELF header truncated");
}

TEST(ZdlLoad, RealBooster) {
  const auto path = quimbo::test::fixtures_dir() / "zdl" / "BOOSTER.ZDL";
  QUIMBO_REQUIRE_PATH(path);
  const auto bytes = quimbo::test::read_file(path);
  const auto c = qf::load_zdl(bytes);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->dll_name, "Booster");
  EXPECT_EQ(c->table_symbol, "Booster");
  EXPECT_EQ(c->effect_name, "Booster");
  EXPECT_EQ(c->soname, "ZDL_DRV_Booster.out");
  EXPECT_EQ(c->version, "1.00");
  EXPECT_EQ(c->elf_offset, 76u);
  EXPECT_EQ(c->size_check.verdict, qf::SizeCheck::Verdict::Consistent);
  ASSERT_EQ(c->knobs.size(), 3u);
  EXPECT_EQ(c->knobs[0].name, "Gain");
  EXPECT_EQ(c->knobs[1].name, "Tone");
  EXPECT_EQ(c->knobs[2].name, "Level");
  EXPECT_EQ(c->knobs[2].max, 150);
  EXPECT_EQ(c->relocation_count, 19u);
  EXPECT_EQ(c->edit_symbol_count, 3u);
  EXPECT_EQ(c->pic_effect_type_count, 1u);
  EXPECT_FALSE(qf::find_cabinet_chunk(bytes).has_value());
}
