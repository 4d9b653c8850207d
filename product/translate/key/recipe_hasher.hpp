// The recipe hasher: a streaming SHA-256 that the key builders feed field by field.
//
// Every value goes in little-endian at its own width: a flag or a byte as one byte, u16, u32 and
// u64 as 2, 4 and 8 bytes; the count of a list, an enumeration tag and the present/absent tag of
// an optional value as a u64; a text as its bytes followed by one byte 0xFF and no length. A
// field tag is the u64 length of the tag and its bytes; a named value is a field tag followed by
// the u64 length of the value and its bytes.
//
// Small writes collect in a 64-byte block buffer, which is handed to libcrypto whenever it fills,
// so feeding a plan costs a copy per field and one compression per block. Nothing allocates
// after construction.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quimbo::translate {

using Sha256Digest = std::array<uint8_t, 32>;

class RecipeHasher {
 public:
  // A fresh SHA-256 state. When libcrypto cannot make one, the hasher accepts every write and
  // finish() gives none.
  RecipeHasher();
  ~RecipeHasher();
  RecipeHasher(RecipeHasher&& other) noexcept;
  RecipeHasher& operator=(RecipeHasher&& other) noexcept;
  RecipeHasher(const RecipeHasher&) = delete;
  RecipeHasher& operator=(const RecipeHasher&) = delete;

  void bytes(std::span<const uint8_t> data);
  void bytes(std::string_view data) {
    bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }

  void u8(uint8_t v) {
    if (fill_ == kBlock) flush();
    buf_[fill_++] = v;
  }
  void flag(bool v) { u8(v ? 1 : 0); }
  void u16(uint16_t v) { little(v); }
  void u32(uint32_t v) { little(v); }
  void u64(uint64_t v) { little(v); }
  // A list's count, an enumeration's tag, an optional's present (1) or absent (0) tag.
  void count(uint64_t n) { u64(n); }
  void tag(uint64_t t) { u64(t); }
  void present(bool p) { u64(p ? 1 : 0); }
  // A text: its bytes, then 0xFF.
  void text(std::string_view s) {
    bytes(s);
    u8(0xFF);
  }
  // A field tag: its length as u64, then its bytes.
  void field(std::string_view name) {
    u64(name.size());
    bytes(name);
  }
  // A named value: the field tag, the value's length as u64, the value's bytes.
  void named(std::string_view name, std::span<const uint8_t> value) {
    field(name);
    u64(value.size());
    bytes(value);
  }

  // The digest of everything fed; the hasher is spent afterwards (a second call gives none).
  std::optional<Sha256Digest> finish();

 private:
  static constexpr std::size_t kBlock = 64;

  template <class T>
  void little(T v) {
    static_assert(std::endian::native == std::endian::little);
    if (kBlock - fill_ < sizeof(T)) flush();
    __builtin_memcpy(buf_.data() + fill_, &v, sizeof(T));
    fill_ += sizeof(T);
  }
  void flush();

  void* ctx_ = nullptr;  // EVP_MD_CTX
  bool ok_ = false;
  std::size_t fill_ = 0;
  std::array<uint8_t, kBlock> buf_{};
};

// The SHA-256 of one byte string.
std::optional<Sha256Digest> sha256(std::span<const uint8_t> data);

}  // namespace quimbo::translate
