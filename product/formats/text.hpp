// The fixed text forms that the readers' messages and the names they read share: hexadecimal
// numbers, quoted texts, ASCII case, printable ASCII and Unicode white-space trimming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quimbo::formats {

// "0x" + lower-case hex without leading zeros (offsets, lengths, runtime addresses).
std::string hex(std::uint64_t value);
// "0x" + exactly eight lower-case hex digits (descriptor words, sentinels).
std::string hex8(std::uint32_t value);
// TEXT in double quotes, with quotes, backslashes and control characters escaped (a backslash
// before a quote or backslash, n r t 0 for those controls, u{hex} for the others and DEL).
std::string quoted(std::string_view text);
// TEXT with the ASCII letters a-z turned into A-Z and every other byte as it is (file names are
// compared this way, whatever their encoding).
std::string upper_ascii(std::string_view text);

// Keeps only the characters U+0020..U+007E of TEXT (characters of several bytes are dropped
// whole), then trims blanks at both ends.
std::string printable_ascii_text(std::string_view text);

// True when code point CP has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);
// Removes characters with the White_Space property from the end of TEXT (UTF-8).
std::string trim_white_space_end(std::string_view text);
// Removes characters with the White_Space property from both ends of TEXT (UTF-8).
std::string trim_white_space(std::string_view text);

}  // namespace quimbo::formats
