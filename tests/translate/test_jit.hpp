// A minimal LLJIT for the emitter tests: a module is optimised at O2 (so that LLVM may exploit
// any poison the lowering leaves, as the real JIT would), compiled, and its functions looked up
// by name. Helper routines are bound as absolute symbols from a name -> address map. The
// product's own JIT object replaces this once the two meet.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/ThreadSafeModule.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>

namespace quimbo::test {

class TestJit {
 public:
  // symbols: helper name -> host address.
  // quick: neither the IR nor the instruction selection is optimised, for tests that compile
  // thousands of large functions and check what they compute rather than how fast.
  explicit TestJit(const std::map<std::string, const void*>& symbols = {}, bool quick = false) : quick_(quick) {
    static const bool ready = [] {
      llvm::InitializeNativeTarget();
      llvm::InitializeNativeTargetAsmPrinter();
      return true;
    }();
    (void)ready;
    llvm::orc::LLJITBuilder builder;
    if (quick) {
      auto jtmb = llvm::orc::JITTargetMachineBuilder::detectHost();
      if (!jtmb) {
        error_ = llvm::toString(jtmb.takeError());
        return;
      }
      jtmb->setCodeGenOptLevel(llvm::CodeGenOpt::None);
      builder.setJITTargetMachineBuilder(std::move(*jtmb));
    }
    auto jit = builder.create();
    if (!jit) {
      error_ = llvm::toString(jit.takeError());
      return;
    }
    jit_ = std::move(*jit);
    if (symbols.empty()) return;
    llvm::orc::SymbolMap map;
    for (const auto& [name, addr] : symbols)
      map[jit_->mangleAndIntern(name)] = llvm::JITEvaluatedSymbol(
          llvm::pointerToJITTargetAddress(addr), llvm::JITSymbolFlags::Exported | llvm::JITSymbolFlags::Callable);
    if (auto err = jit_->getMainJITDylib().define(llvm::orc::absoluteSymbols(std::move(map))))
      error_ = llvm::toString(std::move(err));
  }

  // The setup error, empty when the JIT is usable.
  const std::string& error() const { return error_; }

  // Verifies, optimises and adds the module; an error text, or empty.
  std::string add(std::unique_ptr<llvm::LLVMContext> ctx, std::unique_ptr<llvm::Module> mod) {
    if (!jit_) return error_;
    std::string text;
    llvm::raw_string_ostream os(text);
    if (llvm::verifyModule(*mod, &os)) return "invalid IR: " + os.str();
    mod->setDataLayout(jit_->getDataLayout());
    mod->setTargetTriple(jit_->getTargetTriple().str());
    if (!quick_) optimise(*mod);
    if (llvm::verifyModule(*mod, &os)) return "invalid IR after optimising: " + os.str();
    if (auto err = jit_->addIRModule(llvm::orc::ThreadSafeModule(std::move(mod), std::move(ctx))))
      return llvm::toString(std::move(err));
    return {};
  }

  template <class Fn>
  Fn* lookup(const std::string& name) {
    if (!jit_) return nullptr;
    auto sym = jit_->lookup(name);
    if (!sym) {
      error_ = llvm::toString(sym.takeError());
      return nullptr;
    }
    return sym->toPtr<Fn*>();
  }

 private:
  static void optimise(llvm::Module& m) {
    llvm::LoopAnalysisManager lam;
    llvm::FunctionAnalysisManager fam;
    llvm::CGSCCAnalysisManager cam;
    llvm::ModuleAnalysisManager mam;
    llvm::PassBuilder pb;
    pb.registerModuleAnalyses(mam);
    pb.registerCGSCCAnalyses(cam);
    pb.registerFunctionAnalyses(fam);
    pb.registerLoopAnalyses(lam);
    pb.crossRegisterProxies(lam, fam, cam, mam);
    llvm::ModulePassManager mpm = pb.buildPerModuleDefaultPipeline(llvm::OptimizationLevel::O2);
    mpm.run(m, mam);
  }

  std::unique_ptr<llvm::orc::LLJIT> jit_;
  std::string error_;
  bool quick_ = false;
};

}  // namespace quimbo::test
