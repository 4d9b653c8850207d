// Compiling and publishing: the last step of every translation. compile_and_publish turns a built
// function into an entry address in the hook's Jit and publishes it in the process-wide code maps,
// so that later requests in this hook or any other skip the work:
//   1. code already published under the same recipe key (the translator found it with
//      probe_code_map) is reused as it is;
//   2. a body found in the native-code cache (cached_entry) is installed instead of compiling;
//   3. code already compiled from the same IR with the same helper bindings (the IR code map,
//      keyed by the IR fingerprint) is reused, and its body stored under the new key too;
//   4. otherwise the function is compiled, and the finished body is handed to the body sink (the
//      native-code cache) only once it is installed and found, so that a failed finalise never
//      leaves a stored body behind.
// Fresh and cached bodies are placed by the same installer (native_install.hpp), so both give the
// same code bytes; a fresh body the installer cannot take (it refers to data of the module
// outside its code and constant pools) is linked by the JIT's linker and never stored.
//
// Published code is never freed (other hooks may hold its address), so the executable memory it
// keeps (page-rounded, with its stubs and constants) and the body the IR code map keeps beside it
// for the native-code cache are capped: past the cap, code is still compiled and returned but no
// longer published, and it is freed with its Jit.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "translate/cache/native_entry.hpp"
#include "translate/jit/jit.hpp"

namespace quimbo::emu {
struct Levers;
}

namespace quimbo::translate {

// The 32-byte recipe key of a translation.
using RecipeKeyBytes = std::array<uint8_t, 32>;

// Per-translation counts that the emitters and the float cut produce; carried through unread
// (the drivers keep the emitters' eight u32 call counters in helper_calls, two to a word).
struct UnitMetrics {
  std::array<uint64_t, 4> helper_calls{};
  std::array<uint32_t, 2> fp_cut{};
  bool operator==(const UnitMetrics&) const = default;
};
static_assert(sizeof(UnitMetrics) == 40);

struct PublishedCode {
  uint64_t address = 0;
  uint32_t code_size = 0;
  UnitMetrics metrics;
};

// The forty bytes of metrics as the native-code cache keeps them: ten little-endian u32 words.
std::array<uint32_t, 10> metric_words(const UnitMetrics& m);
UnitMetrics unit_metrics(const std::array<uint32_t, 10>& words);

// Where compiled bodies go to be kept across runs (the native-code cache). Called only after the
// function has been finalised and found, with a body whose every relocation names a declared
// import or the body's own code.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void store(const RecipeKeyBytes& key, NativeEntry body) = 0;
};

// The process's native-code cache as a sink (store_native_entry).
BodySink& native_cache_sink();

// Statistics kinds of a request.
enum class CompileShape : uint8_t {
  Linear = 0, SelfLoop = 1, Chain = 2, DispatchUnit = 3, Sploop = 4, Park = 5, Fire = 6,
  Walk = 7, Cruise = 8,
};
inline constexpr std::size_t kCompileShapes = 9;

struct CompileRequest {
  std::optional<PublishedCode> code_map_hit;  // the recipe code map already holds this translation
  // A body found in the native-code cache, to be installed instead of compiling.
  std::optional<NativeEntry> cached_entry;
  // A body the native-code cache holds while cache verification is on: the function is compiled
  // anyway and the fresh body compared with it.
  std::optional<NativeEntry> compare_entry;
  std::string name;                           // the function's symbol name
  uint64_t build_ns = 0;                      // spent by the translator before this call
  uint64_t key_ns = 0;                        // spent on the recipe key and the probes
  UnitMetrics metrics;
  uint32_t entry_pc = 0;
  bool asm_dump = false;   // print the compiled code
  bool cacheable = true;   // the translation may be cached
  bool cached = false;     // code_map_hit or cached_entry is present
  bool has_key = false;
  RecipeKeyBytes key{};
  CompileShape shape = CompileShape::Linear;
  // Compile through the quick pipeline and the ordinary generator (the hot tier of level
  // "none"): the IR digest names the hot target, so the IR code map never mixes the tiers; `key`
  // is then the hot key.
  bool hot_tier = false;
  // Compile a hot-tier function (built in a context of its own) on a thread of its own and
  // return at once with the compile in flight (see DeferredCompile).
  bool defer = false;
};

struct DeferredCompile;

struct CompileResult {
  uint64_t entry = 0;  // 0 while `deferred` is in flight
  UnitMetrics metrics;
  uint32_t code_size = 0;
  // A compile left running on its own thread: finish_deferred places and publishes its code.
  std::shared_ptr<DeferredCompile> deferred;
};

// The bytes of executable memory that published code keeps at most.
inline constexpr uint64_t kPublishedCodeCap = 256ull << 20;

// The cache switches (the levers' code-map and native-cache switches), the body sink and the cap.
struct PublishOptions {
  bool code_map = true;
  bool native_cache = true;
  BodySink* sink = nullptr;
  uint64_t published_cap = kPublishedCodeCap;
  // The levers' switches; the sink is the process's native-code cache unless one is given.
  static PublishOptions from_levers(BodySink* sink = nullptr);
};

// True when the levers' IR-dump selection covers every pc or names `entry_pc`: the translator
// prints the built function. True for asm_dump_selected when the levers' assembly-dump pc is
// `entry_pc`. A translation is cacheable only when neither holds.
bool ir_dump_selected(const emu::Levers& levers, uint32_t entry_pc);
bool asm_dump_selected(const emu::Levers& levers, uint32_t entry_pc);
bool translation_cacheable(const emu::Levers& levers, uint32_t entry_pc);

// Compiles or reuses the function of `ctx` (named req.name) in `jit` and publishes it. The
// context is consumed on every path. Errors: the module's text when the name cannot be declared,
// "define {}: {}\n{}" (name, error, the function's IR) when it does not compile, the link's
// error when it cannot be finalised ("finalise {}: {}"), "cached body names unknown import {}"
// when a cached body calls a name the Jit has not declared, and "install cached {}: {}" when a
// cached body cannot be installed.
std::expected<CompileResult, std::string> compile_and_publish(Jit& jit, CodegenContext ctx,
                                                              const CompileRequest& req,
                                                              const PublishOptions& options);

// A hot-tier compile in flight. The function's module and its own LLVMContext go to a detached
// thread that runs the generator on them alone, with a hot compiler it shares with the Jit (a
// hot compile that finds that compiler still in use makes another), then drops them. Placing the
// code in the Jit's dylib, storing it in the native-code cache and publishing it happen on the
// Jit's thread, in finish_deferred, as compile_and_publish's own steps do. Nothing but the Jit,
// when it is dropped, waits for a compile that is no longer wanted.
bool deferred_ready(const DeferredCompile& d);
// Waits for the compile, then installs and publishes its code as compile_and_publish would have.
// Errors as compile_and_publish's, and "the compile belongs to another Jit" for a compile that is
// not the one this Jit started last or that was finished before.
std::expected<CompileResult, std::string> finish_deferred(Jit& jit, DeferredCompile& d);

// The recipe code map's entry for `key`, if any.
std::optional<PublishedCode> probe_code_map(const RecipeKeyBytes& key);
void publish_code(const RecipeKeyBytes& key, const PublishedCode& code);

// The IR code map, keyed by the IR fingerprint.
using IrFingerprint = std::array<uint64_t, 2>;
struct IrCode {
  uint64_t address = 0;
  uint32_t code_size = 0;
  // The body as it went to the native-code cache, when it could go there: a later request that
  // reuses this code under another recipe key stores it under that key too, so that the next
  // process installs it instead of compiling.
  std::shared_ptr<const NativeEntry> body;
};
// The memory a body kept in the IR code map holds, counted against the cap on published code.
uint64_t kept_body_bytes(const NativeEntry& body);
std::optional<IrCode> probe_ir_code(const IrFingerprint& fingerprint);
void publish_ir_code(const IrFingerprint& fingerprint, const IrCode& code);

// The process-wide translation statistics.
struct ShapeStats {
  uint64_t compiled = 0;
  uint64_t compiled_build_ns = 0;
  uint64_t compile_ns = 0;
  uint64_t code_bytes = 0;
  uint64_t reused = 0;
  uint64_t reused_build_ns = 0;
  uint64_t key_ns = 0;
};
struct TranslationStats {
  std::array<ShapeStats, kCompileShapes> shapes{};
  uint32_t slowest_pc = 0;
  uint8_t slowest_shape = kCompileShapes;  // none yet
  uint64_t slowest_ns = 0;
  uint64_t published_bytes = 0;   // memory kept for the process by published code and its kept bodies
  uint64_t publish_refused = 0;   // compiles not published because of the cap
  std::string cap_note;           // set when the cap is first reached
};
TranslationStats translation_stats();
void note_compiled(CompileShape shape, uint32_t entry_pc, uint64_t build_ns, uint64_t compile_ns,
                   uint32_t code_size, uint64_t key_ns);
void note_reused(CompileShape shape, uint64_t build_ns, uint64_t key_ns);

// Two bodies are the same code when their alignment, bytes and relocations are equal; the IR
// digest and the metrics are not compared.
bool same_code(const NativeEntry& a, const NativeEntry& b);
// Cache verification: the count of stored bodies that differed from a fresh compile, and the
// latest mismatch line.
uint64_t cache_mismatch_count();
std::string latest_cache_mismatch();

// Bodies compiled but not storable in the native-code cache, and IR digests taken.
uint64_t not_storable_count();
uint64_t ir_digest_count();
// Bodies from the native-code cache that could not be installed (the drivers compile those).
uint64_t cached_install_refused_count();
// Bodies from the native-code cache installed in place of a compile.
uint64_t cached_install_count();

}  // namespace quimbo::translate
