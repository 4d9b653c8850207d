/*
 * Turns parsed JSON values into C++ numbers, booleans and strings, refusing a wrong kind or an
 * unfit number with a message instead of converting it. Each reader checks the value's kind first
 * and only then uses its payload. Numbers are converted from their original text, so 64-bit
 * integers never pass through a double.
 */
#include "import/pool/field_reads.hpp"

#include <charconv>
#include <cmath>

namespace quimbo::import::json {

// Arrays and objects get a fixed phrase, so their contents never reach a message; the other kinds
// go to describe.
std::string found(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Array: return "a sequence";
    case Value::Kind::Object: return "a map";
    default: return describe(v);
  }
}

std::expected<std::uint64_t, std::string> read_u64(const Value& v) {
  if (v.kind != Value::Kind::Number || !is_integer_text(v.text)) {
    return std::unexpected("invalid type: " + found(v) + ", expected an unsigned integer");
  }
  std::string_view t = v.text;
  // from_chars takes no minus sign for an unsigned type, so "-0" is accepted here by hand, while
  // "-5" is an integer of the wrong range and gets "invalid value" rather than "invalid type".
  if (t == "-0") return 0;
  if (t.front() == '-') return std::unexpected("invalid value: " + found(v) + ", expected an unsigned integer");
  std::uint64_t out = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // Overflow ends here: 18446744073709551616 is one above the largest 64-bit value.
  if (r.ec != std::errc{}) return std::unexpected("number out of range: " + v.text);
  return out;
}

std::expected<std::int64_t, std::string> read_i64(const Value& v) {
  if (v.kind != Value::Kind::Number || !is_integer_text(v.text)) {
    return std::unexpected("invalid type: " + found(v) + ", expected an integer");
  }
  std::int64_t out = 0;
  const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (r.ec != std::errc{}) return std::unexpected("number out of range: " + v.text);
  return out;
}

std::expected<std::uint64_t, std::string> read_uint(const Value& v, std::uint64_t max) {
  auto n = read_u64(v);
  // A failed read_u64 skips this test and its own error is returned unchanged. MAX itself is
  // accepted.
  if (n && *n > max) {
    return std::unexpected("invalid value: " + found(v) + ", expected an integer of at most " + std::to_string(max));
  }
  return n;
}

std::expected<double, std::string> read_f64(const Value& v) {
  if (v.kind != Value::Kind::Number) return std::unexpected("invalid type: " + found(v) + ", expected a number");
  double out = 0;
  const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small for a double: it reads as zero of its sign; too large is refused.
    const std::size_t e = v.text.find_first_of("eE");
    // from_chars reports the same error for both directions and leaves out untouched, so the text
    // has to decide: "-1e-400" gives -0.0, "1e400" is refused.
    if (e != std::string::npos && v.text[e + 1] == '-') return v.text.front() == '-' ? -0.0 : 0.0;
    return std::unexpected("number out of range: " + v.text);
  }
  if (r.ec != std::errc{}) return std::unexpected("invalid number: " + v.text);
  return out;
}

std::expected<float, std::string> read_f32(const Value& v) {
  if (v.kind != Value::Kind::Number) return std::unexpected("invalid type: " + found(v) + ", expected a number");
  float out = 0;
  const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  // Parsing straight to float rounds once; going through double every time could round twice.
  if (r.ec == std::errc{}) return out;
  // Out of the float range: take the double and narrow it (to infinity or zero).
  auto d = read_f64(v);
  // "1e39" fits a double and goes on to be narrowed, but "1e400" fails here too.
  if (!d) return std::unexpected(d.error());
  return static_cast<float>(*d);
}

std::expected<bool, std::string> read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return std::unexpected("invalid type: " + found(v) + ", expected a boolean");
  return v.boolean;
}

std::expected<std::string, std::string> read_string(const Value& v) {
  if (v.kind != Value::Kind::String) return std::unexpected("invalid type: " + found(v) + ", expected a string");
  return v.text;
}

}  // namespace quimbo::import::json
