// A strict JSON reader for pool.json: one value, nothing but white space around it, UTF-8
// strings, a nesting limit. Objects keep their members in document order, repeated keys
// included, so that each record reader can refuse a repeated field itself; numbers keep their
// text, so that an integer field can refuse a fraction or an exponent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quimbo::import::json {

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;               // a string's content, or a number's text as written
  std::vector<Value> items;       // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to items
  // An array of integers 0..255 only (the bulk of pool.json: patch bytes) is kept here instead
  // of in items, one byte per element.
  bool compact = false;
  std::vector<std::uint8_t> bytes;

  bool is_null() const { return kind == Kind::Null; }
  std::size_t size() const { return compact ? bytes.size() : items.size(); }
};

// The elements of an array value; a compact array is expanded into SCRATCH.
const std::vector<Value>& elements(const Value& array, std::vector<Value>& scratch);

// The deepest nesting of arrays and objects that the reader takes.
inline constexpr std::size_t kNestingLimit = 128;

// Parses TEXT as exactly one JSON value. The failure names what was wrong and the byte offset.
std::expected<Value, std::string> parse(std::string_view text);

// What a value is, for messages: "null", "a boolean", "integer `5`", "a string", ...
std::string describe(const Value& v);

// Integer readers: the number must be written as an integer (no fraction, no exponent) and fit.
std::expected<std::uint64_t, std::string> read_u64(const Value& v);
std::expected<std::int64_t, std::string> read_i64(const Value& v);
// An unsigned integer of at most MAX.
std::expected<std::uint64_t, std::string> read_uint(const Value& v, std::uint64_t max);
// Any JSON number, converted to the nearest float or double.
std::expected<float, std::string> read_f32(const Value& v);
std::expected<double, std::string> read_f64(const Value& v);
std::expected<bool, std::string> read_bool(const Value& v);
std::expected<std::string, std::string> read_string(const Value& v);

}  // namespace quimbo::import::json
