/*
 * Parses JSON by recursive descent over a string view. parse() checks the whole text for UTF-8
 * first, then a Parser walks it once with a single position, value() choosing the routine by the
 * first character and array() and object() calling back into it. Routines return false on failure
 * after storing a message with the byte position, and callers pass that false straight up, so the
 * first error is the one reported. Numbers are checked for form but kept as text.
 */
#include "wip/json_doc.hpp"

#include <cstdint>

namespace quimbo::wip::json {

namespace {

// Decodes each sequence to check it: n is the number of continuation bytes, and kMin[n] the lowest
// code point that needs that many. The bytes C0 80 decode to 0, below 0x80, and are refused as
// overlong; surrogates and values above 0x10FFFF are refused too.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    // The last byte of the sequence is at i + n, so that index must lie inside the text.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, which string() ensures. U+00E9
// becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) out += static_cast<char>(0xC0 | (cp >> 6)), out += static_cast<char>(0x80 | (cp & 0x3F));
  else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one document per object, since the position is never reset. The view must outlive the
// parser, but the Values hold their own copies of the text.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::expected<Value, std::string> document() {
    Value v;
    if (!value(v, 0)) return std::unexpected(error_);
    skip_ws();
    if (pos_ != s_.size()) return fail("trailing characters");
    return v;
  }

 private:
  // Bounds the recursion, and so the stack used by hostile or broken input. The outermost value
  // has depth 0, so 65 nested arrays are read and a value inside the 65th is refused.
  static constexpr int kMaxDepth = 64;

  std::unexpected<std::string> fail(const char* what) {
    return std::unexpected(std::string(what) + " at byte " + std::to_string(pos_));
  }
  bool set_error(const char* what) {
    error_ = std::string(what) + " at byte " + std::to_string(pos_);
    return false;
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Compares only the word's own length, so "nullx" passes here and fails in the caller, which
  // finds the x where a separator or the end should be.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return set_error("unknown literal");
    pos_ += word.size();
    return true;
  }
  bool value(Value& v, int depth) {
    if (depth > kMaxDepth) return set_error("nesting too deep");
    skip_ws();
    if (pos_ >= s_.size()) return set_error("unexpected end");
    const char c = s_[pos_];
    switch (c) {
      case 'n': v.kind = Value::Kind::Null; return literal("null");
      case 't': v.kind = Value::Kind::Bool; v.boolean = true; return literal("true");
      case 'f': v.kind = Value::Kind::Bool; v.boolean = false; return literal("false");
      case '"': v.kind = Value::Kind::String; return string(v.text);
      case '[': return array(v, depth);
      case '{': return object(v, depth);
      // Any other character is tried as a number, so a stray x is reported as "invalid number".
      default: v.kind = Value::Kind::Number; return number(v.text);
    }
  }
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool number(std::string& out) {
    const std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // A leading zero stands alone: of "007" only the first 0 is taken, and the caller refuses the
    // 0 that follows.
    if (pos_ < s_.size() && s_[pos_] == '0') ++pos_;
    else if (!digits()) return set_error("invalid number");
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return set_error("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return set_error("invalid number");
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }
  bool hex4(std::uint32_t& v) {
    if (pos_ + 4 > s_.size()) return set_error("invalid escape");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return set_error("invalid escape");
    }
    return true;
  }
  // Appends the decoded contents to OUT, which callers pass in empty. Bytes from 0x80 up are
  // copied as they are, since parse() has already checked them.
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    while (true) {
      if (pos_ >= s_.size()) return set_error("unterminated string");
      const char c = s_[pos_++];
      if (c == '"') return true;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20) return set_error("control character in string");
      if (c != '\\') { out += c; continue; }
      if (pos_ >= s_.size()) return set_error("unterminated string");
      const char e = s_[pos_++];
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
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (s_.substr(pos_, 2) != "\\u") return set_error("lone surrogate");
            pos_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return set_error("lone surrogate");
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return set_error("invalid escape");
      }
    }
  }
  bool array(Value& v, int depth) {
    v.kind = Value::Kind::Array;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return true; }
    while (true) {
      Value item;
      // After a comma a value is required, so "[1,]" fails here on the bracket.
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return set_error("unterminated array");
      const char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return set_error("expected , or ]");
    }
  }
  bool object(Value& v, int depth) {
    v.kind = Value::Kind::Object;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return true; }
    while (true) {
      skip_ws();
      // This also refuses a comma before the closing brace, as in {"a":1,}.
      if (pos_ >= s_.size() || s_[pos_] != '"') return set_error("expected a key");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return set_error("expected :");
      ++pos_;
      Value item;
      if (!value(item, depth + 1)) return false;
      // Appended without looking for an equal key, so repeated keys reach the caller.
      v.members.emplace_back(std::move(key), std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return set_error("unterminated object");
      const char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return set_error("expected , or }");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  if (!valid_utf8(text)) return std::unexpected(std::string("not UTF-8"));
  return Parser(text).document();
}

}  // namespace quimbo::wip::json
