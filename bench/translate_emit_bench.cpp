// The lowering's output and cost on the audio routines of three real effects (a compressor, a
// chorus and a reverb): every region that starts at a clean packet boundary of the first audio
// call is lowered and compiled as one unit. The native and interpreted runs use the O2 code.
//   BM_EmitAndCompile: lowering plus compiling per unit (per_unit, in seconds), with the x86
//     instructions emitted per guest packet and per unit, optimised at O2 or code generation only;
//   BM_Native / BM_Interpreter: all the routine's regions run once each from the same registers,
//     compiled and by the interpreter's stepping;
//   BM_AudioCall: one whole audio call (16 frames) in the interpreter.
// Run pinned to one core, in one run: taskset -c 2 build/bench/translate_emit_bench
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <llvm/ExecutionEngine/Orc/CompileUtils.h>
#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Target/TargetMachine.h>

#include "cpu/interp/step.hpp"
#include "emu/effect/effect_loader.hpp"
#include "emu/effect/offline_render.hpp"
#include "emu/image/library_path.hpp"
#include "translate/emit/emitter.hpp"
#include "translate/emit/lower.hpp"
#include "translate/plan/region.hpp"
#include "translate/run/helpers.hpp"

namespace {

namespace qe = quimbo::emu;
namespace qt = quimbo::translate;
namespace cpu = quimbo::cpu;

using Fn = uint32_t(qt::JitContext*, void*, qt::MemFault*, uint64_t);

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// One effect's first audio call: its instance (whose memory the regions run on) and the regions.
struct Routine {
  // Empty when the routine can be used. Every benchmark tests it first, because after a failed
  // opening the instance is null.
  std::string error;
  std::unique_ptr<qe::EffectInstance> instance;
  std::vector<qt::RegionPlan> regions;
  uint64_t packets = 0;
};

// Keeps one Routine per file for the whole process, failures included, so a file that did not open
// is not tried again. The reference stays valid because a std::map does not move its elements.
Routine& routine(const char* file) {
  static std::map<std::string, Routine> cache;
  auto [it, fresh] = cache.try_emplace(file);
  Routine& r = it->second;
  if (!fresh) return r;
  const std::filesystem::path path = std::filesystem::path(QUIMBO_SHARED_DIR) / "fixtures" / "zd2" / "G3n" / file;
  // The common library is optional: when none is found or it does not load, the effect is opened
  // with a null pointer in its place.
  std::optional<qe::LibraryImage> lib;
  if (const auto lp = qe::common_library_for(path))
    if (auto l = qe::load_library_image(read_file(*lp))) lib = std::move(*l);
  auto fx = qe::open_effect_instance(read_file(path), lib ? &*lib : nullptr, qe::OpenOptions{});
  if (!fx || fx->status == qe::EffectStatus::Muted) {
    r.error = std::string("cannot open ") + file;
    return r;
  }
  r.instance = std::make_unique<qe::EffectInstance>(std::move(fx->instance));
  qe::EffectInstance& inst = *r.instance;
  // In this mode process_frames returns the records of the steps it ran, from which the region
  // starts are chosen below. The mode is set back to Audio at the end, as BM_AudioCall runs the
  // same instance.
  inst.audio_call = qe::CallKind::Record;
  std::set<uint32_t> intercepted;
  for (const auto& h : inst.engine.retargeted) intercepted.insert(h.address);
  const qt::TranslateEnv env = qt::audio_call_env(intercepted);
  std::array<float, 16> in{}, out{};
  // The input repeats -0.5, -0.25, 0, 0.25, 0.5, so that the routine has a signal that is not
  // silent to work on.
  for (std::size_t k = 0; k < in.size(); ++k) in[k] = 0.25f * static_cast<float>(k % 5) - 0.5f;
  // A module with a block buffer runs its audio routine once a block is full.
  auto rec = qe::process_frames(inst, in, out);
  // At most 65 calls are made, counting the one above, and the first that returns records ends the
  // loop. If none does, that is no error: the routine simply has no regions.
  for (int k = 0; k < 64 && rec && rec->records.empty(); ++k) rec = qe::process_frames(inst, in, out);
  if (!rec) {
    r.error = std::string("the audio call of ") + file + " failed";
    return r;
  }
  // Entry addresses already tried. A loop's packets recur in the trace, and each address is
  // planned only at its first clean step. An address met first at an unclean step is not entered,
  // so a later clean one can still plan it; a refused one is not tried again.
  std::set<uint32_t> planned;
  std::vector<uint64_t> in_flight;
  for (const cpu::TraceStep& t : rec->records) {
    // Branches that have landed by this cycle are dropped before the test. One due at cycle 16
    // keeps the steps at cycles up to 15 from being clean, but not the step at 16.
    std::erase_if(in_flight, [&](uint64_t due) { return due <= t.cycle; });
    // A step without words fetched no packet, and one with more mnemonics than words also ran
    // instructions from outside its packet. Neither can start a region.
    const bool packet = !t.words.empty(), replay = t.mnemonics.size() > t.words.size();
    const bool clean = packet && !replay && in_flight.empty();
    // Added after the test above, so a packet that issues a branch can itself be clean; only the
    // steps after it are held back.
    for (const cpu::BranchEvent& b : t.branch_events) in_flight.push_back(b.due);
    if (!clean || !planned.insert(t.pc).second) continue;
    std::optional<qt::Refusal> refusal;
    auto plan = qt::scan_region(inst.engine.memory, t.pc, env, std::nullopt, refusal);
    if (!plan) continue;
    r.packets += plan->packets.size();
    r.regions.push_back(std::move(*plan));
  }
  inst.audio_call = qe::CallKind::Audio;
  std::fprintf(stderr, "%s: %zu records, %zu regions\n", file, rec->records.size(), r.regions.size());
  return r;
}

// The helper routines declared with their signatures (memory object and fault record as
// pointers).
qt::HelperLookup helpers(llvm::Module& m) {
  // The lookup holds the module by reference and must not outlive it. An unknown name gives no
  // callee.
  return [&m](std::string_view name) -> std::optional<llvm::FunctionCallee> {
    llvm::LLVMContext& c = m.getContext();
    llvm::Type* ptr = llvm::PointerType::get(c, 0);
    for (const qt::HelperShim& h : qt::build_helper_table()) {
      if (h.name != name) continue;
      // For names that start with "xl_" the first two parameters are declared as pointers whatever
      // the table says: a table row of I64, I64, I32 becomes ptr, ptr, i32. The other parameters
      // follow the table.
      const bool memory = name.substr(0, 3) == "xl_";
      std::vector<llvm::Type*> params;
      for (std::size_t k = 0; k < h.params.size(); ++k)
        params.push_back(memory && k < 2 ? ptr
                         : h.params[k] == qt::IrType::I64 ? llvm::Type::getInt64Ty(c)
                                                          : llvm::Type::getInt32Ty(c));
      llvm::Type* ret = !h.ret ? llvm::Type::getVoidTy(c)
                        : *h.ret == qt::IrType::I64 ? llvm::Type::getInt64Ty(c)
                                                    : llvm::Type::getInt32Ty(c);
      // Returns the declaration already in the module if there is one, so repeated calls to a
      // helper share it.
      return m.getOrInsertFunction(std::string(name), llvm::FunctionType::get(ret, params, false));
    }
    return std::nullopt;
  };
}

// Lowers one region into `name` of `m`: registers from and back to the context, the exit pc.
bool build(llvm::Module& m, const std::string& name, const qt::RegionPlan& plan) {
  llvm::LLVMContext& c = m.getContext();
  llvm::Type* ptr = llvm::PointerType::get(c, 0);
  // Must agree with Fn, since compile_all casts the compiled address to that type and nothing
  // checks the match.
  auto* type = llvm::FunctionType::get(llvm::Type::getInt32Ty(c), {ptr, ptr, ptr, llvm::Type::getInt64Ty(c)}, false);
  llvm::Function* fn = llvm::Function::Create(type, llvm::Function::ExternalLinkage, name, m);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
  qt::Emitter e(*fn, b, helpers(m));
  e.define_registers_from_context();
  e.fault_block = llvm::BasicBlock::Create(c, "fault", fn);
  // A separate builder fills this block, so that `b` stays in the entry block. A fault returns 1
  // without writing the registers back; the normal end returns 0.
  llvm::IRBuilder<>(e.fault_block).CreateRet(b.getInt32(1));
  // The default exit, which holds unless a lowered operation stores another next pc.
  b.CreateStore(b.getInt32(plan.exit_pc), e.next_pc());
  uint64_t cycle = 0;
  for (const qt::PlannedPacket& pk : plan.packets) {
    // Cleared for each packet, so that one fault check follows a packet that called a memory
    // helper and the others get none.
    e.clear_mem_helper_called();
    // A refused operation leaves a half-built function in the module, which the caller must
    // discard.
    for (std::size_t k : qt::packet_slot_order(pk))
      if (!qt::emit_op(e, cycle, pk.slots[k])) return false;
    if (e.mem_helper_called()) e.check_mem_fault();
    // Results land at cycle boundaries, before the next packet is lowered and can read them. A
    // packet of 3 cycles that starts at cycle 4 lands the writes due at 5, 6 and 7, and the next
    // packet starts at 7.
    for (uint64_t k = 1; k <= pk.cycles; ++k) e.land_due_writes(cycle + k);
    cycle += pk.cycles;
  }
  uint64_t last = cycle;
  // Writes may still be due after the last packet. If the region ends at cycle 9 and the latest
  // write is due at 12, cycles 10, 11 and 12 are landed too, so that the registers stored below
  // hold the final values.
  for (const auto& p : e.pending()) last = std::max(last, p.due);
  for (uint64_t k = cycle + 1; k <= last; ++k) e.land_due_writes(k);
  e.store_context_u32(offsetof(qt::JitContext, pc), b.CreateLoad(b.getInt32Ty(), e.next_pc()));
  e.store_registers_to_context();
  b.CreateRet(b.getInt32(0));
  return true;
}

// One target machine for the process. The native target has to be registered before the machine
// can be created, and the assembly printer before code can be emitted with it.
llvm::TargetMachine& target() {
  static std::unique_ptr<llvm::TargetMachine> tm = [] {
    llvm::InitializeNativeTarget();
    llvm::InitializeNativeTargetAsmPrinter();
    auto jtmb = llvm::orc::JITTargetMachineBuilder::detectHost();
    auto t = jtmb->createTargetMachine();
    return std::move(*t);
  }();
  return *tm;
}

void optimise(llvm::Module& m) {
  llvm::LoopAnalysisManager lam;
  llvm::FunctionAnalysisManager fam;
  llvm::CGSCCAnalysisManager cam;
  llvm::ModuleAnalysisManager mam;
  llvm::PassBuilder pb(&target());
  pb.registerModuleAnalyses(mam);
  pb.registerCGSCCAnalyses(cam);
  pb.registerFunctionAnalyses(fam);
  pb.registerLoopAnalyses(lam);
  // The passes of one level ask for analyses of another, so the managers have to be linked before
  // the pipeline runs.
  pb.crossRegisterProxies(lam, fam, cam, mam);
  pb.buildPerModuleDefaultPipeline(llvm::OptimizationLevel::O2).run(m, mam);
}

// The instructions of the assembly text of `m` (lines that are neither labels, directives nor
// comments).
uint64_t instructions(llvm::Module& m) {
  llvm::SmallString<16384> text;
  llvm::raw_svector_ostream os(text);
  llvm::legacy::PassManager pm;
  // A result of true means that the target cannot emit this kind of file, and the count is then 0.
  // Code generation also changes the module, so the callers pass one that they discard afterwards.
  if (target().addPassesToEmitFile(pm, os, nullptr, llvm::CGFT_AssemblyFile)) return 0;
  pm.run(m);
  uint64_t n = 0;
  llvm::StringRef rest = text.str();
  while (!rest.empty()) {
    auto [line, tail] = rest.split('\n');
    rest = tail;
    const llvm::StringRef t = line.ltrim();
    // "\tmovl %eax, %ecx" counts; "\t.p2align 4" and a tabbed comment do not, nor does a label,
    // which starts in the first column.
    if (line.startswith("\t") && !t.empty() && t[0] != '.' && t[0] != '#') ++n;
  }
  return n;
}

// The benchmarks index this array with their first argument, so a new entry also needs the
// argument ranges at their registrations widened.
constexpr const char* kEffects[] = {"COMP.ZD2", "CHORUS.ZD2", "HALL.ZD2"};

// Second argument: 1 optimises as the JIT's speed level (O2), 0 only generates code, as the
// JIT's default level does.
void BM_EmitAndCompile(benchmark::State& state) {
  Routine& r = routine(kEffects[state.range(0)]);
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const bool opt = state.range(1) != 0;
  state.SetLabel(std::string(kEffects[state.range(0)]) + (opt ? " O2" : " codegen only"));
  uint64_t units = 0, packets = 0, insns = 0;
  for (auto _ : state) {
    // Reset in each round, so that they end as the counts of one round. The per_unit counter
    // multiplies by the iterations itself: 40 units over 10 rounds in 2 s are 200 units a second,
    // inverted 0.005 s per unit.
    units = packets = 0;
    for (const qt::RegionPlan& plan : r.regions) {
      // Each region gets a context and a module of its own, so no types or declarations are shared
      // between units. The context comes first because the module must be destroyed before it.
      llvm::LLVMContext c;
      llvm::Module m("unit", c);
      // Set before the lowering, so that the optimiser and the code generator assume the sizes and
      // alignments of the target.
      m.setDataLayout(target().createDataLayout());
      // A region that cannot be lowered is skipped here and in the counting loop below, so the
      // instructions, units and packets cover the same regions.
      if (!build(m, "u", plan)) continue;
      if (opt) optimise(m);
      llvm::orc::SimpleCompiler emit(target());
      auto object = emit(m);
      benchmark::DoNotOptimize(object);
      ++units;
      packets += plan.packets.size();
    }
  }
  // Counted once, outside the timing.
  for (const qt::RegionPlan& plan : r.regions) {
    llvm::LLVMContext c;
    llvm::Module m("unit", c);
    m.setDataLayout(target().createDataLayout());
    if (!build(m, "u", plan)) continue;
    if (opt) optimise(m);
    // Code is generated a second time, as text, which would distort the timing if it were done in
    // the loop above.
    insns += instructions(m);
  }
  state.counters["units"] = static_cast<double>(units);
  state.counters["packets"] = static_cast<double>(packets);
  // For example, 600 instructions over 50 packets give 12. With nothing lowered the counter is 0
  // and no division takes place.
  state.counters["x86_per_packet"] = packets ? static_cast<double>(insns) / static_cast<double>(packets) : 0;
  state.counters["x86_per_unit"] = units ? static_cast<double>(insns) / static_cast<double>(units) : 0;
  // Seconds per unit.
  state.counters["per_unit"] = benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsIterationInvariantRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmitAndCompile)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

// Gives the start values for both the native and the interpreted runs: elements 0 to 31 are the A
// registers and 32 to 63 the B registers.
std::array<uint32_t, 64> start_registers(const cpu::MemoryMap& mem) {
  uint32_t stack = 0;
  uint64_t best = 0;
  for (const cpu::Mapping& m : mem.mappings())
    if (m.writable && !m.has_code && m.size() > best) {
      best = m.size();
      // The stack points to the middle of the largest writable mapping without code, leaving room
      // on both sides, and is rounded down to 8 bytes: base 0x1000 with size 0x204 gives 0x1102,
      // then 0x1100.
      stack = static_cast<uint32_t>(m.base + m.size() / 2) & ~7u;
    }
  std::array<uint32_t, 64> in{};
  std::mt19937 rng(1);
  // The fixed seed gives every run the same values. Setting bit 16 keeps each of them at 0x10000
  // or above, so none is zero.
  for (uint32_t& v : in) v = static_cast<uint32_t>(rng()) | 0x00010000u;
  // B15 is the stack pointer in the C6000 calling convention. It is set after the loop, which
  // fills all the registers.
  in[32 + 15] = stack;
  return in;
}

// Entry k of `fns` is the code of entry k of `plans`. The code belongs to `jit`, which must live
// as long as the functions are called, and the plans point into the Routine's own vector, which
// must not change meanwhile.
struct Compiled {
  std::unique_ptr<llvm::orc::LLJIT> jit;
  std::vector<Fn*> fns;
  std::vector<const qt::RegionPlan*> plans;
};

Compiled compile_all(const Routine& r) {
  Compiled out;
  // Called only for its side effect: LLJITBuilder needs the native target registered.
  target();  // the native target, initialised
  auto jit = llvm::orc::LLJITBuilder().create();
  if (!jit) {
    std::fprintf(stderr, "%s\n", llvm::toString(jit.takeError()).c_str());
    return out;
  }
  out.jit = std::move(*jit);
  llvm::orc::SymbolMap symbols;
  // The lowered code calls the helpers by name, so their addresses in this process are defined
  // before any function is looked up and linked.
  for (const qt::HelperShim& h : qt::build_helper_table())
    symbols[out.jit->mangleAndIntern(h.name)] = llvm::JITEvaluatedSymbol(
        llvm::pointerToJITTargetAddress(h.host_function), llvm::JITSymbolFlags::Exported);
  if (auto err = out.jit->getMainJITDylib().define(llvm::orc::absoluteSymbols(symbols))) {
    llvm::consumeError(std::move(err));
    return out;
  }
  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto mod = std::make_unique<llvm::Module>("all", *ctx);
  std::vector<const qt::RegionPlan*> built;
  for (const qt::RegionPlan& plan : r.regions) {
    // Numbered by the regions built so far, not by their place in the routine: if the second of
    // three is refused, the third becomes "r1".
    const std::string name = "r" + std::to_string(built.size());
    if (!build(*mod, name, plan)) {
      // The unfinished function has to go: it would make the module invalid, and its name is used
      // again for the next region, which LLVM would otherwise rename, so that the lookup below
      // would miss it.
      if (llvm::Function* f = mod->getFunction(name)) f->eraseFromParent();
      continue;
    }
    built.push_back(&plan);
  }
  // Done here because the JIT as built above only generates code and does not optimise.
  optimise(*mod);
  if (auto err = out.jit->addIRModule(llvm::orc::ThreadSafeModule(std::move(mod), std::move(ctx)))) {
    std::fprintf(stderr, "%s\n", llvm::toString(std::move(err)).c_str());
    return out;
  }
  for (std::size_t k = 0; k < built.size(); ++k) {
    // The first lookup makes the JIT compile the module, so that cost falls here and not in the
    // timed loop.
    auto sym = out.jit->lookup("r" + std::to_string(k));
    if (!sym) {
      std::fprintf(stderr, "%s\n", llvm::toString(sym.takeError()).c_str());
      // Skipping both push_backs keeps the two vectors in step.
      continue;
    }
    out.fns.push_back(sym->toPtr<Fn*>());
    out.plans.push_back(built[k]);
  }
  return out;
}

void BM_Native(benchmark::State& state) {
  Routine& r = routine(kEffects[state.range(0)]);
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  state.SetLabel(kEffects[state.range(0)]);
  static std::map<int64_t, Compiled> compiled;
  Compiled& c = compiled.try_emplace(state.range(0), compile_all(r)).first->second;
  // The regions write to a copy, so the instance shared by the benchmarks keeps its memory. The
  // copy itself is not reset between rounds.
  cpu::MemoryMap mem = cpu::clone_memory(r.instance->engine.memory);
  // Most start registers are random, so the addresses that the regions form from them need not be
  // mapped.
  mem.set_lenient(true);
  const auto in = start_registers(mem);
  uint64_t cycles = 0;
  for (const qt::RegionPlan* p : c.plans) cycles += p->cycles;
  for (auto _ : state) {
    for (Fn* fn : c.fns) {
      // Every region starts from the same registers, whatever the one before it left. Filling the
      // context is part of the measured time.
      qt::JitContext jc{};
      for (unsigned k = 0; k < 32; ++k) {
        jc.a[k] = in[k];
        jc.b[k] = in[32 + k];
      }
      qt::MemFault fault{};
      // The result, 0 or 1, is not examined: a region that faults merely ends early.
      benchmark::DoNotOptimize(fn(&jc, &mem, &fault, 0));
    }
  }
  state.counters["regions"] = static_cast<double>(c.fns.size());
  state.counters["guest_cycles"] = static_cast<double>(cycles);
}
BENCHMARK(BM_Native)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Interpreter(benchmark::State& state) {
  Routine& r = routine(kEffects[state.range(0)]);
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  state.SetLabel(kEffects[state.range(0)]);
  static std::map<int64_t, Compiled> compiled;
  // Only the plans are used here. Taking them from compile_all leaves out the regions that did not
  // compile, so both benchmarks run the same set.
  Compiled& c = compiled.try_emplace(state.range(0), compile_all(r)).first->second;  // the same regions
  cpu::MemoryMap mem = cpu::clone_memory(r.instance->engine.memory);
  mem.set_lenient(true);
  const auto in = start_registers(mem);
  cpu::ExecCensus census;
  // One core state for all the runs, so that its decode cache stays warm as in a real call.
  cpu::CpuState s;
  for (auto _ : state) {
    for (const qt::RegionPlan* p : c.plans) {
      s.regs = in;
      s.pc = p->entry_pc;
      s.cycle = 0;
      s.idle_cycles = 0;
      // Writes and branches left over from the previous region would otherwise take effect in this
      // one, whose cycle count starts again at 0.
      s.pending.clear();
      s.branches.clear();
      while (s.cycle < p->cycles) {
        // Writes that are due land before the step, so that the packet reads the current values.
        cpu::commit_due_writes(s);
        // A fault ends this region only; the next one starts from fresh registers.
        if (cpu::step(s, mem, {census, false}).is_fault()) break;
      }
      benchmark::DoNotOptimize(s.regs);
    }
  }
  state.counters["regions"] = static_cast<double>(c.plans.size());
}
BENCHMARK(BM_Interpreter)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_AudioCall(benchmark::State& state) {
  Routine& r = routine(kEffects[state.range(0)]);
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  state.SetLabel(kEffects[state.range(0)]);
  std::array<float, 16> in{}, out{};
  for (std::size_t k = 0; k < in.size(); ++k) in[k] = 0.25f * static_cast<float>(k % 5) - 0.5f;
  // Runs on the shared instance itself, not on a copy, so the effect's state moves on from call to
  // call. For a module with a block buffer the time is an average over calls that only fill the
  // buffer and calls that process a block.
  for (auto _ : state) benchmark::DoNotOptimize(qe::process_frames(*r.instance, in, out));
}
BENCHMARK(BM_AudioCall)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
