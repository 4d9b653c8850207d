#include "translate/emit/fpcut.hpp"

namespace quimbo::translate {

// Not built yet: the passes leave the function as emitted and print nothing.
std::pair<uint64_t, uint64_t> fpcut_census(llvm::Function&, std::span<const NanCheck> nan_checks) {
  return {nan_checks.size(), 0};
}

void fpcut_apply(llvm::Function&, std::span<const EntryLoad>) {}

void print_deopt_census(std::string_view, const FpCensus&, std::pair<uint64_t, uint64_t>) {}

}  // namespace quimbo::translate
