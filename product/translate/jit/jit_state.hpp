// The LLVM side of a Jit, shared by jit.cpp (creation, declarations, drop) and publish.cpp
// (compiling and publishing). Nothing outside product/translate/jit includes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <llvm/ExecutionEngine/Orc/Core.h>
#include <llvm/ExecutionEngine/Orc/IRCompileLayer.h>
#include <llvm/ExecutionEngine/Orc/ThreadSafeModule.h>
#include <llvm/Target/TargetMachine.h>

#include "translate/jit/jit.hpp"
#include "translate/jit/publish.hpp"

namespace quimbo::translate {

// What compiling one function left behind: the error with the function's text when it failed,
// else the machine code of its section with the relocations that a stored copy needs.
struct CompiledBody {
  bool compile_failed = false;
  std::string error;
  std::string ir_text;
  std::vector<uint8_t> code;  // the bytes of the function's section, before relocation
  std::vector<NativeReloc> relocs;
  uint32_t alignment = 1;
  uint32_t code_size = 0;  // bytes of the function itself
  bool storable = true;    // every relocation names a symbol or the function's own code
  bool asm_kept = false;
  std::string asm_text;
};

// The compiler of one Jit's compile layer: verifies (when asked), optimises by the Jit's level,
// emits an ELF object with the Jit's TargetMachine, and keeps what compile_and_publish needs of
// the object. One function is compiled at a time, on the thread that looks its symbol up.
class JitCompiler : public llvm::orc::IRCompileLayer::IRCompiler {
 public:
  JitCompiler(llvm::TargetMachine& tm, const JitSettings& settings);
  llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> operator()(llvm::Module& m) override;

  // Set before a function is handed over.
  void begin(const std::string& name, bool keep_asm) {
    name_ = name;
    keep_asm_ = keep_asm;
    last = CompiledBody{};
  }
  CompiledBody last;

 private:
  void capture(llvm::MemoryBufferRef object);
  llvm::TargetMachine& tm_;
  JitSettings settings_;
  std::string name_;
  bool keep_asm_ = false;
};

struct JitState {
  TargetDescription target;
  JitSettings settings;
  std::unique_ptr<llvm::TargetMachine> tm;
  llvm::orc::ThreadSafeContext context;
  llvm::orc::JITDylib* dylib = nullptr;
  std::string dylib_name;
  JitCompiler* compiler = nullptr;  // owned by `layer`
  std::unique_ptr<llvm::orc::IRCompileLayer> layer;

  std::vector<HelperShim> helpers;  // the helper table given at creation
  std::vector<ExtraSymbol> extras;
  std::unordered_map<std::string, const void*> registered;  // every name in the dylib
  std::unordered_map<std::string, uint32_t> declared;
  std::vector<std::pair<std::string, ImportSignature>> imports;  // by identifier

  // One entry per compiled function: its tracker frees its code unless it was pinned by a code
  // map.
  struct Compiled {
    llvm::orc::ResourceTrackerSP tracker;
    bool pinned = false;
  };
  std::vector<Compiled> compiled;
  bool published = false;
};

// The message that the session reported last on this thread (link and materialisation errors
// go there rather than into the lookup's error), emptied by the call.
std::string take_session_message();
// The bytes of executable memory that links on this thread allocated since the last call.
uint64_t take_link_footprint();

}  // namespace quimbo::translate
