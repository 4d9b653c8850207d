// The fixes of inline float results, and the cut that removes those nothing can tell from the
// host's own result.
//
// Every inline float result gets two fixes (lower_float.cpp): the flush, a select that gives a
// denormal result the zero of its sign, and the NaN pattern, a select that gives a NaN result the
// C674x pattern. A fix matters only where its value can reach something that sees the
// difference:
// - Translated float code runs with denormals-are-zero on, so float arithmetic and compares read
//   a denormal as the zero of its sign: a flush whose value only reaches them (through bit
//   casts, block parameters, chosen operands of selects, negation, absolute value and the
//   magnitude of a sign copy), or only the sign of a multiply's NaN pattern, changes nothing.
// - A NaN stays a NaN through float arithmetic, whose own pattern then decides its bits, and
//   compares false in any form: a NaN pattern whose value only reaches float compares, the
//   results of further float arithmetic and conversions whose pattern is kept, changes nothing.
//   A kept multiply's pattern reads its operands' signs, so their own patterns are kept too.
// Anything else (a store, an integer operation, a call, the exit words) keeps the fix. The cut
// runs on SSA form, once the emitter's variables are promoted, and before the optimiser, which
// sees only the fixes that remain.
#pragma once

#include <cstdint>

namespace llvm {
class Function;
class Value;
}  // namespace llvm

namespace quimbo::translate {

// Marks the fixes of one inline result: `flush` the flushing select, `pattern` the NaN select
// (null while NaNs are flagged for the deopt exit instead). A fix that the builder folded to a
// constant is not an instruction and is left unmarked.
void mark_float_fixes(llvm::Value* flush, llvm::Value* pattern);

struct FloatFixCut {
  uint32_t flushes = 0;   // flushes removed
  uint32_t patterns = 0;  // NaN patterns removed
};

// Removes the marked fixes of `fn` that nothing can tell from the host's result, and the marks.
FloatFixCut cut_float_fixes(llvm::Function& fn);

}  // namespace quimbo::translate
