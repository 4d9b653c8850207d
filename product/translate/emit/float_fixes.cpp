#include "translate/emit/float_fixes.hpp"

#include <unordered_set>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/ValueHandle.h>
#include <llvm/Transforms/Utils/Local.h>

namespace quimbo::translate {
namespace {

constexpr const char* kFlushMark = "quimbo.flush";
constexpr const char* kPatternMark = "quimbo.nan";

bool marked(const llvm::Value* v, const char* mark) {
  const auto* x = llvm::dyn_cast<llvm::SelectInst>(v);
  return x != nullptr && x->getMetadata(mark) != nullptr;
}

bool is_intrinsic(const llvm::Instruction& x, llvm::Intrinsic::ID id) {
  const auto* ii = llvm::dyn_cast<llvm::IntrinsicInst>(&x);
  return ii != nullptr && ii->getIntrinsicID() == id;
}

bool is_float_arith(const llvm::Instruction& x) {
  switch (x.getOpcode()) {
    case llvm::Instruction::FAdd:
    case llvm::Instruction::FSub:
    case llvm::Instruction::FMul:
    case llvm::Instruction::FDiv: return true;
    default: return false;
  }
}

const llvm::BinaryOperator* one_use_op(const llvm::Value* v, unsigned opcode) {
  const auto* x = llvm::dyn_cast<llvm::BinaryOperator>(v);
  return x != nullptr && x->getOpcode() == opcode && x->hasOneUse() ? x : nullptr;
}

// The exclusive or whose sign a multiply's NaN pattern takes, or(C, and(xor(a, y), sign)), each
// step used only by the next; null for a constant pattern (an addition's) or any other shape.
const llvm::BinaryOperator* sign_source(const llvm::SelectInst& pattern) {
  const auto* o = one_use_op(pattern.getTrueValue(), llvm::Instruction::Or);
  if (o == nullptr) return nullptr;
  for (unsigned k = 0; k < 2; ++k) {
    if (!llvm::isa<llvm::ConstantInt>(o->getOperand(1 - k))) continue;
    const auto* a = one_use_op(o->getOperand(k), llvm::Instruction::And);
    if (a == nullptr) continue;
    for (unsigned j = 0; j < 2; ++j) {
      const auto* mask = llvm::dyn_cast<llvm::ConstantInt>(a->getOperand(1 - j));
      if (mask == nullptr || !mask->getValue().isSignMask()) continue;
      if (const auto* x = one_use_op(a->getOperand(j), llvm::Instruction::Xor)) return x;
    }
  }
  return nullptr;
}

enum class Fix : uint8_t { Flush, Pattern };
enum class UseKind : uint8_t { Harmful, Sink, Carry };

struct Analysis {
  // The steps of the multiply patterns' signs (see sign_source): what they read matters only to
  // their pattern, and only while it is kept, which the walk sees at the pattern itself.
  std::unordered_set<const llvm::Value*> sign_parts;
  // The sign copies a flush chooses for a denormal, copysign(0, r), used by the flush alone.
  std::unordered_set<const llvm::Value*> flush_zeros;

  // How the fix kind `fix` sees the use of operand `i` by `x`.
  UseKind classify(Fix fix, const llvm::Instruction& x, unsigned i) const {
    if (sign_parts.contains(&x)) return UseKind::Sink;
    if (llvm::isa<llvm::FCmpInst>(x)) return UseKind::Sink;
    if (is_float_arith(x)) return fix == Fix::Flush ? UseKind::Sink : UseKind::Carry;
    if (llvm::isa<llvm::BitCastInst>(x) || llvm::isa<llvm::PHINode>(x) || x.getOpcode() == llvm::Instruction::FNeg)
      return UseKind::Carry;
    if (llvm::isa<llvm::SelectInst>(x)) return i == 0 ? UseKind::Harmful : UseKind::Carry;
    if (is_intrinsic(x, llvm::Intrinsic::fabs)) return UseKind::Carry;
    if (is_intrinsic(x, llvm::Intrinsic::copysign)) {
      if (i == 0) return UseKind::Carry;
      // The sign of a flushed value is its own; a NaN's sign is read only where it is chosen.
      return fix == Fix::Flush || flush_zeros.contains(&x) ? UseKind::Sink : UseKind::Harmful;
    }
    if (fix == Fix::Pattern && (llvm::isa<llvm::FPExtInst>(x) || llvm::isa<llvm::FPTruncInst>(x)))
      return UseKind::Carry;
    return UseKind::Harmful;
  }
};

// The fixes of kind `fix` whose value can reach a harmful use: the walk goes back from each
// harmful use through the carrying uses and stops at a fix of that kind, which is kept. A kept
// multiply pattern reads its operands' signs: the walk goes on from them.
std::unordered_set<const llvm::Value*> kept_fixes(llvm::Function& fn, const Analysis& an, Fix fix) {
  const char* mark = fix == Fix::Flush ? kFlushMark : kPatternMark;
  std::unordered_set<const llvm::Value*> kept, visited;
  std::vector<const llvm::Value*> work;
  const auto reach = [&](const llvm::Value* v) {
    if ((llvm::isa<llvm::Instruction>(v) || llvm::isa<llvm::Argument>(v)) && visited.insert(v).second) work.push_back(v);
  };
  for (llvm::BasicBlock& bb : fn)
    for (llvm::Instruction& x : bb)
      for (unsigned i = 0; i < x.getNumOperands(); ++i)
        if (an.classify(fix, x, i) == UseKind::Harmful) reach(x.getOperand(i));
  while (!work.empty()) {
    const llvm::Value* v = work.back();
    work.pop_back();
    if (marked(v, mark)) {
      kept.insert(v);
      if (fix == Fix::Pattern)
        if (const llvm::BinaryOperator* x = sign_source(*llvm::cast<llvm::SelectInst>(v))) {
          reach(x->getOperand(0));
          reach(x->getOperand(1));
        }
      continue;
    }
    const auto* x = llvm::dyn_cast<llvm::Instruction>(v);
    if (x == nullptr) continue;
    for (unsigned i = 0; i < x->getNumOperands(); ++i)
      if (an.classify(fix, *x, i) == UseKind::Carry) reach(x->getOperand(i));
  }
  return kept;
}

}  // namespace

void mark_float_fixes(llvm::Value* flush, llvm::Value* pattern) {
  for (auto [v, mark] : {std::pair{flush, kFlushMark}, std::pair{pattern, kPatternMark}})
    if (auto* x = llvm::dyn_cast_or_null<llvm::SelectInst>(v)) x->setMetadata(mark, llvm::MDNode::get(x->getContext(), {}));
}

FloatFixCut cut_float_fixes(llvm::Function& fn) {
  Analysis an;
  std::vector<llvm::SelectInst*> flushes, patterns;
  for (llvm::BasicBlock& bb : fn)
    for (llvm::Instruction& x : bb) {
      auto* s = llvm::dyn_cast<llvm::SelectInst>(&x);
      if (s == nullptr) continue;
      if (marked(s, kFlushMark)) {
        flushes.push_back(s);
        const auto* zero = llvm::dyn_cast<llvm::Instruction>(s->getTrueValue());
        if (zero != nullptr && zero->hasOneUse() && is_intrinsic(*zero, llvm::Intrinsic::copysign) &&
            zero->getOperand(1) == s->getFalseValue())
          an.flush_zeros.insert(zero);
      }
      if (marked(s, kPatternMark)) {
        patterns.push_back(s);
        if (const llvm::BinaryOperator* x = sign_source(*s)) {
          const llvm::Value* mask_and = *x->user_begin();
          an.sign_parts.insert({x, mask_and, *mask_and->user_begin()});
        }
      }
    }
  FloatFixCut cut;
  if (flushes.empty() && patterns.empty()) return cut;
  // Both decisions are taken on the function as the emitter left it: cutting a pattern changes
  // only a NaN's bits, which no flush looks at, and cutting a flush only a denormal, which no
  // pattern looks at.
  const auto kept_flushes = kept_fixes(fn, an, Fix::Flush);
  const auto kept_patterns = kept_fixes(fn, an, Fix::Pattern);

  // The cut fixes are replaced first and deleted together with what only they used, so that no
  // deletion reaches a fix still to be looked at.
  llvm::SmallVector<llvm::WeakTrackingVH, 64> dead;
  const auto cut_all = [&](std::vector<llvm::SelectInst*>& fixes, const char* mark,
                           const std::unordered_set<const llvm::Value*>& kept, uint32_t& count) {
    for (llvm::SelectInst* s : fixes) {
      s->setMetadata(mark, nullptr);
      if (kept.contains(s)) continue;
      s->replaceAllUsesWith(s->getFalseValue());
      dead.emplace_back(s);
      ++count;
    }
  };
  cut_all(patterns, kPatternMark, kept_patterns, cut.patterns);
  cut_all(flushes, kFlushMark, kept_flushes, cut.flushes);
  llvm::RecursivelyDeleteTriviallyDeadInstructionsPermissive(dead);
  return cut;
}

}  // namespace quimbo::translate
