// The compiler of a Jit: verifying, optimising and emitting one function as an ELF object.
#include <vector>

#include <llvm/ExecutionEngine/Orc/CompileUtils.h>
#include <llvm/IR/Dominators.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Transforms/Utils/Cloning.h>
#include <llvm/Transforms/Utils/PromoteMemToReg.h>

#include "translate/emit/float_fixes.hpp"
#include "translate/jit/jit_state.hpp"

namespace quimbo::translate {

namespace {

std::string module_text(const llvm::Module& m) {
  std::string text;
  llvm::raw_string_ostream os(text);
  m.print(os, nullptr);
  return text;
}

void optimise(llvm::Module& m, llvm::TargetMachine& tm, llvm::OptimizationLevel level) {
  llvm::LoopAnalysisManager lam;
  llvm::FunctionAnalysisManager fam;
  llvm::CGSCCAnalysisManager cgam;
  llvm::ModuleAnalysisManager mam;
  llvm::PassBuilder pb(&tm);
  pb.registerModuleAnalyses(mam);
  pb.registerCGSCCAnalyses(cgam);
  pb.registerFunctionAnalyses(fam);
  pb.registerLoopAnalyses(lam);
  pb.crossRegisterProxies(lam, fam, cgam, mam);
  auto mpm = pb.buildPerModuleDefaultPipeline(level);
  mpm.run(m, mam);
}

// Level "none" optimises nothing, but the emitter's variables (the guest registers and the exit
// words, allocas of the entry block) become SSA values, as a function builder's variables do:
// left in memory, every register read and landed write would be a stack access. The utility is
// called directly rather than through a pass manager: a pass template instantiated in this
// program is exported from it, and Mesa's software renderer, which links another LLVM, would
// bind its own pass pipeline to that instantiation and crash.
void promote_variables(llvm::Module& m) {
  std::vector<llvm::AllocaInst*> allocas;
  for (llvm::Function& f : m) {
    if (f.isDeclaration()) continue;
    allocas.clear();
    for (llvm::Instruction& i : f.getEntryBlock())
      if (auto* a = llvm::dyn_cast<llvm::AllocaInst>(&i); a && llvm::isAllocaPromotable(a)) allocas.push_back(a);
    if (allocas.empty()) continue;
    llvm::DominatorTree tree(f);
    llvm::PromoteMemToReg(allocas, tree);
  }
}

}  // namespace

llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> JitCompiler::compile(llvm::Module& m,
                                                                         const std::string& name,
                                                                         bool keep_asm) {
  last = CompiledBody{};
  auto fail = [&](std::string error) -> llvm::Error {
    last.compile_failed = true;
    last.error = error;
    last.ir_text = module_text(m);
    return llvm::make_error<llvm::StringError>(std::move(error), llvm::inconvertibleErrorCode());
  };
  if (settings_.verifier) {
    std::string problems;
    llvm::raw_string_ostream os(problems);
    if (llvm::verifyModule(m, &os)) {
      os.flush();
      while (!problems.empty() && problems.back() == '\n') problems.pop_back();
      return fail(problems.empty() ? std::string("the verifier refused the function") : problems);
    }
  }
  // The float fixes are cut on SSA form, before the optimiser sees them.
  promote_variables(m);
  for (llvm::Function& f : m)
    if (!f.isDeclaration()) cut_float_fixes(f);
  switch (passes_) {
    case IrPasses::PromoteOnly: break;
    case IrPasses::Speed: optimise(m, tm_, llvm::OptimizationLevel::O2); break;
    case IrPasses::SpeedAndSize: optimise(m, tm_, llvm::OptimizationLevel::Os); break;
    case IrPasses::Quick: optimise(m, tm_, llvm::OptimizationLevel::O1); break;
  }
  if (keep_asm) {
    auto copy = llvm::CloneModule(m);
    llvm::SmallString<4096> text;
    llvm::raw_svector_ostream os(text);
    llvm::legacy::PassManager pm;
    if (!tm_.addPassesToEmitFile(pm, os, nullptr, llvm::CGFT_AssemblyFile)) {
      pm.run(*copy);
      last.asm_kept = true;
      last.asm_text = text.str().str();
    }
  }
  llvm::orc::SimpleCompiler emit(tm_);
  auto object = emit(m);
  if (!object) return fail(llvm::toString(object.takeError()));
  capture((*object)->getMemBufferRef(), name);
  return object;
}

// Captures the function's body from the object for the installer and the native-code cache.
void JitCompiler::capture(llvm::MemoryBufferRef buffer, const std::string& wanted) {
  auto got = capture_native_body(
      std::span(reinterpret_cast<const uint8_t*>(buffer.getBufferStart()), buffer.getBufferSize()), wanted,
      &last.code_size);
  if (!got) {
    last.refusal = std::move(got.error());
    return;
  }
  last.captured = true;
  last.body = std::move(got->entry);
}

std::expected<std::vector<uint8_t>, std::string> compile_object(Jit& jit, CodegenContext ctx) {
  JitState& s = jit.state();
  if (!ctx.module) return std::unexpected(std::string("no function to compile"));
  auto object = s.compiler->compile(*ctx.module, ctx.name, false);
  s.compiler->last = CompiledBody{};
  if (!object) return std::unexpected(llvm::toString(object.takeError()));
  const auto* p = reinterpret_cast<const uint8_t*>((*object)->getBufferStart());
  return std::vector<uint8_t>(p, p + (*object)->getBufferSize());
}

}  // namespace quimbo::translate
