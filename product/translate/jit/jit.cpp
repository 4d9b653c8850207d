#include "translate/jit/jit.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <llvm/ExecutionEngine/JITLink/JITLink.h>
#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/ObjectLinkingLayer.h>
#include <llvm/IR/Attributes.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/TargetParser/Host.h>

#include "emu/levers.hpp"
#include "translate/jit/jit_state.hpp"
#include "translate/key/recipe_key.hpp"

namespace quimbo::translate {

namespace {

constexpr const char* kTriple = "x86_64-pc-linux-gnu";
constexpr const char* kCpu = "x86-64";

// The names the generator may call on its own (block copies and fills); registered in every Jit
// beside the helper table, to the process's routines.
struct RuntimeName {
  const char* name;
  const void* address;
};
const RuntimeName kRuntimeNames[] = {
    {"memcpy", reinterpret_cast<const void*>(&::memcpy)},
    {"memmove", reinterpret_cast<const void*>(&::memmove)},
    {"memset", reinterpret_cast<const void*>(&::memset)},
};

// What links left for each dylib: filled by the object layer's plugin and the session's error
// reporter on the thread that ran the link, taken by compile_and_publish on the Jit's thread.
struct LinkNotes {
  std::mutex mutex;
  std::unordered_map<const llvm::orc::JITDylib*, uint64_t> footprint;
  std::unordered_map<const llvm::orc::JITDylib*, std::string> failures;
};

LinkNotes& link_notes() {
  static LinkNotes& kNotes = *new LinkNotes;
  return kNotes;
}

// The dylib whose link is failing on this thread: the layer tells its plugins, then reports the
// error to the session, on the same thread.
thread_local const llvm::orc::JITDylib* t_failing_dylib = nullptr;

// Measures the executable memory each link takes: the page-rounded span of every segment that
// stays allocated (code, stubs, GOT, constants). This, not the function's code bytes, is what
// published code keeps for the process.
class LinkPlugin : public llvm::orc::ObjectLinkingLayer::Plugin {
 public:
  void modifyPassConfig(llvm::orc::MaterializationResponsibility& mr, llvm::jitlink::LinkGraph&,
                        llvm::jitlink::PassConfiguration& config) override {
    const llvm::orc::JITDylib* dylib = &mr.getTargetJITDylib();
    config.PostAllocationPasses.push_back([dylib](llvm::jitlink::LinkGraph& g) -> llvm::Error {
      constexpr uint64_t kPage = 4096;
      struct Span {
        uint64_t lo = UINT64_MAX, hi = 0;
      };
      Span spans[8];
      for (llvm::jitlink::Section& sec : g.sections()) {
        if (sec.getMemDeallocPolicy() != llvm::orc::MemDeallocPolicy::Standard) continue;
        Span& sp = spans[static_cast<unsigned>(sec.getMemProt()) & 7];
        for (llvm::jitlink::Block* b : sec.blocks()) {
          uint64_t lo = b->getAddress().getValue();
          sp.lo = std::min(sp.lo, lo);
          sp.hi = std::max(sp.hi, lo + b->getSize());
        }
      }
      uint64_t total = 0;
      for (const Span& sp : spans) {
        if (sp.hi > sp.lo) total += (sp.hi + kPage - 1) / kPage * kPage - sp.lo / kPage * kPage;
      }
      LinkNotes& notes = link_notes();
      std::lock_guard lock(notes.mutex);
      notes.footprint[dylib] += total;
      return llvm::Error::success();
    });
  }
  llvm::Error notifyFailed(llvm::orc::MaterializationResponsibility& mr) override {
    t_failing_dylib = &mr.getTargetJITDylib();
    return llvm::Error::success();
  }
  llvm::Error notifyRemovingResources(llvm::orc::JITDylib&, llvm::orc::ResourceKey) override {
    return llvm::Error::success();
  }
  void notifyTransferringResources(llvm::orc::JITDylib&, llvm::orc::ResourceKey, llvm::orc::ResourceKey) override {}
};

// The process's one LLJIT over a JITLink object layer. Made on first use and never destroyed:
// code it linked may still run on threads that outlive main.
struct ProcessJit {
  llvm::orc::LLJIT* jit = nullptr;
  std::string error;
};

const ProcessJit& process_jit() {
  static const ProcessJit& kJit = *[] {
    auto* p = new ProcessJit;
    llvm::InitializeNativeTarget();
    llvm::InitializeNativeTargetAsmPrinter();
    auto made =
        llvm::orc::LLJITBuilder()
            .setJITTargetMachineBuilder(llvm::orc::JITTargetMachineBuilder(llvm::Triple(kTriple)))
            .setObjectLinkingLayerCreator(
                [](llvm::orc::ExecutionSession& es, const llvm::Triple&)
                    -> llvm::Expected<std::unique_ptr<llvm::orc::ObjectLayer>> {
                  auto layer = std::make_unique<llvm::orc::ObjectLinkingLayer>(es);
                  layer->addPlugin(std::make_unique<LinkPlugin>());
                  return layer;
                })
            .create();
    if (!made) {
      p->error = llvm::toString(made.takeError());
      return p;
    }
    p->jit = made->release();
    // Link failures are reported to the session rather than returned by the lookup that met
    // them; keep them for the Jit whose link failed instead of printing them.
    p->jit->getExecutionSession().setErrorReporter([](llvm::Error e) {
      std::string text = llvm::toString(std::move(e));
      const llvm::orc::JITDylib* dylib = t_failing_dylib;
      t_failing_dylib = nullptr;
      if (dylib == nullptr) return;
      LinkNotes& notes = link_notes();
      std::lock_guard lock(notes.mutex);
      std::string& note = notes.failures[dylib];
      if (!note.empty()) note += "; ";
      note += text;
    });
    return p;
  }();
  return kJit;
}

std::atomic<uint64_t> g_dylib_serial{0};

llvm::Type* ir_type(llvm::LLVMContext& ctx, IrType t) {
  switch (t) {
    case IrType::I8: return llvm::Type::getInt8Ty(ctx);
    case IrType::I32: return llvm::Type::getInt32Ty(ctx);
    case IrType::I64: return llvm::Type::getInt64Ty(ctx);
    case IrType::F32: return llvm::Type::getFloatTy(ctx);
    case IrType::F64: return llvm::Type::getDoubleTy(ctx);
  }
  std::fputs("translate: an IR type outside the five the helpers use\n", stderr);
  std::abort();
}

const char* opt_level_name(uint8_t level) {
  static const char* const kNames[] = {"none", "speed", "speed_and_size"};
  return level < 3 ? kNames[level] : nullptr;
}

}  // namespace

uint64_t take_link_footprint(const llvm::orc::JITDylib& dylib) {
  LinkNotes& notes = link_notes();
  std::lock_guard lock(notes.mutex);
  auto it = notes.footprint.find(&dylib);
  if (it == notes.footprint.end()) return 0;
  uint64_t out = it->second;
  notes.footprint.erase(it);
  return out;
}

std::string take_link_failure(const llvm::orc::JITDylib& dylib) {
  LinkNotes& notes = link_notes();
  std::lock_guard lock(notes.mutex);
  auto it = notes.failures.find(&dylib);
  if (it == notes.failures.end()) return {};
  std::string out = std::move(it->second);
  notes.failures.erase(it);
  return out;
}

llvm::orc::ExecutionSession& jit_session() {
  const ProcessJit& p = process_jit();
  if (p.jit == nullptr) {
    std::fprintf(stderr, "translate: the process JIT is unavailable: %s\n", p.error.c_str());
    std::abort();
  }
  return p.jit->getExecutionSession();
}

JitSettings JitSettings::from_levers() {
  const auto& l = emu::levers();
  return JitSettings{l.opt_level, l.enable_verifier};
}

std::span<const std::string_view> optional_target_features() {
  static constexpr std::string_view kFeatures[] = {
      "ssse3", "sse4.1", "sse4.2", "popcnt", "avx", "avx2", "fma", "bmi", "bmi2",
      "avx512bitalg", "avx512dq", "avx512f", "avx512vl", "avx512vbmi", "lzcnt",
  };
  return kFeatures;
}

std::string JitTarget::feature_string() const {
  std::string out;
  for (const auto& f : features) {
    if (!out.empty()) out += ',';
    out += '+';
    out += f;
  }
  return out;
}

JitTarget describe_target(const std::vector<std::pair<std::string, bool>>& host,
                                  const JitSettings& settings) {
  JitTarget t;
  t.arch = "x86_64";
  t.triple = kTriple;
  t.cpu = kCpu;
  t.features = {"cx16", "sse3"};
  for (std::string_view f : optional_target_features()) {
    for (const auto& [name, present] : host) {
      if (present && name == f) {
        t.features.emplace_back(f);
        break;
      }
    }
  }
  std::sort(t.features.begin(), t.features.end());
  t.features.erase(std::unique(t.features.begin(), t.features.end()), t.features.end());
  // The shared settings, one byte each: position-independent code, small code model, the
  // optimisation index, the verifier, colocated libcalls off, nounwind, no jump tables, no unwind
  // tables, the SysV calling convention, the generator's major version (two bytes), and the
  // version of the IR feed.
  t.settings = {1, 1, settings.opt_level, static_cast<uint8_t>(settings.verifier ? 1 : 0), 0, 1, 1, 0,
                0, 16, 0, 1};
  return t;
}

JitTarget describe_host_target(const JitSettings& settings) {
  llvm::StringMap<bool> features;
  std::vector<std::pair<std::string, bool>> host;
  if (llvm::sys::getHostCPUFeatures(features)) {
    for (const auto& e : features) host.emplace_back(e.getKey().str(), e.getValue());
  }
  return describe_target(host, settings);
}

TargetDescription key_target_description(const JitTarget& target) {
  TargetDescription d;
  d.name = "x86-64";
  d.triple = TargetTriple{target.arch, "pc", "linux", "gnu", "elf"};
  d.cpu = target.cpu;
  for (const auto& f : target.features) d.features.push_back("+" + f);
  d.shared_settings = target.settings;
  return d;
}

std::expected<std::unique_ptr<llvm::TargetMachine>, std::string> make_target_machine(const JitTarget& target,
                                                                                     llvm::CodeGenOpt::Level level) {
  // Position-independent code in the small code model, so that code works wherever it lands (the
  // linker makes stubs for helpers out of reach).
  llvm::orc::JITTargetMachineBuilder jtmb{llvm::Triple(kTriple)};
  jtmb.setCPU(kCpu);
  std::vector<std::string> plus;
  for (const auto& f : target.features) plus.push_back("+" + f);
  jtmb.addFeatures(plus);
  jtmb.setRelocationModel(llvm::Reloc::PIC_);
  jtmb.setCodeModel(llvm::CodeModel::Small);
  jtmb.setCodeGenOptLevel(level);
  auto tm = jtmb.createTargetMachine();
  if (!tm) return std::unexpected(llvm::toString(tm.takeError()));
  return std::move(*tm);
}

Jit::Jit(std::unique_ptr<JitState> state) : state_(std::move(state)) {}

Jit::~Jit() {
  JitState& s = *state_;
  wait_for_compiles(s);
  s.hot_in_flight.reset();
  if (s.dylib == nullptr) return;
  bool any_pinned = std::any_of(s.compiled.begin(), s.compiled.end(),
                                [](const JitState::Compiled& c) { return c.pinned; });
  if (!any_pinned) {
    // Nothing of this module was handed out: free its code and the dylib with it.
    if (auto err = jit_session().removeJITDylib(*s.dylib)) llvm::consumeError(std::move(err));
  } else {
    // Published code stays callable for the rest of the process: free only what was not
    // published, and keep the dylib with its symbols.
    for (auto& c : s.compiled) {
      if (c.pinned) {
        c.code.keep_forever();
        continue;
      }
      if (auto err = c.tracker->remove()) llvm::consumeError(std::move(err));
    }
  }
  // A later dylib may take this one's address: leave no notes behind for it.
  take_link_footprint(*s.dylib);
  take_link_failure(*s.dylib);
}

const std::vector<ExtraSymbol>& Jit::extra_symbols() const { return state_->extras; }
const JitTarget& Jit::target() const { return state_->target; }
const JitSettings& Jit::settings() const { return state_->settings; }
const std::unordered_map<std::string, uint32_t>& Jit::declared() const { return state_->declared; }
const ImportSignature& Jit::import_signature(uint32_t id) const { return state_->imports.at(id).second; }
const std::string& Jit::import_name(uint32_t id) const { return state_->imports.at(id).first; }
bool Jit::published() const { return state_->published; }
llvm::LLVMContext& Jit::context() { return *state_->context.getContext(); }
llvm::orc::JITDylib& Jit::dylib() { return *state_->dylib; }
const std::string& Jit::dylib_name() const { return state_->dylib_name; }

const void* Jit::registered_address(std::string_view name) const {
  auto it = state_->registered.find(std::string(name));
  return it == state_->registered.end() ? nullptr : it->second;
}

std::expected<std::unique_ptr<Jit>, std::string> create_jit(std::span<const HelperShim> helpers,
                                                            std::vector<ExtraSymbol> extras,
                                                            const JitSettings& settings) {
  char buf[256];
  if (opt_level_name(settings.opt_level) == nullptr) {
    std::snprintf(buf, sizeof buf, "opt_level %u is not none, speed or speed_and_size",
                  settings.opt_level);
    return std::unexpected(std::string(buf));
  }
  const ProcessJit& pj = process_jit();
  if (pj.jit == nullptr) return std::unexpected(pj.error);

  auto state = std::make_unique<JitState>();
  state->settings = settings;
  state->target = describe_host_target(settings);

  // The merged symbol map: the generator's own run-time names, the helper table, then the bound
  // services. A bound service may not take a helper's name (its calls would reach a routine of
  // another signature); of two services of one name the later wins.
  for (const auto& r : kRuntimeNames) state->registered[r.name] = r.address;
  for (const auto& h : helpers) state->registered[h.name] = h.host_function;
  for (const auto& e : extras) {
    if (e.arity != 1 && e.arity != 2) {
      std::snprintf(buf, sizeof buf, "helper shim %s has unsupported arity %u", e.name.c_str(),
                    e.arity);
      return std::unexpected(std::string(buf));
    }
    bool is_helper = std::any_of(helpers.begin(), helpers.end(),
                                 [&](const HelperShim& h) { return h.name == e.name; }) ||
                     std::any_of(std::begin(kRuntimeNames), std::end(kRuntimeNames),
                                 [&](const RuntimeName& r) { return e.name == r.name; });
    if (is_helper) {
      std::snprintf(buf, sizeof buf, "helper shim %s is named like a run-time helper",
                    e.name.c_str());
      return std::unexpected(std::string(buf));
    }
  }
  for (const auto& e : extras) state->registered[e.name] = e.host_function;

  // Level "none" gets the fast instruction selection and register allocation: the ordinary ones
  // make code that runs about 1.3 to 1.6 times faster but take about four times as long to
  // compile, and every unit is compiled while its effect plays. The hot tier compiles the units
  // that run often again with the ordinary ones.
  auto tm = make_target_machine(state->target,
                                settings.opt_level == 0 ? llvm::CodeGenOpt::None : llvm::CodeGenOpt::Default);
  if (!tm) return std::unexpected(tm.error());
  state->tm = std::move(*tm);
  state->hot_target = state->target;
  state->hot_target.settings[2] = kHotTierSettings;

  llvm::orc::ExecutionSession& es = pj.jit->getExecutionSession();
  std::snprintf(buf, sizeof buf, "quimbo-jit-%llu",
                static_cast<unsigned long long>(g_dylib_serial.fetch_add(1) + 1));
  state->dylib_name = buf;
  auto jd = es.createJITDylib(state->dylib_name);
  if (!jd) return std::unexpected(llvm::toString(jd.takeError()));
  state->dylib = &*jd;

  llvm::orc::SymbolMap symbols;
  for (const auto& [name, address] : state->registered) {
    symbols[es.intern(name)] = llvm::JITEvaluatedSymbol(
        static_cast<llvm::JITTargetAddress>(reinterpret_cast<uintptr_t>(address)),
        llvm::JITSymbolFlags::Exported | llvm::JITSymbolFlags::Callable);
  }
  if (auto err = state->dylib->define(llvm::orc::absoluteSymbols(std::move(symbols)))) {
    std::string text = llvm::toString(std::move(err));
    if (auto e2 = es.removeJITDylib(*state->dylib)) llvm::consumeError(std::move(e2));
    return std::unexpected(text);
  }

  state->compiler = std::make_unique<JitCompiler>(*state->tm, settings);
  state->objects = &pj.jit->getObjLinkingLayer();
  state->context = llvm::orc::ThreadSafeContext(std::make_unique<llvm::LLVMContext>());
  state->helpers.assign(helpers.begin(), helpers.end());
  state->extras = std::move(extras);
  return std::unique_ptr<Jit>(new Jit(std::move(state)));
}

std::expected<uint32_t, std::string> declare_helper(Jit& jit, std::string_view name) {
  JitState& s = jit.state();
  std::string key(name);
  if (auto it = s.declared.find(key); it != s.declared.end()) return it->second;
  ImportSignature sig;
  // The last service of a name is the one registered, so its arity is the one declared.
  auto extra = std::find_if(s.extras.rbegin(), s.extras.rend(),
                            [&](const ExtraSymbol& e) { return e.name == name; });
  if (extra != s.extras.rend()) {
    sig.params.assign(extra->arity, IrType::I32);
    sig.ret = IrType::I32;
  } else {
    auto helper = std::find_if(s.helpers.begin(), s.helpers.end(),
                               [&](const HelperShim& h) { return h.name == name; });
    if (helper == s.helpers.end()) return std::unexpected("unknown shim " + key);
    sig.params = helper->params;
    sig.ret = helper->ret;
  }
  auto id = static_cast<uint32_t>(s.imports.size());
  s.imports.emplace_back(key, std::move(sig));
  s.declared.emplace(std::move(key), id);
  return id;
}

llvm::FunctionType* import_function_type(llvm::LLVMContext& ctx, const ImportSignature& sig) {
  std::vector<llvm::Type*> params;
  for (IrType p : sig.params) params.push_back(ir_type(ctx, p));
  llvm::Type* ret = sig.ret ? ir_type(ctx, *sig.ret) : llvm::Type::getVoidTy(ctx);
  return llvm::FunctionType::get(ret, params, false);
}

llvm::Function* import_into_function(Jit& jit, uint32_t id, llvm::Function& fn) {
  const auto& [name, sig] = jit.state().imports.at(id);
  llvm::Module& m = *fn.getParent();
  if (llvm::Function* f = m.getFunction(name)) return f;
  auto* f = llvm::Function::Create(import_function_type(m.getContext(), sig),
                                   llvm::GlobalValue::ExternalLinkage, name, m);
  f->addFnAttr(llvm::Attribute::NoUnwind);
  return f;
}

CodegenContext::CodegenContext() = default;
CodegenContext::CodegenContext(CodegenContext&&) noexcept = default;
CodegenContext::~CodegenContext() { clear(); }

CodegenContext& CodegenContext::operator=(CodegenContext&& other) noexcept {
  if (this == &other) return *this;
  clear();
  own_context = std::move(other.own_context);
  module = std::move(other.module);
  function = other.function;
  name = std::move(other.name);
  other.function = nullptr;
  return *this;
}

void CodegenContext::clear() {
  function = nullptr;
  module.reset();
  own_context.reset();
}

CodegenContext new_codegen_context(Jit& jit, std::string name, bool own_context) {
  JitState& s = jit.state();
  CodegenContext out;
  if (own_context) out.own_context = std::make_unique<llvm::LLVMContext>();
  llvm::LLVMContext& ctx = own_context ? *out.own_context : *s.context.getContext();
  out.module = std::make_unique<llvm::Module>(name, ctx);
  out.module->setTargetTriple(s.target.triple);
  out.module->setDataLayout(s.tm->createDataLayout());
  auto* ptr = llvm::PointerType::get(ctx, 0);
  auto* fty = llvm::FunctionType::get(llvm::Type::getInt32Ty(ctx),
                                      {ptr, ptr, ptr, llvm::Type::getInt64Ty(ctx)}, false);
  out.function =
      llvm::Function::Create(fty, llvm::GlobalValue::ExternalLinkage, name, out.module.get());
  out.function->addFnAttr(llvm::Attribute::NoUnwind);
  out.function->addFnAttr("no-jump-tables", "true");
  out.function->addFnAttr("target-cpu", s.target.cpu);
  out.function->addFnAttr("target-features", s.target.feature_string());
  out.name = std::move(name);
  return out;
}

bool JitRetryPolicy::attempt_due() {
  if (given_up()) return false;
  if (wait_ > 0) {
    --wait_;
    return false;
  }
  return true;
}

void JitRetryPolicy::failed() {
  if (given_up()) return;
  ++failures_;
  // Twice as long after every failure.
  wait_ = static_cast<uint64_t>(first_wait_) << (failures_ - 1);
}

void JitRetryPolicy::succeeded() {
  failures_ = 0;
  wait_ = 0;
}

}  // namespace quimbo::translate
