/*
 * Formats a fault as a readable message or a record, and compares faults by content.
 */
#include "cpu/fault.hpp"

#include <cstdio>
#include <cstring>

namespace quimbo::cpu {

std::string CpuFault::display() const {
  // Holds just the fixed part with its hex numbers; the text is appended as a std::string, so its
  // length is not bound by the buffer.
  char buf[96];
  if (kind == Kind::Mem) {
    std::snprintf(buf, sizeof buf, "memory access at 0x%08x: ", addr);
    return buf + std::string(text);
  }
  std::snprintf(buf, sizeof buf, "decode at 0x%08x: unimplemented opcode 0x%08x (", addr, word);
  return buf + std::string(text) + ")";
}

std::string CpuFault::debug() const {
  if (kind == Kind::Mem)
    return "Mem { addr: " + std::to_string(addr) + ", reason: \"" + text + "\" }";
  return "Decode { pc: " + std::to_string(addr) + ", word: " + std::to_string(word) +
         ", detail: \"" + text + "\" }";
}

bool operator==(const CpuFault& a, const CpuFault& b) {
  if (a.kind != b.kind || a.addr != b.addr) return false;
  // The word carries no meaning for a Mem fault, so it is not compared there.
  if (a.kind == CpuFault::Kind::Decode && a.word != b.word) return false;
  return a.text == b.text || std::strcmp(a.text, b.text) == 0;
}

}  // namespace quimbo::cpu
