// A strict reader for the small JSON documents the application keeps (patch.json,
// settings.json). It keeps what a general library hides: the raw text of each number (so
// integers can be told from fractions and floats read with one rounding) and every key of an
// object in order, duplicates included (so a repeated key can be refused).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quimbo::wip::json {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's contents, or a number's text as written
  std::vector<Value> items;                               // array elements
  std::vector<std::pair<std::string, Value>> members;    // object members in document order
};

// Parses one document: valid UTF-8, white space around tokens, nothing but white space after it.
std::expected<Value, std::string> parse(std::string_view text);

}  // namespace quimbo::wip::json
