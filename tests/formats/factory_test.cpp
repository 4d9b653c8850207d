// Initial-flash factory images and their patch records, over images built by the fixture writer.
#include "formats/factory.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fw_writer.hpp"

namespace quimbo::formats {
namespace {

namespace fw = quimbo::test::fw;

// Sets only the first and last of the 14 parameter bytes (0 and 13), so a test can tell that both
// ends of a slot land in the right place.
fw::ZdlSlot slot(bool on, std::uint32_t id, std::uint8_t family, std::uint8_t p0) {
  fw::ZdlSlot s;
  s.on = on;
  s.effect_id = id;
  s.family = family;
  s.params[0] = p0;
  s.params[13] = 0x5A;
  return s;
}

TEST(InitialFlash, ReadsA4000ByteImage) {
  fw::FlashImage f;
  f.splash.assign(128 * 24, 0);
  // The splash holds one element per pixel, row after row. These two are row 11, column 2 and the
  // last pixel of all, index 23 * 128 + 127 = 3071.
  f.splash[11 * 128 + 2] = 1;
  f.splash[23 * 128 + 127] = 1;
  f.pedal = fw::PedalName{0x01, "G1on"};
  f.patches.push_back({"Clean", {slot(true, 0x00820310, 2, 7), slot(false, 0x00020301, 9, 8)}, 0x64, {}});
  f.patches.push_back({"Crunch Lead", {}, 0x50, {}});  // 11 characters: the field keeps 10
  const fw::Bytes bytes = fw::initial_flash_image(f);
  const auto img = parse_initial_flash_image(bytes);
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_TRUE(img->problems.empty());
  EXPECT_EQ(img->version, "1.00");
  EXPECT_EQ(img->image, bytes);
  EXPECT_EQ(img->record_len, 112u);
  ASSERT_TRUE(img->splash);
  EXPECT_EQ(img->splash->width, 128u);
  EXPECT_EQ(img->splash->height, 24u);
  EXPECT_EQ(img->splash->pixels, f.splash);
  ASSERT_TRUE(img->pedal_name);
  EXPECT_EQ(*img->pedal_name, (PedalName{0x01, "G1on"}));

  ASSERT_EQ(img->patches.size(), 100u);
  const Patch& p = img->patches[0];
  EXPECT_EQ(p.name, "Clean");
  // In order: the optional offset of a single byte, the record length, the slot count and the name
  // offset. Five 18-byte slots take bytes 0 to 89, and the ten name bytes from 101 leave byte 111
  // for the zero end.
  EXPECT_EQ(p.layout, (PatchLayout{91, 112, 5, 101}));
  EXPECT_EQ(p.unpacked, fw::Bytes(bytes.begin() + 0x400, bytes.begin() + 0x400 + 112));
  EXPECT_EQ(p.unpacked[91], 0x64);
  ASSERT_EQ(p.slots.size(), 5u);
  EXPECT_TRUE(p.slots[0].on);
  EXPECT_EQ(p.slots[0].effect_id, 0x00820310u);
  EXPECT_EQ(p.slots[0].family, 2);
  EXPECT_EQ(p.slots[0].raw_params[0], 7);
  EXPECT_EQ(p.slots[0].raw_params[13], 0x5A);
  EXPECT_TRUE(p.slots[0].wide_params);
  EXPECT_FALSE(p.slots[1].on);
  EXPECT_EQ(p.slots[1].effect_id, 0x00020301u);
  EXPECT_EQ(p.slots[1].family, 9);
  // An unused slot is zero throughout but still carries the last flag, wide_params, so it does not
  // equal a plain SlotState{}.
  EXPECT_EQ(p.slots[2], (SlotState{0, 0, 0, false, {}, {}, true}));
  EXPECT_EQ(img->patches[1].name, "Crunch Lea");
  EXPECT_EQ(img->patches[99].name, "Empty");
}

TEST(InitialFlash, SlotBitsMapToIdsFamilyAndSwitch) {
  // Byte 0 of 0x05: on, and 2 << 17; byte 1 takes 7 bits, byte 3 five, byte 2 the family;
  // bit 7 of byte 6 sets bit 30 of the full id only.
  const std::uint8_t raw[18] = {0x05, 0xFF, 0x0F, 0xFF, 1, 2, 0x80, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const SlotState s = decode_slot(raw, 86);
  EXPECT_TRUE(s.on);
  // (0x05 >> 1) << 17 is 0x40000, 0xFF cut to 7 bits gives 0x7F00 and 0xFF cut to 5 bits gives
  // 0x1F, together 0x47F1F.
  EXPECT_EQ(s.effect_id, (2u << 17) | (0x7Fu << 8) | 0x1Fu);
  EXPECT_EQ(s.full_effect_id, s.effect_id | (1u << 30));
  EXPECT_EQ(s.family, 7);
  EXPECT_EQ(s.raw_params[0], 1);
  EXPECT_EQ(s.raw_params[2], 0x80);
  EXPECT_EQ(s.raw_slot[0], 0x05);
  EXPECT_EQ(s.raw_slot[17], 13);
  EXPECT_FALSE(s.wide_params);
}

TEST(InitialFlash, NamesReplaceUnprintableBytesAndDropTrailingBlanks) {
  struct Case {
    fw::Bytes field;
    std::string name;
  };
  // A zero ends the name, even as the first byte. Other unprintable bytes turn into blanks before
  // the end is trimmed, which is why 0x7F, 0x80 and 0xFF vanish in the third case while the
  // leading blank stays.
  const std::vector<Case> cases = {
      {{'A', 'B', 0x01, 'C', 'D', 0x00, 'X'}, "AB CD"},
      {{'A', 'B', ' ', ' ', 0x00}, "AB"},
      {{' ', 'A', 0x7F, 0x80, 0xFF, ' ', ' ', ' ', ' ', ' '}, " A"},
      {{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, "0123456789"},
      {{0x00, 'A'}, ""},
  };
  for (const Case& c : cases) {
    fw::Bytes rec(112, 0);
    fw::put_bytes(rec, 101, c.field);
    rec[111] = 0;
    const Patch p = read_patch_record(rec, PatchLayout{91, 112, 5, 101});
    EXPECT_EQ(p.name, c.name);
  }
  // A name offset at or past the record's end gives an empty name; a name that would run past
  // the end stops there; a slot that does not fit decodes as zeros.
  const fw::Bytes rec(40, 'Z');
  EXPECT_EQ(read_patch_record(rec, PatchLayout{std::nullopt, 40, 3, 40}).name, "");
  const Patch p = read_patch_record(rec, PatchLayout{std::nullopt, 40, 3, 36});
  EXPECT_EQ(p.name, "ZZZZ");
  ASSERT_EQ(p.slots.size(), 3u);
  // Slots 0 and 1 take bytes 0 to 35. Slot 2 would need 36 to 53 of a 40-byte record, so it is
  // zeroed whole and not filled from the four bytes that are there.
  EXPECT_EQ(p.slots[1].raw_slot[0], 'Z');
  EXPECT_EQ(p.slots[2], SlotState{});
}

TEST(InitialFlash, SmallImagesFindTheirSlotCount) {
  for (std::size_t s = 4; s <= 8; ++s) {
    fw::FlashImage f;
    f.size = 0x3000;
    f.slots = s;
    f.splash.assign(128 * 48, 0);
    f.splash[47 * 128] = 1;
    f.splash[5 * 128 + 100] = 1;
    f.patches.push_back({"First", {slot(true, 0x80000, 3, 1)}, 0, {}});
    const fw::Bytes bytes = fw::initial_flash_image(f);
    // Four slots give a record of 86 bytes with the name at 75; eight give 158 with the name at
    // 147. The last 11 bytes are ten of name and a zero. Even 50 records of 158 end at 0x22DC,
    // well inside 0x3000.
    const std::size_t r = 14 + 18 * s;
    ASSERT_EQ(ms_patch_geometry(bytes), (PatchLayout{std::nullopt, r, s, r - 11})) << s;
    const auto img = parse_initial_flash_image(bytes);
    ASSERT_TRUE(img);
    EXPECT_TRUE(img->problems.empty()) << s;
    EXPECT_EQ(img->record_len, r);
    ASSERT_EQ(img->patches.size(), 50u);
    EXPECT_EQ(img->patches[0].name, "First");
    EXPECT_EQ(img->patches[0].slots.size(), s);
    EXPECT_EQ(img->patches[0].slots[0].effect_id, 0x80000u);
    EXPECT_FALSE(img->patches[0].slots[0].wide_params);
    EXPECT_EQ(img->patches[49].unpacked.size(), r);
    ASSERT_TRUE(img->splash);
    EXPECT_EQ(img->splash->height, 48u);
    EXPECT_EQ(img->splash->pixels, f.splash);
    EXPECT_FALSE(img->pedal_name);  // 0x3000 bytes do not reach 0x3C00
  }
}

TEST(InitialFlash, IrregularImagesCarryTheirProblems) {
  // No slot count fits a 0x3000-byte image.
  fw::Bytes blank(0x3000, 0);
  // Without the trailer in the last four bytes the parser would return an error; with it, an
  // unreadable bank becomes an entry in problems and the rest is still returned.
  fw::put_text(blank, 0x2FFC, "1.00");
  auto img = parse_initial_flash_image(blank);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->problems,
            (std::vector<std::string>{"patch bank: no MS slot count in [4, 5, 6, 7, 8] yields 50 well-formed patches at 0x400"}));
  EXPECT_TRUE(img->patches.empty());
  EXPECT_EQ(img->record_len, 0u);
  EXPECT_TRUE(img->splash);

  // 100 bytes: no splash geometry, no room for the bank.
  fw::Bytes tiny(96, 0);
  fw::append_text(tiny, "1.00");
  img = parse_initial_flash_image(tiny);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->problems, (std::vector<std::string>{"splash: geometry not established for a 100-byte image",
                                                     "patch bank: image too short for 100 patches of 112 at 0x400"}));
  EXPECT_TRUE(img->patches.empty());
  EXPECT_FALSE(img->splash);
  // The length assumed for the bank is reported although no patch was read, so callers must go by
  // patches, not by record_len. The bank would need 0x400 + 100 * 112 = 12224 bytes.
  EXPECT_EQ(img->record_len, 112u);
  EXPECT_EQ(img->image, tiny);

  // No trailer.
  for (const fw::Bytes& bad : {fw::Bytes{}, fw::text_bytes("1.0"), fw::text_bytes("xx1.01")}) {
    const auto r = parse_initial_flash_image(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "parse error: not an initial-flash image: " + std::to_string(bad.size()) +
                                    " bytes, no \"1.00\" trailer");
  }
}

TEST(InitialFlash, PedalNameNeedsAMarkByteAndPrintableText) {
  struct Case {
    std::uint8_t byte;
    fw::Bytes text;
    std::optional<PedalName> expected;
  };
  // Marks 0x01 and 0x7F are accepted, their neighbours 0x00 and 0x80 are not. The text is cut at
  // 14 characters and ends at the first control byte, where a patch name would put a blank; a good
  // mark with no text gives no name.
  const std::vector<Case> cases = {
      {0x7F, fw::text_bytes("MS-50G"), PedalName{0x7F, "MS-50G"}},
      {0x01, fw::text_bytes("ABCDEFGHIJKLMNOPQ"), PedalName{0x01, "ABCDEFGHIJKLMN"}},
      {0x02, {'G', '1', 0x07, 'X'}, PedalName{0x02, "G1"}},
      {0x00, fw::text_bytes("G1on"), std::nullopt},
      {0x80, fw::text_bytes("G1on"), std::nullopt},
      {0x01, {0x00}, std::nullopt},
  };
  for (const Case& c : cases) {
    fw::Bytes bytes = fw::initial_flash_image({});
    bytes[0x3C00] = c.byte;
    fw::put_bytes(bytes, 0x3C01, c.text);
    // The zero keeps whatever the image already holds behind the text out of the name.
    fw::put_bytes(bytes, 0x3C01 + c.text.size(), fw::Bytes{0x00});
    const auto img = parse_initial_flash_image(bytes);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pedal_name, c.expected) << int(c.byte);
  }
}

TEST(InitialFlash, FindsTheImageInAPayload) {
  fw::FlashImage f;
  f.patches.push_back({"Found", {}, 1, {}});
  const fw::Bytes big = fw::initial_flash_image(f);

  fw::Bytes payload(0x777, 0xCC);
  fw::append_text(payload, "1.00");  // too early for any image
  const std::size_t at = payload.size();
  fw::append(payload, big);
  fw::append(payload, fw::Bytes(50, 0xDD));
  auto found = find_initial_flash_image(payload);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->offset, at);
  EXPECT_EQ(found->image.image, big);
  EXPECT_EQ(found->image.patches.at(0).name, "Found");

  // One unprintable name byte in the last patch: no 0x4000 image; the 0x3000 bytes ending at the
  // same trailer are tried next and fail too.
  fw::Bytes spoiled = payload;
  // This is byte 110 of record 99, the last one before the zero end. read_patch_record would turn
  // it into a blank, but the search takes it as proof that no bank lies here.
  spoiled[at + 0x400 + 99 * 112 + 101 + 9] = 0x01;
  EXPECT_FALSE(find_initial_flash_image(spoiled));

  // A 0x3000 image after 0x1000 other bytes: the 0x4000 bytes ending at its trailer fail, and
  // the 0x3000 ones are found.
  fw::FlashImage m;
  m.size = 0x3000;
  m.slots = 6;
  // 0x1000 filler bytes plus 0x3000 make exactly 0x4000, so the larger window does exist and has
  // to be rejected on its content.
  fw::Bytes small(0x1000, 0xEE);
  fw::append(small, fw::initial_flash_image(m));
  found = find_initial_flash_image(small);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->offset, 0x1000u);
  EXPECT_EQ(found->image.patches.size(), 50u);
  EXPECT_EQ(found->image.record_len, 122u);

  EXPECT_FALSE(find_initial_flash_image({}));
}

TEST(InitialFlash, GeometryCheckWantsWholeRecordsWithZeroEndAndPrintableNames) {
  fw::Bytes img = fw::initial_flash_image({});
  EXPECT_TRUE(patch_geometry_fits(img, 112, 101, 100));
  EXPECT_FALSE(patch_geometry_fits(img, 112, 101, 101));  // record 100 has no name
  const Bytes cut = Bytes(img).first(0x400 + 3 * 112 - 1);
  EXPECT_TRUE(patch_geometry_fits(cut, 112, 101, 2));
  EXPECT_FALSE(patch_geometry_fits(cut, 112, 101, 3));  // record 2 ends past the image
  EXPECT_TRUE(patch_geometry_fits(img, 112, 101, 0));
  img[0x400 + 3 * 112 + 111] = 1;
  EXPECT_FALSE(patch_geometry_fits(img, 112, 101, 100));
  // The bad byte belongs to record 3, so a check of records 0 to 2 does not reach it.
  EXPECT_TRUE(patch_geometry_fits(img, 112, 101, 3));
}

}  // namespace
}  // namespace quimbo::formats
