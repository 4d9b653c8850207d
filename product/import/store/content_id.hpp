// Content identities: "sha256:" followed by the 64 hex digits of the SHA-256 of some bytes.
// The same form names blobs, packages (a whole updater archive) and effects (one module file).
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "import/load_error.hpp"

namespace quimbo::import {

using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view kContentIdPrefix = "sha256:";

// The 64 lower-case hex digits of the SHA-256 of BYTES (empty input included).
std::string sha256_hex(ByteView bytes);

// An identity that has been made from bytes or checked: always "sha256:" and 64 hex digits, so
// its digits can name a file without further checks. Identities that this system makes are
// lower case; parse_package_id also lets upper-case digits through, unchanged.
class ContentId {
 public:
  // The identity of no bytes, so that records can be built field by field.
  ContentId();
  // The identity of BYTES.
  static ContentId of(ByteView bytes);
  // TEXT as an identity when it is exactly "sha256:" and 64 lower-case hex digits: the check
  // that every identity read from disk (records, index, pool) passes before it becomes a path.
  static LoadResult<ContentId> from_stored(std::string_view text);

  const std::string& text() const { return text_; }
  // The 64 digits after the prefix.
  std::string_view hex() const { return std::string_view(text_).substr(kContentIdPrefix.size()); }

  auto operator<=>(const ContentId&) const = default;
  bool operator==(const ContentId&) const = default;

 private:
  explicit ContentId(std::string text) : text_(std::move(text)) {}
  friend LoadResult<ContentId> parse_package_id(std::string_view text);
  std::string text_;
};

// TEXT as an identity, upper-case digits accepted and kept. Fails with "{}: not a sha256:
// identity" (no lower-case prefix, or shorter than 7 bytes) or "{}: not 64 hex digits".
LoadResult<ContentId> parse_package_id(std::string_view text);

// True when TEXT is "sha256:" followed by exactly 64 lower-case hex digits.
bool is_stored_content_id(std::string_view text);

}  // namespace quimbo::import
