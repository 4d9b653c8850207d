// The fixture writers against byte sequences worked out by hand from the layouts, so that the
// reader tests built on them rest on something other than the writers' own reading.
#include "fw_writer.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quimbo::test::fw {
namespace {

Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
  return {b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

TEST(FixtureWriters, TipaImageMatchesHandWorkedBytes) {
  // "TIPA", four zero header bytes, one segment at 4096 of eight bytes, entry 4100, two
  // trailer bytes.
  const Bytes got = tipa_image(Bytes(4, 0), {{4096, {1, 2, 3, 4, 5, 6, 7, 8}}}, 4100, Bytes{0xEE, 0xFF});
  const Bytes want = {
      0x54, 0x49, 0x50, 0x41, 0x00, 0x00, 0x00, 0x00,              // TIPA, header
      0x01, 0x59, 0x53, 0x58, 0x00, 0x10, 0x00, 0x00,              // segment, load 0x1000
      0x08, 0x00, 0x00, 0x00, 1,    2,    3,    4,    5, 6, 7, 8,  // length 8, data
      0x06, 0x59, 0x53, 0x58, 0x04, 0x10, 0x00, 0x00,              // entry 0x1004
      0xEE, 0xFF};
  EXPECT_EQ(got, want);
}

TEST(FixtureWriters, BinHeaderEntryAndBlockMatchHandWorkedBytes) {
  BinWriter w;
  w.lead(3).block_count(4).table_header(0x3000);
  w.entry("CMN_DRV.ZDL", 3, 0x1234);
  w.block(3, 0xFFFF, std::vector<std::uint8_t>{0xAB, 0xCD});
  const Bytes b = w.bytes();
  ASSERT_EQ(b.size(), 3u + 0xA000 + 4 * 4096);
  EXPECT_EQ(slice(b, 3, 10), (Bytes{0x55, 0xAA, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00}));
  EXPECT_EQ(slice(b, 3 + 0x3000, 8), (Bytes{0x00, 0xA5, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(slice(b, 3 + 0x3008, 32),
            (Bytes{0x03, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 'C', 'M', 'N', '_', 'D', 'R', 'V',
                   '.',  'Z',  'D',  'L',  0x00, 0,    0,    0,    0,    0,   0,   0,   0,   0,   0,
                   0,    0}));
  // Block 3 sits at 0xA000 + 3 * 0x1000 = 0xD000.
  EXPECT_EQ(slice(b, 3 + 0xD000, 8), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x02, 0x00, 0xAB, 0xCD}));
}

TEST(FixtureWriters, FileSplitsIntoChainedBlocksOf4090Bytes) {
  BinWriter w;
  w.table_header(0x3000);
  Bytes data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(w.file("X", data, 1), 3);
  const Bytes b = w.bytes();
  // Block 1 at 0xB000: next 2, 4090 (0x0FFA) bytes; block 2 at 0xC000: end, 910 (0x038E).
  EXPECT_EQ(slice(b, 0xB000, 6), (Bytes{0, 0, 0x02, 0x00, 0xFA, 0x0F}));
  EXPECT_EQ(slice(b, 0xC000, 6), (Bytes{0, 0, 0xFF, 0xFF, 0x8E, 0x03}));
  EXPECT_EQ(b[0xC006], data[4090]);
  EXPECT_EQ(b[8], 3);  // block count raised to cover blocks 0..2
}

TEST(FixtureWriters, ZdlSlotAndRecordMatchHandWorkedBytes) {
  ZdlSlot s;
  s.on = true;
  s.effect_id = (2u << 17) | (0x15u << 8) | 0x07u;
  s.family = 3;
  s.params[2] = 0x80;  // byte 6: bit 30 of the full id
  const auto b = zdl_slot_bytes(s);
  EXPECT_EQ(b[0], 0x05);
  EXPECT_EQ(b[1], 0x15);
  EXPECT_EQ(b[2], 0x06);
  EXPECT_EQ(b[3], 0x07);
  EXPECT_EQ(b[6], 0x80);

  ZdlPatch p;
  p.name = "AB";
  p.volume = 0x55;
  p.slots = {s};
  const Bytes wide = zdl_patch_record(p, 5, true);
  ASSERT_EQ(wide.size(), 112u);
  EXPECT_EQ(slice(wide, 0, 4), (Bytes{0x05, 0x15, 0x06, 0x07}));
  EXPECT_EQ(wide[91], 0x55);
  EXPECT_EQ(slice(wide, 101, 11), (Bytes{'A', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0}));
  const Bytes narrow = zdl_patch_record(p, 6, false);  // 14 + 6 * 18 = 122, name at 111
  ASSERT_EQ(narrow.size(), 122u);
  EXPECT_EQ(slice(narrow, 111, 2), (Bytes{'A', 'B'}));
}

TEST(FixtureWriters, InitialFlashImagesPlaceSplashBankNameAndTrailer) {
  FlashImage f;
  f.splash.assign(128 * 24, 0);
  f.splash[11 * 128 + 2] = 1;  // column 2, row 11: page 1, byte 130, bit 3
  f.pedal = PedalName{0x01, "G1on"};
  f.patches = {ZdlPatch{"First", {}, 100, {}}};
  const Bytes img = initial_flash_image(f);
  ASSERT_EQ(img.size(), 0x4000u);
  EXPECT_EQ(img[0x100 + 130], 0x08);
  EXPECT_EQ(slice(img, 0x400 + 101, 5), text_bytes("First"));
  EXPECT_EQ(slice(img, 0x400 + 112 + 101, 5), text_bytes("Empty"));
  EXPECT_EQ(slice(img, 0x3C00, 5), (Bytes{0x01, 'G', '1', 'o', 'n'}));
  EXPECT_EQ(slice(img, 0x3FFC, 4), text_bytes("1.00"));

  FlashImage m;
  m.size = 0x3000;
  m.slots = 4;  // records of 86 bytes, name at 75
  m.splash.assign(128 * 48, 0);
  m.splash[47 * 128 + 127] = 1;  // last pixel: page 5, byte 767, bit 7
  const Bytes small = initial_flash_image(m);
  ASSERT_EQ(small.size(), 0x3000u);
  EXPECT_EQ(small[767], 0x80);
  EXPECT_EQ(slice(small, 0x400 + 49 * 86 + 75, 5), text_bytes("Empty"));
  EXPECT_EQ(slice(small, 0x2FFC, 4), text_bytes("1.00"));
}

TEST(FixtureWriters, PtcfRecordMatchesHandWorkedBytes) {
  Ptcf p;
  p.name = "AB";
  p.effect_ids = {0x01000010};
  p.word16 = 0x10;
  p.chunks = {{"PPRM", {0xAA, 0xBB}}};
  const Bytes got = ptcf_record(p);
  // 36 header bytes + 4 for the id + 8 + 2 for the chunk = 50 (0x32).
  const Bytes want = {'P',  'T',  'C',  'F',  0x32, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                      0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,
                      'A',  'B',  0,    0,    0,    0,    0,    0,    0,    0,    0x10, 0x00, 0x00,
                      0x01, 'P',  'P',  'R',  'M',  0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB};
  EXPECT_EQ(got, want);
  const Bytes slot = ptcf_slot(p);
  ASSERT_EQ(slot.size(), 736u);
  EXPECT_EQ(slice(slot, 0, 50), want);
  EXPECT_EQ(slot[735], 0);
}

}  // namespace
}  // namespace quimbo::test::fw
