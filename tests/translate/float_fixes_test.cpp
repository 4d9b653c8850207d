// The cut of float fixes on small functions built for each rule: which flushes and NaN patterns
// stay (their value reaches a store, an integer operation, a widening, a sign copy's sign, or a
// kept product's pattern) and which go (it only reaches float arithmetic, compares and block
// parameters, or nothing).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

#include "translate/emit/float_fixes.hpp"

namespace quimbo::test {
namespace {

namespace qt = quimbo::translate;

// A function (ptr out, i32 x, i32 y) of register words under construction.
struct Built {
  llvm::LLVMContext c;
  llvm::Module m{"float_fixes", c};
  llvm::Function* fn = nullptr;
  llvm::IRBuilder<> b{c};
  llvm::Value *out = nullptr, *x = nullptr, *y = nullptr;

  Built() {
    llvm::Type* ptr = llvm::PointerType::get(c, 0);
    auto* t = llvm::FunctionType::get(b.getVoidTy(), {ptr, b.getInt32Ty(), b.getInt32Ty()}, false);
    fn = llvm::Function::Create(t, llvm::Function::ExternalLinkage, "f", m);
    b.SetInsertPoint(llvm::BasicBlock::Create(c, "entry", fn));
    auto a = fn->arg_begin();
    out = &*a++;
    x = &*a++;
    y = &*a;
  }
  llvm::Value* real(llvm::Value* word) { return b.CreateBitCast(word, b.getFloatTy()); }
  // The word of an inline result of `a` and `y` (words) as the lowering makes it: the flushed
  // result with the C674x NaN pattern, a product's signed by its operands.
  llvm::Value* result(llvm::Instruction::BinaryOps op, llvm::Value* a, llvm::Value* w) {
    llvm::Value* r = b.CreateBinOp(op, real(a), real(w));
    llvm::Value* tiny = b.CreateFCmpOLT(b.CreateUnaryIntrinsic(llvm::Intrinsic::fabs, r),
                                        llvm::ConstantFP::get(b.getFloatTy(), 0x1p-126));
    llvm::Value* zero =
        b.CreateBinaryIntrinsic(llvm::Intrinsic::copysign, llvm::ConstantFP::get(b.getFloatTy(), 0.0), r);
    llvm::Value* flushed = b.CreateSelect(tiny, zero, r);
    llvm::Value* nan = b.getInt32(0x7FFFFFFF);
    if (op == llvm::Instruction::FMul) nan = b.CreateOr(nan, b.CreateAnd(b.CreateXor(a, w), b.getInt32(0x80000000)));
    llvm::Value* pattern = b.CreateSelect(b.CreateFCmpUNO(r, r), nan, b.CreateBitCast(flushed, b.getInt32Ty()));
    qt::mark_float_fixes(flushed, pattern);
    return pattern;
  }
  llvm::Value* mul(llvm::Value* a, llvm::Value* w) { return result(llvm::Instruction::FMul, a, w); }
  llvm::Value* add(llvm::Value* a, llvm::Value* w) { return result(llvm::Instruction::FAdd, a, w); }
  void store(llvm::Value* v) { b.CreateStore(v, out); }
};

TEST(FloatFixes, FixesStayWhereTheirValueCanBeSeenAndGoWhereItCannot) {
  struct Case {
    const char* what;
    std::function<void(Built&)> body;
    uint32_t flushes_cut, patterns_cut;
  };
  const Case cases[] = {
      {"a product added, the sum stored", [](Built& f) { f.store(f.add(f.mul(f.x, f.y), f.x)); }, 1, 1},
      {"a product multiplied again, that product stored", [](Built& f) { f.store(f.mul(f.mul(f.x, f.y), f.y)); }, 1,
       0},
      {"a sum stored", [](Built& f) { f.store(f.add(f.x, f.y)); }, 0, 0},
      {"a product through a block parameter into a compare",
       [](Built& f) {
         llvm::Value* p = f.mul(f.x, f.y);
         llvm::BasicBlock* from = f.b.GetInsertBlock();
         llvm::BasicBlock* next = llvm::BasicBlock::Create(f.c, "next", f.fn);
         f.b.CreateBr(next);
         f.b.SetInsertPoint(next);
         llvm::PHINode* phi = f.b.CreatePHI(f.b.getInt32Ty(), 1);
         phi->addIncoming(p, from);
         f.store(f.b.CreateZExt(f.b.CreateFCmpOGT(f.real(phi), f.real(f.x)), f.b.getInt32Ty()));
       },
       1, 1},
      {"a sum widened to double and compared",
       [](Built& f) {
         llvm::Value* d = f.b.CreateFPExt(f.real(f.add(f.x, f.y)), f.b.getDoubleTy());
         f.store(f.b.CreateZExt(f.b.CreateFCmpOLT(d, llvm::ConstantFP::get(f.b.getDoubleTy(), 1.0)), f.b.getInt32Ty()));
       },
       0, 1},
      {"a sum masked as an integer", [](Built& f) { f.store(f.b.CreateAnd(f.add(f.x, f.y), f.b.getInt32(0xFF))); }, 0,
       0},
      {"a sum as the sign of a sign copy that is stored",
       [](Built& f) {
         llvm::Value* s = f.add(f.x, f.y);
         f.store(f.b.CreateBinaryIntrinsic(llvm::Intrinsic::copysign, f.real(f.x), f.real(s)));
       },
       1, 0},
      {"a product that nothing uses", [](Built& f) { f.mul(f.x, f.y); }, 1, 1},
      {"a product whose sign the next product's pattern shares with a store",
       [](Built& f) {
         llvm::Value* p = f.mul(f.x, f.y);
         llvm::Value* q = f.mul(p, f.y);
         const auto* sign = llvm::cast<llvm::SelectInst>(q)->getTrueValue();
         f.store(llvm::cast<llvm::Instruction>(sign)->getOperand(1));
         f.store(q);
       },
       0, 0},
  };
  for (const Case& k : cases) {
    Built f;
    k.body(f);
    f.b.CreateRetVoid();
    const qt::FloatFixCut got = qt::cut_float_fixes(*f.fn);
    EXPECT_EQ(got.flushes, k.flushes_cut) << k.what;
    EXPECT_EQ(got.patterns, k.patterns_cut) << k.what;
    std::string err;
    llvm::raw_string_ostream os(err);
    EXPECT_FALSE(llvm::verifyFunction(*f.fn, &os)) << k.what << ": " << err;
    // No mark is left for the optimiser and the object.
    for (const llvm::BasicBlock& bb : *f.fn)
      for (const llvm::Instruction& i : bb) EXPECT_FALSE(i.hasMetadataOtherThanDebugLoc()) << k.what;
  }
}

}  // namespace
}  // namespace quimbo::test
