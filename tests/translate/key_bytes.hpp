// The key tests' helpers: digests as hexadecimal text, and byte streams written out by hand in
// the encodings of the recipe key (little-endian integers, texts ending in 0xFF, field tags and
// named values after their u64 lengths), to check the stream a feeder writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "translate/key/recipe_hasher.hpp"

namespace quimbo::test {

inline std::string hex(std::span<const uint8_t> d) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

template <std::size_t N>
std::string hex(const std::optional<std::array<uint8_t, N>>& d) {
  return d ? hex(std::span<const uint8_t>(*d)) : "none";
}

struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Bytes& u16(uint16_t v) { return le(v, 2); }
  Bytes& u32(uint32_t v) { return le(v, 4); }
  Bytes& u64(uint64_t v) { return le(v, 8); }
  Bytes& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& text(std::string_view s) { return raw(s).u8(0xFF); }
  Bytes& field(std::string_view s) { return u64(s.size()).raw(s); }
  Bytes& named(std::string_view tag, std::span<const uint8_t> v) {
    field(tag).u64(v.size());
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  std::string digest() const { return hex(translate::sha256(b)); }
};

// The digest of what a feeder writes into a fresh hasher.
template <class Feed>
std::string digest_of(Feed&& feed) {
  translate::RecipeHasher h;
  feed(h);
  return hex(h.finish());
}

}  // namespace quimbo::test
