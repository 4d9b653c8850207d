/*
 * Reads JSON by recursive descent into a tree of Value nodes, and holds the UTF-8 and message
 * helpers that go with it. parse gives one text to one Parser; document reads a single value, and
 * value calls itself through array and object for nested ones. The methods share the cursor pos_,
 * and each reports failure by returning false after fail has stored the message, so the first
 * error unwinds the whole descent and the partly filled tree is dropped. elements hides from
 * readers of the tree whether an array was stored compactly.
 */
#include "import/json/reader.hpp"

#include <cstdio>

namespace quimbo::import::json {
namespace {

// The length of the UTF-8 sequence at S[i], or 0 when none starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // Plain char may be signed, so bytes are compared as unsigned; otherwise 0xC2 and above could
  // turn negative and miss every range below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // C0 and C1 are left out because they could lead only overlong forms, which is why the check
  // after the loop has no two-byte case.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // The whole sequence must fit before its continuation bytes are read, so a text cut off in
  // mid-character gives 0.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Well-shaped bytes can still encode a forbidden value: E0 80 80 gives 0 (overlong), ED A0 80
  // gives U+D800 (a surrogate), and F4 90 80 80 gives 0x110000 (past the last code point).
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Writes CP without checking it, so the caller must pass neither a surrogate nor a value above
// U+10FFFF; string sees to both. U+20AC, for example, becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A recursive descent over the text. Positions follow one rule: a failure points at the last
// character read, which is the offending one where there is one.
class Parser {
 public:
  Parser(std::string_view text, Options options) : s_(text), options_(options) {}

  // Usable once per Parser, since the cursor is not rewound and a failure moves error_ out.
  std::expected<Value, std::string> document() {
    Value v;
    if (!value(v, 0)) return std::unexpected(std::move(error_));
    skip_ws();
    if (!done()) {
      // Steps over the offending character first, because fail reports the last character read.
      ++pos_;
      fail("trailing characters");
      return std::unexpected(std::move(error_));
    }
    return v;
  }

 private:
  bool done() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  // Line feeds occur only in white space, so the line is kept there; a failure recounts.
  Position here() const { return {line_, static_cast<std::uint32_t>(pos_ - line_start_)}; }
  bool fail(std::string_view what) {
    Position p;
    std::size_t start = 0;
    for (std::size_t i = 0; i < pos_; ++i) {
      if (s_[i] == '\n') ++p.line, start = i + 1;
    }
    p.column = static_cast<std::uint32_t>(pos_ - start);
    error_ = at(what, p);
    return false;
  }

  void skip_ws() {
    while (!done()) {
      const char c = peek();
      if (c == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  // Picks the reader by the first character. V must be freshly constructed, because only the
  // fields of the kind found are set. DEPTH counts the containers already open around this value.
  bool value(Value& v, std::size_t depth) {
    skip_ws();
    if (done()) return fail("EOF while parsing a value");
    const char c = peek();
    if (c == '{' || c == '[') {
      // Bounds the recursion, and with it the call stack. The outermost container is met at depth
      // 0, so the 128th is met at 127 and accepted, and the 129th is refused.
      if (depth >= kNestingLimit) return ++pos_, fail("recursion limit exceeded");
      return c == '{' ? object(v, depth + 1) : array(v, depth + 1);
    }
    if (c == '"') {
      v.kind = Value::Kind::String;
      if (!string(v.text)) return false;
      v.end = here();
      return true;
    }
    if (c == '-' || is_digit(c)) return number(v);
    struct Literal {
      std::string_view word;
      Value::Kind kind;
      bool truth;
    };
    static constexpr Literal kLiterals[] = {
        {"true", Value::Kind::Bool, true},
        {"false", Value::Kind::Bool, false},
        {"null", Value::Kind::Null, false},
    };
    for (const Literal& lit : kLiterals) {
      if (c != lit.word[0]) continue;
      // The three words start with different letters, so a mismatch here rules out the others too.
      // The error then points at the first letter. In "truex" the word matches, and the caller
      // rejects the "x" that is left.
      if (s_.substr(pos_, lit.word.size()) != lit.word) break;
      pos_ += lit.word.size();
      v.kind = lit.kind;
      v.boolean = lit.truth;
      v.end = here();
      return true;
    }
    ++pos_;
    return fail("expected value");
  }

  bool digits() {
    const std::size_t from = pos_;
    while (!done() && is_digit(peek())) ++pos_;
    return pos_ > from;
  }

  // Checks the grammar without converting anything, so range and rounding are left to whoever uses
  // the text.
  bool number(Value& v) {
    v.kind = Value::Kind::Number;
    const std::size_t from = pos_;
    if (peek() == '-') ++pos_;
    // A zero must be the whole integer part: "0.5" goes on to the fraction, while "01" fails here.
    if (!done() && peek() == '0') {
      ++pos_;
      if (!done() && is_digit(peek())) return fail("invalid number");  // a leading zero
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (!done() && peek() == '.') {
      ++pos_;
      if (!digits()) return fail("invalid number");
    }
    if (!done() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!done() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return fail("invalid number");
    }
    v.text.assign(s_.substr(from, pos_ - from));
    v.end = here();
    return true;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (done()) return fail("EOF while parsing a string");
      const int d = hex_digit(s_[pos_++]);
      if (d < 0) return fail("invalid escape");
      out = out << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // Appends the decoded content to OUT, which should start empty because the UTF-8 check at the
  // end covers all of it.
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (done()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') break;
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        // A run of plain characters is taken whole.
        std::size_t end = pos_;
        while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' && static_cast<unsigned char>(s_[end]) >= 0x20) ++end;
        // The run starts one before pos_, since its first character was already consumed as c.
        out.append(s_.substr(pos_ - 1, end - pos_ + 1));
        pos_ = end;
        continue;
      }
      if (done()) return fail("EOF while parsing a string");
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
          // A code point above U+FFFF arrives as two escapes, high half first, so a low half met
          // here has no partner.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
    // Raw bytes are checked once for the whole string, so this error points at the closing quote,
    // not at the bad byte.
    if (!is_valid_utf8(out)) return fail("invalid unicode code point");
    return true;
  }

  // Reads an array of integers 0..255 into v.bytes; false (with the place unchanged) for any
  // array that holds something else, which the general path then reads.
  bool byte_array(Value& v) {
    // skip_ws moves the line fields along with the cursor, so all three are saved; restoring pos_
    // alone would spoil later end positions.
    const std::size_t start = pos_;
    const std::uint32_t line = line_;
    const std::size_t line_start = line_start_;
    std::vector<std::uint8_t> bytes;
    ++pos_;
    for (;;) {
      skip_ws();
      unsigned n = 0;
      std::size_t count = 0;
      // Stopping after four digits keeps n at 9999 or less, so it cannot overflow, yet still shows
      // that the number is too long.
      while (!done() && is_digit(peek()) && count < 4) {
        n = n * 10 + static_cast<unsigned>(peek() - '0');
        ++pos_, ++count;
      }
      const bool leading_zero = count > 1 && s_[pos_ - count] == '0';
      // Leaves anything unusual to the general path, which accepts it or words the error. That
      // includes "[]", which therefore ends up as an ordinary array with no items, and "007".
      if (count == 0 || count > 3 || n > 255 || leading_zero) break;
      bytes.push_back(static_cast<std::uint8_t>(n));
      skip_ws();
      if (done()) break;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        v.kind = Value::Kind::Array;
        v.compact = true;
        v.bytes = std::move(bytes);
        v.end = here();
        return true;
      }
      break;
    }
    pos_ = start, line_ = line, line_start_ = line_start;
    return false;
  }

  // The elements between an opener and CLOSE, separated by commas; ELEMENT reads one.
  template <class F>
  bool sequence(char close, std::string_view eof, std::string_view expected, F&& element) {
    ++pos_;  // the opener
    skip_ws();
    if (done()) return fail(eof);
    if (peek() == close) return ++pos_, true;
    for (;;) {
      if (!element()) return false;
      skip_ws();
      if (done()) return fail(eof);
      const char c = s_[pos_++];
      if (c == close) return true;
      if (c != ',') return fail(expected);
      skip_ws();
      // Checked here because the element reader would otherwise meet the closer and report a
      // missing value or key.
      if (!done() && peek() == close) return ++pos_, fail("trailing comma");
    }
  }

  bool array(Value& v, std::size_t depth) {
    if (options_.byte_arrays && byte_array(v)) return true;
    v.kind = Value::Kind::Array;
    // The reference from emplace_back stays good during the nested call, which fills the child's
    // own vectors and leaves v.items alone.
    if (!sequence(']', "EOF while parsing a list", "expected `,` or `]`",
                  [&] { return value(v.items.emplace_back(), depth); }))
      return false;
    v.end = here();
    return true;
  }

  bool object(Value& v, std::size_t depth) {
    v.kind = Value::Kind::Object;
    const auto member = [&] {
      skip_ws();
      if (done()) return fail("EOF while parsing an object");
      if (peek() != '"') return ++pos_, fail("key must be a string");
      if (v.members.empty()) v.members.reserve(8);  // the records of pool.json have up to 14 fields
      // The member is stored before its key is known to be good; on failure the whole tree is
      // discarded, so nothing sees it half filled.
      Member& m = v.members.emplace_back();
      if (!string(m.key)) return false;
      m.key_end = here();
      skip_ws();
      if (done()) return fail("EOF while parsing an object");
      if (s_[pos_++] != ':') return fail("expected `:`");
      return value(m.value, depth);
    };
    if (!sequence('}', "EOF while parsing an object", "expected `,` or `}`", member)) return false;
    v.end = here();
    return true;
  }

  // Borrowed, so the text must outlive the parse. The finished tree holds copies and does not
  // refer to it.
  std::string_view s_;
  Options options_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, Options options) {
  return Parser(text, options).document();
}

// The result refers into ARRAY or SCRATCH, so both must outlive its use, and another call with the
// same SCRATCH overwrites it. Expanded elements have no real end position, as the bytes carry
// none.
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

std::string at(std::string_view description, Position p) {
  // Two 32-bit numbers of ten digits each need 38 bytes here, including the terminator.
  char tail[64];
  std::snprintf(tail, sizeof tail, " at line %u column %u", p.line, p.column);
  return std::string(description) + tail;
}

// Expects text the reader has accepted: "-5" passes, "1e3" does not, even though its value is
// whole.
bool is_integer_text(std::string_view number) { return number.find_first_of(".eE") == std::string_view::npos; }

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number: return (is_integer_text(v.text) ? "integer `" : "floating point `") + v.text + "`";
    case Value::Kind::String: return "string \"" + v.text + "\"";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Moves on one byte after a bad one, so a cut-off sequence gives one mark per byte: E2 82 41
// becomes two U+FFFD and "A". The result can thus outgrow the reserved size.
std::string mend_utf8(std::string_view s) {
  std::string mended;
  mended.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      mended += "\xEF\xBF\xBD";
      ++i;
    } else {
      mended.append(s.substr(i, n));
      i += n;
    }
  }
  return mended;
}

}  // namespace quimbo::import::json
