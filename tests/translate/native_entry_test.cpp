// The entry format: round trips, the 160-byte empty entry, and the reader's refusals of damaged,
// foreign and malformed entries (the malformed ones re-sealed with a correct digest, so the
// checks behind the digest are what refuses them).
#include <gtest/gtest.h>

#include <cstring>

#include "cache_fixture.hpp"
#include "translate/key/recipe_hasher.hpp"

namespace {

using namespace quimbo::test;

// Recomputes the trailing digest after an edit.
void reseal(std::vector<uint8_t>& b) {
  // The digest takes the last 32 bytes and covers everything before them, so b must hold at least
  // 32 bytes or the subtraction wraps. Only those 32 bytes are rewritten, and the length stays as
  // it was.
  auto d = qt::sha256(std::span<const uint8_t>(b).first(b.size() - 32));
  std::memcpy(b.data() + b.size() - 32, d->data(), 32);
}
// Overwrites four bytes in place, lowest byte first: 8192 is written as 00 20 00 00. The caller
// keeps at + 4 within the vector, since nothing is checked here.
void put_u32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(NativeEntry, RoundTripsAndTheEmptyEntryIs160Bytes) {
  qt::NativeEntry empty;
  struct Case {
    const char* what;
    qt::NativeEntry entry;
  } cases[] = {{"empty", empty}, {"every kind", sample_entry(7)}, {"code only", sample_entry(3, 5)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = qt::serialise_native_entry(key_of(1), c.entry);
    ASSERT_TRUE(bytes);
    if (c.entry.code.empty()) {
      EXPECT_EQ(bytes->size(), 160u);
    }
    // The reader takes the key as well as the bytes, so the same intact bytes must parse under key
    // 1 and be refused under key 2.
    auto back = qt::parse_native_entry(key_of(1), *bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.entry);
    EXPECT_FALSE(qt::parse_native_entry(key_of(2), *bytes)) << "filed under another key";
  }
}

TEST(NativeEntry, AnyFlippedByteOrChangedLengthIsRefused) {
  const auto bytes = *qt::serialise_native_entry(key_of(1), sample_entry(9));
  // The loop runs over the digest's own bytes too, and each pass damages a fresh copy, so exactly
  // one byte is wrong at a time.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = bytes;
    b[i] ^= 0x01;
    EXPECT_FALSE(qt::parse_native_entry(key_of(1), b)) << "flip at " << i;
  }
  // Starts at the empty span and stops one byte short of the full length, which would parse.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(qt::parse_native_entry(key_of(1), std::span(bytes).first(n))) << "cut at " << n;
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(qt::parse_native_entry(key_of(1), longer));
}

// Entries whose digest is right but whose fields are not: each edit is made on a sample with
// one own-code relocation (kind code 1, 8 bytes wide) at offset 0 of 16 code bytes, and an
// import named "ab".
TEST(NativeEntry, MalformedFieldsBehindACorrectDigestAreRefused) {
  qt::NativeEntry e;
  e.code.assign(16, 0x90);
  e.alignment = 8;
  e.relocs.push_back({0, qt::kRelocKinds[1].generator_kind, 0, qt::CodeOffset{4}});
  e.relocs.push_back({8, qt::kRelocKinds[0].generator_kind, 0, qt::ImportName{"ab"}});
  const auto base = *qt::serialise_native_entry(key_of(1), e);
  // r0 is 72 and r1 is 90. A record has its site offset at +0, kind byte at +4, target tag at +13
  // and target word at +14, which makes 18 bytes; an import's name follows at +18, with its length
  // in the target word.
  const std::size_t r0 = 56 + 16, r1 = r0 + 18;  // the two relocation records
  // The overhanging sites miss by one byte: 9 + 8 and 13 + 4 are both 17, against 16 bytes of
  // code. The wrapping site would come to 6 in 32-bit arithmetic and look as if it lay inside.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
  } cases[] = {
      {"eighth magic byte 2", [](auto& b) { b[7] = 2; }},
      {"version 1", [](auto& b) { put_u32(b, 8, 1); }},
      {"version 3", [](auto& b) { put_u32(b, 8, 3); }},
      {"alignment 0", [](auto& b) { put_u32(b, 44, 0); }},
      {"alignment 24", [](auto& b) { put_u32(b, 44, 24); }},
      {"alignment 8192", [](auto& b) { put_u32(b, 44, 8192); }},
      {"code length past the body", [](auto& b) { put_u32(b, 48, 0xFFFFFF00u); }},
      {"relocation count past the body", [](auto& b) { put_u32(b, 52 + 16, 0x40000000u); }},
      {"kind byte 0", [=](auto& b) { b[r0 + 4] = 0; }},
      {"kind byte 8", [=](auto& b) { b[r0 + 4] = 8; }},
      {"target tag 2", [=](auto& b) { b[r0 + 13] = 2; }},
      {"64-bit site overhanging the code", [=](auto& b) { put_u32(b, r0, 9); }},
      {"site offset wrapping past 2^32", [=](auto& b) { put_u32(b, r0, 0xFFFFFFFEu); }},
      {"own-code target past the code", [=](auto& b) { put_u32(b, r0 + 14, 17); }},
      {"32-bit site overhanging the code", [=](auto& b) { put_u32(b, r1, 13); }},
      {"import name not UTF-8", [=](auto& b) { b[r1 + 18] = 0xC3, b[r1 + 19] = 0x28; }},
      {"import name an overlong slash", [=](auto& b) { b[r1 + 18] = 0xC0, b[r1 + 19] = 0xAF; }},
      {"import name length past the body", [=](auto& b) { put_u32(b, r1 + 14, 0x7FFFFFFFu); }},
  };
  // The unedited sample has to parse, otherwise the refusals below would prove nothing about the
  // edits.
  ASSERT_TRUE(qt::parse_native_entry(key_of(1), base));
  for (const auto& c : cases) {
    auto b = base;
    c.edit(b);
    // Without a new digest the edit would be refused as damage, and the field check under test
    // would never decide the result.
    reseal(b);
    EXPECT_FALSE(qt::parse_native_entry(key_of(1), b)) << c.what;
  }
  // The edges that are allowed: a target at the code's very end, alignment 4096, an empty name.
  auto b = base;
  // 16 is one past the last code byte and is still a valid target, while 17 is refused above.
  put_u32(b, r0 + 14, 16);
  put_u32(b, 44, 4096);
  reseal(b);
  EXPECT_TRUE(qt::parse_native_entry(key_of(1), b));
  auto unnamed = e;
  // An empty name leaves a record with length 0 and no bytes after it, which has to survive the
  // round trip.
  unnamed.relocs[1].target = qt::ImportName{""};
  const auto unnamed_bytes = qt::serialise_native_entry(key_of(1), unnamed);
  ASSERT_TRUE(unnamed_bytes);
  auto back = qt::parse_native_entry(key_of(1), *unnamed_bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->relocs, unnamed.relocs);
}

TEST(NativeEntry, UnitsTheReaderWouldRefuseAreNotSerialised) {
  struct Case {
    const char* what;
    std::function<void(qt::NativeEntry&)> edit;
  } cases[] = {
      {"kind outside the table", [](auto& e) { e.relocs[0].kind = 5; /* Pointer16 */ }},
      {"site past the code", [](auto& e) { e.relocs[0].offset = 62; }},
      {"target past the code", [](auto& e) { e.relocs[0].target = qt::CodeOffset{65}; }},
      {"alignment 3", [](auto& e) { e.alignment = 3; }},
      {"name not UTF-8", [](auto& e) { e.relocs[1].target = qt::ImportName{"\xff"}; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a new sample, so the one edit is the only reason for the refusal.
    auto e = sample_entry(1);
    c.edit(e);
    EXPECT_FALSE(qt::serialise_native_entry(key_of(1), e)) << c.what;
  }
}

TEST(NativeEntry, AnUnstorableUnitSendsNothingToTheWriter) {
  ScratchRoot s;
  auto cache = cache_over(s.root);
  auto e = sample_entry(1);
  e.relocs[0].kind = 99;
  cache->store(key_of(1), e);
  // The flush has to finish before the counters are read, or zeros could just mean that the writer
  // had not got there yet.
  ASSERT_TRUE(cache->flush(std::chrono::seconds(10)));
  auto c = cache->counters();
  EXPECT_EQ(c.sent, 0u);
  EXPECT_EQ(c.written, 0u);
  // store reports nothing to its caller here, so the refusal shows up only as a dropped unit.
  EXPECT_EQ(c.dropped, 1u);
  // Not even the pack folder is made when there is no entry to write.
  EXPECT_FALSE(fs::exists(s.pack_dir()));
}

}  // namespace
