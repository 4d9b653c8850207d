/*
 * Renders engine errors as a readable message or a debug form, and compares them. The kind selects
 * which payload is used: the text, the cycle count or the processor fault.
 */
#include "emu/error.hpp"

namespace quimbo::emu {

namespace {

// A text in double quotes with backslash escapes, as the debug form shows texts.
std::string quoted(const std::string& s) {
  // Only quotes and backslashes are escaped, so a"b becomes "a\"b" while a line break passes
  // through unchanged.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string EngineError::text() const {
  switch (kind_) {
    case Kind::Elf: return "elf: " + text_;
    case Kind::Budget: return "execution budget exhausted after " + std::to_string(cycles_) + " cycles";
    case Kind::Engine: return "engine: " + text_;
    case Kind::Getstr: return "getstr: " + text_;
    case Kind::Cpu: return fault_.display();
  }
  return {};
}

std::string EngineError::debug() const {
  switch (kind_) {
    case Kind::Elf: return "Elf(" + quoted(text_) + ")";
    case Kind::Budget: return "Budget(" + std::to_string(cycles_) + ")";
    case Kind::Engine: return "Engine(" + quoted(text_) + ")";
    case Kind::Getstr: return "Getstr(" + quoted(text_) + ")";
    case Kind::Cpu: return "Cpu(" + fault_.debug() + ")";
  }
  return {};
}

bool operator==(const EngineError& a, const EngineError& b) {
  if (a.kind_ != b.kind_) return false;
  // Only the payload belonging to the shared kind is compared; two budget errors are equal exactly
  // when their cycle counts match.
  switch (a.kind_) {
    case EngineError::Kind::Budget: return a.cycles_ == b.cycles_;
    case EngineError::Kind::Cpu: return a.fault_ == b.fault_;
    default: return a.text_ == b.text_;
  }
}

}  // namespace quimbo::emu
