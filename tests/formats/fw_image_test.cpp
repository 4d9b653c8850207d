// The firmware BIN reader, its block chains and the region list, over BINs built by the fixture
// writer (some carrying real effect modules as their files).
#include "formats/fw_image.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/tipa.hpp"
#include "fw_writer.hpp"
#include "shared_data.hpp"

namespace quimbo::formats {

// Readable failure output for regions.
void PrintTo(const UpdaterRegion& r, std::ostream* os) {
  *os << "{kind " << int(r.kind) << ", offset 0x" << std::hex << r.offset << ", length 0x" << r.length;
  if (r.first_load) *os << ", first load 0x" << *r.first_load;
  *os << std::dec << "}";
}

namespace {

namespace fw = quimbo::test::fw;
using Buf = std::vector<std::uint8_t>;

// Turns an unexpected success into "(parsed)", so the comparison fails with a readable value
// instead of asking a good result for its error.
std::string parse_failure(const Buf& payload) {
  const auto bin = parse_firmware_bin(payload);
  return bin ? std::string("(parsed)") : bin.error().text();
}

std::vector<std::string> names(const FirmwareBin& bin) {
  std::vector<std::string> out;
  for (const auto& e : bin.entries) out.push_back(e.name);
  return out;
}

TEST(FirmwareBin, FailsWithoutPatternPayloadOrTable) {
  // The first five bytes of the start pattern do not count as a match; the twelve-byte buffer
  // below goes on with 00 and gets as far as the length check.
  EXPECT_EQ(parse_failure(Buf{0x55, 0xAA, 0x00, 0x01, 0x04}), "parse error: firmware BIN start pattern not found");
  EXPECT_EQ(parse_failure(Buf(0x20000, 0x00)), "parse error: firmware BIN start pattern not found");
  // Nine bytes from the pattern on: no room for the block count.
  Buf nine = {1, 2, 3, 0x55, 0xAA, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x07};
  EXPECT_EQ(parse_failure(nine), "parse error: firmware payload too short");
  // 0x3007 bytes from the pattern on: the first header does not fit, though its bytes do.
  fw::BinWriter w;
  w.lead(5).table_header(0x3000).cut(0x3007);
  EXPECT_EQ(parse_failure(w.bytes()), "parse error: no valid firmware file table found");
  // A header takes 8 bytes, so 0x3000 + 8 from the pattern on is just enough to parse; the table
  // then has no room for entries, which is no error.
  w.cut(0x3008);
  EXPECT_TRUE(parse_firmware_bin(w.bytes()).has_value());
  // A table-sized payload whose headers all lack A5.
  fw::BinWriter none;
  none.table_header(0x3000, 0xA4).table_header(0x5000, 0x00);
  EXPECT_EQ(parse_failure(none.bytes()), "parse error: no valid firmware file table found");
}

TEST(FirmwareBin, ChoosesTheTableHeaderByItsMarkBytes) {
  struct Case {
    const char* what;
    std::vector<std::array<std::uint8_t, 4>> headers;  // table / 0x1000, byte 1, byte 4, byte 5
    std::string expected_first_name;
  };
  // Byte 1 must be A5 and byte 5 FF for a header to count, and byte 4 of FF makes it a full one.
  // The first full header wins wherever it stands; failing that, the last half header does. In the
  // fourth case 0x7000 is taken between half headers at 0x3000 and 0x9000.
  const std::vector<Case> cases = {
      {"only the header at 0x5000 carries A5", {{3, 0xA4, 0xFF, 0xFF}, {5, 0xA5, 0xFF, 0xFF}}, "T5"},
      {"full headers at 0x3000 and 0x5000: the first wins", {{3, 0xA5, 0xFF, 0xFF}, {5, 0xA5, 0xFF, 0xFF}}, "T3"},
      {"half headers only: the latest wins", {{3, 0xA5, 0x00, 0xFF}, {5, 0xA5, 0x12, 0xFF}}, "T5"},
      {"a full header after half ones is taken", {{3, 0xA5, 0x00, 0xFF}, {7, 0xA5, 0xFF, 0xFF}, {9, 0xA5, 0, 0xFF}}, "T7"},
      {"byte 5 must be FF", {{3, 0xA5, 0xFF, 0xFF}, {5, 0xA5, 0xFF, 0xFE}}, "T3"},
      {"the header at 0x9000", {{9, 0xA5, 0x00, 0xFF}}, "T9"},
  };
  for (const Case& c : cases) {
    fw::BinWriter w;
    w.lead(17);
    for (const auto& h : c.headers) {
      const std::size_t t = std::size_t{h[0]} * 0x1000;
      w.table_header(t, h[1], h[2], h[3]);
      // The first name in a table spells its own address, so the result tells which table was
      // read.
      w.entries_at(t).entry("T" + std::to_string(h[0]), 0, 0);
    }
    // These go behind the T entries already placed, or become the first entry where no header was
    // written, so a wrongly chosen table shows up as "ALL".
    for (std::size_t t : {0x3000u, 0x5000u, 0x7000u, 0x9000u}) w.entries_at(t).entry("ALL", 0, 0);
    const auto bin = parse_firmware_bin(w.bytes());
    ASSERT_TRUE(bin) << c.what << ": " << bin.error().text();
    EXPECT_EQ(bin->start, 17u) << c.what;
    ASSERT_FALSE(bin->entries.empty()) << c.what;
    EXPECT_EQ(bin->entries[0].name, c.expected_first_name) << c.what;
  }
}

TEST(FirmwareBin, ReadsEntryNamesSizesAndBlocks) {
  fw::BinWriter w;
  w.block_count(9).table_header(0x3000);
  w.entry("CMN_DRV.ZDL", 3, 0x1234);
  w.entry(fw::BinEntry{1, 2, fw::Bytes(12, 0xFF)});  // all FF: left out
  w.entry("            ", 1, 2);                     // all spaces: left out
  // 0x07 is dropped and reading goes on, while 0xFF ends the name, so C is lost and "AB" is left.
  w.entry(fw::BinEntry{7, 8, {'A', 0x07, 'B', 0xFF, 'C'}});
  w.entry(fw::BinEntry{4, 5, {' ', ' ', 'X', ' ', 'Y', ' ', 0x00, 'Z'}});
  w.entry(fw::BinEntry{6, 6, fw::text_bytes("TWELVE_CHARS")});  // the full field, no end byte
  const fw::Bytes payload = w.bytes();
  const auto bin = parse_firmware_bin(payload);
  ASSERT_TRUE(bin) << bin.error().text();
  // Left-out entries leave no gap: index 1 here is the fourth table entry, so positions in entries
  // must not be used to address the table.
  EXPECT_EQ(names(*bin), (std::vector<std::string>{"CMN_DRV.ZDL", "AB", "X Y", "TWELVE_CHARS"}));
  EXPECT_EQ(bin->entries[0].size, 0x1234u);
  EXPECT_EQ(bin->entries[0].first_block, 3);
  EXPECT_EQ(bin->entries[1].first_block, 7);
  EXPECT_EQ(bin->entries[1].raw[9], 0x07);
  EXPECT_EQ(bin->block_count, 9);
  EXPECT_EQ(bin->bytes, payload);
}

TEST(FirmwareBin, ReadsAtMost255EntriesAndNoneBeyondThePayload) {
  fw::BinWriter w;
  w.table_header(0x3000);
  // Entries start at T + 8 and take 32 bytes: entry 254 ends at T + 0x1FE8, entry 255 would end at
  // T + 0x2008.
  for (int i = 0; i < 256; ++i) w.entry("F" + std::to_string(i), 0, 0);  // the last lies past T + 0x2000
  auto bin = parse_firmware_bin(w.bytes());
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->entries.size(), 255u);
  EXPECT_EQ(bin->entries.back().name, "F254");

  // The payload ends inside entry 2: entries 0 and 1 are read.
  w.cut(0x3008 + 2 * 32 + 31);
  bin = parse_firmware_bin(w.bytes());
  ASSERT_TRUE(bin);
  EXPECT_EQ(names(*bin), (std::vector<std::string>{"F0", "F1"}));
}

// Runs parse and chain walk in one go and gives a single string to compare: "bin: ..." if the BIN
// did not parse, "ok" with the byte count, or the chain's own error, which carries no "parse
// error: " prefix at this level.
std::string chain_result(const fw::BinWriter& w, std::size_t entry = 0) {
  const auto bin = parse_firmware_bin(w.bytes());
  if (!bin) return "bin: " + bin.error().text();
  const auto data = read_block_chain(*bin, bin->entries.at(entry));
  return data ? "ok " + std::to_string(data->size()) : data.error();
}

TEST(BlockChain, ReassemblesRealModulesStoredAcrossBlocks) {
  const auto dir = quimbo::test::fixtures_dir() / "zdl";
  QUIMBO_REQUIRE_PATH(dir / "CMN_DRV.ZDL");
  const std::vector<std::string> files = {"CMN_DRV.ZDL", "BOOSTER.ZDL", "160_COMP.ZDL"};
  std::vector<fw::Bytes> contents;
  fw::BinWriter w;
  w.lead(0x123).table_header(0x7000).entries_at(0x7000);
  // file() returns the first block after the ones it used, and passing that on keeps the modules
  // from overwriting each other.
  std::uint16_t next = 2;
  for (const auto& f : files) {
    contents.push_back(quimbo::test::read_file(dir / f));
    // A 4096-byte block has a 6-byte head, leaving 4090 bytes of data; only a larger file makes
    // the reader follow a link.
    ASSERT_GT(contents.back().size(), 4090u) << f;  // spans at least two blocks
    next = w.file(f, contents.back(), next);
  }
  const auto bin = parse_firmware_bin(w.bytes());
  ASSERT_TRUE(bin) << bin.error().text();
  ASSERT_EQ(bin->entries.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(bin->entries[i].name, files[i]);
    const auto data = read_block_chain(*bin, bin->entries[i]);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, contents[i]) << files[i];
  }
}

TEST(BlockChain, FailuresNameTheirCause) {
  const fw::Bytes six = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    void (*build)(fw::BinWriter&, const fw::Bytes&);
    std::string expected;
  };
  // The blocks share the same six data bytes, 0xFFFF as the next number ends a chain, and the
  // block count B limits a chain to B + 1 blocks. Exceeding that is what the loop message reports,
  // which is why two different blocks under B = 0 get it too.
  const std::vector<Case> cases = {
      {"short last block",
       [](fw::BinWriter& w, const fw::Bytes& d) {
         w.block_count(4).entry("SHORT.ZDL", 1, 20).block(1, 2, d).block(2, 0xFFFF, d);
       },
       "SHORT.ZDL: chain size 12 != table size 20"},
      {"longer than the table",
       [](fw::BinWriter& w, const fw::Bytes& d) { w.block_count(4).entry("LONG", 1, 5).block(1, 0xFFFF, d); },
       "LONG: chain size 6 != table size 5"},
      {"a cycle of two blocks",
       [](fw::BinWriter& w, const fw::Bytes& d) { w.block_count(4).entry("LOOP", 1, 6).block(1, 2, d).block(2, 1, d); },
       "block chain loop detected"},
      {"B = 0 and a chain of two blocks",
       [](fw::BinWriter& w, const fw::Bytes& d) { w.block_count(0).entry("TWO", 0, 12).block(0, 1, d).block(1, 0xFFFF, d); },
       "block chain loop detected"},
      {"a block past the payload",
       [](fw::BinWriter& w, const fw::Bytes& d) { w.block_count(2).entry("FAR", 1, 6).block(1, 0x4000, d); },
       "block address out of range"},
      {"a first block past the payload",
       [](fw::BinWriter& w, const fw::Bytes&) { w.block_count(2).entry("FAR", 0xFFFE, 6); },
       "block address out of range"},
      {"data past the payload",
       [](fw::BinWriter& w, const fw::Bytes& d) {
         // Block 1's data starts at 0xB006, and 4091 bytes from there end at 0xC001, one byte past
         // the two-block payload, which ends at 0xC000.
         w.block_count(2).entry("DATA", 1, 6).block(1, fw::BinBlock{0xFFFF, 4091, d});
       },
       "block data out of range"},
  };
  for (const Case& c : cases) {
    fw::BinWriter w;
    w.table_header(0x3000);
    c.build(w, six);
    EXPECT_EQ(chain_result(w), c.expected) << c.what;
  }
}

TEST(BlockChain, ChainOfBPlusOneBlocksIsAllowed) {
  // B = 2: blocks 0, 1, 2 make a chain of three, the most a chain may span.
  fw::BinWriter w;
  w.table_header(0x3000).block_count(2).entry("THREE", 0, 3);
  const fw::Bytes one = {9};
  // Block 2 lies at 0xC000, just past the two blocks that the count declares. It is readable
  // because addresses are checked against the payload's length, not against the block count.
  w.block(0, 1, one).block(1, 2, one).block(2, 0xFFFF, one);
  EXPECT_EQ(chain_result(w), "ok 3");
}

TEST(BlockChain, CountMayRunPastItsBlockToTheEndOfThePayload) {
  fw::BinWriter w;
  w.table_header(0x3000).block_count(3);
  fw::Bytes big(5000);
  // Counting values make a shifted or misplaced stretch visible. The data runs from 0xA006 to
  // 0xB38E, across the start of block 1 at 0xB000.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  w.entry("WIDE", 0, 5000).block(0, 0xFFFF, big);  // overlaps block 1's area
  const auto bin = parse_firmware_bin(w.bytes());
  ASSERT_TRUE(bin);
  const auto data = read_block_chain(*bin, bin->entries[0]);
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(*data, big);
}

TEST(BlockChain, CraftedChainsAllocateNoMoreThanTheFileTheyDeclare) {
  // One block that points to itself, with the largest count, under the largest block count:
  // walked naively this gathers 65536 * 65535 bytes (4 GiB) before the loop is noticed.
  fw::BinWriter w;
  // The count of 0xFFFF blocks stands for 268431360 bytes; the cut holds the payload to block 0's
  // head and its 65535 data bytes, 106501 in all.
  w.table_header(0x3000).block_count(0xFFFF).cut(0xA000 + 6 + 0xFFFF);
  w.entry("LOOP", 0, 0xFFFFFFFF).block(0, fw::BinBlock{0, 0xFFFF, fw::Bytes(0xFFFF, 0x11)});
  // A good one-block chain under a table size of 4 GiB - 1: nothing is reserved for it.
  w.entry("HUGE", 0, 0xFFFFFFFF);
  const auto bin = parse_firmware_bin(w.bytes());
  ASSERT_TRUE(bin);
  ASSERT_EQ(bin->entries.size(), 2u);
  const auto loop = read_block_chain(*bin, bin->entries[0]);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "block chain loop detected");

  // A separate BIN is needed because block 0 above links to itself. Here the walk ends after ten
  // bytes, and the mismatch with the declared size is the error.
  fw::BinWriter once;
  once.table_header(0x3000).block_count(1);
  once.entry("HUGE", 0, 0xFFFFFFFF).block(0, 0xFFFF, fw::Bytes(10, 1));
  EXPECT_EQ(chain_result(once), "HUGE: chain size 10 != table size 4294967295");
}

TEST(UpdaterRegions, ListsBinFlashAndTipaImagesInOffsetOrder) {
  fw::BinWriter w;
  w.lead(0x40).block_count(2).table_header(0x3000);
  w.file("A.ZDL", fw::Bytes(100, 7), 0);
  fw::Bytes payload = w.bytes();
  // Measured from the start pattern, not from the payload's start: 0xA000 bytes before block 0,
  // then 4096 per block, which makes 0xC000.
  const std::uint64_t bin_len = 0xA000 + 2 * 4096;
  ASSERT_EQ(payload.size(), 0x40 + bin_len);

  fw::FlashImage f;  // a 0x4000 image right after the BIN
  const std::uint64_t flash_at = payload.size();
  fw::append(payload, fw::initial_flash_image(f));
  const std::uint64_t tipa1_at = payload.size() + 3;
  fw::append(payload, fw::Bytes(3, 0xEE));
  const fw::Bytes tipa1 = fw::tipa_image(fw::Bytes(8, 0), {{0x11800000, fw::Bytes(40, 1)}}, 0x11800000);
  fw::append(payload, tipa1);
  const std::uint64_t tipa2_at = payload.size();
  // The false start must not show up as a region of its own nor shift the real one, which begins
  // at tipa2_at and covers the whole image.
  const fw::Bytes tipa2 = fw::tipa_with_false_start({{0xC0000000, fw::Bytes(16, 2)}, {0xC0001000, fw::Bytes(4, 3)}}, 0xC0000010);
  fw::append(payload, tipa2);
  fw::append(payload, fw::text_bytes("trailing bytes"));

  const std::vector<UpdaterRegion> expected = {
      {std::nullopt, 0x40, bin_len, UpdaterRegionKind::Bin},
      {std::nullopt, flash_at, 0x4000, UpdaterRegionKind::InitialFlash},
      {0x11800000u, tipa1_at, tipa1.size(), UpdaterRegionKind::Tipa},
      {0xC0000000u, tipa2_at, tipa2.size(), UpdaterRegionKind::Tipa},
  };
  EXPECT_EQ(list_updater_regions(payload), expected);
}

TEST(UpdaterRegions, BinWithoutTableRunsToTheEndAndTiesSortByKind) {
  // The pattern at 0 with no table: a BIN region to the end of the payload.
  fw::Bytes payload = {0x55, 0xAA, 0x00, 0x01, 0x04, 0x00, 0, 0, 0xFF, 0xFF};
  // The TIPA image follows at offset 10 and its 25 bytes end the payload, so the BIN region of 35
  // bytes contains it: regions may overlap.
  fw::append(payload, fw::tipa_image({}, {{1, {1}}}, 2));
  auto regions = list_updater_regions(payload);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0], (UpdaterRegion{std::nullopt, 0, payload.size(), UpdaterRegionKind::Bin}));
  EXPECT_EQ(regions[1], (UpdaterRegion{1u, 10, 4 + 13 + 8, UpdaterRegionKind::Tipa}));

  // A BIN whose declared blocks run past the payload is measured to the payload's end.
  fw::BinWriter w;
  // 100 blocks would end at 0x6E000, but the region stops at the 0xB000 bytes there are.
  w.table_header(0x3000).block_count(100).cut(0xB000);
  regions = list_updater_regions(w.bytes());
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0], (UpdaterRegion{std::nullopt, 0, 0xB000, UpdaterRegionKind::Bin}));

  // A 0x3000 image whose splash bytes hold a TIPA image: both start at one offset, and the
  // initial-flash region comes first.
  fw::FlashImage f;
  f.size = 0x3000;
  f.slots = 6;
  fw::Bytes flash = fw::initial_flash_image(f);
  const fw::Bytes tipa = fw::tipa_image({}, {{7, {1, 2}}}, 8);
  // The TIPA bytes replace only the start of the splash; the bank at 0x400 and the trailer stay
  // whole, so the flash image is still recognised.
  fw::put_bytes(flash, 0, tipa);
  fw::Bytes lead(0x20, 0x00);
  fw::append(lead, flash);
  regions = list_updater_regions(lead);
  const std::vector<UpdaterRegion> expected = {
      {std::nullopt, 0x20, 0x3000, UpdaterRegionKind::InitialFlash},
      {7u, 0x20, tipa.size(), UpdaterRegionKind::Tipa},
  };
  EXPECT_EQ(regions, expected);
  EXPECT_TRUE(list_updater_regions({}).empty());
}

}  // namespace
}  // namespace quimbo::formats
