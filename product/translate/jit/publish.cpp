#include "translate/jit/publish.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <llvm/ExecutionEngine/Orc/Core.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Module.h>

#include "emu/levers.hpp"
#include "translate/cache/native_cache.hpp"
#include "translate/jit/ir_digest.hpp"
#include "translate/jit/jit_state.hpp"

namespace quimbo::translate {

namespace {

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t since(uint64_t t0) {
  uint64_t t = now_ns();
  return t > t0 ? t - t0 : 0;  // a clock that went backwards counts as 0
}

// The maps hash their keys with a seed drawn once per process.
uint64_t process_seed() {
  static const uint64_t kSeed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return kSeed;
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

struct KeyHash {
  std::size_t operator()(const RecipeKeyBytes& k) const {
    uint64_t h = process_seed();
    for (std::size_t i = 0; i < k.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, k.data() + i, 8);
      h = mix(h ^ w);
    }
    return static_cast<std::size_t>(h);
  }
};

struct FingerprintHash {
  std::size_t operator()(const IrFingerprint& f) const {
    return static_cast<std::size_t>(mix(process_seed() ^ f[0]) ^ f[1]);
  }
};

// Process-wide state, never destroyed: engines on threads that outlive main may still look
// code up. Each map is made on its first insertion.
struct CodeMaps {
  std::mutex recipe_mutex;
  std::unordered_map<RecipeKeyBytes, PublishedCode, KeyHash>* recipe = nullptr;
  std::mutex ir_mutex;
  std::unordered_map<IrFingerprint, IrCode, FingerprintHash>* ir = nullptr;
  std::mutex stats_mutex;
  TranslationStats stats;
  std::atomic<uint64_t> not_storable{0};
  std::atomic<uint64_t> install_refused{0};
  std::atomic<uint64_t> installed{0};
  std::atomic<uint64_t> digests{0};
  std::atomic<uint64_t> mismatches{0};
  std::mutex mismatch_mutex;
  std::string mismatch;
};

CodeMaps& maps() {
  static CodeMaps& kMaps = *new CodeMaps;
  return kMaps;
}

std::size_t shape_index(CompileShape shape) {
  auto i = static_cast<std::size_t>(shape);
  if (i >= kCompileShapes) {
    std::fputs("translate: a compile shape outside the nine statistics kinds\n", stderr);
    std::abort();
  }
  return i;
}

// Takes `bytes` more of published code memory under `cap`; false (and, when `note`, the cap noted)
// when they do not fit.
bool reserve_published(uint64_t bytes, uint64_t cap, bool note = true) {
  CodeMaps& m = maps();
  std::lock_guard lock(m.stats_mutex);
  TranslationStats& s = m.stats;
  if (s.published_bytes + bytes > cap) {
    if (!note) return false;
    ++s.publish_refused;
    if (s.cap_note.empty()) {
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "published code reached its cap of %llu bytes: later code is no longer "
                    "shared and is freed with its JIT object",
                    static_cast<unsigned long long>(cap));
      s.cap_note = buf;
    }
    return false;
  }
  s.published_bytes += bytes;
  return true;
}

}  // namespace

uint64_t kept_body_bytes(const NativeEntry& body) {
  uint64_t n = sizeof(NativeEntry) + body.code.size() + body.relocs.size() * sizeof(NativeReloc);
  for (const NativeReloc& r : body.relocs)
    if (const auto* imp = std::get_if<ImportName>(&r.target)) n += imp->name.size();
  return n;
}

std::array<uint32_t, 10> metric_words(const UnitMetrics& m) {
  std::array<uint32_t, 10> w{};
  for (std::size_t i = 0; i < 4; ++i) {
    w[2 * i] = static_cast<uint32_t>(m.helper_calls[i]);
    w[2 * i + 1] = static_cast<uint32_t>(m.helper_calls[i] >> 32);
  }
  w[8] = m.fp_cut[0];
  w[9] = m.fp_cut[1];
  return w;
}

UnitMetrics unit_metrics(const std::array<uint32_t, 10>& w) {
  UnitMetrics m;
  for (std::size_t i = 0; i < 4; ++i) m.helper_calls[i] = uint64_t(w[2 * i]) | uint64_t(w[2 * i + 1]) << 32;
  m.fp_cut = {w[8], w[9]};
  return m;
}

namespace {
class NativeCacheSink final : public BodySink {
 public:
  void store(const RecipeKeyBytes& key, NativeEntry body) override { store_native_entry(key, body); }
};
}  // namespace

BodySink& native_cache_sink() {
  static NativeCacheSink& kSink = *new NativeCacheSink;
  return kSink;
}

PublishOptions PublishOptions::from_levers(BodySink* sink) {
  const auto& l = emu::levers();
  PublishOptions o;
  o.code_map = l.memo_cache;
  o.native_cache = l.disk_cache;
  o.sink = sink != nullptr ? sink : &native_cache_sink();
  return o;
}

bool ir_dump_selected(const emu::Levers& levers, uint32_t entry_pc) {
  switch (levers.ir_dump) {
    case emu::IrDump::Off: return false;
    case emu::IrDump::All: return true;
    case emu::IrDump::Pc: return levers.ir_dump_pc == entry_pc;
  }
  return false;
}

bool asm_dump_selected(const emu::Levers& levers, uint32_t entry_pc) {
  return levers.uncached_pc.has_value() && *levers.uncached_pc == entry_pc;
}

bool translation_cacheable(const emu::Levers& levers, uint32_t entry_pc) {
  return !ir_dump_selected(levers, entry_pc) && !asm_dump_selected(levers, entry_pc);
}

std::optional<PublishedCode> probe_code_map(const RecipeKeyBytes& key) {
  CodeMaps& m = maps();
  std::lock_guard lock(m.recipe_mutex);
  if (m.recipe == nullptr) return std::nullopt;
  auto it = m.recipe->find(key);
  if (it == m.recipe->end()) return std::nullopt;
  return it->second;
}

void publish_code(const RecipeKeyBytes& key, const PublishedCode& code) {
  CodeMaps& m = maps();
  std::lock_guard lock(m.recipe_mutex);
  if (m.recipe == nullptr) m.recipe = new std::unordered_map<RecipeKeyBytes, PublishedCode, KeyHash>;
  (*m.recipe)[key] = code;
}

std::optional<IrCode> probe_ir_code(const IrFingerprint& fingerprint) {
  CodeMaps& m = maps();
  std::lock_guard lock(m.ir_mutex);
  if (m.ir == nullptr) return std::nullopt;
  auto it = m.ir->find(fingerprint);
  if (it == m.ir->end()) return std::nullopt;
  return it->second;
}

void publish_ir_code(const IrFingerprint& fingerprint, const IrCode& code) {
  CodeMaps& m = maps();
  std::lock_guard lock(m.ir_mutex);
  if (m.ir == nullptr) m.ir = new std::unordered_map<IrFingerprint, IrCode, FingerprintHash>;
  (*m.ir)[fingerprint] = code;
}

TranslationStats translation_stats() {
  CodeMaps& m = maps();
  std::lock_guard lock(m.stats_mutex);
  return m.stats;
}

void note_compiled(CompileShape shape, uint32_t entry_pc, uint64_t build_ns, uint64_t compile_ns,
                   uint32_t code_size, uint64_t key_ns) {
  std::size_t i = shape_index(shape);
  CodeMaps& m = maps();
  std::lock_guard lock(m.stats_mutex);
  ShapeStats& r = m.stats.shapes[i];
  r.compiled += 1;
  r.compiled_build_ns += build_ns;
  r.compile_ns += compile_ns;
  r.code_bytes += code_size;
  r.key_ns += key_ns;
  uint64_t total = build_ns + compile_ns;
  if (m.stats.slowest_shape == kCompileShapes || total > m.stats.slowest_ns) {
    m.stats.slowest_pc = entry_pc;
    m.stats.slowest_shape = static_cast<uint8_t>(i);
    m.stats.slowest_ns = total;
  }
}

void note_reused(CompileShape shape, uint64_t build_ns, uint64_t key_ns) {
  std::size_t i = shape_index(shape);
  CodeMaps& m = maps();
  std::lock_guard lock(m.stats_mutex);
  ShapeStats& r = m.stats.shapes[i];
  r.reused += 1;
  r.reused_build_ns += build_ns;
  r.key_ns += key_ns;
}

bool same_code(const NativeEntry& a, const NativeEntry& b) {
  return a.alignment == b.alignment && a.code == b.code && a.relocs == b.relocs;
}

uint64_t cache_mismatch_count() { return maps().mismatches.load(); }

std::string latest_cache_mismatch() {
  CodeMaps& m = maps();
  std::lock_guard lock(m.mismatch_mutex);
  return m.mismatch;
}

namespace {

void record_cache_mismatch(const std::string& name, const NativeEntry& stored, const NativeEntry& fresh) {
  char buf[160];
  std::snprintf(buf, sizeof buf, ": stored %zu bytes / %zu relocs, compiled %zu / %zu", stored.code.size(),
                stored.relocs.size(), fresh.code.size(), fresh.relocs.size());
  std::string line = name + buf +
                     (stored.ir_digest == fresh.ir_digest ? " (SAME IR -- the emitter, not the key)"
                                                          : " (DIFFERENT IR -- the recipe key missed an input)");
  CodeMaps& m = maps();
  m.mismatches.fetch_add(1);
  std::lock_guard lock(m.mismatch_mutex);
  m.mismatch = std::move(line);
}

}  // namespace

namespace {

// Installs `entry` in the Jit's memory and defines `name` at it, under a tracker of its own.
// Imports resolve through the Jit's dylib, as the linker would resolve them.
std::expected<uint64_t, std::string> install_body(JitState& s, const std::string& name, const NativeEntry& entry,
                                                  const std::string& install_prefix) {
  llvm::orc::ExecutionSession& es = jit_session();
  ImportResolver resolve = [&](const std::string& import) -> std::expected<uint64_t, std::string> {
    auto sym = es.lookup({s.dylib}, es.intern(import));
    if (!sym) return std::unexpected(llvm::toString(sym.takeError()));
    return sym->getAddress();
  };
  auto code = install_native_entry(entry, resolve);
  if (!code) return std::unexpected(install_prefix + code.error());
  const uint64_t address = code->address();
  auto tracker = s.dylib->createResourceTracker();
  llvm::orc::SymbolMap symbols;
  symbols[es.intern(name)] = llvm::JITEvaluatedSymbol(
      static_cast<llvm::JITTargetAddress>(address),
      llvm::JITSymbolFlags::Exported | llvm::JITSymbolFlags::Callable);
  if (auto err = s.dylib->define(llvm::orc::absoluteSymbols(std::move(symbols)), tracker))
    return std::unexpected(llvm::toString(std::move(err)));
  s.compiled.push_back(JitState::Compiled{tracker, false, std::move(*code)});
  return address;
}

}  // namespace

namespace {

// The processors the process started on, read while the program loads (on the main thread,
// before any stage thread pinned itself to one core).
const cpu_set_t& startup_processors() {
  static const cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    if (sched_getaffinity(0, sizeof s, &s) != 0) CPU_ZERO(&s);
    return s;
  }();
  return set;
}
[[maybe_unused]] const cpu_set_t& g_startup_processors = startup_processors();

// A compile thread is spawned by a stage thread that may run pinned to its core with real-time
// priority: it leaves both (best effort), so that it never holds up the stage's audio and runs
// on whichever processor the process may use.
void leave_stage_scheduling() {
  sched_param normal{};
  (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0);
  const cpu_set_t& all = startup_processors();
  if (CPU_COUNT(&all) > 0) (void)pthread_setaffinity_np(pthread_self(), sizeof all, &all);
}

// Compile threads still generating code. A process that exits with one running (a Jit that was
// never dropped) waits for it at exit, before the code generator's global objects made at load
// time are destroyed (the handler is registered after them); objects the generator makes later
// are not covered, which is why a Jit waits for its compiles when it goes.
std::atomic<uint32_t> g_compiles_running{0};

void wait_for_running_compiles() {
  for (uint32_t n = g_compiles_running.load(); n != 0; n = g_compiles_running.load()) g_compiles_running.wait(n);
}

void note_compile_started() {
  static const bool registered = std::atexit(wait_for_running_compiles) == 0;
  (void)registered;
  g_compiles_running.fetch_add(1);
}

void note_compile_ended() {
  g_compiles_running.fetch_sub(1);
  g_compiles_running.notify_all();
}

// Compiles `module` and takes what the compiler kept of it (the body it captured, or the error and
// the IR text of a failed compile) into `body`. Returns the object, or none when the compile failed.
std::unique_ptr<llvm::MemoryBuffer> compile_taking_body(JitCompiler& compiler, llvm::Module& module,
                                                        const std::string& name, bool asm_dump, CompiledBody& body) {
  std::unique_ptr<llvm::MemoryBuffer> object;
  auto compiled = compiler.compile(module, name, asm_dump);
  if (compiled) {
    object = std::move(*compiled);
  } else {
    llvm::consumeError(compiled.takeError());
  }
  body = std::move(compiler.last);
  compiler.last = CompiledBody{};
  return object;
}

}  // namespace

struct DeferredCompile {
  CompileRequest request;
  PublishOptions options;
  std::optional<std::array<uint8_t, 32>> digest;
  std::optional<IrFingerprint> fingerprint;
  uint64_t key_total = 0;
  CodegenContext ctx;  // the compiling thread's alone until `done`

  // Written by the compiling thread before `done`.
  CompiledBody body;
  std::unique_ptr<llvm::MemoryBuffer> object;  // none when the compile failed
  uint64_t compile_ns = 0;
  std::atomic<bool> done{false};

  void run(JitCompiler& compiler) {
    leave_stage_scheduling();
    const uint64_t t0 = now_ns();
    object = compile_taking_body(compiler, *ctx.module, request.name, false, body);
    ctx.clear();
    // The generator's working memory for a large unit runs to tens of megabytes, freed into this
    // thread's heap, which the allocator would keep resident for the life of the process: it
    // goes back to the system here, off the render thread.
    malloc_trim(0);
    compile_ns = since(t0);
    done.store(true, std::memory_order_release);
    done.notify_all();
  }
  void wait() const { done.wait(false, std::memory_order_acquire); }
};

void wait_for_compiles(JitState& s) {
  for (const auto& c : s.compiles_started) c->wait();
  s.compiles_started.clear();
}

namespace {

// The hot compiler for the next hot compile: the Jit's, made at its first use, or a new one while
// a compile thread still uses that. Only the thread of the compile started last can: every
// earlier one was done before the compiler it used was taken again.
std::expected<JitCompiler*, std::string> free_hot_compiler(JitState& s) {
  const bool busy = s.hot_in_flight && !s.hot_in_flight->done.load(std::memory_order_acquire);
  if (!s.hot || busy) {
    auto tm = make_target_machine(s.target, llvm::CodeGenOpt::Less);
    if (!tm) return std::unexpected(tm.error());
    auto h = std::make_shared<JitState::HotCompiler>();
    h->tm = std::move(*tm);
    h->compiler = std::make_unique<JitCompiler>(*h->tm, s.settings, IrPasses::Quick);
    s.hot = std::move(h);
  }
  return s.hot->compiler.get();
}

}  // namespace

namespace {

// Steps 5 (after the generator) to 7 of compile_and_publish: places the compiled function in the
// Jit's dylib, hands its body to the native-code cache and publishes it.
std::expected<CompileResult, std::string> place_compiled(JitState& s, CompiledBody body,
                                                         std::unique_ptr<llvm::MemoryBuffer> object,
                                                         const CompileRequest& req, const PublishOptions& options,
                                                         const std::optional<std::array<uint8_t, 32>>& digest,
                                                         const std::optional<IrFingerprint>& fingerprint,
                                                         uint64_t key_total, uint64_t compile_ns) {
  llvm::orc::ExecutionSession& es = jit_session();
  uint64_t entry = 0;
  uint64_t footprint = 0;
  if (body.captured) {
    auto installed = install_body(s, req.name, body.body, "");
    if (!installed) return std::unexpected("finalise " + req.name + ": " + installed.error());
    entry = *installed;
    footprint = s.compiled.back().code.size();
  } else {
    take_link_footprint(*s.dylib);
    take_link_failure(*s.dylib);
    auto tracker = s.dylib->createResourceTracker();
    if (auto err = s.objects->add(tracker, std::move(object))) {
      return std::unexpected(llvm::toString(std::move(err)));
    }
    auto symbol = es.lookup({s.dylib}, es.intern(req.name));
    if (!symbol) {
      std::string error = llvm::toString(symbol.takeError());
      if (auto err = tracker->remove()) llvm::consumeError(std::move(err));
      std::string reported = take_link_failure(*s.dylib);
      take_link_footprint(*s.dylib);
      if (!reported.empty()) error = reported + " (" + error + ")";
      return std::unexpected("finalise " + req.name + ": " + error);
    }
    entry = symbol->getAddress();
    footprint = take_link_footprint(*s.dylib);
    s.compiled.push_back(JitState::Compiled{tracker, false, {}});
  }

  if (req.asm_dump) {
    std::fprintf(stderr, "translate: ASM %s\n%s\n", req.name.c_str(),
                 body.asm_kept ? body.asm_text.c_str() : "(the generator kept no text)");
  }
  const uint32_t code_size = body.code_size;
  std::shared_ptr<const NativeEntry> kept;  // for the IR code map

  // 6. Only an installed, found function is handed to the native-code cache: one whose every
  // relocation is of a storable kind against its own code or an import this Jit declared.
  if (req.has_key && options.native_cache) {
    if (!digest) {
      std::fputs("translate: the IR digest is taken whenever a cache is on\n", stderr);
      std::abort();
    }
    bool storable = body.captured;
    for (const NativeReloc& r : body.body.relocs) {
      if (const auto* imp = std::get_if<ImportName>(&r.target)) {
        if (!s.declared.contains(imp->name)) storable = false;
      }
    }
    if (!storable) {
      maps().not_storable.fetch_add(1);
    } else {
      NativeEntry out = std::move(body.body);
      out.ir_digest = *digest;
      out.metrics = metric_words(req.metrics);
      if (req.compare_entry && !same_code(*req.compare_entry, out)) {
        record_cache_mismatch(req.name, *req.compare_entry, out);
      }
      if (fingerprint) kept = std::make_shared<const NativeEntry>(out);
      if (options.sink != nullptr) options.sink->store(req.key, std::move(out));
    }
  }

  note_compiled(req.shape, req.entry_pc, req.build_ns, compile_ns, code_size, key_total);

  // 7. Publish, within the cap of code kept for the process. The body the IR code map keeps for
  // storing under later keys counts too; when code and body do not fit, the code goes alone.
  const bool wants_publish = fingerprint.has_value() || (req.has_key && options.code_map);
  bool reserved = false;
  if (wants_publish && kept) {
    reserved = reserve_published(footprint + kept_body_bytes(*kept), options.published_cap, false);
    if (!reserved) kept.reset();
  }
  if (wants_publish && !reserved) reserved = reserve_published(footprint, options.published_cap);
  if (reserved) {
    if (fingerprint) publish_ir_code(*fingerprint, IrCode{entry, code_size, std::move(kept)});
    if (req.has_key && options.code_map) publish_code(req.key, PublishedCode{entry, code_size, req.metrics});
    s.compiled.back().pinned = true;
    s.published = true;
  }
  return CompileResult{entry, req.metrics, code_size, nullptr};
}

}  // namespace

uint64_t not_storable_count() { return maps().not_storable.load(); }
uint64_t cached_install_refused_count() { return maps().install_refused.load(); }
uint64_t cached_install_count() { return maps().installed.load(); }
uint64_t ir_digest_count() { return maps().digests.load(); }

std::expected<CompileResult, std::string> compile_and_publish(Jit& jit, CodegenContext ctx,
                                                              const CompileRequest& req,
                                                              const PublishOptions& options) {
  const uint64_t t0 = now_ns();
  JitState& s = jit.state();
  // The hot tier's code is named by its own target in the IR digest and made by its own compiler.
  JitCompiler* hot_compiler = nullptr;
  if (req.hot_tier) {
    auto c = free_hot_compiler(s);
    if (!c) return std::unexpected(c.error());
    hot_compiler = *c;
  }
  const JitTarget& target = req.hot_tier ? s.hot_target : s.target;
  JitCompiler& compiler = req.hot_tier ? *hot_compiler : *s.compiler;

  // 1. The IR digest and, with the code map on, the IR code map.
  std::optional<std::array<uint8_t, 32>> digest;
  std::optional<IrFingerprint> fingerprint;
  std::optional<IrCode> ir_hit;
  if (req.cacheable && !req.cached && (options.code_map || options.native_cache) &&
      ctx.function != nullptr) {
    digest = ir_digest(*ctx.function, target);
    maps().digests.fetch_add(1);
    if (options.code_map) {
      fingerprint = ir_fingerprint(*digest, jit);
      ir_hit = probe_ir_code(*fingerprint);
    }
  }
  const uint64_t key_total = req.key_ns + since(t0);

  // 2. Code published under the recipe key.
  if (req.code_map_hit) {
    ctx = {};
    note_reused(req.shape, req.build_ns, key_total);
    return CompileResult{req.code_map_hit->address, req.code_map_hit->metrics,
                         req.code_map_hit->code_size, nullptr};
  }

  // 3. A body from the native-code cache, installed as a fresh one would be. Its code begins a
  // page, which meets its own alignment and every alignment of the target.
  if (req.cached_entry) {
    ctx = {};
    const NativeEntry& e = *req.cached_entry;
    for (const NativeReloc& r : e.relocs) {
      const auto* imp = std::get_if<ImportName>(&r.target);
      if (imp != nullptr && !s.declared.contains(imp->name)) {
        maps().install_refused.fetch_add(1);
        return std::unexpected("cached body names unknown import " + imp->name);
      }
    }
    auto entry = install_body(s, req.name, e, "install cached " + req.name + ": ");
    if (!entry) {
      maps().install_refused.fetch_add(1);
      return std::unexpected(entry.error());
    }
    const uint64_t footprint = s.compiled.back().code.size();
    const auto code_size = static_cast<uint32_t>(e.code.size());
    const UnitMetrics metrics = unit_metrics(e.metrics);
    maps().installed.fetch_add(1);
    note_reused(req.shape, req.build_ns, key_total);
    if (req.has_key && options.code_map && reserve_published(footprint, options.published_cap)) {
      publish_code(req.key, PublishedCode{*entry, code_size, metrics});
      s.compiled.back().pinned = true;
      s.published = true;
    }
    return CompileResult{*entry, metrics, code_size, nullptr};
  }

  // 4. Code compiled from the same IR with the same bindings: already published (the IR code
  // map only holds published code), so it takes no more of the cap. Its body goes to the
  // native-code cache under this request's key as well.
  if (ir_hit) {
    ctx = {};
    if (req.has_key && options.native_cache && options.sink != nullptr && ir_hit->body) {
      NativeEntry out = *ir_hit->body;
      out.metrics = metric_words(req.metrics);
      options.sink->store(req.key, std::move(out));
    }
    note_reused(req.shape, req.build_ns, key_total);
    if (req.has_key && options.code_map) {
      publish_code(req.key, PublishedCode{ir_hit->address, ir_hit->code_size, req.metrics});
      s.published = true;
    }
    return CompileResult{ir_hit->address, req.metrics, ir_hit->code_size, nullptr};
  }

  // 5. Compile: on a thread of its own for a deferred hot compile (which holds the job and the
  // hot compiler until it is done), else on this thread.
  if (!ctx.module || ctx.function == nullptr) return std::unexpected(std::string("no function to compile"));
  if (req.hot_tier && req.defer && ctx.own_context && !req.asm_dump) {
    auto d = std::make_shared<DeferredCompile>();
    d->request = req;
    d->options = options;
    d->digest = digest;
    d->fingerprint = fingerprint;
    d->key_total = key_total;
    d->ctx = std::move(ctx);
    note_compile_started();
    try {
      // The references go before the count of running compiles does, so that a process waiting
      // at exit for that count finds the generator's objects released.
      std::thread([job = d, hot = s.hot]() mutable {
        job->run(*hot->compiler);
        job.reset();
        hot.reset();
        note_compile_ended();
      }).detach();
      std::erase_if(s.compiles_started, [](const auto& c) { return c->done.load(std::memory_order_acquire); });
      s.compiles_started.push_back(d);
      s.hot_in_flight = d;
      return CompileResult{0, req.metrics, 0, std::move(d)};
    } catch (const std::system_error&) {
      note_compile_ended();
      ctx = std::move(d->ctx);  // no thread to be had: compiled here instead
    }
  }
  const uint64_t compile_t0 = now_ns();
  CompiledBody body;
  auto object = compile_taking_body(compiler, *ctx.module, req.name, req.asm_dump, body);
  if (!object) return std::unexpected("define " + req.name + ": " + body.error + "\n" + body.ir_text);
  ctx = {};
  return place_compiled(s, std::move(body), std::move(object), req, options, digest, fingerprint, key_total,
                        since(compile_t0));
}

bool deferred_ready(const DeferredCompile& d) { return d.done.load(std::memory_order_acquire); }

std::expected<CompileResult, std::string> finish_deferred(Jit& jit, DeferredCompile& d) {
  JitState& s = jit.state();
  // The Jit holds the compile it started last until it is finished here.
  if (s.hot_in_flight.get() != &d) return std::unexpected(std::string("the compile belongs to another Jit"));
  d.wait();
  const std::shared_ptr<DeferredCompile> keep = std::move(s.hot_in_flight);
  if (!d.object) {
    return std::unexpected("define " + d.request.name + ": " + d.body.error + "\n" + d.body.ir_text);
  }
  return place_compiled(s, std::move(d.body), std::move(d.object), d.request, d.options, d.digest, d.fingerprint,
                        d.key_total, d.compile_ns);
}

}  // namespace quimbo::translate
