/*
 * Checks the reading of ZD2 files from the outside in, mostly on small files built in memory. The
 * header parser turns the bytes into fixed fields and a list of chunks given by offset and length.
 * The info reader needs that header together with the same bytes, while the loader takes the bytes
 * alone, parses the header itself and goes on to the ELF object inside the first DATA chunk. Exact
 * error texts pin which layer refuses a file, and a last test takes a real module through all of
 * these steps.
 */
#include "formats/zd2.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elf_builder.hpp"
#include "formats/bytes.hpp"
#include "shared_data.hpp"

namespace qf = quimbo::formats;
using quimbo::test::put32;

namespace {

// A ZD2 file: the 128-byte header, the chunks, then a 16-byte trailer.
std::vector<std::uint8_t> zd2_file(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& chunks,
                                   std::size_t gap = 0) {
  // Tags and data are written as given, so a test can pass an invalid tag. The gap puts zero bytes
  // between the last chunk and the trailer, where the reader expects either another chunk or
  // nothing. With no chunks and no gap the size is 128 + 16 = 144, the smallest file the parser
  // accepts.
  std::vector<std::uint8_t> b(0x80, 0);
  std::memcpy(b.data(), "ZDLF", 4);
  for (const auto& [tag, data] : chunks) {
    b.insert(b.end(), tag.begin(), tag.end());
    quimbo::test::append32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  }
  b.resize(b.size() + gap + 16, 0);
  return b;
}

std::string header_error(const std::vector<std::uint8_t>& b) {
  const auto h = qf::parse_zd2_header(b);
  return h ? "ok" : h.error().text();
}

}  // namespace

TEST(Zd2Header, FixedFields) {
  auto b = zd2_file({});
  ASSERT_EQ(b.size(), 144u);
  // The two words at 4 and 8 are read as one little-endian 64-bit value, so the word at 8 becomes
  // its upper half.
  put32(b, 4, 0x01020304), put32(b, 8, 0x05060708), put32(b, 0x0C, 0xABCD);
  // Offsets 0x12 and 0x28 each hold the middle one of three flags, so a reader that starts one
  // byte early or late sets the wrong entry. The family has its own byte at 0x5F and isn't derived
  // from the effect id.
  b[0x12] = 7, b[0x28] = 1, b[0x58] = 0x42, b[0x5F] = 0x08;
  put32(b, 0x60, 0x04000021);
  std::memcpy(b.data() + 0x59, "ABCDE", 5);
  std::memcpy(b.data() + 0x64, "Comp", 4);
  std::memcpy(b.data() + 0x6F, "long", 4);
  auto h = qf::parse_zd2_header(b);
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_TRUE(h->chunks.empty());
  EXPECT_EQ(h->word04, 0x0506070801020304u);
  EXPECT_EQ(h->word0c, 0xABCDu);
  EXPECT_EQ(h->flags_a, (std::array<bool, 3>{false, true, false}));
  EXPECT_EQ(h->flags_b, (std::array<bool, 3>{false, true, false}));
  EXPECT_EQ(h->byte58, 0x42);
  EXPECT_EQ(h->short_text, "ABCDE");
  EXPECT_EQ(h->family, 0x08);
  EXPECT_EQ(h->effect_id, 0x04000021u);
  EXPECT_EQ(h->name, "Comp");
  EXPECT_EQ(h->long_text, "long");
  // Eleven name bytes without a zero: all eleven, and 0x6f starts the next field.
  std::memcpy(b.data() + 0x64, "ABCDEFGHIJK", 11);
  h = qf::parse_zd2_header(b);
  EXPECT_EQ(h->name, "ABCDEFGHIJK");
  EXPECT_EQ(h->long_text, "long");
}

TEST(Zd2Header, ChunkStreamErrors) {
  auto short_file = zd2_file({});
  short_file.pop_back();
  EXPECT_EQ(header_error(short_file), "parse error: ZD2 too short for a header");
  auto no_magic = zd2_file({});
  no_magic[3] = 'G';
  EXPECT_EQ(header_error(no_magic), "parse error: not a ZD2: missing ZDLF magic");
  // INFO's data end at 0x8C and the trailer starts at 0x8F. The 3 bytes between are too few for an
  // 8-byte chunk head, yet they aren't ignored as padding.
  EXPECT_EQ(header_error(zd2_file({{"INFO", std::vector<std::uint8_t>(4)}}, 3)),
            "parse error: ZD2 chunk stream ends at 0x8c, 3 bytes short of the 16-byte trailer");
  // The empty INFO chunk takes just its 8-byte head, which puts the second tag at 0x88. This
  // message lists the tag's bytes in hexadecimal.
  EXPECT_EQ(header_error(zd2_file({{"INFO", {}}, {"DaTA", {}}})),
            "parse error: ZD2 chunk tag at 0x88 is not a printable tag: [44, 61, 54, 41]");
  auto past = zd2_file({{"DATA", std::vector<std::uint8_t>(8)}});
  // The data start at 0x88 and the stream ends at 0x90, so a ninth byte would come from the
  // trailer. It exists in the file but doesn't belong to the stream.
  put32(past, 0x84, 9);
  EXPECT_EQ(header_error(past), "parse error: ZD2 chunk DATA at 0x80 declares 9 bytes, past the end of the stream");
  // In 32 bits, 0x88 + 0xFFFFFFFF would come out as 0x87, which looks like a position inside the
  // file.
  put32(past, 0x84, 0xFFFFFFFFu);  // no wrap-around in the end position
  EXPECT_EQ(header_error(past),
            "parse error: ZD2 chunk DATA at 0x80 declares 4294967295 bytes, past the end of the stream");

  const auto ok = qf::parse_zd2_header(zd2_file({{"INFO", std::vector<std::uint8_t>(3)}, {"DATA", {1}}}));
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->chunks.size(), 2u);
  // Chunks follow each other without alignment: after INFO's 3 bytes the next tag sits at 0x8B and
  // its data at 0x93.
  EXPECT_EQ(ok->chunks[1].data_offset, 0x80u + 8 + 3 + 8);
  EXPECT_EQ(ok->chunks[1].length, 1u);
  EXPECT_EQ(qf::tag_text(ok->chunks[1].tag), "DATA");
}

TEST(Zd2Info, CategoryAndCost) {
  std::vector<std::uint8_t> info(20, 0);
  std::memcpy(info.data() + 4, "MOD", 3);
  // Both texts fill their fields with no zero between them: 4 + 3 = 7 and 7 + 9 = 16, where the
  // cost begins. Each must be cut by its width.
  std::memcpy(info.data() + 7, "ninechars", 9);
  put32(info, 16, 0x41480000u);  // 12.5f
  auto file = zd2_file({{"INFO", info}});
  auto i = qf::read_zd2_info(file, *qf::parse_zd2_header(file));
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(i->category_name, "MOD");
  EXPECT_EQ(i->text, "ninechars");
  EXPECT_EQ(i->cpu_cost, 12.5f);

  put32(info, 16, 0xC1480000u);  // -12.5: not a cost
  // The file holds a copy of the info bytes, so it is built again after each change. A negative
  // cost is left empty while the other fields still read; one byte under 20 makes the whole result
  // empty.
  file = zd2_file({{"INFO", info}});
  i = qf::read_zd2_info(file, *qf::parse_zd2_header(file));
  ASSERT_TRUE(i.has_value());
  EXPECT_FALSE(i->cpu_cost.has_value());

  info.resize(19);
  file = zd2_file({{"INFO", info}});
  EXPECT_FALSE(qf::read_zd2_info(file, *qf::parse_zd2_header(file)).has_value());
}

TEST(Zd2Load, ErrorsAreWrapped) {
  std::vector<std::uint8_t> tiny(100, 0);
  // The inner error keeps its own prefix, hence the doubled "parse error". These 100 bytes also
  // lack the magic, so the length is checked first.
  EXPECT_EQ(qf::load_zd2(tiny).error().text(), "parse error: ZD2 header: parse error: ZD2 too short for a header");
  EXPECT_EQ(qf::load_zd2(zd2_file({})).error().text(), "parse error: no DATA chunk");
  EXPECT_EQ(qf::load_zd2(zd2_file({{"DATA", {0x7F, 'E', 'L', 'F'}}})).error().text(),
            "parse error: inner ELF: parse error: ELF header truncated");
  // The first DATA chunk is the one used.
  quimbo::test::TestElf empty;
  EXPECT_EQ(qf::load_zd2(zd2_file({{"DATA", {1, 2, 3}}, {"DATA", empty.build()}})).error().text(),
            "parse error: inner ELF: parse error: ELF header truncated");
  // With the valid object first, loading gets past the ELF parser and stops only at the missing
  // descriptor table, so the broken second chunk is never the cause.
  EXPECT_EQ(qf::load_zd2(zd2_file({{"DATA", empty.build()}, {"DATA", {1, 2, 3}}})).error().text(),
            "parse error: no Dll descriptor table (no OnOff entry-0 symbol) found");
}

TEST(Zd2Load, RealModuleWithTrailingDummyKnobs) {
  const auto path = quimbo::test::fixtures_dir() / "zd2" / "B1_FOUR" / "AC370_1U.ZD2";
  QUIMBO_REQUIRE_PATH(path);
  const auto bytes = quimbo::test::read_file(path);
  const auto header = qf::parse_zd2_header(bytes);
  ASSERT_TRUE(header.has_value()) << header.error().text();
  EXPECT_EQ(header->effect_id, 0x4800061u);
  const auto table = qf::load_zd2(bytes);
  ASSERT_TRUE(table.has_value()) << table.error().text();
  EXPECT_TRUE(table->wide);
  std::vector<std::string> names;
  for (const auto& k : table->knobs) names.push_back(k.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Bass", "MID-F", "MID", "Treble", "Gain", "BRGHT", "VOL", "Dummy", "Dummy"}));
  // The result is the number of knobs before the trailing dummies, 9 - 2 = 7. The table itself
  // still lists all nine.
  EXPECT_EQ(qf::trim_dummy_knobs(*table), 7u);
  const auto info = qf::read_zd2_info(bytes, *header);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->category_name, "AMP");
}
