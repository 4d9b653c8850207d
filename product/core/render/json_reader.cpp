/*
 * Reads a JSON text into a tree of Values with a single-pass recursive-descent parser, and words
 * the messages that go with it. value looks at the next character and hands over to the reader for
 * that kind; array and object call value again for their contents. pos_ and here_ move together in
 * advance, so an error carries the position reached by the last character consumed. The first
 * error ends the parse, and no partial tree comes back.
 */
#include "core/render/json_reader.hpp"

#include <cstdio>

namespace quimbo::core::json {
namespace {

class Parser {
 public:
  // Holds a view, so the text must outlive the parser. The tree copies its strings and does not
  // refer back to the text.
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Value, std::string> document() {
    auto v = value();
    if (!v) return v;
    skip_space();
    if (pos_ < text_.size()) {
      // Consuming the stray character first puts the error position on it rather than in front of
      // it; the other unexpected-character errors do the same.
      advance();
      return fail("trailing characters");
    }
    return v;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) { return std::unexpected(at(what, here_)); }

  bool done() const { return pos_ >= text_.size(); }
  // Neither peek nor advance checks bounds, so done() must be false before either is called.
  char peek() const { return text_[pos_]; }
  char advance() {
    const char c = text_[pos_++];
    // A newline resets the column to 0, so the first character after it is column 1. Columns count
    // bytes: a two-byte UTF-8 character adds 2.
    if (c == '\n') {
      ++here_.line;
      here_.column = 0;
    } else {
      ++here_.column;
    }
    return c;
  }
  void skip_space() {
    while (!done() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r'))
      advance();
  }

  std::expected<Value, std::string> value() {
    skip_space();
    if (done()) return fail("EOF while parsing a value");
    const char c = peek();
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') {
      Value v;
      v.kind = Value::Kind::String;
      auto s = string();
      if (!s) return std::unexpected(s.error());
      v.text = std::move(*s);
      v.end = here_;
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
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
      // substr cuts at the end of the text, so a short rest such as tr just fails to match. What
      // follows the word is left to the caller: truex fails there, on the x.
      if (text_.substr(pos_, lit.word.size()) == lit.word) {
        for (std::size_t i = 0; i < lit.word.size(); ++i) advance();
        Value v;
        v.kind = lit.kind;
        v.boolean = lit.truth;
        v.end = here_;
        return v;
      }
    }
    advance();
    return fail("expected value");
  }

  // Checks the form but keeps the number as text, so no precision is lost here and the reader of
  // the tree can choose the target type. Digits are required after a minus, a dot and an exponent
  // mark: a lone minus, 1. and 2e all fail.
  std::expected<Value, std::string> number() {
    Value v;
    v.kind = Value::Kind::Number;
    const std::size_t start = pos_;
    auto digits = [&] {
      std::size_t n = 0;
      while (!done() && peek() >= '0' && peek() <= '9') {
        advance();
        ++n;
      }
      return n;
    };
    if (peek() == '-') advance();
    if (digits() == 0) return fail("invalid number");
    if (!done() && peek() == '.') {
      advance();
      if (digits() == 0) return fail("invalid number");
    }
    if (!done() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!done() && (peek() == '+' || peek() == '-')) advance();
      if (digits() == 0) return fail("invalid number");
    }
    v.text = std::string(text_.substr(start, pos_ - start));
    v.end = here_;
    return v;
  }

  std::expected<std::string, std::string> string() {
    advance();  // the opening quote
    std::string out;
    for (;;) {
      if (done()) return fail("EOF while parsing a string");
      const char c = advance();
      if (c == '"') return out;
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
      // taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (done()) return fail("EOF while parsing a string");
      const char e = advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            if (done()) return fail("EOF while parsing a string");
            const char h = advance();
            const int d = h >= '0' && h <= '9' ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
            if (d < 0) return fail("invalid escape");
            // Adds one hex digit at a time: 00e9 ends as 0xE9, which the two-byte branch below
            // writes as C3 A9.
            code = code * 16 + static_cast<unsigned>(d);
          }
          // The document is ASCII; other code points are kept as UTF-8 of the unit itself.
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            // Four hex digits reach at most 0xFFFF, so three bytes are enough.
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  std::expected<Value, std::string> array() {
    Value v;
    v.kind = Value::Kind::Array;
    advance();
    skip_space();
    if (done()) return fail("EOF while parsing a list");
    // The empty list is settled before the loop, since value would reject the closing bracket.
    if (peek() == ']') {
      advance();
      v.end = here_;
      return v;
    }
    for (;;) {
      auto item = value();
      if (!item) return std::unexpected(item.error());
      v.items.push_back(std::move(*item));
      skip_space();
      if (done()) return fail("EOF while parsing a list");
      const char c = advance();
      if (c == ']') break;
      if (c != ',') return fail("expected `,` or `]`");
      skip_space();
      // Tested here so that [1,] is reported as a trailing comma; the next value call would say
      // only that it expected a value.
      if (!done() && peek() == ']') {
        advance();
        return fail("trailing comma");
      }
    }
    v.end = here_;
    return v;
  }

  std::expected<Value, std::string> object() {
    Value v;
    v.kind = Value::Kind::Object;
    advance();
    skip_space();
    if (done()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      v.end = here_;
      return v;
    }
    for (;;) {
      skip_space();
      if (done()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return fail("key must be a string");
      }
      auto key = string();
      if (!key) return std::unexpected(key.error());
      // Taken before blanks are skipped, so it marks the end of the key itself and not of the
      // space before the colon.
      const Position key_end = here_;
      skip_space();
      if (done()) return fail("EOF while parsing an object");
      if (advance() != ':') return fail("expected `:`");
      auto item = value();
      if (!item) return std::unexpected(item.error());
      // Repeated keys are kept in document order, as no duplicate test is made here. members and
      // key_ends grow together, so entry i of one belongs to entry i of the other.
      v.members.emplace_back(std::move(*key), std::move(*item));
      v.key_ends.push_back(key_end);
      skip_space();
      if (done()) return fail("EOF while parsing an object");
      const char c = advance();
      if (c == '}') break;
      if (c != ',') return fail("expected `,` or `}`");
      skip_space();
      if (!done() && peek() == '}') {
        advance();
        return fail("trailing comma");
      }
    }
    v.end = here_;
    return v;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Position here_;
};

}  // namespace

std::string at(std::string_view description, Position p) {
  char tail[64];
  // Two numbers of ten digits make a tail of 37 characters, well within the 64 of the buffer.
  std::snprintf(tail, sizeof tail, " at line %u column %u", p.line, p.column);
  return std::string(description) + tail;
}

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).document(); }

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number: {
      // Decided by spelling, not by value: 1e3 and 2.0 count as floating point, 1000 as an
      // integer.
      const bool integer = v.text.find_first_of(".eE") == std::string::npos;
      return (integer ? "integer `" : "floating point `") + v.text + "`";
    }
    case Value::Kind::String: return "string \"" + v.text + "\"";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace quimbo::core::json
