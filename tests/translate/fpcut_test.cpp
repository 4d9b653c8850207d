// The floating-point cut on small functions built for each rule: which NaN checks stay (their
// guarded value reaches a store, an integer operation or a block parameter that does) and which
// go (it only feeds checked float arithmetic or compares, or nothing), the entry loads nothing
// reads, and the census line.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

#include "translate/emit/fpcut.hpp"

namespace quimbo::test {
namespace {

namespace qt = quimbo::translate;

// A function (ptr out, float x, float y, i32 flag) under construction, with the checks it lists.
struct Built {
  llvm::LLVMContext c;
  llvm::Module m{"fpcut", c};
  llvm::Function* fn = nullptr;
  llvm::IRBuilder<> b{c};
  llvm::Value *out = nullptr, *x = nullptr, *y = nullptr, *flag = nullptr;
  std::vector<qt::NanCheck> checks;

  Built() {
    llvm::Type* ptr = llvm::PointerType::get(c, 0);
    auto* t = llvm::FunctionType::get(b.getVoidTy(), {ptr, b.getFloatTy(), b.getFloatTy(), b.getInt32Ty()}, false);
    fn = llvm::Function::Create(t, llvm::Function::ExternalLinkage, "f", m);
    b.SetInsertPoint(llvm::BasicBlock::Create(c, "entry", fn));
    auto a = fn->arg_begin();
    out = &*a++;
    x = &*a++;
    y = &*a++;
    flag = &*a;
  }
  // A NaN check of `r`, as the lowering emits it.
  void check(llvm::Value* r) {
    llvm::Value* update = b.CreateSelect(b.CreateFCmpUNO(r, r), b.getInt32(1), flag);
    checks.push_back({r, llvm::cast<llvm::Instruction>(update), flag});
    flag = update;
  }
  // Ends the function: the flag is stored (the exit reads it).
  void finish() {
    b.CreateStore(flag, b.CreateConstInBoundsGEP1_32(b.getInt32Ty(), out, 8));
    b.CreateRetVoid();
  }
};

// The words of a double's bits as the registers carry them: (low, high).
std::pair<llvm::Value*, llvm::Value*> words_of(Built& f, llvm::Value* d) {
  llvm::Value* bits = f.b.CreateBitCast(d, f.b.getInt64Ty());
  return {f.b.CreateTrunc(bits, f.b.getInt32Ty()), f.b.CreateTrunc(f.b.CreateLShr(bits, 32), f.b.getInt32Ty())};
}
// A double joined from two words, as a double operand is read from a register pair.
llvm::Value* double_of(Built& f, llvm::Value* low, llvm::Value* high) {
  llvm::Value* bits = f.b.CreateOr(f.b.CreateShl(f.b.CreateZExt(high, f.b.getInt64Ty()), 32),
                                   f.b.CreateZExt(low, f.b.getInt64Ty()));
  return f.b.CreateBitCast(bits, f.b.getDoubleTy());
}

TEST(FpCut, ChecksStayWhereTheirValueEscapesAndGoWhereItCannot) {
  struct Case {
    const char* what;
    std::function<void(Built&)> body;
    std::pair<uint64_t, uint64_t> kept_cut;
  };
  const Case cases[] = {
      {"a product only added by checked arithmetic whose sum is stored",
       [](Built& f) {
         llvm::Value* p = f.b.CreateFMul(f.x, f.y);
         f.check(p);
         llvm::Value* s = f.b.CreateFAdd(p, f.x);
         f.check(s);
         f.b.CreateStore(s, f.out);
       },
       {1, 1}},
      {"a result that only feeds a float compare",
       [](Built& f) {
         llvm::Value* s = f.b.CreateFAdd(f.x, f.y);
         f.check(s);
         f.b.CreateStore(f.b.CreateZExt(f.b.CreateFCmpOGT(s, f.x), f.b.getInt32Ty()), f.out);
       },
       {0, 1}},
      {"a result bit-cast to an integer and stored",
       [](Built& f) {
         llvm::Value* s = f.b.CreateFSub(f.x, f.y);
         f.check(s);
         f.b.CreateStore(f.b.CreateBitCast(s, f.b.getInt32Ty()), f.out);
       },
       {1, 0}},
      {"a result flushed by float selects and bit-cast into checked arithmetic",
       [](Built& f) {
         llvm::Value* s = f.b.CreateFAdd(f.x, f.y);
         f.check(s);
         llvm::Value* tiny = f.b.CreateFCmpOLT(f.b.CreateUnaryIntrinsic(llvm::Intrinsic::fabs, s),
                                               llvm::ConstantFP::get(f.b.getFloatTy(), 0x1p-126));
         llvm::Value* zero = f.b.CreateBinaryIntrinsic(llvm::Intrinsic::copysign,
                                                       llvm::ConstantFP::get(f.b.getFloatTy(), 0.0), s);
         llvm::Value* bits = f.b.CreateBitCast(f.b.CreateSelect(tiny, zero, s), f.b.getInt32Ty());
         llvm::Value* p = f.b.CreateFMul(f.b.CreateBitCast(bits, f.b.getFloatTy()), f.y);
         f.check(p);
         f.b.CreateStore(p, f.out);
       },
       {1, 1}},
      {"a result passed through a block parameter and stored",
       [](Built& f) {
         llvm::Value* s = f.b.CreateFAdd(f.x, f.y);
         f.check(s);
         llvm::BasicBlock* from = f.b.GetInsertBlock();
         llvm::BasicBlock* next = llvm::BasicBlock::Create(f.c, "next", f.fn);
         f.b.CreateBr(next);
         f.b.SetInsertPoint(next);
         llvm::PHINode* phi = f.b.CreatePHI(f.b.getFloatTy(), 1);
         phi->addIncoming(s, from);
         f.b.CreateStore(phi, f.out);
       },
       {1, 0}},
      {"a result that nothing uses",
       [](Built& f) {
         llvm::Value* s = f.b.CreateFMul(f.x, f.y);
         f.check(s);
       },
       {0, 1}},
      {"a double product whose words are joined again into a checked sum that is stored",
       [](Built& f) {
         llvm::Value* p = f.b.CreateFMul(f.b.CreateFPExt(f.x, f.b.getDoubleTy()), f.b.CreateFPExt(f.y, f.b.getDoubleTy()));
         f.check(p);
         const auto [lo, hi] = words_of(f, p);
         llvm::Value* s = f.b.CreateFAdd(double_of(f, lo, hi), f.b.CreateFPExt(f.x, f.b.getDoubleTy()));
         f.check(s);
         f.b.CreateStore(s, f.out);
       },
       {1, 1}},
      {"a double's words kept through a select of the same word",
       [](Built& f) {
         llvm::Value* p = f.b.CreateFMul(f.b.CreateFPExt(f.x, f.b.getDoubleTy()), f.b.CreateFPExt(f.y, f.b.getDoubleTy()));
         f.check(p);
         const auto [lo, hi] = words_of(f, p);
         llvm::Value* kept = f.b.CreateSelect(f.b.CreateICmpNE(f.flag, f.b.getInt32(0)), hi, hi);
         llvm::Value* s = f.b.CreateFAdd(double_of(f, lo, kept), f.b.CreateFPExt(f.x, f.b.getDoubleTy()));
         f.check(s);
         f.b.CreateStore(s, f.out);
       },
       {1, 1}},
      {"a double's low word joined with another double's high word",
       [](Built& f) {
         llvm::Value* dx = f.b.CreateFPExt(f.x, f.b.getDoubleTy());
         llvm::Value* p = f.b.CreateFMul(dx, dx);
         f.check(p);
         llvm::Value* q = f.b.CreateFAdd(dx, dx);
         f.check(q);
         llvm::Value* s = f.b.CreateFAdd(double_of(f, words_of(f, p).first, words_of(f, q).second), dx);
         f.check(s);
         f.b.CreateStore(s, f.out);
       },
       {3, 0}},
      {"a double whose high word is also stored",
       [](Built& f) {
         llvm::Value* p = f.b.CreateFMul(f.b.CreateFPExt(f.x, f.b.getDoubleTy()), f.b.CreateFPExt(f.y, f.b.getDoubleTy()));
         f.check(p);
         const auto [lo, hi] = words_of(f, p);
         f.b.CreateStore(hi, f.out);
         llvm::Value* s = f.b.CreateFAdd(double_of(f, lo, hi), f.b.CreateFPExt(f.x, f.b.getDoubleTy()));
         f.check(s);
         f.b.CreateStore(s, f.out);
       },
       {2, 0}},
      {"a result handed to a call",
       [](Built& f) {
         llvm::Value* s = f.b.CreateFMul(f.x, f.y);
         f.check(s);
         f.b.CreateStore(f.b.CreateUnaryIntrinsic(llvm::Intrinsic::sqrt, s), f.out);
       },
       {1, 0}},
  };
  for (const Case& k : cases) {
    Built f;
    llvm::Value* entry_flag = f.flag;
    k.body(f);
    f.finish();
    const auto got = qt::fpcut_census(*f.fn, f.checks);
    EXPECT_EQ(got, k.kept_cut) << k.what;
    std::string err;
    llvm::raw_string_ostream os(err);
    EXPECT_FALSE(llvm::verifyFunction(*f.fn, &os)) << k.what << ": " << err;
    // With every check cut the stored flag is the one the function was entered with.
    if (got.first == 0) {
      const auto* store = llvm::cast<llvm::StoreInst>(f.fn->back().getTerminator()->getPrevNode());
      EXPECT_EQ(store->getValueOperand(), entry_flag) << k.what;
    }
  }
  Built none;
  none.finish();
  EXPECT_EQ(qt::fpcut_census(*none.fn, {}), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(FpCut, EntryLoadsThatNothingReadsAreRemoved) {
  Built f;
  llvm::Type* i32 = f.b.getInt32Ty();
  std::vector<qt::EntryLoad> loads;
  for (unsigned k = 0; k < 3; ++k) {
    llvm::Value* v = f.b.CreateLoad(i32, f.b.CreateConstInBoundsGEP1_32(i32, f.out, k));
    loads.push_back({llvm::cast<llvm::Instruction>(v), v});
  }
  // Load 1 is stored; load 2 reaches a store through a block parameter; load 0 is not read.
  f.b.CreateStore(loads[1].value, f.out);
  llvm::BasicBlock* from = f.b.GetInsertBlock();
  llvm::BasicBlock* next = llvm::BasicBlock::Create(f.c, "next", f.fn);
  f.b.CreateBr(next);
  f.b.SetInsertPoint(next);
  llvm::PHINode* phi = f.b.CreatePHI(i32, 1);
  phi->addIncoming(loads[2].value, from);
  f.b.CreateStore(phi, f.out);
  f.b.CreateRetVoid();
  llvm::Instruction* kept1 = loads[1].load;
  llvm::Instruction* kept2 = loads[2].load;
  qt::fpcut_apply(*f.fn, loads);
  std::vector<const llvm::Instruction*> left;
  for (const llvm::Instruction& i : f.fn->getEntryBlock())
    if (llvm::isa<llvm::LoadInst>(i)) left.push_back(&i);
  EXPECT_EQ(left, (std::vector<const llvm::Instruction*>{kept1, kept2}));
  EXPECT_FALSE(llvm::verifyFunction(*f.fn));
}

TEST(FpCut, TheCensusLineGivesRatiosCutsAndVerdict) {
  struct Case {
    qt::FpCensus census;
    std::pair<uint64_t, uint64_t> kept_cut;
    const char* line;  // empty: nothing printed
  };
  const Case cases[] = {
      {{true, std::nullopt, 0b1011, 3, 0, 2}, {1, 2},
       "translate: fp-deopt census f7: 3 float binop(s), uses 0..2          (ops/use 1.50..inf), cut 1/3, 3 tainted "
       "slot(s), deopt-ok\n"},
      {{true, "shim-store", 1, 4, 2, 8}, {0, 0},
       "translate: fp-deopt census f7: 4 float binop(s), uses 2..8          (ops/use 0.50..2.00), cut 0/0, 1 tainted "
       "slot(s), deopt-BLOCKED:shim-store\n"},
      {{true, std::nullopt, 0, 0, 0, 0}, {0, 0}, ""},
      {{false, std::nullopt, 0, 5, 1, 1}, {0, 0}, ""},
  };
  for (const Case& k : cases) {
    ::testing::internal::CaptureStderr();
    qt::print_deopt_census("f7", k.census, k.kept_cut);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.line);
  }
}

}  // namespace
}  // namespace quimbo::test
