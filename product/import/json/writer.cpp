/*
 * Builds JSON text in a string, with a fixed layout for floats and minimal escaping for strings.
 * Each value call on Writer first runs value_start, which settles the comma and line break, then
 * appends its text and sets need_comma_ for the next sibling. The caller must pair begins with
 * ends and follow each key with one value, since none of this is checked.
 */
#include "import/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "import/json/reader.hpp"

namespace quimbo::import::json {
namespace {

// Lays out the shortest digits of V (from to_chars' scientific form) by LAYOUT.
template <class F>
std::string format_float(F v, FloatLayout layout) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // With no precision given, to_chars yields the fewest digits that read back as the same F. The
  // type matters: 0.1f gives "1e-01", but widened to double it would need many more digits.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // sci is "[-]d[.ddd]e(+|-)NN".
  std::string_view rest = sci;
  const bool negative = !rest.empty() && rest.front() == '-';
  if (negative) rest.remove_prefix(1);
  const std::size_t e = rest.find('e');
  std::string digits;
  for (char c : rest.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // Takes the sign and leading zeros as they come: "+03" gives 3. So 1250 arrives here as digits
  // "125" and exponent 3.
  int exponent = std::atoi(std::string(rest.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // Tested after the sign is taken, so negative zero keeps its minus.
  if (v == 0) return out + "0.0";
  // Digits "125" show the three plain cases: exponent -3 gives "0.00125", exponent 1 gives "12.5",
  // and exponent 3 pads one zero for "1250.0".
  if (exponent >= layout.plain_low && exponent <= layout.plain_high) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  if (exponent < 0) {
    out += '-';
  } else if (layout.plus_exponent) {
    out += '+';
  }
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

}  // namespace

std::string shortest_text(float v, FloatLayout layout) { return format_float(v, layout); }
std::string shortest_text(double v, FloatLayout layout) { return format_float(v, layout); }

// Passes bytes from 0x80 up straight through, so S must already be UTF-8; string and path make
// sure of that.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// After a key the comma and line break are already out, so the value follows directly. At depth 0
// there is no line to break from.
void Writer::value_start() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
  if (depth_ != 0) line_break();  // an array element
}

void Writer::line_break() {
  if (!pretty_) return;
  out_.push_back('\n');
  out_.append(2 * depth_, ' ');
}

// value_start must run before depth_ grows, as it places the bracket within the outer level.
void Writer::open(char bracket) {
  value_start();
  out_.push_back(bracket);
  ++depth_;
  need_comma_ = false;
}

// depth_ drops first so that the bracket lines up with its opener's line. Setting need_comma_
// marks the closed container as a value of its parent, which is why one flag serves all levels
// without a stack.
void Writer::close(char bracket) {
  --depth_;
  if (need_comma_) line_break();  // the level holds something
  out_.push_back(bracket);
  need_comma_ = true;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  if (need_comma_) out_.push_back(',');
  line_break();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  need_comma_ = false;
  after_key_ = true;
}

void Writer::null() {
  value_start();
  raw("null");
  need_comma_ = true;
}

void Writer::boolean(bool b) {
  value_start();
  raw(b ? "true" : "false");
  need_comma_ = true;
}

template <class T>
void Writer::integer(T v) {
  value_start();
  // The longest 64-bit values, signed or unsigned, take 20 characters.
  char buf[24];
  raw({buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)});
  need_comma_ = true;
}

void Writer::u64(std::uint64_t v) { integer(v); }
void Writer::i64(std::int64_t v) { integer(v); }

void Writer::f32(float v) {
  value_start();
  raw(format_f32(v));
  need_comma_ = true;
}

void Writer::f64(double v) {
  value_start();
  raw(format_f64(v));
  need_comma_ = true;
}

void Writer::string(std::string_view s) {
  value_start();
  if (is_valid_utf8(s)) {
    append_quoted(out_, s);
  } else {
    append_quoted(out_, mend_utf8(s));
  }
  need_comma_ = true;
}

bool Writer::path(std::string_view p) {
  // Checked before value_start, so a refusal changes neither text nor flags. If a key was already
  // written, it still waits for its value.
  if (!is_valid_utf8(p)) return false;
  value_start();
  append_quoted(out_, p);
  need_comma_ = true;
  return true;
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  if (pretty_) {
    begin_array();
    for (const std::uint8_t v : b) u64(v);
    end_array();
    return;
  }
  // Places its own commas, which spares the per-value bookkeeping; the text equals what u64 calls
  // would give.
  begin_array();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) out_.push_back(',');
    char buf[4];
    raw({buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, b[i]).ptr - buf)});
  }
  end_array();
}

}  // namespace quimbo::import::json
