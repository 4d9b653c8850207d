// The one error type of every core operation (fetch, decode, execute, memory access).
#pragma once

#include <cstdint>
#include <string>

namespace quimbo::cpu {

// Faults carry static texts only, so a fault can be copied freely and owns nothing.
struct CpuFault {
  enum class Kind : uint8_t { Mem, Decode };
  Kind kind;
  uint32_t addr;       // Mem: the guest address; Decode: the pc of the instruction
  uint32_t word;       // Decode: the instruction word (a compact one zero-extended)
  const char* text;    // Mem: the reason; Decode: the detail

  static constexpr CpuFault mem(uint32_t addr, const char* reason) {
    return {Kind::Mem, addr, 0, reason};
  }
  static constexpr CpuFault decode(uint32_t pc, uint32_t word, const char* detail) {
    return {Kind::Decode, pc, word, detail};
  }

  bool is_mem() const { return kind == Kind::Mem; }
  bool is_decode() const { return kind == Kind::Decode; }
  uint32_t pc() const { return addr; }          // Decode only
  const char* reason() const { return text; }   // Mem only
  const char* detail() const { return text; }   // Decode only

  // "memory access at 0x0000abcd: unmapped" / "decode at 0x...: unimplemented opcode 0x... (...)"
  std::string display() const;
  // Record form with variant and field names, numbers in decimal, texts quoted.
  std::string debug() const;

  friend bool operator==(const CpuFault& a, const CpuFault& b);
};

}  // namespace quimbo::cpu
