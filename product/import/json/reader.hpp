// The strict JSON reader of the documents Quimbo keeps itself (pool.json, patch.json,
// settings.json, the built-in build-compatibility table). It keeps what a general library
// hides: each number's text as written (so an integer field can refuse a fraction and a float
// is read with one rounding), every member of an object in document order with repeats (so
// each document applies its own rule to a repeated key), and where each value and key ends (so
// messages can say "at line {} column {}").
//
// One value, white space (space, tab, line feed, carriage return) around tokens, nothing after
// it; strings must be UTF-8 (escaped surrogates must pair); no leading zeros; at most
// kNestingLimit arrays and objects inside one another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quimbo::import::json {

// 1-based line; the column of the last character read on it (0 right after a line feed).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  // With Options::byte_arrays, an array of integers 0..255 only is kept in bytes, one byte per
  // element, instead of in items.
  bool compact = false;
  Position end;                 // the value's last character
  std::string text;             // a string's content, or a number's text as written
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members in document order, repeats kept
  std::vector<std::uint8_t> bytes;

  bool is_null() const { return kind == Kind::Null; }
  std::size_t size() const { return compact ? bytes.size() : items.size(); }
};

struct Member {
  std::string key;
  Position key_end;  // the key's closing quote
  Value value;
};

// The deepest nesting of arrays and objects that the reader takes.
inline constexpr std::size_t kNestingLimit = 128;

struct Options {
  // Keep arrays of small integers compact (the bulk of pool.json is patch bytes).
  bool byte_arrays = false;
};

// Parses TEXT as exactly one JSON value. The failure is "{what} at line {} column {}".
std::expected<Value, std::string> parse(std::string_view text, Options options = {});

// The elements of an array value; a compact array is expanded into SCRATCH.
const std::vector<Value>& elements(const Value& array, std::vector<Value>& scratch);

// "{description} at line {} column {}".
std::string at(std::string_view description, Position p);

// True when a number's text has no fraction and no exponent.
bool is_integer_text(std::string_view number);

// A value as serde-style messages name it: `string "x"`, `integer `5``, `floating point `1.5``,
// `boolean `true``, `null`, `sequence`, `map`.
std::string describe(const Value& v);

// True when TEXT is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// TEXT with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string mend_utf8(std::string_view text);

}  // namespace quimbo::import::json
