// A small JSON reader that keeps where each value ends, so that errors can say "at line {}
// column {}" (1-based; the position of the last character read) in the same words whatever
// went wrong: syntax, a missing or repeated key, or a value of the wrong type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quimbo::core::json {

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: the decoded text; Number: the literal as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // in document order, repeats kept
  std::vector<Position> key_ends;                      // where each member's key ends
  Position end;                                        // the value's last character
};

// "{description} at line {} column {}".
std::string at(std::string_view description, Position p);

// Parses a whole document; trailing characters other than white space are an error.
std::expected<Value, std::string> parse(std::string_view text);

// What serde-style messages call a value of the wrong type: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe(const Value& v);

}  // namespace quimbo::core::json
