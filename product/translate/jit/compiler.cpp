// The compiler of a Jit: verifying, optimising and emitting one function as an ELF object.
#include <llvm/ExecutionEngine/Orc/CompileUtils.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "translate/jit/jit_state.hpp"

namespace quimbo::translate {

namespace {

std::string module_text(const llvm::Module& m) {
  std::string text;
  llvm::raw_string_ostream os(text);
  m.print(os, nullptr);
  return text;
}

void optimise(llvm::Module& m, llvm::TargetMachine& tm, uint8_t level) {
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
  auto mpm = pb.buildPerModuleDefaultPipeline(level == 1 ? llvm::OptimizationLevel::O2
                                                         : llvm::OptimizationLevel::Os);
  mpm.run(m, mam);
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
  if (settings_.opt_level > 0) optimise(m, tm_, settings_.opt_level);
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

// Keeps the function's section bytes and its relocations. A relocation is storable when it names
// an undefined symbol (an import, checked against the Jit's declarations by the publisher) or a
// symbol of the function's own section; anything else (a constant pool, a global of the module)
// makes the body not storable.
void JitCompiler::capture(llvm::MemoryBufferRef buffer, const std::string& wanted) {
  auto object = llvm::object::ObjectFile::createObjectFile(buffer);
  if (!object) {
    llvm::consumeError(object.takeError());
    last.storable = false;
    return;
  }
  llvm::object::ObjectFile& obj = **object;
  std::optional<llvm::object::SectionRef> text;
  for (const llvm::object::SymbolRef& sym : obj.symbols()) {
    auto name = sym.getName();
    if (!name) {
      llvm::consumeError(name.takeError());
      continue;
    }
    if (*name != wanted) continue;
    auto sec = sym.getSection();
    if (!sec) {
      llvm::consumeError(sec.takeError());
      continue;
    }
    if (*sec == obj.section_end()) continue;
    text = **sec;
    last.code_size = static_cast<uint32_t>(llvm::object::ELFSymbolRef(sym).getSize());
  }
  if (!text) {
    last.storable = false;
    return;
  }
  if (auto contents = text->getContents()) {
    last.code.assign(contents->bytes_begin(), contents->bytes_end());
  } else {
    llvm::consumeError(contents.takeError());
    last.storable = false;
  }
  last.alignment = static_cast<uint32_t>(text->getAlignment().value());
  if (last.code_size == 0) last.code_size = static_cast<uint32_t>(last.code.size());
  for (const llvm::object::SectionRef& rel : obj.sections()) {
    auto target = rel.getRelocatedSection();
    if (!target) {
      llvm::consumeError(target.takeError());
      continue;
    }
    if (*target == obj.section_end() || **target != *text) continue;
    for (const llvm::object::RelocationRef& r : rel.relocations()) {
      NativeReloc out;
      out.offset = static_cast<uint32_t>(r.getOffset());
      out.kind = static_cast<uint32_t>(r.getType());
      if (auto addend = llvm::object::ELFRelocationRef(r).getAddend()) {
        out.addend = *addend;
      } else {
        llvm::consumeError(addend.takeError());
      }
      auto sym = r.getSymbol();
      if (sym == obj.symbol_end()) {
        last.storable = false;
        continue;
      }
      auto flags = sym->getFlags();
      if (!flags) {
        llvm::consumeError(flags.takeError());
        last.storable = false;
        continue;
      }
      if (*flags & llvm::object::SymbolRef::SF_Undefined) {
        auto name = sym->getName();
        if (!name) {
          llvm::consumeError(name.takeError());
          last.storable = false;
          continue;
        }
        out.target = name->str();
      } else {
        auto sec = sym->getSection();
        auto value = sym->getValue();
        if (!sec || !value || *sec == obj.section_end() || **sec != *text) {
          if (!sec) llvm::consumeError(sec.takeError());
          if (!value) llvm::consumeError(value.takeError());
          last.storable = false;
          continue;
        }
        out.target = static_cast<uint32_t>(*value);
      }
      last.relocs.push_back(std::move(out));
    }
  }
}

}  // namespace quimbo::translate
