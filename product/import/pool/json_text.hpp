// The pinned text forms of pool.json: a compact JSON writer (no white space, keys in the order
// the caller writes them) whose floats are the shortest decimal texts that read back as the same
// value, and whose strings escape only what JSON requires.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quimbo::import::json {

// The shortest decimal text that reads back as V: plain notation for a first significant digit
// at 10^-6 .. 10^12 (always with a point and a digit after it), else d[.ddd]e+N / e-N. Non-finite
// values give "null".
std::string format_f32(float v);
// The same for 64-bit values, with plain notation for 10^-5 .. 10^15.
std::string format_f64(double v);

// True when TEXT is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// TEXT with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string mend_utf8(std::string_view text);

// Writes one compact JSON text into a growing buffer. The caller writes the structure; the
// writer places the commas.
class Writer {
 public:
  std::string& buffer() { return out_; }
  std::string take() { return std::move(out_); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // An object key; the value follows with the next call.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);
  void f64(double v);
  // A text. Bytes that are not UTF-8 become U+FFFD: the names that reach the pool came from
  // outside files, and a name is still worth showing when part of it was damaged.
  void string(std::string_view s);
  // A path: written as its text, which must be UTF-8; false (nothing written) when it is not.
  [[nodiscard]] bool path(std::string_view p);
  // A byte string as an array of decimal numbers.
  void bytes(std::span<const std::uint8_t> b);

 private:
  void value_start();
  void raw(std::string_view s) { out_.append(s); }
  void quoted(std::string_view valid_utf8);

  std::string out_;
  bool need_comma_ = false;  // a value was written at this level since the last opener or key
};

// The writer's one failure: a path whose text is not UTF-8.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

}  // namespace quimbo::import::json
