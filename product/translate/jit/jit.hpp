// The JIT object: one per translation hook. It holds the host target that translations are
// compiled for, the in-memory code module (a JITDylib of the process's one ORC session) in which
// that hook's functions are defined and looked up, the run-time helpers and bound host services
// registered in it, and the state the translators borrow while they build a function.
//
// One LLJIT with a JITLink object layer serves the whole process and is never destroyed: stage
// threads and workers may still run translated code while the program exits. Each Jit has its own
// JITDylib (uniquely named), LLVMContext and TargetMachine, so that engines on several threads
// compile at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "translate/run/context.hpp"
#include "translate/run/memraw.hpp"

namespace llvm {
class Function;
class FunctionType;
class LLVMContext;
class Module;
namespace orc {
class ExecutionSession;
class JITDylib;
}  // namespace orc
}  // namespace llvm

namespace quimbo::translate {

// One bound host service registered in a Jit: a host routine called with `arity` I32 arguments
// that returns an I32.
struct ExtraSymbol {
  std::string name;
  const void* host_function = nullptr;
  uint32_t dsp_address = 0;  // the guest address of the service symbol
  uint8_t arity = 1;         // 1 or 2
};

// A trip count seen at a SPLOOP, lent to the SPLOOP emitter.
struct SubsteadyHint {
  uint32_t pc = 0;
  uint32_t trip_count = 0;
};

// How code is generated: the levers' optimisation index (0 "none", 1 "speed", 2
// "speed_and_size") and verifier flag.
struct JitSettings {
  uint8_t opt_level = 0;
  bool verifier = false;
  static JitSettings from_levers();
};

struct TargetDescription;  // the recipe key's plain description of a target

// The host target a Jit compiles for, as the digests name it. `features` are the enabled LLVM
// feature names, sorted, so that the description does not depend on the order in which the host
// reports them.
struct JitTarget {
  std::string arch;    // "x86_64"
  std::string triple;  // "x86_64-pc-linux-gnu"
  std::string cpu;     // "x86-64"
  std::vector<std::string> features;
  std::array<uint8_t, 12> settings{};  // the shared code-generation settings, one byte each
  std::string feature_string() const;  // "+cx16,+sse3,..." in `features` order
};

// The feature names a Jit may enable, as the host reports them (LLVM's spelling), beside the two
// that every supported host has ("cx16" and "sse3"). Nothing else is enabled beyond the CPU
// "x86-64" baseline.
std::span<const std::string_view> optional_target_features();

// The target description for a host that reports `host` (LLVM feature name to presence) under
// `settings`: the always-on features, then those of optional_target_features() that are present,
// sorted.
JitTarget describe_target(const std::vector<std::pair<std::string, bool>>& host,
                                  const JitSettings& settings);
// The same for the machine this runs on.
JitTarget describe_host_target(const JitSettings& settings);

// The target as the recipe key's fingerprint takes it.
TargetDescription key_target_description(const JitTarget& target);

// The signature of a declared import.
struct ImportSignature {
  std::vector<IrType> params;
  std::optional<IrType> ret;
};

// A fresh module with one function, for the translator to fill in: named `name`, with the
// signature of every translated function (context, emulated-memory object, fault record,
// entry_arg) -> I32 exit code, in the target's default calling convention, nounwind, without
// jump tables or unwind tables. The module carries the Jit's triple and data layout.
// A context built for a compile on another thread has an LLVMContext of its own (declared
// first, so that it outlives the module), which nothing else touches.
struct CodegenContext {
  std::unique_ptr<llvm::LLVMContext> own_context;
  std::unique_ptr<llvm::Module> module;
  llvm::Function* function = nullptr;
  std::string name;

  CodegenContext();
  CodegenContext(CodegenContext&&) noexcept;
  CodegenContext& operator=(CodegenContext&&) noexcept;
  ~CodegenContext();
  // Drops the module, then its context.
  void clear();
};

struct JitState;  // the LLVM side, private to jit.cpp and publish.cpp

class Jit {
 public:
  ~Jit();
  Jit(const Jit&) = delete;
  Jit& operator=(const Jit&) = delete;

  // Refilled by the translation request before each translation and lent to the emitters.
  std::vector<uint32_t> denied_pcs;
  // The memory bake of the next translation (none: every access through the routines), and the
  // latest bake made, whose page table a request with the same ranges reuses.
  std::optional<MemrawBake> memraw;
  MemrawBake bake_cache;
  std::vector<SubsteadyHint> substeady_hints;
  // Set by the translation request before each translation; true at creation.
  bool nan_deopt_allowed = true;
  // Makes the float deopt exit (it needs a bake and journal mode 3 as well). Off by default: with
  // it on, the amp models' entries deopt and are translated again far more often, for a lower
  // share of native cycles, with the same output.
  bool float_deopt_exit = false;
  // The hook's journal mode, which sized its store journal: 3 journals every direct store (the
  // only mode that stores directly). Set by the translation request before each translation.
  uint8_t journal_mode = 3;
  // The hot tier of level "none" (set by the translation request from the hook's settings).
  // With hot_tier set, a translation takes the hot tier's code when a cache holds it under the
  // hot key; with translate_hot set too (the entry ran hot), it compiles with the ordinary
  // generator when none does. Otherwise the fast generator compiles.
  bool hot_tier = false;
  bool translate_hot = false;
  // A hot compile that misses every cache is compiled on a thread of its own while the fast code
  // keeps running (see DeferredCompile); otherwise on the translating thread.
  bool defer_hot_compiles = false;
  // The translators add 1 for every function they name ("xc_{:08x}_{}", "xr_{:08x}_{}").
  uint32_t function_counter = 0;

  const std::vector<ExtraSymbol>& extra_symbols() const;
  const JitTarget& target() const;
  const JitSettings& settings() const;
  // Every import that declare_helper has declared: name to identifier.
  const std::unordered_map<std::string, uint32_t>& declared() const;
  const ImportSignature& import_signature(uint32_t id) const;
  const std::string& import_name(uint32_t id) const;
  // The host address a registered name resolves to, or nullptr when the name is not registered.
  const void* registered_address(std::string_view name) const;
  // True once code of this Jit was entered into a process-wide code map: that code then stays
  // callable after the Jit is dropped.
  bool published() const;

  llvm::LLVMContext& context();
  llvm::orc::JITDylib& dylib();
  const std::string& dylib_name() const;

  JitState& state() { return *state_; }

 private:
  friend std::expected<std::unique_ptr<Jit>, std::string> create_jit(
      std::span<const HelperShim>, std::vector<ExtraSymbol>, const JitSettings&);
  explicit Jit(std::unique_ptr<JitState> state);
  std::unique_ptr<JitState> state_;
};

// Makes a Jit with the run-time helpers of `helpers` and the bound services of `extras`
// registered by name. Fails with "helper shim {} has unsupported arity {}" for a service whose
// arity is not 1 or 2, and with "helper shim {} is named like a run-time helper" for a service
// that would shadow a helper routine (its calls would reach the wrong routine with the wrong
// signature). Of two services of the same name the later one wins.
std::expected<std::unique_ptr<Jit>, std::string> create_jit(
    std::span<const HelperShim> helpers, std::vector<ExtraSymbol> extras,
    const JitSettings& settings = JitSettings::from_levers());

// Declares the helper routine or bound service `name` as an import and returns its identifier;
// a name declared before returns the same identifier and declares nothing. Fails with "unknown
// shim {}" for a name that is neither.
std::expected<uint32_t, std::string> declare_helper(Jit& jit, std::string_view name);

// A fresh module and function for one translation; with `own_context`, in a context of its own
// that the function may be compiled in on another thread (see DeferredCompile).
CodegenContext new_codegen_context(Jit& jit, std::string name, bool own_context = false);

// Makes the declared import `id` callable from `fn`: a declaration of it with its signature in
// fn's module. Calls go by name; the linker resolves them to the registered address.
llvm::Function* import_into_function(Jit& jit, uint32_t id, llvm::Function& fn);

// The LLVM function type of an import signature in `ctx`.
llvm::FunctionType* import_function_type(llvm::LLVMContext& ctx, const ImportSignature& sig);

// The process's one ORC session (made on first use, never destroyed).
llvm::orc::ExecutionSession& jit_session();

// When creating a Jit fails, the hook tries again at a later boundary, waiting longer after every
// failure, and gives up for its engine after `max_attempts` failures. Counts boundaries, not time,
// so that it behaves the same on a slow and a fast machine.
class JitRetryPolicy {
 public:
  static constexpr uint32_t kMaxAttempts = 4;
  static constexpr uint32_t kFirstWait = 64;  // boundaries to wait after the first failure

  explicit JitRetryPolicy(uint32_t max_attempts = kMaxAttempts, uint32_t first_wait = kFirstWait)
      : max_attempts_(max_attempts), first_wait_(first_wait) {}

  // Called at a boundary: true when an attempt is due there.
  bool attempt_due();
  void failed();
  void succeeded();
  bool given_up() const { return failures_ >= max_attempts_; }
  uint32_t failures() const { return failures_; }

 private:
  uint32_t max_attempts_;
  uint32_t first_wait_;
  uint32_t failures_ = 0;
  uint64_t wait_ = 0;  // boundaries still to skip
};

}  // namespace quimbo::translate
