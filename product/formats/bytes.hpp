// What the readers of the pedal maker's formats do with raw bytes: the byte span they read,
// little-endian words, bounds that cannot wrap, fixed-width Latin-1 text fields and four-byte
// tags, and the SHA-256 texts that identify a file's contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quimbo::formats {

using Bytes = std::span<const std::uint8_t>;

// Little-endian reads; the caller has checked the bounds.
inline std::uint16_t le16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t le32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint64_t le64(Bytes b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}
// True when [offset, offset + length) lies inside a slice of SIZE bytes, computed without
// wrap-around.
inline bool fits(std::size_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

// Appends the UTF-8 form of one ISO 8859-1 byte.
void append_latin1(std::string& out, std::uint8_t byte);

// Reads a fixed-width text field: the bytes from OFFSET on, stopping before the first zero
// byte or after MAX_LEN bytes, each byte taken as an ISO 8859-1 character. Nothing is trimmed.
// The field is clamped to BYTES: an offset past the end gives the empty text and a field that
// would run past the end stops there, whatever the caller passes.
std::string latin1_field(Bytes bytes, std::size_t offset, std::size_t max_len);

// A four-byte tag as "[00, 1f, 7f, 41]".
std::string tag_byte_list(Bytes tag4);
// A four-byte tag as its characters (Latin-1).
std::string tag_text(std::uint32_t tag);

// The short content identity of an effect file: the first six bytes of the SHA-256 of BYTES as
// twelve lower-case hexadecimal digits.
std::string content_sha256_hex(Bytes bytes);
// The whole SHA-256 of BYTES as 64 lower-case hexadecimal digits.
std::string sha256_hex(Bytes bytes);

}  // namespace quimbo::formats
