/*
 * Reads JSON text into a tree of Value nodes in one forward pass, then converts single nodes to
 * C++ types on request. parse() runs a Parser whose value(), array() and object() call one another
 * and share one cursor, pos_; a syntax error stores its message in error_ and travels up as false.
 * Numbers stay as text until a read_ function converts them, because only the caller knows which
 * type and range a field takes. Arrays of small integers are stored as plain bytes, so code that
 * walks an array goes through elements() or checks compact first.
 */
#include "import/pool/json_value.hpp"

#include <charconv>
#include <cmath>

#include "import/pool/json_text.hpp"

namespace quimbo::import::json {
namespace {

// Holds a view, not a copy, so the text must outlive the parser. The reading methods expect pos_
// on the first byte of their construct and leave it just past the last one; white space around
// values is the caller's job.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, std::string> document() {
    skip_ws();
    Value v;
    if (!value(v, 0)) return std::unexpected(error_);
    skip_ws();
    if (pos_ != s_.size()) return fail_value("trailing characters");
    return v;
  }

 private:
  std::unexpected<std::string> fail_value(const char* what) {
    fail(what);
    return std::unexpected(error_);
  }
  // The result is false in every case, so that a caller can report and leave in one statement. The
  // offset is pos_ at this moment, so the cursor has to stand on the offending byte before the
  // call.
  bool fail(const char* what) {
    error_ = std::string(what) + " at byte " + std::to_string(pos_);
    return false;
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // substr() shortens the piece at the end of the text, so a cut-off "nul" compares unequal
  // instead of reading too far. The byte after the word is not looked at: "nullx" passes here and
  // is refused by the caller, which finds an x where it wants a comma, a bracket or the end.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return true;
  }

  // The first byte alone decides the kind. v must be a fresh Value, since strings and items are
  // appended to it. depth is the number of arrays and objects already open around this value, 0
  // for the document itself.
  bool value(Value& v, std::size_t depth) {
    if (at_end()) return fail("EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n': v.kind = Value::Kind::Null; return literal("null");
      case 't': v.kind = Value::Kind::Bool; v.boolean = true; return literal("true");
      case 'f': v.kind = Value::Kind::Bool; v.boolean = false; return literal("false");
      case '"': v.kind = Value::Kind::String; return string(v.text);
      case '[': return array(v, depth + 1);
      case '{': return object(v, depth + 1);
      // Every other byte lands here, stray punctuation included; number() refuses what is neither
      // a minus sign nor a digit with "expected value".
      default: v.kind = Value::Kind::Number; return number(v.text);
    }
  }

  // Reads an array of integers 0..255 into v.bytes; false (with pos_ unchanged) for any array
  // that holds something else, which the general path then reads.
  bool byte_array(Value& v) {
    const std::size_t start = pos_;
    std::vector<std::uint8_t> bytes;
    ++pos_;
    for (;;) {
      skip_ws();
      unsigned n = 0;
      std::size_t digits = 0;
      // Stopping after four digits keeps n at 9999 or less, so it cannot overflow. The fourth
      // digit is taken only to be noticed: "1000" fails the digits > 3 test below, while "256"
      // fails n > 255.
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9' && digits < 4) {
        n = n * 10 + static_cast<unsigned>(s_[pos_] - '0');
        ++pos_, ++digits;
      }
      const bool leading_zero = digits > 1 && s_[pos_ - digits] == '0';
      // "[]" has no digit and leaves here, so an empty array is never compact. "07" leaves too,
      // and the general path then reports it as an error; a lone "0" has one digit and is kept.
      if (digits == 0 || digits > 3 || n > 255 || leading_zero) break;
      bytes.push_back(static_cast<std::uint8_t>(n));
      skip_ws();
      if (at_end()) break;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        v.kind = Value::Kind::Array;
        v.compact = true;
        v.bytes = std::move(bytes);
        return true;
      }
      break;
    }
    // v has not been touched yet, so rewinding the cursor is enough for array() to start over. An
    // inner bracket ends the attempt at once, so nested arrays are not rescanned level by level.
    pos_ = start;
    return false;
  }

  bool array(Value& v, std::size_t depth) {
    // The outermost container has depth 1, so 128 levels pass and the 129th is refused. This
    // bounds the recursion through value(), and with it the stack that a hostile or broken text
    // can use.
    if (depth > kNestingLimit) return fail("recursion limit exceeded");
    if (byte_array(v)) return true;
    v.kind = Value::Kind::Array;
    ++pos_;
    skip_ws();
    if (!at_end() && s_[pos_] == ']') return ++pos_, true;
    for (;;) {
      skip_ws();
      // The reference from emplace_back() stays good during the call, because the recursion grows
      // only the child's own vectors. After a trailing comma, value() meets the closing bracket
      // and fails.
      if (!value(v.items.emplace_back(), depth)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') return ++pos_, true;
      return fail("expected `,` or `]`");
    }
  }

  bool object(Value& v, std::size_t depth) {
    if (depth > kNestingLimit) return fail("recursion limit exceeded");
    v.kind = Value::Kind::Object;
    ++pos_;
    skip_ws();
    if (!at_end() && s_[pos_] == '}') return ++pos_, true;
    v.keys.reserve(8);  // the records of pool.json have up to 14 fields
    v.items.reserve(8);
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (s_[pos_] != '"') return fail("key must be a string");
      // Each key is added just before its value, which keeps keys and items parallel. A failure
      // between the two leaves them uneven, but document() then returns the error and drops the
      // tree.
      if (!string(v.keys.emplace_back())) return false;
      skip_ws();
      if (at_end() || s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      if (!value(v.items.emplace_back(), depth)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') return ++pos_, true;
      return fail("expected `,` or `}`");
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits, most significant first: "00e9" gives 0xE9. The cursor moves only when
  // all four are good, so an error points at the start of the group.
  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > s_.size()) return fail("EOF while parsing a string");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(s_[pos_ + i]);
      if (d < 0) return fail("invalid escape");
      out = out << 4 | static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    return true;
  }

  // Picks the shortest form for the code point. 0xE9 takes two bytes: 0xC0 | 3 is 0xC3, and 0x80 |
  // 0x29 is 0xA9. The caller has already refused lone surrogates and joined pairs, so cp is a real
  // character of at most 0x10FFFF.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Decodes into out by appending, so out must start empty. Plain runs are copied in one piece and
  // escapes are decoded one at a time.
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    const std::size_t start = pos_;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20) return fail("control character while parsing a string");
      if (c != '\\') {
        // A run of plain characters is taken whole.
        std::size_t end = pos_ + 1;
        while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' && static_cast<unsigned char>(s_[end]) >= 0x20) ++end;
        out.append(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A code point above 0xFFFF is written as two escapes, the high half first. A low half
          // in first place therefore has no partner and is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        // Steps back so that the reported offset is that of the character after the backslash.
        default: --pos_; return fail("invalid escape");
      }
    }
    (void)start;
    // One check over the whole result covers the raw bytes copied above; the escapes yield only
    // well-formed sequences. The offset in this message is past the closing quote, not at the bad
    // byte.
    if (!is_valid_utf8(out)) return fail("invalid unicode code point");
    return true;
  }

  // False means that no digit was found. No message is set here, so the caller has to add its own.
  bool digits() {
    const std::size_t from = pos_;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > from;
  }

  bool number(std::string& out) {
    const std::size_t from = pos_;
    if (!at_end() && s_[pos_] == '-') ++pos_;
    if (at_end() || s_[pos_] < '0' || s_[pos_] > '9') return fail("expected value");
    // JSON allows nothing but a fraction or an exponent after a leading zero. "012" ends here as
    // "0", and the caller then trips over the 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (!at_end() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail("invalid number");
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("invalid number");
    }
    out.assign(s_.substr(from, pos_ - from));
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Enough only for text that number() has accepted, where a point or an exponent letter is the sole
// sign of a non-integer.
bool is_integer_text(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).document(); }

// The result refers either to the array itself or to scratch, so both must stay alive while it is
// used, and the next call with the same scratch overwrites it. The kind is not checked: an object
// gives its member values.
const std::vector<Value>& elements(const Value& array, std::vector<Value>& scratch) {
  if (!array.compact) return array.items;
  scratch.clear();
  scratch.reserve(array.bytes.size());
  for (std::uint8_t b : array.bytes) {
    Value& n = scratch.emplace_back();
    n.kind = Value::Kind::Number;
    n.text = std::to_string(b);
  }
  return scratch;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number: return (is_integer_text(v.text) ? "integer `" : "floating point `") + v.text + "`";
    case Value::Kind::String: return "string \"" + v.text + "\"";
    case Value::Kind::Array: return "a sequence";
    case Value::Kind::Object: return "a map";
  }
  return "a value";
}

std::expected<std::uint64_t, std::string> read_u64(const Value& v) {
  if (v.kind != Value::Kind::Number || !is_integer_text(v.text)) {
    return std::unexpected("invalid type: " + describe(v) + ", expected an unsigned integer");
  }
  std::string_view t = v.text;
  // "-0" is a valid way to write zero, so it is let through before the sign test refuses other
  // negative numbers.
  if (t == "-0") return 0;
  if (t.front() == '-') return std::unexpected("invalid value: " + describe(v) + ", expected an unsigned integer");
  std::uint64_t out = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // The text is known to be all digits here, so the only possible error is a value above 2^64 - 1,
  // such as 18446744073709551616.
  if (r.ec != std::errc{}) return std::unexpected("number out of range: " + v.text);
  return out;
}

std::expected<std::int64_t, std::string> read_i64(const Value& v) {
  if (v.kind != Value::Kind::Number || !is_integer_text(v.text)) {
    return std::unexpected("invalid type: " + describe(v) + ", expected an integer");
  }
  std::int64_t out = 0;
  const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (r.ec != std::errc{}) return std::unexpected("number out of range: " + v.text);
  return out;
}

std::expected<std::uint64_t, std::string> read_uint(const Value& v, std::uint64_t max) {
  auto n = read_u64(v);
  // An error from read_u64 passes through unchanged. max itself is accepted: with 255, "255" is
  // read and "256" is refused.
  if (n && *n > max) {
    return std::unexpected("invalid value: " + describe(v) + ", expected an integer of at most " + std::to_string(max));
  }
  return n;
}

std::expected<double, std::string> read_f64(const Value& v) {
  if (v.kind != Value::Kind::Number) return std::unexpected("invalid type: " + describe(v) + ", expected a number");
  double out = 0;
  const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small for a double: it reads as zero of its sign; too large is refused.
    const std::size_t e = v.text.find_first_of("eE");
    // from_chars does not say on which side the value fell out, so the exponent's sign decides:
    // "1e-400" gives 0.0, "1e400" is an error. Reading e + 1 is within the text because number()
    // demands a digit after the exponent mark.
    if (e != std::string::npos && v.text[e + 1] == '-') return v.text.front() == '-' ? -0.0 : 0.0;
    return std::unexpected("number out of range: " + v.text);
  }
  if (r.ec != std::errc{}) return std::unexpected("invalid number: " + v.text);
  return out;
}

std::expected<float, std::string> read_f32(const Value& v) {
  if (v.kind != Value::Kind::Number) return std::unexpected("invalid type: " + describe(v) + ", expected a number");
  float out = 0;
  // Converting straight to float rounds once. Going through double first would round twice and
  // could give the neighbouring float, so that way is kept for values outside the float range,
  // such as "1e39".
  const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (r.ec == std::errc{}) return out;
  // Out of the float range: take the double and narrow it (to infinity or zero).
  auto d = read_f64(v);
  if (!d) return std::unexpected(d.error());
  return static_cast<float>(*d);
}

std::expected<bool, std::string> read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return std::unexpected("invalid type: " + describe(v) + ", expected a boolean");
  return v.boolean;
}

std::expected<std::string, std::string> read_string(const Value& v) {
  if (v.kind != Value::Kind::String) return std::unexpected("invalid type: " + describe(v) + ", expected a string");
  return v.text;
}

}  // namespace quimbo::import::json
