// The error type of every reader of the pedal maker's formats, the fixed-width text field rule
// they share, and the short content identity of an effect file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quimbo::formats {

using Bytes = std::span<const std::uint8_t>;

// A reader's failure. The user sees only text(); nothing else looks inside it.
class FormatError {
 public:
  enum class Kind : std::uint8_t { InvalidPatchFrame, Parse, InvalidImage, CannotEdit, UnknownFormat };

  static FormatError invalid_patch_frame(std::string message);
  static FormatError parse(std::string message);
  static FormatError invalid_image(std::string message);
  // "cannot edit WHAT: REASON"
  static FormatError cannot_edit(std::string what, std::string reason);
  static FormatError unknown_format();

  Kind kind() const { return kind_; }
  // The payload text: the message of InvalidPatchFrame, Parse and InvalidImage, the reason of
  // CannotEdit, empty for UnknownFormat.
  const std::string& message() const { return message_; }
  // The thing named by CannotEdit; empty otherwise.
  const std::string& what() const { return what_; }
  // The one text form the user sees, e.g. "parse error: ELF header truncated".
  std::string text() const;

  bool operator==(const FormatError&) const = default;

 private:
  FormatError(Kind kind, std::string what, std::string message)
      : kind_(kind), what_(std::move(what)), message_(std::move(message)) {}
  Kind kind_;
  std::string what_;
  std::string message_;
};

template <class T>
using FormatResult = std::expected<T, FormatError>;

// Shorthand for the readers: an unexpected Parse error with MESSAGE.
inline std::unexpected<FormatError> parse_error(std::string message) {
  return std::unexpected(FormatError::parse(std::move(message)));
}
// A Parse error whose message is CONTEXT followed by the complete text form of INNER, as the
// readers that wrap another reader report it ("ZD2 header: parse error: ...").
FormatError wrap_error(std::string_view context, const FormatError& inner);

// Appends the UTF-8 form of one ISO 8859-1 byte.
void append_latin1(std::string& out, std::uint8_t byte);

// Reads a fixed-width text field: the bytes from OFFSET on, stopping before the first zero
// byte or after MAX_LEN bytes, each byte taken as an ISO 8859-1 character. Nothing is trimmed.
// The field is clamped to BYTES: an offset past the end gives the empty text and a field that
// would run past the end stops there, whatever the caller passes.
std::string latin1_field(Bytes bytes, std::size_t offset, std::size_t max_len);

// Keeps only the characters U+0020..U+007E of TEXT (characters of several bytes are dropped
// whole), then trims blanks at both ends.
std::string printable_ascii_text(std::string_view text);

// True when code point CP has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);
// Removes characters with the White_Space property from the end of TEXT (UTF-8).
std::string trim_white_space_end(std::string_view text);
// Removes characters with the White_Space property from both ends of TEXT (UTF-8).
std::string trim_white_space(std::string_view text);

// The short content identity of an effect file: the first six bytes of the SHA-256 of BYTES as
// twelve lower-case hexadecimal digits.
std::string content_sha256_hex(Bytes bytes);
// The whole SHA-256 of BYTES as 64 lower-case hexadecimal digits.
std::string sha256_hex(Bytes bytes);

// Formatting helpers for the fixed message style.
// "0x" + lower-case hex without leading zeros (offsets, lengths, runtime addresses).
std::string hex(std::uint64_t value);
// "0x" + exactly eight lower-case hex digits (descriptor words, sentinels).
std::string hex8(std::uint32_t value);
// A four-byte tag as "[00, 1f, 7f, 41]".
std::string tag_byte_list(Bytes tag4);
// A four-byte tag as its characters (Latin-1).
std::string tag_text(std::uint32_t tag);
// TEXT in double quotes, with quotes, backslashes and control characters escaped (a backslash
// before a quote or backslash, n r t 0 for those controls, u{hex} for the others and DEL).
std::string quoted(std::string_view text);
// TEXT with the ASCII letters a-z turned into A-Z and every other byte as it is (file names are
// compared this way, whatever their encoding).
std::string upper_ascii(std::string_view text);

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

}  // namespace quimbo::formats
