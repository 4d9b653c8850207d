/*
 * Turns raw text into the forms used for messages and names. The trimming and printable-ASCII
 * functions walk their input with one UTF-8 decoder, which advances the caller's index, so they
 * judge whole characters, not bytes. Quoting and upper-casing work byte by byte instead and pass
 * multi-byte text through untouched. The functions share no state.
 */
#include "formats/text.hpp"

#include <cstdio>

namespace quimbo::formats {

namespace {

// Decodes one UTF-8 character at TEXT[i]; returns its code point and advances i. Invalid
// sequences yield U+FFFD and advance by one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length; 0 marks a byte that cannot start a character, such
  // as a stray continuation byte 0x80.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Each further byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC. A wrong byte
  // advances i by one only, so C3 41 yields U+FFFD and then a normal 'A'.
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool is_blank_ascii(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string printable_ascii_text(std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    if (cp >= 0x20 && cp <= 0x7E) kept.push_back(static_cast<char>(cp));
  }
  // Trimming follows the filter because a dropped character can expose a space at either end.
  std::size_t a = 0, b = kept.size();
  while (a < b && is_blank_ascii(kept[a])) ++a;
  while (b > a && is_blank_ascii(kept[b - 1])) --b;
  return kept.substr(a, b - a);
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string trim_white_space_end(std::string_view text) {
  std::size_t end = 0;  // one past the last character that is not white space
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    // i already stands past the character here, so end falls on a character boundary. An invalid
    // byte decodes to U+FFFD, which is not white space, and is therefore kept.
    if (!is_unicode_white_space(cp)) end = i;
  }
  return std::string(text.substr(0, end));
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (!is_unicode_white_space(next_code_point(text, i))) {
      begin = at;
      break;
    }
    // For text that is all white space, begin reaches text.size() and the substr below is empty.
    begin = i;
  }
  return trim_white_space_end(text.substr(begin));
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string hex(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string hex8(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(value));
  return buf;
}

}  // namespace quimbo::formats
