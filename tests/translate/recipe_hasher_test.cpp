// The recipe hasher: SHA-256 against the FIPS 180-4 example messages, fed in chunkings that
// cross the 64-byte block buffer at every kind of offset, and the byte encoding of each value
// kind checked against the digest of the bytes written out by hand.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/text.hpp"
#include "key_bytes.hpp"
#include "translate/key/recipe_hasher.hpp"

namespace quimbo::translate {
namespace {

using test::hex;

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

std::vector<Vector> fips_vectors() {
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two-block 448-bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"one million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

// Feeds the message in chunks whose sizes cycle through `sizes`; a size of 0 feeds one byte
// through u8() instead of bytes().
std::optional<Sha256Digest> chunked(const std::string& m, const std::vector<std::size_t>& sizes) {
  RecipeHasher h;
  std::size_t at = 0, k = 0;
  while (at < m.size()) {
    const std::size_t want = sizes[k++ % sizes.size()];
    if (want == 0) {
      h.u8(static_cast<uint8_t>(m[at++]));
      continue;
    }
    const std::size_t n = std::min(want, m.size() - at);
    h.bytes(std::string_view(m).substr(at, n));
    at += n;
  }
  return h.finish();
}

TEST(RecipeHasher, FipsVectorsInEveryChunking) {
  const std::vector<std::vector<std::size_t>> chunkings = {
      {1'000'000},          // whole
      {1},                  // byte by byte through bytes()
      {0},                  // byte by byte through u8()
      {3, 61},              // ends a block exactly after the first pair
      {63, 2},              // leaves one byte short of a block, then crosses it
      {65},                 // a block and one
      {0, 64},              // a whole block from an odd offset
      {7, 0, 128, 0, 0, 5}, // two blocks at once from inside the buffer
  };
  for (const Vector& v : fips_vectors()) {
    for (const auto& sizes : chunkings) {
      std::string shape;
      for (std::size_t s : sizes) shape += std::to_string(s) + ",";
      EXPECT_EQ(hex(chunked(v.message, sizes)), v.digest) << v.name << " in chunks " << shape;
    }
    EXPECT_EQ(hex(sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.message.data()),
                                                   v.message.size()))),
              v.digest)
        << v.name;
  }
}

TEST(RecipeHasher, WordWritesCrossTheBlockBuffer) {
  // One million 'a' as u64, u32 and u16 words after one odd byte, so that every word write
  // meets the block end at a different offset.
  RecipeHasher h;
  h.u8('a');
  std::size_t left = 1000000 - 1;
  int k = 0;
  while (left >= 8) {
    switch (k++ % 3) {
      case 0: h.u64(0x6161616161616161ull); left -= 8; break;
      case 1: h.u32(0x61616161u); left -= 4; break;
      default: h.u16(0x6161); left -= 2; break;
    }
  }
  while (left != 0) {
    h.u8('a');
    --left;
  }
  EXPECT_EQ(hex(h.finish()), fips_vectors()[3].digest);
}

TEST(RecipeHasher, SpentAfterFinish) {
  RecipeHasher h;
  h.text("abc");
  EXPECT_TRUE(h.finish().has_value());
  EXPECT_FALSE(h.finish().has_value());
  RecipeHasher moved = std::move(h);
  EXPECT_FALSE(moved.finish().has_value());
}

// Each value kind against the bytes it must put in the stream.
TEST(RecipeHasher, EncodingOfEachKind) {
  struct Case {
    const char* name;
    std::function<void(RecipeHasher&)> feed;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"flag", [](RecipeHasher& h) { h.flag(true); h.flag(false); }, {1, 0}},
      {"u8", [](RecipeHasher& h) { h.u8(0xAB); }, {0xAB}},
      {"u16 little-endian", [](RecipeHasher& h) { h.u16(0x0102); }, {2, 1}},
      {"u32 little-endian", [](RecipeHasher& h) { h.u32(0x01020304); }, {4, 3, 2, 1}},
      {"u64 little-endian", [](RecipeHasher& h) { h.u64(0x0102030405060708ull); }, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"count and tags are u64", [](RecipeHasher& h) { h.count(2); h.tag(3); h.present(true); h.present(false); },
       {2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"text ends in 0xFF", [](RecipeHasher& h) { h.text("x"); h.text(""); }, {'x', 0xFF, 0xFF}},
      {"field tag is length and bytes", [](RecipeHasher& h) { h.field("cfg"); },
       {3, 0, 0, 0, 0, 0, 0, 0, 'c', 'f', 'g'}},
      {"named value", [](RecipeHasher& h) { const uint8_t v[] = {2, 0, 0, 0}; h.named("abi", v); },
       {3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'i', 4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    RecipeHasher h;
    c.feed(h);
    EXPECT_EQ(hex(h.finish()), hex(sha256(c.bytes))) << c.name;
  }
}

}  // namespace
}  // namespace quimbo::translate
