// The floating-point cut. A NaN check guards one inline float result; the check is needed only
// when a NaN in that value could reach something that is not itself a NaN check: a store, an
// integer operation, a call, the exit. Values flow through the float operations that keep a NaN
// a NaN (negation, absolute value, sign copy, bit casts, widening, narrowing, and the checked
// arithmetic), through the chosen operands of selects and through block parameters (phis);
// float compares end a flow harmlessly, since a NaN compares false there as the C674x pattern
// does. A double travels through the registers as two words: its words (the low word cut from
// its bits, the high word shifted down and cut) flow on with it, and where the words of one
// double (through block parameters and selects that keep them) are joined again into 64 bits,
// the join is that double's bits; any other use of a word lets the double escape. The passes
// see the IR as it is when they run: after mem2reg a register is an SSA value and a result that
// only feeds further checked arithmetic is found; before it every register write is a store and
// every check stays.
#include "translate/emit/fpcut.hpp"

#include <bit>
#include <cstdio>
#include <optional>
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

// Which word of which 64-bit value v is: the low word trunc(x), the high word trunc(x >> 32).
struct Word {
  const llvm::Value* of = nullptr;
  bool high = false;
  friend bool operator==(const Word&, const Word&) = default;
};

bool is_shift_by_32(const llvm::Value* v, unsigned opcode, const llvm::Value*& operand) {
  const auto* x = llvm::dyn_cast<llvm::BinaryOperator>(v);
  if (x == nullptr || x->getOpcode() != opcode || !x->getType()->isIntegerTy(64)) return false;
  const auto* k = llvm::dyn_cast<llvm::ConstantInt>(x->getOperand(1));
  if (k == nullptr || k->getZExtValue() != 32) return false;
  operand = x->getOperand(0);
  return true;
}

// A step in cutting a word from 64 bits (the shift of the high word down, the cut to 32 bits):
// it passes a double's bits on to the word.
bool cuts_a_word(const llvm::Instruction& x) {
  const llvm::Value* operand = nullptr;
  if (is_shift_by_32(&x, llvm::Instruction::LShr, operand)) return true;
  return llvm::isa<llvm::TruncInst>(x) && x.getType()->isIntegerTy(32) && x.getOperand(0)->getType()->isIntegerTy(64);
}

std::optional<Word> word_of_trunc(const llvm::Instruction& x) {
  const auto* t = llvm::dyn_cast<llvm::TruncInst>(&x);
  if (t == nullptr || !t->getType()->isIntegerTy(32) || !t->getOperand(0)->getType()->isIntegerTy(64)) return std::nullopt;
  const llvm::Value* whole = t->getOperand(0);
  if (const llvm::Value* below = nullptr; is_shift_by_32(whole, llvm::Instruction::LShr, below)) return Word{below, true};
  return Word{whole, false};
}

// The words of the function's values: cut from a 64-bit value, or a phi or select whose every
// chosen value is the same word (found by repeating over them until nothing changes).
std::unordered_map<const llvm::Value*, Word> find_words(llvm::Function& fn) {
  std::unordered_map<const llvm::Value*, Word> words;
  std::vector<const llvm::Instruction*> joins;
  for (llvm::BasicBlock& bb : fn)
    for (llvm::Instruction& x : bb) {
      if (const auto w = word_of_trunc(x)) words.emplace(&x, *w);
      else if (x.getType()->isIntegerTy(32) && (llvm::isa<llvm::PHINode>(x) || llvm::isa<llvm::SelectInst>(x))) joins.push_back(&x);
    }
  for (bool changed = true; changed;) {
    changed = false;
    for (const llvm::Instruction* x : joins) {
      if (words.contains(x)) continue;
      std::optional<Word> common;
      bool all = true;
      const unsigned first = llvm::isa<llvm::SelectInst>(x) ? 1 : 0;
      for (unsigned i = first; i < x->getNumOperands() && all; ++i) {
        const llvm::Value* v = x->getOperand(i);
        if (v == x) continue;
        const auto it = words.find(v);
        if (it == words.end() || (common && !(*common == it->second))) all = false;
        else common = it->second;
      }
      if (all && common) {
        words.emplace(x, *common);
        changed = true;
      }
    }
  }
  return words;
}

// The 64-bit value that `x` joins again from its two words, (zext(high) << 32) | zext(low);
// null when x is no such join.
const llvm::Value* joined_value(const llvm::Instruction& x, const std::unordered_map<const llvm::Value*, Word>& words) {
  const auto* o = llvm::dyn_cast<llvm::BinaryOperator>(&x);
  if (o == nullptr || o->getOpcode() != llvm::Instruction::Or || !o->getType()->isIntegerTy(64)) return nullptr;
  for (unsigned k = 0; k < 2; ++k) {
    const llvm::Value* shifted = nullptr;
    if (!is_shift_by_32(o->getOperand(k), llvm::Instruction::Shl, shifted)) continue;
    const auto* zh = llvm::dyn_cast<llvm::ZExtInst>(shifted);
    const auto* zl = llvm::dyn_cast<llvm::ZExtInst>(o->getOperand(1 - k));
    // Each step of the join serves only it, so that none of them is a use of its own.
    if (zh == nullptr || zl == nullptr || !zh->hasOneUse() || !zl->hasOneUse() || !o->getOperand(k)->hasOneUse())
      return nullptr;
    const auto h = words.find(zh->getOperand(0)), l = words.find(zl->getOperand(0));
    if (h == words.end() || l == words.end() || !h->second.high || l->second.high || h->second.of != l->second.of)
      return nullptr;
    return h->second.of;
  }
  return nullptr;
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
  // The words of doubles, and the instructions of their joins, whose operands are no uses: the
  // join's result takes the double's bits directly.
  const std::unordered_map<const llvm::Value*, Word> words = find_words(fn);
  std::unordered_set<const llvm::Value*> join_parts;
  for (llvm::BasicBlock& bb : fn)
    for (llvm::Instruction& x : bb)
      if (const llvm::Value* whole = joined_value(x, words)) {
        forward[whole].push_back(&x);
        backward[&x].push_back(whole);
        for (unsigned k = 0; k < 2; ++k) {
          const auto* part = llvm::cast<llvm::Instruction>(x.getOperand(k));
          join_parts.insert(part);
          if (const auto* shl = llvm::dyn_cast<llvm::BinaryOperator>(part); shl != nullptr && shl->getOpcode() == llvm::Instruction::Shl)
            join_parts.insert(shl->getOperand(0));
        }
        join_parts.insert(&x);
      }
  for (llvm::BasicBlock& bb : fn) {
    for (llvm::Instruction& x : bb) {
      if (join_parts.contains(&x)) {
        for (const llvm::Use& u : x.operands()) used.insert(u.get());
        continue;
      }
      const bool carries = carries_floats(x, seeds) || cuts_a_word(x);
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
