/*
 * Makes identities by hashing bytes and checks identities that arrive as text. Stored text must be
 * lower case, while package text may hold upper-case digits, which are kept.
 */
#include "import/store/content_id.hpp"

#include "formats/bytes.hpp"

namespace quimbo::import {

namespace {

// The 7 bytes of the prefix and the 64 digits.
constexpr std::size_t kIdLength = 71;

bool is_hex(char c, bool upper_too) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
}

// Precondition: TEXT starts with the prefix, as substr throws on anything shorter than 7 bytes.
// The bare prefix gives true, so callers check the length too.
bool digits_are_hex(std::string_view text, bool upper_too) {
  for (char c : text.substr(kContentIdPrefix.size())) {
    if (!is_hex(c, upper_too)) return false;
  }
  return true;
}

}  // namespace

std::string sha256_hex(ByteView bytes) { return formats::sha256_hex(bytes); }

ContentId::ContentId() : ContentId(of({})) {}

ContentId ContentId::of(ByteView bytes) { return ContentId(std::string(kContentIdPrefix) + sha256_hex(bytes)); }

bool is_stored_content_id(std::string_view text) {
  return text.size() == kIdLength && text.starts_with(kContentIdPrefix) && digits_are_hex(text, false);
}

LoadResult<ContentId> ContentId::from_stored(std::string_view text) {
  if (!is_stored_content_id(text)) {
    return load_error(std::string(text) + ": not a sha256: identity of 64 lower-case hex digits");
  }
  return ContentId(std::string(text));
}

LoadResult<ContentId> parse_package_id(std::string_view text) {
  if (!text.starts_with(kContentIdPrefix)) return load_error(std::string(text) + ": not a sha256: identity");
  if (text.size() != kIdLength || !digits_are_hex(text, true)) {
    return load_error(std::string(text) + ": not 64 hex digits");
  }
  // Identities compare by text, so one with upper-case digits differs from its lower-case form.
  return ContentId(std::string(text));
}

}  // namespace quimbo::import
