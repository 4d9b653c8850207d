// Writing JSON texts whose forms are pinned byte for byte: strings escaped only where JSON
// requires it, and floats as the shortest decimal text that reads back as the same value, in a
// layout each document fixes. Writer writes keys in the order the caller gives them, compact (no
// white space, as pool.json) or pretty (as the content store's index and package records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quimbo::import::json {

// Where plain notation is used: for a first significant digit at 10^plain_low .. 10^plain_high
// (always with a point and a digit after it: "1.0", "0.0", "-0.0"); elsewhere d[.ddd]e[+-]N,
// with the plus sign only when plus_exponent. Non-finite values give "null".
struct FloatLayout {
  int plain_low;
  int plain_high;
  bool plus_exponent;
};
std::string shortest_text(float v, FloatLayout layout);
std::string shortest_text(double v, FloatLayout layout);

// The layouts of pool.json: 32-bit values plain for 10^-6 .. 10^12, 64-bit for 10^-5 .. 10^15.
inline constexpr FloatLayout kPoolF32Layout{-6, 12, true};
inline constexpr FloatLayout kPoolF64Layout{-5, 15, true};
inline std::string format_f32(float v) { return shortest_text(v, kPoolF32Layout); }
inline std::string format_f64(double v) { return shortest_text(v, kPoolF64Layout); }

// Appends S as a JSON string: a quotation mark and a backslash after a backslash; \b \t \n \f \r;
// other characters below U+0020 as \u00xx (lower-case hex); every other byte unchanged.
void append_quoted(std::string& out, std::string_view s);

// Compact: no white space at all. Pretty: every member and element on its own line, indented by
// two spaces per level of nesting, a colon and one blank between key and value, a closing
// bracket on its own line indented like the line its value began on, an empty array or object
// as "[]" or "{}", and no line break after the last bracket.
enum class Layout : std::uint8_t { Compact, Pretty };

// Writes one JSON text into a growing buffer. The caller writes the structure; the writer
// places the commas (and, pretty, the line breaks and indents).
class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact) : pretty_(layout == Layout::Pretty) {}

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
  void line_break();
  void open(char bracket);
  void close(char bracket);
  void raw(std::string_view s) { out_.append(s); }
  template <class T>
  void integer(T v);

  std::string out_;
  bool pretty_ = false;
  bool need_comma_ = false;  // a value was written at this level since the last opener
  bool after_key_ = false;   // a key was written and its value is next
  std::size_t depth_ = 0;    // arrays and objects open around the next value
};

// The writer's one failure: a path whose text is not UTF-8.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

}  // namespace quimbo::import::json
