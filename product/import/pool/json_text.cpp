/*
 * Writes compact JSON text piece by piece into an output string, with its own float layout and
 * UTF-8 checks. The writer keeps one flag, need_comma_, that says whether the next key or value
 * must be preceded by a comma; finishing a value sets it, and opening a container or writing a key
 * clears it. Nesting is not tracked, so callers must pair begin and end calls and write one value
 * after each key.
 */
#include "import/pool/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quimbo::import::json {
namespace {

// Lays out the shortest digits of V (from to_chars' scientific form) by the document's rules:
// plain notation when the exponent of the first digit lies in [LOW, HIGH].
template <class F>
std::string format_float(F v, int low, int high) {
  // JSON has no infinity or NaN, so both become null.
  if (!std::isfinite(v)) return "null";
  char buf[64];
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
  // The copy gives atoi a terminated string, which a view into buf is not. It reads "+03" as 3 and
  // "-04" as -4.
  int exponent = std::atoi(std::string(rest.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // Zero keeps its sign, so -0.0 is written as "-0.0".
  if (v == 0) return out + "0.0";
  if (exponent >= low && exponent <= high) {
    if (exponent < 0) {
      out += "0.";
      // 0.00025 has digits "25" and exponent -4, so three zeros follow the point.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      // 1500 has digits "15" and exponent 3, so whole is 4 and two zeros are added, giving
      // "1500.0"; the ".0" keeps it recognisable as a float. 123.25 has more digits than its whole
      // part of 3 and is split instead.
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
  // Outside the range the exponent has no padding: the double 1e16 becomes "1e+16".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

// The length of the UTF-8 sequence at S[i], or 0 when none starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, so they are left out here and
  // need no check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode limit: E0 80 80 decodes to 0,
  // ED A0 80 to 0xD800, F4 90 80 80 to 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// The limits are inclusive and differ by type: 1e-6 is "0.000001" as a float but "1e-6" as a
// double.
std::string format_f32(float v) { return format_float(v, -6, 12); }
std::string format_f64(double v) { return format_float(v, -5, 15); }

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string mend_utf8(std::string_view s) {
  std::string mended;
  mended.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      mended += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a cut-off sequence such as E2 82 yields two replacement
      // characters, one per byte.
      ++i;
    } else {
      mended.append(s.substr(i, n));
      i += n;
    }
  }
  return mended;
}

void Writer::value_start() {
  if (need_comma_) out_.push_back(',');
}

void Writer::begin_object() {
  value_start();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  value_start();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::key(std::string_view k) {
  value_start();
  quoted(k);
  out_.push_back(':');
  // The value after the colon must not get a comma.
  need_comma_ = false;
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

void Writer::u64(std::uint64_t v) {
  value_start();
  char buf[24];
  // The longest value has 20 digits, so buf always suffices. to_chars adds no terminator, hence
  // the length taken from its end pointer.
  raw({buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)});
  need_comma_ = true;
}

void Writer::i64(std::int64_t v) {
  value_start();
  char buf[24];
  raw({buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)});
  need_comma_ = true;
}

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
    quoted(s);
  } else {
    // Bad text is repaired here, whereas path refuses it.
    quoted(mend_utf8(s));
  }
  need_comma_ = true;
}

bool Writer::path(std::string_view p) {
  // Checked before anything is written, so a refusal leaves the output and the comma flag as they
  // were; a key already written stays.
  if (!is_valid_utf8(p)) return false;
  value_start();
  quoted(p);
  need_comma_ = true;
  return true;
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  begin_array();
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Elements bypass value_start and place their own commas; end_array then sets the flag for
    // whatever follows.
    if (i != 0) out_.push_back(',');
    char buf[4];
    raw({buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, b[i]).ptr - buf)});
  }
  end_array();
}

// Bytes from 0x80 up are copied unchanged, so callers must pass valid UTF-8; key does not check
// its argument.
void Writer::quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': raw("\\\""); break;
      case '\\': raw("\\\\"); break;
      case '\b': raw("\\b"); break;
      case '\t': raw("\\t"); break;
      case '\n': raw("\\n"); break;
      case '\f': raw("\\f"); break;
      case '\r': raw("\\r"); break;
      default:
        if (c < 0x20) {
          raw("\\u00");
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 15]);
        } else {
          out_.push_back(ch);
        }
    }
  }
  out_.push_back('"');
}

}  // namespace quimbo::import::json
