// The one error type of loading and running effect-module code.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "cpu/fault.hpp"

namespace quimbo::emu {

// Elf: reading, mapping, relocating or resolving a module failed. Budget: a call ran out of its
// step budget (the payload is the budget given). Engine: the harness refused or stopped a call.
// Getstr: the display-string derivation failed. Cpu: a guest-memory or decode fault.
class EngineError {
 public:
  enum class Kind : std::uint8_t { Elf, Budget, Engine, Getstr, Cpu };

  static EngineError elf(std::string text) { return EngineError(Kind::Elf, std::move(text)); }
  static EngineError budget(std::uint64_t cycles) {
    EngineError e(Kind::Budget, {});
    e.cycles_ = cycles;
    return e;
  }
  static EngineError engine(std::string text) { return EngineError(Kind::Engine, std::move(text)); }
  static EngineError getstr(std::string text) { return EngineError(Kind::Getstr, std::move(text)); }
  static EngineError cpu(const cpu::CpuFault& fault) {
    EngineError e(Kind::Cpu, {});
    e.fault_ = fault;
    return e;
  }

  Kind kind() const { return kind_; }
  // The payload text of Elf, Engine and Getstr; empty for the others.
  const std::string& message() const { return text_; }
  std::uint64_t cycles() const { return cycles_; }      // Budget only
  const cpu::CpuFault& fault() const { return fault_; }  // Cpu only

  // "elf: {}", "execution budget exhausted after {} cycles", "engine: {}", "getstr: {}", or the
  // fault's own text.
  std::string text() const;
  // The variant name and its payload in round brackets, e.g. Elf("...") or Cpu(Mem { ... }).
  std::string debug() const;

  friend bool operator==(const EngineError& a, const EngineError& b);

 private:
  EngineError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::uint64_t cycles_ = 0;
  cpu::CpuFault fault_ = cpu::CpuFault::mem(0, "");
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

inline std::unexpected<EngineError> elf_error(std::string text) {
  return std::unexpected(EngineError::elf(std::move(text)));
}

}  // namespace quimbo::emu
