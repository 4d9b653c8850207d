// The LLVM side of a Jit, shared by jit.cpp (creation, declarations, drop) and publish.cpp
// (compiling and publishing). Nothing outside product/translate/jit includes it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <llvm/ExecutionEngine/Orc/Core.h>
#include <llvm/ExecutionEngine/Orc/Layer.h>
#include <llvm/ExecutionEngine/Orc/ThreadSafeModule.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Target/TargetMachine.h>

#include "translate/jit/jit.hpp"
#include "translate/jit/native_install.hpp"
#include "translate/jit/publish.hpp"

namespace quimbo::translate {

// What compiling one function left behind: the error with the function's text when it failed,
// else the captured body (its code image with the constant pools, the relocations and the
// alignment), which the installer places; when the body could not be captured, `refusal` says
// why and the object goes to the linker instead.
struct CompiledBody {
  bool compile_failed = false;
  std::string error;
  std::string ir_text;
  NativeEntry body;        // code, relocs and alignment; no digest or metrics yet
  uint32_t code_size = 0;  // bytes of the function itself
  bool captured = false;
  std::string refusal;
  bool asm_kept = false;
  std::string asm_text;
};

// The IR passes a compiler runs before code generation: the levels' (level "none" only makes
// the emitter's variables SSA values), or the optimiser's quick pipeline of the hot tier.
enum class IrPasses : uint8_t { PromoteOnly, Speed, SpeedAndSize, Quick };
constexpr IrPasses ir_passes_of_level(uint8_t opt_level) {
  return opt_level == 1 ? IrPasses::Speed : opt_level == 2 ? IrPasses::SpeedAndSize : IrPasses::PromoteOnly;
}

// The compiler of one Jit: verifies (when asked), runs its IR passes and emits an ELF object
// with the Jit's TargetMachine, keeping what compile_and_publish needs of the object. It runs on
// the thread that owns the Jit, before the object goes to the shared object layer: the
// session may link a module on whichever thread looks a symbol up, and compiling there would
// take the work (and the Jit's state) to another engine's thread.
class JitCompiler {
 public:
  JitCompiler(llvm::TargetMachine& tm, const JitSettings& settings)
      : JitCompiler(tm, settings, ir_passes_of_level(settings.opt_level)) {}
  JitCompiler(llvm::TargetMachine& tm, const JitSettings& settings, IrPasses passes)
      : tm_(tm), settings_(settings), passes_(passes) {}
  llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> compile(llvm::Module& m, const std::string& name,
                                                              bool keep_asm);
  CompiledBody last;

 private:
  void capture(llvm::MemoryBufferRef object, const std::string& name);
  llvm::TargetMachine& tm_;
  JitSettings settings_;
  IrPasses passes_;
};

struct JitState {
  JitTarget target;
  JitSettings settings;
  std::unique_ptr<llvm::TargetMachine> tm;
  llvm::orc::ThreadSafeContext context;
  llvm::orc::JITDylib* dylib = nullptr;
  std::string dylib_name;
  std::unique_ptr<JitCompiler> compiler;
  llvm::orc::ObjectLayer* objects = nullptr;  // the process's JITLink layer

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
    InstalledCode code;  // the installer's memory; empty for a body the linker placed
  };
  std::vector<Compiled> compiled;
  bool published = false;

  // The hot tier of level "none": the optimiser's quick pipeline (IrPasses::Quick) and the
  // ordinary generator at its lower level (made at the first hot compile), and the target as the
  // IR digests name its code (the optimisation byte is kHotTierSettings), so that the IR code map
  // never gives one tier's code for the other's. The pipeline about doubles the compile, which
  // only code that has run hot pays, on a thread of its own; the "speed" pipeline would double it
  // again for little more speed.
  // A compile thread shares the hot compiler it uses, so that neither the Jit nor the next hot
  // compile (which makes another while one is in use) waits for it.
  struct HotCompiler {
    std::unique_ptr<llvm::TargetMachine> tm;
    std::unique_ptr<JitCompiler> compiler;
  };
  JitTarget hot_target;
  std::shared_ptr<HotCompiler> hot;
  // The hot compile started last on its own thread, until finish_deferred takes it, and every
  // compile thread started that may still run: the Jit waits for those before it goes, so that no
  // compile outlives its engine (a process that exits must find none running).
  std::shared_ptr<DeferredCompile> hot_in_flight;
  std::vector<std::shared_ptr<DeferredCompile>> compiles_started;
};

// Waits for every compile thread the Jit started.
void wait_for_compiles(JitState& s);

// The optimisation byte of the hot tier's target settings: none of the levers' indexes.
inline constexpr uint8_t kHotTierSettings = 0x80;

// The target machine of `target` for the generator level `level` (position-independent code in
// the small code model).
std::expected<std::unique_ptr<llvm::TargetMachine>, std::string> make_target_machine(const JitTarget& target,
                                                                                     llvm::CodeGenOpt::Level level);

// What the links of `dylib`'s modules left since the last call, on whichever thread they ran:
// the bytes of executable memory they keep, and the messages of those that failed (the session
// reports them rather than returning them from the lookup).
uint64_t take_link_footprint(const llvm::orc::JITDylib& dylib);
std::string take_link_failure(const llvm::orc::JITDylib& dylib);

}  // namespace quimbo::translate
