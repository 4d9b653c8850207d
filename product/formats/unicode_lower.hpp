// Unicode lower-case mapping of single characters, for the comparison forms of names.
#pragma once

#include <cstdint>
#include <string>

namespace quimbo::formats {

// Appends the UTF-8 form of the lower-case mapping of C (which may be more than one character)
// to OUT. Characters without a mapping are appended unchanged.
void append_lower_utf8(char32_t c, std::string& out);

}  // namespace quimbo::formats
