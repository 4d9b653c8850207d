// SPLOOP loops run natively against the interpreter: the fixtures' hottest loops (those whose
// buffer replays the most cycles in the first audio call of every fourth effect module, each
// distinct body once) are
// emitted as SPLOOP nodes, compiled optimised, and run at ILC 64 from the same state both ways.
// Reported: guest cycles per second, native and interpreted, per loop. Run pinned to one core,
// both in the same run: taskset -c 2 build/bench/translate_sploop_native_bench
#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>

#include "cpu/interp/step.hpp"
#include "emu/effect/effect_loader.hpp"
#include "emu/effect/offline_render.hpp"
#include "emu/image/elf.hpp"
#include "emu/image/library_path.hpp"
#include "module_files.hpp"
#include "test_jit.hpp"
#include "translate/emit/sploop.hpp"
#include "translate/plan/region.hpp"
#include "translate/run/helpers.hpp"

namespace {

namespace qe = quimbo::emu;
namespace qt = quimbo::translate;
namespace cpu = quimbo::cpu;

using Fn = uint32_t(qt::JitContext*, void*, qt::MemFault*, uint64_t);
// Used for the native context, the interpreter state and launch_cycles alike; the two rates are
// comparable only while all three agree.
constexpr uint32_t kIlc = 64;
// Bounds both the loops kept by corpus() and the arguments registered at the end. If fewer
// distinct loops are found, the surplus benchmarks skip themselves.
constexpr std::size_t kHottest = 4;

// The switch covers the listed types without a default; null is reached only by a value outside
// them.
llvm::Type* ir_type(llvm::LLVMContext& c, qt::IrType t) {
  switch (t) {
    case qt::IrType::I8: return llvm::Type::getInt8Ty(c);
    case qt::IrType::I32: return llvm::Type::getInt32Ty(c);
    case qt::IrType::I64: return llvm::Type::getInt64Ty(c);
    case qt::IrType::F32: return llvm::Type::getFloatTy(c);
    case qt::IrType::F64: return llvm::Type::getDoubleTy(c);
  }
  return nullptr;
}

// The helper table's routines, declared on demand with their signatures. Pointer parameters
// (memory, fault record) travel as i64 in the table's types; the lowering passes pointers, so the
// first two parameters of the memory routines are declared as pointers.
qt::HelperLookup helpers(llvm::Module& m) {
  // The lambda holds the module by reference, so it must not outlive it. getOrInsertFunction hands
  // back the existing declaration when a name is asked for again, and a name not in the table
  // gives nullopt.
  return [&m](std::string_view name) -> std::optional<llvm::FunctionCallee> {
    static const std::vector<qt::HelperShim> table = qt::build_helper_table();
    llvm::LLVMContext& c = m.getContext();
    for (const qt::HelperShim& h : table) {
      if (h.name != name) continue;
      std::vector<llvm::Type*> params;
      // The prefix test includes the underscore: xl_store gets pointers for its first two
      // parameters, while xlf_mpysp does not match and keeps its integer types.
      for (std::size_t k = 0; k < h.params.size(); ++k)
        params.push_back(k < 2 && name.starts_with("xl_") ? llvm::PointerType::get(c, 0) : ir_type(c, h.params[k]));
      llvm::Type* ret = h.ret ? ir_type(c, *h.ret) : llvm::Type::getVoidTy(c);
      return m.getOrInsertFunction(std::string(name), llvm::FunctionType::get(ret, params, false));
    }
    return std::nullopt;
  };
}

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Maps each helper name to its host address, which lets the JIT resolve the declarations that
// helpers() puts into the module.
std::map<std::string, const void*> helper_symbols() {
  std::map<std::string, const void*> out;
  for (const qt::HelperShim& h : qt::build_helper_table()) out[h.name] = h.host_function;
  return out;
}

// One candidate loop with everything needed to run it after its effect instance is gone. It owns
// its memory, but native points to code held by Corpus::jit. In regs, entries 0 to 31 are the A
// file and 32 to 63 the B file, as BM_Native loads them.
struct HotLoop {
  std::string where;
  qt::SpLoopLaunch plan;
  std::unique_ptr<cpu::MemoryMap> memory;
  std::array<uint32_t, 64> regs{};
  uint64_t replayed = 0;
  Fn* native = nullptr;
};

// Builds the node with a frame that stores the registers and returns.
bool build(llvm::Module& m, const std::string& name, const qt::SpLoopLaunch& plan) {
  llvm::LLVMContext& c = m.getContext();
  llvm::Type* ptr = llvm::PointerType::get(c, 0);
  // Must match Fn in parameter order and return type, since the looked-up address is called
  // through that type.
  auto* type = llvm::FunctionType::get(llvm::Type::getInt32Ty(c), {ptr, ptr, ptr, llvm::Type::getInt64Ty(c)}, false);
  llvm::Function* fn = llvm::Function::Create(type, llvm::Function::ExternalLinkage, name, m);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
  qt::Emitter e(*fn, b, helpers(m));
  e.define_registers_from_context();
  // Both side exits return at once without storing registers: 1 for a fault, 2 for a decline. The
  // normal path returns 0, and BM_Native rejects everything else.
  e.fault_block = llvm::BasicBlock::Create(c, "fault", fn);
  llvm::BasicBlock* decline = llvm::BasicBlock::Create(c, "decline", fn);
  llvm::IRBuilder<>(e.fault_block).CreateRet(b.getInt32(1));
  llvm::IRBuilder<>(decline).CreateRet(b.getInt32(2));
  auto sites = qt::emit_sploop(e, plan, qt::SploopNode{decline, 0, 1, true, {}});
  if (!sites) {
    // Removing the half-built function keeps unterminated blocks out of the shared module and
    // frees its name, which the next candidate reuses because the loop count has not grown.
    fn->eraseFromParent();
    return false;
  }
  // Registers go back to the context after the loop and before the return, so the native run pays
  // for this work and its results are not dead code.
  e.store_registers_to_context();
  b.CreateRet(b.getInt32(0));
  return true;
}

// The jit must live as long as the loops, whose native pointers lead into its code.
struct Corpus {
  std::vector<HotLoop> loops;
  std::unique_ptr<quimbo::test::TestJit> jit;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::vector<std::filesystem::path> files;
    for (const auto& f : quimbo::test::modules_below(std::filesystem::path(QUIMBO_SHARED_DIR) / "fixtures"))
      if (!qe::is_common_library(f)) files.push_back(f);
    // Caches library images by path, failed loads included, so each is read once. Map nodes do not
    // move, so a pointer to an image stays valid while others are added.
    std::map<std::filesystem::path, qe::EngineResult<qe::LibraryImage>> libraries;
    std::vector<HotLoop> candidates;
    for (std::size_t index = 0; index < files.size(); index += 4) {
      const auto& file = files[index];
      const auto bytes = read_file(file);
      const qe::LibraryImage* lib = nullptr;
      if (const auto lp = qe::common_library_for(file)) {
        auto it = libraries.find(*lp);
        if (it == libraries.end()) it = libraries.emplace(*lp, qe::load_library_image(read_file(*lp))).first;
        if (it->second) lib = &*it->second;
      }
      auto fx = qe::open_effect_instance(bytes, lib, qe::OpenOptions{});
      if (!fx || fx->status == qe::EffectStatus::Muted) continue;
      qe::EffectInstance& inst = fx->instance;
      // The recorded steps of this call are what the replay count below reads, so the mode has to
      // be set before process_frames.
      inst.audio_call = qe::CallKind::Record;
      std::array<float, 16> in{}, outs{};
      // A repeating ramp of -0.5, -0.25, 0, 0.25, 0.5, so the call works on a signal and not on
      // silence.
      for (std::size_t k = 0; k < in.size(); ++k) in[k] = 0.25f * static_cast<float>(k % 5) - 0.5f;
      auto r = qe::process_frames(inst, in, outs);
      if (!r) continue;
      // Replayed cycles by the launch that started them.
      std::map<uint32_t, uint64_t> replayed;
      // Remembers addresses that failed to plan. Together with the keys of replayed, it keeps a
      // packet executed many times from being planned again at each step.
      std::set<uint32_t> not_launch;
      uint32_t current = 0;
      for (const cpu::TraceStep& t : r->records) {
        if (!t.words.empty() && !not_launch.contains(t.pc) && !replayed.contains(t.pc)) {
          if (qt::plan_sploop_launch(inst.engine.memory, t.pc, qt::TranslateEnv{}).has_value()) replayed[t.pc] = 0;
          else not_launch.insert(t.pc);
        }
        // Later steps are credited to this launch until another launch packet appears; 0 means
        // none has been seen yet.
        if (replayed.contains(t.pc)) current = t.pc;
        // More instructions than fetched words means some came from the loop buffer. A step with 5
        // mnemonics and 2 words counts as one replayed cycle, one with 3 and 3 does not.
        if (current != 0 && t.mnemonics.size() > t.words.size()) ++replayed[current];
      }
      // The stack: the middle of the largest writable mapping that holds no code.
      uint32_t stack = 0;
      uint64_t best = 0;
      for (const cpu::Mapping& m : inst.engine.memory.mappings())
        if (m.writable && !m.has_code && m.size() > best) {
          best = m.size();
          // The mask rounds down to 8 bytes: base 0x80000000 with size 0x1004 has its middle at
          // 0x80000802, which becomes 0x80000800. With no suitable mapping the address stays 0.
          stack = static_cast<uint32_t>(m.base + m.size() / 2) & ~7u;
        }
      for (const auto& [pc, n] : replayed) {
        HotLoop h;
        char at[16];
        std::snprintf(at, sizeof at, " 0x%08x", pc);
        h.where = file.filename().string() + at;
        // Dereferenced without a check because an address enters replayed only after planning it
        // succeeded on this same memory.
        h.plan = *qt::plan_sploop_launch(inst.engine.memory, pc, qt::TranslateEnv{});
        h.replayed = n;
        // Each register holds the same mid-mapping address, so whichever ones the loop uses as
        // pointers start inside writable data.
        h.regs.fill(stack);
        // The instance ends with this iteration, so the loop takes its own clone of the memory.
        h.memory = std::make_unique<cpu::MemoryMap>(cpu::clone_memory(inst.engine.memory));
        h.memory->set_lenient(true);
        candidates.push_back(std::move(h));
      }
    }
    std::sort(candidates.begin(), candidates.end(), [](const HotLoop& a, const HotLoop& b) { return a.replayed > b.replayed; });
    out.jit = std::make_unique<quimbo::test::TestJit>(helper_symbols());
    auto ctx = std::make_unique<llvm::LLVMContext>();
    auto mod = std::make_unique<llvm::Module>("hot", *ctx);
    // The same loop in several modules (a common library's, or a copied routine) counts once.
    std::set<std::vector<uint32_t>> seen;
    for (HotLoop& h : candidates) {
      if (out.loops.size() == kHottest) break;
      // The key holds the timing values and instruction words but no launch address, so copies
      // placed at different addresses compare equal. Candidates are sorted by replay count, so the
      // copy that replayed most is the one kept.
      std::vector<uint32_t> words{h.plan.ii, h.plan.dynlen};
      for (const qt::SpLoopBodyRow& row : h.plan.body)
        for (const qt::SpLoopBodySlot& slot : row.slots) words.push_back(slot.slot.word());
      // Recorded before the build is tried, so a body the emitter refuses is not tried again for
      // its duplicates.
      if (!seen.insert(words).second) continue;
      // The name carries the index the loop is about to get in out.loops; the lookup below relies
      // on that match.
      if (!build(*mod, "hot" + std::to_string(out.loops.size()), h.plan)) continue;
      out.loops.push_back(std::move(h));
    }
    // All functions share one module and context, whose ownership passes to the JIT here, so
    // nothing can be built into them afterwards and lookups must come later.
    if (const std::string err = out.jit->add(std::move(ctx), std::move(mod)); !err.empty())
      std::fprintf(stderr, "translate_sploop_native_bench: %s\n", err.c_str());
    for (std::size_t k = 0; k < out.loops.size(); ++k) {
      out.loops[k].native = out.jit->lookup<Fn>("hot" + std::to_string(k));
      std::fprintf(stderr, "loop %zu: %s, %llu replayed cycles in the first call, ii %u, dynlen %u\n", k,
                   out.loops[k].where.c_str(), static_cast<unsigned long long>(out.loops[k].replayed),
                   out.loops[k].plan.ii, out.loops[k].plan.dynlen);
    }
    return out;
  }();
  return c;
}

// Reports the guest cycles of complete launches per second. Corpus setup happens before the timed
// loop, whichever benchmark calls it first.
void BM_Native(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto k = static_cast<std::size_t>(state.range(0));
  if (k >= c.loops.size() || c.loops[k].native == nullptr) {
    state.SkipWithError("no such loop");
    return;
  }
  const HotLoop& h = c.loops[k];
  // Worked out from the plan, not measured during the run; BM_Interpreted uses the same figure as
  // its stopping point.
  const uint64_t cycles = qt::launch_cycles(h.plan, kIlc);
  uint64_t total = 0;
  for (auto _ : state) {
    // A run changes the context, so each iteration starts from a new one. Filling it is timed, as
    // is setting up CpuState on the interpreted side.
    qt::JitContext jc{};
    for (unsigned r = 0; r < 32; ++r) {
      jc.a[r] = h.regs[r];
      jc.b[r] = h.regs[32 + r];
    }
    jc.ilc = kIlc;
    // The largest possible budget, so that the packet count does not end the run early.
    jc.packet_budget = UINT64_MAX;
    qt::MemFault fault{};
    const uint32_t exit = h.native(&jc, h.memory.get(), &fault, 0);
    // One run that faults or declines drops the whole measurement, because its cycles were not all
    // executed.
    if (exit != 0) {
      state.SkipWithError("the native run did not finish");
      return;
    }
    total += cycles;
  }
  state.counters["cycles_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  state.SetLabel(h.where);
}

// Steps the interpreter from the launch packet with the same registers, ILC and memory object as
// BM_Native.
void BM_Interpreted(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto k = static_cast<std::size_t>(state.range(0));
  if (k >= c.loops.size()) {
    state.SkipWithError("no such loop");
    return;
  }
  const HotLoop& h = c.loops[k];
  const uint64_t x = qt::launch_cycles(h.plan, kIlc);
  uint64_t total = 0;
  cpu::ExecCensus census;
  for (auto _ : state) {
    cpu::CpuState s;
    s.regs = h.regs;
    s.pc = h.plan.launch_pc;
    s.ilc = kIlc;
    // Ends by guest cycle and not by address, so it covers the span of one launch however many
    // steps that takes.
    while (s.cycle < x) {
      // Comes before each step, so that writes falling due by this cycle are in place when the
      // packet executes.
      cpu::commit_due_writes(s);
      if (cpu::step(s, *h.memory, {census, false}).is_fault()) {
        state.SkipWithError("the interpreter faulted");
        return;
      }
    }
    // Adds the planned length, as BM_Native does, so the ratio of the two rates is the ratio of
    // their times.
    total += x;
  }
  state.counters["cycles_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  state.SetLabel(h.where);
}

// Each loop native, then interpreted, one after the other in the same run.
const bool registered = [] {
  // Runs during static initialisation, before main, and only registers names and arguments; the
  // costly corpus() waits for the first benchmark that runs. The order is native 0, interpreted 0,
  // native 1, and so on.
  for (int k = 0; k < static_cast<int>(kHottest); ++k) {
    benchmark::RegisterBenchmark("BM_Native", BM_Native)->Arg(k);
    benchmark::RegisterBenchmark("BM_Interpreted", BM_Interpreted)->Arg(k);
  }
  return true;
}();

}  // namespace
