// The TIPA image reader and the search for TIPA images in a payload, over images built by the
// fixture writer.
#include "formats/tipa.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fw_writer.hpp"

namespace quimbo::formats {
namespace {

namespace fw = quimbo::test::fw;

std::string failure(const fw::Bytes& b) {
  const auto image = parse_tipa(b);
  return image ? std::string("(parsed)") : image.error().text();
}

const std::string kNoMagic = "parse error: not a TIPA image: no TIPA magic";
const std::string kNoRun = "parse error: not a TIPA image: no segment run walks to an entry record";

TEST(Tipa, ReadsHeaderSegmentsEntryAndTrailer) {
  const fw::Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  const fw::Bytes bytes = fw::tipa_image(fw::Bytes(4, 0), {{4096, data}}, 4100, fw::Bytes(100, 0xAB));
  const auto image = parse_tipa(bytes);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->header, (fw::Bytes{'T', 'I', 'P', 'A', 0, 0, 0, 0}));
  ASSERT_EQ(image->segments.size(), 1u);
  EXPECT_EQ(image->segments[0].source_offset, 20u);
  EXPECT_EQ(image->segments[0].length, 8u);
  EXPECT_EQ(image->segments[0].load_address, 4096u);
  EXPECT_EQ(image->segments[0].bytes, data);
  EXPECT_EQ(image->entry, 4100u);
  EXPECT_EQ(image->trailer, fw::Bytes(100, 0xAB));
  EXPECT_EQ(image->image_length(), 36u);
}

TEST(Tipa, ReadsSeveralSegmentsAfterAFalseStart) {
  const std::vector<fw::TipaSeg> segs = {
      {0x11800000, fw::Bytes(300, 0x11)}, {0xC0000000, fw::Bytes(1, 0x22)}, {0xC0001000, fw::Bytes(4096, 0x33)}};
  const fw::Bytes bytes = fw::tipa_with_false_start(segs, 0x11800040);
  const auto image = parse_tipa(bytes);
  ASSERT_TRUE(image) << image.error().text();
  // The header holds the four header bytes, the broken run's segment (15 bytes) and the
  // eight-byte record that broke it.
  EXPECT_EQ(image->header.size(), 4u + 4 + 15 + 8);
  ASSERT_EQ(image->segments.size(), 3u);
  std::uint64_t at = image->header.size();
  for (std::size_t i = 0; i < segs.size(); ++i) {
    EXPECT_EQ(image->segments[i].load_address, segs[i].load);
    EXPECT_EQ(image->segments[i].bytes, segs[i].data);
    EXPECT_EQ(image->segments[i].source_offset, at + 12);
    at += 12 + segs[i].data.size();
  }
  EXPECT_EQ(image->entry, 0x11800040u);
  EXPECT_TRUE(image->trailer.empty());
  EXPECT_EQ(image->image_length(), bytes.size());
}

TEST(Tipa, RefusesRangesWithoutMagicOrRun) {
  EXPECT_EQ(failure({}), kNoMagic);
  EXPECT_EQ(failure(fw::text_bytes("TIP")), kNoMagic);
  for (std::size_t i = 0; i < 4; ++i) {
    fw::Bytes b = fw::tipa_image({}, {{1, {1}}}, 2);
    b[i] ^= 0x20;
    EXPECT_EQ(failure(b), kNoMagic) << i;
  }
  // Ranges of 4 to 16 bytes with the magic have no room for a candidate (and nothing wraps).
  for (std::size_t n = 4; n <= 16; ++n) {
    fw::Bytes b = fw::text_bytes("TIPA");
    b.resize(n, 0x01);
    EXPECT_EQ(failure(b), kNoRun) << n;
  }

  struct Case {
    const char* what;
    fw::Bytes bytes;
  };
  std::vector<Case> cases;
  {
    fw::Bytes b = fw::text_bytes("TIPA");
    fw::tipa_segment(b, 1, {});
    fw::tipa_entry(b, 2);
    cases.push_back({"a zero-length segment", b});
  }
  {
    fw::Bytes b = fw::text_bytes("TIPA");
    fw::tipa_segment_declaring(b, 1, 100, fw::Bytes(20, 0));
    fw::tipa_entry(b, 2);
    cases.push_back({"a segment longer than the range", b});
  }
  {
    fw::Bytes b = fw::text_bytes("TIPAxxxx");
    fw::tipa_entry(b, 2);
    b.resize(40, 0);
    cases.push_back({"an entry record with no segment before it", b});
  }
  {
    fw::Bytes b = fw::text_bytes("TIPA");
    fw::tipa_segment(b, 1, fw::Bytes(9, 0));
    cases.push_back({"a last segment that ends at the end of the range", b});
  }
  {
    fw::Bytes b = fw::text_bytes("TIPA");
    fw::tipa_segment(b, 1, fw::Bytes(9, 0));
    fw::tipa_entry(b, 2);
    b.pop_back();
    cases.push_back({"an entry record cut short", b});
  }
  {
    fw::Bytes b = fw::text_bytes("TIPA");
    fw::tipa_segment(b, 1, fw::Bytes(9, 0));
    fw::append(b, fw::Bytes{0x06, 'Y', 'S', 'Y', 0, 0, 0, 0});
    cases.push_back({"an entry record with a wrong tag", b});
  }
  for (const Case& c : cases) EXPECT_EQ(failure(c.bytes), kNoRun) << c.what;
}

TEST(Tipa, EntryAtTheEndGivesAnEmptyTrailerAndLaterRunsBeatBrokenOnes) {
  // A run that breaks on a zero length, then a good run; the broken run's bytes end up in the
  // header.
  fw::Bytes b = fw::text_bytes("TIPA");
  fw::tipa_segment(b, 0x100, fw::Bytes(3, 9));
  fw::tipa_segment(b, 0x200, {});
  const std::size_t good = b.size();
  fw::tipa_segment(b, 0x300, fw::Bytes(2, 7));
  fw::tipa_entry(b, 0x301);
  const auto image = parse_tipa(b);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->header.size(), good);
  ASSERT_EQ(image->segments.size(), 1u);
  EXPECT_EQ(image->segments[0].load_address, 0x300u);
  EXPECT_TRUE(image->trailer.empty());
  EXPECT_EQ(image->image_length(), b.size());
}

// A long run of tiny segments that ends in a broken record: every record starts a candidate
// that walks the rest of the run, which costs quadratic time when each is walked anew.
TEST(Tipa, CraftedRunsCostLinearTime) {
  constexpr std::size_t kSegments = 300000;
  fw::Bytes b = fw::text_bytes("TIPA");
  b.reserve(4 + 13 * kSegments + 8);
  for (std::size_t i = 0; i < kSegments; ++i) fw::tipa_segment(b, static_cast<std::uint32_t>(i), fw::Bytes{0x00});
  fw::append(b, fw::Bytes{0x07, 'Y', 'S', 'X', 0, 0, 0, 0});
  EXPECT_EQ(failure(b), kNoRun);

  // The same run made good: the first candidate is taken.
  b.resize(b.size() - 8);
  fw::tipa_entry(b, 5);
  const auto image = parse_tipa(b);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->segments.size(), kSegments);
  EXPECT_EQ(image->header.size(), 4u);
}

TEST(TipaSearch, FindsEveryImageWithoutCopying) {
  // Segments whose data spell "TIPA": every occurrence inside the image is an image too,
  // reaching the same entry record. Re-parsing the rest of the payload at each would be
  // quadratic; the search is linear.
  constexpr std::size_t kSegments = 100000;
  fw::Bytes b = fw::text_bytes("TIPA");
  for (std::size_t i = 0; i < kSegments; ++i) fw::tipa_segment(b, static_cast<std::uint32_t>(i), fw::text_bytes("TIPA"));
  fw::tipa_entry(b, 1);
  fw::append(b, fw::text_bytes("TIPA and no run after it"));
  const auto found = find_tipa_images(b);
  // The image itself and the "TIPA" in every segment but the last, which has no segment after
  // it; nothing after the image.
  ASSERT_EQ(found.size(), kSegments);
  const std::uint64_t image_end = 4 + 16 * kSegments + 8;
  EXPECT_EQ(found[0].offset, 0u);
  EXPECT_EQ(found[0].length, image_end);
  EXPECT_EQ(found[0].first_load, 0u);
  // The occurrence in segment i's data: its run starts at segment i + 1.
  EXPECT_EQ(found[1].offset, 4u + 12);
  EXPECT_EQ(found[1].first_load, 1u);
  EXPECT_EQ(found[1].length, image_end - 16);
  EXPECT_EQ(found.back().first_load, kSegments - 1);
  EXPECT_EQ(found.back().offset + found.back().length, image_end);
}

// find_tipa_images must agree with parse_tipa run at every occurrence of the magic.
TEST(TipaSearch, AgreesWithParsingAtEveryOccurrence) {
  std::vector<fw::Bytes> payloads;
  {
    fw::Bytes b = fw::Bytes(5, 0);
    fw::append(b, fw::tipa_with_false_start({{0x10, fw::text_bytes("TIPA..TIPA")}}, 0x11));
    fw::append(b, fw::text_bytes("TIPA"));
    fw::tipa_segment(b, 0x20, fw::Bytes(3, 0));
    fw::append(b, fw::text_bytes("TIPA"));  // breaks this run; the next image's run follows
    fw::append(b, fw::tipa_image(fw::text_bytes("TIPA"), {{0x30, fw::Bytes(2, 1)}, {0x40, fw::text_bytes("TIPA")}}, 0x31));
    payloads.push_back(b);
  }
  {
    // Interleaved runs: a segment whose data hold another segment record.
    fw::Bytes inner;
    fw::tipa_segment(inner, 0x77, fw::Bytes(2, 0));
    fw::tipa_entry(inner, 0x78);
    fw::Bytes b = fw::text_bytes("TIPA");
    fw::tipa_segment_declaring(b, 0x66, static_cast<std::uint32_t>(inner.size() + 40), inner);
    fw::append(b, fw::text_bytes("TIPA"));
    b.resize(b.size() + 36, 0);
    payloads.push_back(b);
  }
  for (std::size_t p = 0; p < payloads.size(); ++p) {
    const fw::Bytes& b = payloads[p];
    std::vector<TipaLocation> expected;
    for (std::size_t d = 0; d + 4 <= b.size(); ++d) {
      const auto image = parse_tipa(Bytes(b).subspan(d));
      if (image) expected.push_back({d, image->image_length(), image->segments[0].load_address});
    }
    ASSERT_FALSE(expected.empty());
    const auto found = find_tipa_images(b);
    ASSERT_EQ(found.size(), expected.size()) << p;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].offset, expected[i].offset) << p << " " << i;
      EXPECT_EQ(found[i].length, expected[i].length) << p << " " << i;
      EXPECT_EQ(found[i].first_load, expected[i].first_load) << p << " " << i;
    }
  }
}

}  // namespace
}  // namespace quimbo::formats
