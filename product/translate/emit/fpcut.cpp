// The floating-point cut. A NaN check guards one inline float result; the check is needed only
// when a NaN in that value could reach something that is not itself a NaN check: a store, an
// integer operation, a call, the exit. Values flow through the float operations that keep a NaN
// a NaN (negation, absolute value, sign copy, bit casts, widening, narrowing, and the checked
// arithmetic), through the chosen operands of selects and through block parameters (phis);
// float compares end a flow harmlessly, since a NaN compares false there as the C674x pattern
// does. The passes see the IR as it is when they run: after mem2reg a register is an SSA value
// and a result that only feeds further checked arithmetic is found; before it every register
// write is a store and every check stays.
#include "translate/emit/fpcut.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/IntrinsicInst.h>

#include "emu/levers.hpp"

namespace quimbo::translate {
namespace {

[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

// Whether X passes a NaN in its operands on to its result.
bool carries_floats(const llvm::Instruction& x, const std::unordered_set<const llvm::Value*>& seeds) {
  switch (x.getOpcode()) {
    case llvm::Instruction::FNeg:
    case llvm::Instruction::BitCast:
    case llvm::Instruction::FPExt:
    case llvm::Instruction::FPTrunc:
    case llvm::Instruction::PHI: return true;
    case llvm::Instruction::FAdd:
    case llvm::Instruction::FSub:
    case llvm::Instruction::FMul:
    case llvm::Instruction::FDiv: return seeds.contains(&x);
    default: break;
  }
  if (const auto* ii = llvm::dyn_cast<llvm::IntrinsicInst>(&x))
    return ii->getIntrinsicID() == llvm::Intrinsic::fabs || ii->getIntrinsicID() == llvm::Intrinsic::copysign;
  return false;
}

}  // namespace

std::pair<uint64_t, uint64_t> fpcut_census(llvm::Function& fn, std::span<const NanCheck> nan_checks) {
  const uint64_t n = nan_checks.size();
  if (n == 0) return {0, 0};
  if (!emu::levers().run_fpcut_census) return {n, 0};

  std::unordered_set<const llvm::Value*> seeds;
  for (const NanCheck& c : nan_checks) seeds.insert(c.guarded);

  // The flow graph: value -> the results it flows into, and back; per value whether it has a
  // use that is not harmless.
  std::unordered_map<const llvm::Value*, std::vector<const llvm::Value*>> forward, backward;
  std::unordered_set<const llvm::Value*> used, harmful;
  for (llvm::BasicBlock& bb : fn) {
    for (llvm::Instruction& x : bb) {
      const bool carries = carries_floats(x, seeds);
      const bool compare = llvm::isa<llvm::FCmpInst>(x);
      const bool select = llvm::isa<llvm::SelectInst>(x);
      for (unsigned i = 0; i < x.getNumOperands(); ++i) {
        const llvm::Value* v = x.getOperand(i);
        if (!llvm::isa<llvm::Instruction>(v) && !llvm::isa<llvm::Argument>(v)) continue;
        used.insert(v);
        const bool carried = (select && i != 0) || carries;
        if (carried && !x.getType()->isVoidTy()) {
          forward[v].push_back(&x);
          backward[&x].push_back(v);
        }
        if (!carried && !compare) harmful.insert(v);
      }
    }
  }

  // Reach: the seeds and everything they flow into.
  std::unordered_set<const llvm::Value*> reach(seeds.begin(), seeds.end());
  std::vector<const llvm::Value*> work(seeds.begin(), seeds.end());
  while (!work.empty()) {
    const llvm::Value* v = work.back();
    work.pop_back();
    const auto it = forward.find(v);
    if (it == forward.end()) continue;
    for (const llvm::Value* w : it->second)
      if (reach.insert(w).second) work.push_back(w);
  }

  // Needed: the seeds an escaping value comes from (an escaping seed itself; the walk back stops
  // at a seed).
  std::unordered_set<const llvm::Value*> needed, visited;
  for (const llvm::Value* v : reach) {
    if (!used.contains(v) || !harmful.contains(v)) continue;
    if (seeds.contains(v)) {
      needed.insert(v);
      continue;
    }
    if (!visited.insert(v).second) continue;
    work.assign(1, v);
    while (!work.empty()) {
      const llvm::Value* w = work.back();
      work.pop_back();
      const auto it = backward.find(w);
      if (it == backward.end()) continue;
      for (const llvm::Value* u : it->second) {
        if (!visited.insert(u).second) continue;
        if (seeds.contains(u)) needed.insert(u);
        else work.push_back(u);
      }
    }
  }

  // Cut: the flag keeps its previous value where the check is not needed. The previous value is
  // the update's own operand, so that the cut holds before and after mem2reg.
  uint64_t cut = 0;
  for (const NanCheck& c : nan_checks) {
    if (needed.contains(c.guarded)) continue;
    auto* update = llvm::dyn_cast_or_null<llvm::SelectInst>(c.update);
    if (update == nullptr) broken_invariant("a NaN check whose flag update is not a select");
    update->replaceAllUsesWith(update->getFalseValue());
    update->eraseFromParent();
    ++cut;
  }
  return {n - cut, cut};
}

void fpcut_apply(llvm::Function&, std::span<const EntryLoad> entry_loads) {
  if (!emu::levers().apply_fpcut) return;
  std::unordered_set<const llvm::Instruction*> removed;
  for (const EntryLoad& l : entry_loads) {
    if (l.load == nullptr) continue;
    if (removed.contains(l.load)) broken_invariant("an entry load removed twice");
    const llvm::Value* v = l.value != nullptr ? l.value : l.load;
    if (!v->use_empty()) continue;
    removed.insert(l.load);
    l.load->eraseFromParent();
  }
}

void print_deopt_census(std::string_view function_name, const FpCensus& census, std::pair<uint64_t, uint64_t> kept_cut) {
  if (!census.present || census.float_binops == 0) return;
  const auto ratio = [&](uint32_t divisor) {
    char t[32];
    if (divisor == 0) return std::string("inf");
    std::snprintf(t, sizeof t, "%.2f", static_cast<double>(census.float_binops) / divisor);
    return std::string(t);
  };
  const std::string verdict = census.blocker ? "deopt-BLOCKED:" + *census.blocker : std::string("deopt-ok");
  std::fprintf(stderr,
               "translate: fp-deopt census %.*s: %u float binop(s), uses %u..%u          (ops/use %s..%s), cut %llu/%llu, "
               "%d tainted slot(s), %s\n",
               static_cast<int>(function_name.size()), function_name.data(), census.float_binops, census.uses_low,
               census.uses_high, ratio(census.uses_high).c_str(), ratio(census.uses_low).c_str(),
               static_cast<unsigned long long>(kept_cut.first),
               static_cast<unsigned long long>(kept_cut.first + kept_cut.second), std::popcount(census.tainted),
               verdict.c_str());
}

}  // namespace quimbo::translate
