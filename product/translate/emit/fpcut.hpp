// The floating-point cut: the passes that run over a finished translation before it is compiled.
// `fpcut_census` removes the NaN checks whose value can reach nothing but NaN-guarded float
// arithmetic, float compares and block parameters; `fpcut_apply` removes the entry loads of
// registers the function never reads; `print_deopt_census` writes the float deopt census line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace llvm {
class Function;
class Instruction;
class Value;
}  // namespace llvm

namespace quimbo::translate {

// One register load of the entry block and the value it loaded.
struct EntryLoad {
  llvm::Instruction* load = nullptr;
  llvm::Value* value = nullptr;
};

// One NaN check of inline float code: the guarded result, the instruction that updates the NaN
// flag from it, and the flag's previous value.
struct NanCheck {
  llvm::Value* guarded = nullptr;
  llvm::Instruction* update = nullptr;
  llvm::Value* previous = nullptr;
};

// The float deopt census of one translation (taken only when its lever is on).
struct FpCensus {
  bool present = false;
  std::optional<std::string> blocker;  // "shape", "no-journal" or "shim-store"
  uint64_t tainted = 0;                // bit per register index
  uint32_t float_binops = 0;
  uint32_t uses_low = 0;
  uint32_t uses_high = 0;
};

// (kept, cut): the NaN checks left in `fn` and those removed.
std::pair<uint64_t, uint64_t> fpcut_census(llvm::Function& fn, std::span<const NanCheck> nan_checks);
void fpcut_apply(llvm::Function& fn, std::span<const EntryLoad> entry_loads);
void print_deopt_census(std::string_view function_name, const FpCensus& census, std::pair<uint64_t, uint64_t> kept_cut);

}  // namespace quimbo::translate
