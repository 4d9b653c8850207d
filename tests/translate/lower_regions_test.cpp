// The lowering on real code: the first audio calls of the effect modules of the shared fixtures
// are recorded, the region that starts at each clean packet boundary is planned, and every region
// whose operations are all lowered is emitted packet by packet (each packet at its cycle, its
// slots in the core's order, the writes due landed at every cycle), compiled and run from random
// registers on a lenient copy of the module's memory; the interpreter steps the same region on
// another copy. Registers after the region's cycles, the pc it leaves to, a branch still in
// flight, and the registers once every write in flight has landed must agree.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "emu/effect/effect_loader.hpp"
#include "emu/effect/offline_render.hpp"
#include "emu/image/elf.hpp"
#include "emu/image/library_path.hpp"
#include "lower_rig.hpp"
#include "module_files.hpp"
#include "shared_data.hpp"
#include "translate/emit/fpcut.hpp"
#include "translate/plan/region.hpp"
#include "translate/run/memraw.hpp"
#include "translate/run/run.hpp"

#include <llvm/IR/Dominators.h>
#include <llvm/Transforms/Utils/PromoteMemToReg.h>

namespace qe = quimbo::emu;
namespace qt = quimbo::translate;
namespace cpu = quimbo::cpu;

namespace quimbo::test {
namespace {

constexpr unsigned kRegionsPerModule = 6;
constexpr unsigned kRunsPerRegion = 4;
// The sanitizer builds run every twelfth module (every fourth took ThreadSanitizer past its
// fifteen-minute limit).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kModuleStride = 12;
#else
constexpr std::size_t kModuleStride = 1;
#endif
// The modules whose float regions have NaN checks the cut removes (over the whole fixture set
// only these two have any): a sample of the modules always takes them, so the cut test
// exercises removal in every build.
const std::set<std::string> kModulesWithCutChecks = {"BENDCHO.ZDL", "OCTAVE.ZDL"};

using Fn = uint32_t(qt::JitContext*, void*, qt::MemFault*, uint64_t);

// Lowers a region: registers at the exit go to the snapshot buffer (entry_arg), the exit pc, the
// taken flag and a branch in flight to the context, and the registers after landing every write
// still queued to the context's register words.
// With `nan_flag`, inline float results set a NaN flag instead of taking the NaN pattern, and
// the region leaves with the float deopt exit when it is set (before a store through a routine,
// and at the end); the registers are then promoted (mem2reg) and, with `cut`, the
// floating-point cut runs over the function, its kept and cut checks and removed loads counted.
// With `direct`, accesses reach host memory through the bake (entry_arg then points at a RigArgs:
// the snapshot buffer and the page table), a miss handled as `journal_mode` says, and the deopt
// exit returns NativeExit::DirectMiss.
struct BuildOptions {
  bool nan_flag = false;
  bool cut = false;
  uint64_t kept = 0, cut_checks = 0, loads = 0, loads_cut = 0;
  const qt::MemrawBake* direct = nullptr;
  uint8_t journal_mode = 3;
  bool reserve_journal = false;  // one journal check for the region's stores, as the shapes make
  bool windows = false;          // the region's access windows, as the shapes plan them
  uint64_t direct_accesses = 0, slow_calls = 0;
};

std::string build_region(llvm::Module& m, const std::string& name, const qt::RegionPlan& plan,
                         BuildOptions* options = nullptr) {
  llvm::LLVMContext& c = m.getContext();
  llvm::Function* fn = llvm::Function::Create(translated_type(c), llvm::Function::ExternalLinkage, name, m);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
  qt::Emitter e(*fn, b, rig_helpers(m));
  e.define_registers_from_context();
  e.fault_block = llvm::BasicBlock::Create(c, "fault", fn);
  {
    llvm::IRBuilder<> fb(e.fault_block);
    fb.CreateRet(fb.getInt32(static_cast<uint32_t>(qt::NativeExit::MemFault)));
  }
  if (options != nullptr && options->nan_flag) {
    e.nan_flag = e.new_variable(b.getInt32Ty(), "nan_flag");
    b.CreateStore(b.getInt32(0), e.nan_flag);
    e.nan_exit = llvm::BasicBlock::Create(c, "nan_exit", fn);
    llvm::IRBuilder<> nb(e.nan_exit);
    nb.CreateRet(nb.getInt32(static_cast<uint32_t>(qt::NativeExit::FloatDeopt)));
  }
  llvm::Value* snaps = nullptr;
  if (options != nullptr && options->direct != nullptr) {
    llvm::Value* args = b.CreateIntToPtr(e.page_table(), llvm::PointerType::get(c, 0));
    snaps = b.CreateIntToPtr(b.CreateLoad(b.getInt64Ty(), args), llvm::PointerType::get(c, 0));
    e.memraw_table = b.CreateLoad(b.getInt64Ty(), b.CreateConstInBoundsGEP1_32(b.getInt64Ty(), args, 1));
    e.memraw = options->direct;
    e.journal_mode = options->journal_mode;
    e.deopt_exit = llvm::BasicBlock::Create(c, "deopt", fn);
    llvm::IRBuilder<>(e.deopt_exit).CreateRet(b.getInt32(static_cast<uint32_t>(qt::NativeExit::DirectMiss)));
  } else {
    snaps = b.CreateIntToPtr(e.page_table(), llvm::PointerType::get(c, 0));
  }
  b.CreateStore(b.getInt32(plan.exit_pc), e.next_pc());
  if (options != nullptr && options->windows) qt::plan_access_windows(e, plan, 0);
  if (options != nullptr && options->reserve_journal) qt::reserve_region_journal(e, plan);
  uint64_t cycle = 0;
  for (const qt::PlannedPacket& pk : plan.packets) {
    e.clear_mem_helper_called();
    for (std::size_t k : qt::packet_slot_order(pk)) {
      const auto r = qt::emit_op(e, cycle, pk.slots[k]);
      if (!r) return r.error();
    }
    if (e.mem_helper_called()) e.check_mem_fault();
    for (uint64_t k = 1; k <= pk.cycles; ++k) e.land_due_writes(cycle + k);
    cycle += pk.cycles;
  }
  e.test_nan_flag();
  if (options != nullptr) {
    options->direct_accesses += e.direct_accesses;
    options->slow_calls += e.mem_slow_calls;
  }
  for (unsigned r = 0; r < 64; ++r)
    b.CreateStore(e.read_reg(r >> 5, r & 31), b.CreateConstInBoundsGEP1_32(b.getInt32Ty(), snaps, r));
  const auto word = [&](llvm::AllocaInst* v, std::size_t offset) {
    e.store_context_u32(static_cast<uint32_t>(offset), b.CreateLoad(b.getInt32Ty(), v));
  };
  word(e.next_pc(), offsetof(qt::JitContext, pc));
  word(e.taken(), offsetof(qt::JitContext, exit_flags));
  word(e.pend_branch_due(), offsetof(qt::JitContext, branch_due));
  word(e.pend_branch_target(), offsetof(qt::JitContext, branch_target));
  uint64_t last = cycle;
  for (const auto& p : e.pending()) last = std::max(last, p.due);
  for (uint64_t k = cycle + 1; k <= last; ++k) e.land_due_writes(k);
  e.store_registers_to_context();
  b.CreateRet(b.getInt32(0));
  if (options != nullptr && options->nan_flag) {
    std::vector<llvm::AllocaInst*> vars;
    for (llvm::Instruction& i : fn->getEntryBlock())
      if (auto* a = llvm::dyn_cast<llvm::AllocaInst>(&i); a != nullptr && llvm::isAllocaPromotable(a)) vars.push_back(a);
    llvm::DominatorTree dt(*fn);
    llvm::PromoteMemToReg(vars, dt);
    if (options->cut) {
      const auto [kept, cut] = qt::fpcut_census(*fn, e.nan_checks);
      options->kept += kept;
      options->cut_checks += cut;
      uint64_t before = 0, after = 0;
      for (const llvm::Instruction& i : fn->getEntryBlock()) before += llvm::isa<llvm::LoadInst>(i);
      qt::fpcut_apply(*fn, e.entry_loads);
      for (const llvm::Instruction& i : fn->getEntryBlock()) after += llvm::isa<llvm::LoadInst>(i);
      options->loads += e.entry_loads.size();
      options->loads_cut += before - after;
    } else {
      options->kept += e.nan_checks.size();
    }
  }
  return {};
}

struct Region {
  qt::RegionPlan plan;
  std::string where;
};

struct Tally {
  uint64_t regions = 0, runs = 0, slots = 0, exits = 0, in_flight = 0;
  std::map<std::string, uint64_t> refused;  // by the family named in the refusal
};

// Runs the interpreter over the region from `in` on `mem`: the state after its cycles (writes
// due then committed), and the registers once everything in flight has landed.
struct InterpResult {
  std::array<uint32_t, 64> at_exit{}, flushed{};
  uint32_t pc = 0;
  std::optional<cpu::QueuedBranch> branch;
  std::string fault;
};
InterpResult interpret(const qt::RegionPlan& plan, const std::array<uint32_t, 64>& in, cpu::MemoryMap& mem) {
  cpu::CpuState s;
  cpu::ExecCensus census;
  s.regs = in;
  s.pc = plan.entry_pc;
  InterpResult out;
  while (s.cycle < plan.cycles) {
    cpu::commit_due_writes(s);
    const cpu::StepResult r = cpu::step(s, mem, {census, false});
    if (r.is_fault()) {
      out.fault = r.fault().display();
      return out;
    }
  }
  cpu::commit_due_writes(s);
  out.at_exit = s.regs;
  out.pc = s.pc;
  if (!s.branches.empty()) out.branch = s.branches.front();
  cpu::flush_pending_writes(s);
  out.flushed = s.regs;
  return out;
}

void check_module(const std::vector<Region>& regions, const cpu::MemoryMap& mem, std::mt19937& rng, Tally& tally) {
  // The middle of the largest writable mapping that holds no code: the stack of the runs.
  uint32_t stack = 0;
  uint64_t best = 0;
  for (const cpu::Mapping& m : mem.mappings())
    if (m.writable && !m.has_code && m.size() > best) {
      best = m.size();
      stack = static_cast<uint32_t>(m.base + m.size() / 2) & ~7u;
    }
  ASSERT_NE(best, 0u) << "no writable data mapping";
  TestJit jit(rig_helper_symbols());
  ASSERT_EQ(jit.error(), "");
  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto mod = std::make_unique<llvm::Module>("regions", *ctx);
  std::vector<const Region*> built;
  for (const Region& r : regions) {
    const std::string err = build_region(*mod, "r" + std::to_string(built.size()), r.plan);
    if (!err.empty()) {
      // Only a family still to come may refuse; anything else is a planner/translator mismatch.
      const auto at = err.find(" not lowered yet");
      EXPECT_NE(at, std::string::npos) << r.where << ": " << err;
      ++tally.refused[at == std::string::npos ? err : err.substr(0, at)];
      // The refused function stays unfinished: drop it.
      if (llvm::Function* f = mod->getFunction("r" + std::to_string(built.size()))) f->eraseFromParent();
      continue;
    }
    built.push_back(&r);
  }
  if (built.empty()) return;
  ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");
  for (std::size_t k = 0; k < built.size(); ++k) {
    const qt::RegionPlan& plan = built[k]->plan;
    Fn* fn = jit.lookup<Fn>("r" + std::to_string(k));
    ASSERT_NE(fn, nullptr);
    ++tally.regions;
    tally.slots += qt::plan_slot_count(plan);
    for (unsigned run = 0; run < kRunsPerRegion; ++run) {
      // Random registers, but the stack pointer inside writable data: a store through a random
      // pointer into the module's code would change the code under the interpreter (and small
      // values would, the code being mapped from 0).
      std::array<uint32_t, 64> in{};
      for (uint32_t& r : in) r = static_cast<uint32_t>(rng()) | 0x00010000u;
      in[32 + 15] = stack;
      cpu::MemoryMap interp_mem = cpu::clone_memory(mem), native_mem = cpu::clone_memory(mem);
      interp_mem.set_lenient(true);
      native_mem.set_lenient(true);
      const InterpResult want = interpret(plan, in, interp_mem);
      ASSERT_EQ(want.fault, "") << built[k]->where;

      qt::JitContext jc{};
      for (unsigned r = 0; r < 32; ++r) {
        jc.a[r] = in[r];
        jc.b[r] = in[32 + r];
      }
      std::array<uint32_t, 64> at_exit{};
      qt::MemFault fault{};
      // In the float mode run_translation gives translated code.
      const cpu::HostFloatModeGuard mode(cpu::HostFloatMode::Translated);
      const uint32_t exit = fn(&jc, &native_mem, &fault, reinterpret_cast<uint64_t>(at_exit.data()));
      ASSERT_EQ(exit, 0u) << built[k]->where << ": the translated region faulted at 0x" << std::hex << fault.address;
      ++tally.runs;
      std::array<uint32_t, 64> flushed{};
      for (unsigned r = 0; r < 32; ++r) {
        flushed[r] = jc.a[r];
        flushed[32 + r] = jc.b[r];
      }
      if (at_exit != want.at_exit || flushed != want.flushed) {
        std::string listing;
        uint64_t cyc = 0;
        for (const qt::PlannedPacket& pk : plan.packets) {
          for (const auto& sl : pk.slots)
            listing += "  +" + std::to_string(cyc) + " " + cpu::to_string(cpu::Insn{sl.insn.op, sl.insn.pred_z, sl.insn.pred_creg}) +
                       " role " + std::to_string(sl.exit.index()) + "\n";
          cyc += pk.cycles;
        }
        ADD_FAILURE() << built[k]->where << " (" << plan.cycles << " cycles):\n" << listing;
      }
      for (unsigned r = 0; r < 64; ++r) {
        ASSERT_EQ(at_exit[r], want.at_exit[r]) << built[k]->where << ": " << reg_text(r) << " after the region";
        ASSERT_EQ(flushed[r], want.flushed[r]) << built[k]->where << ": " << reg_text(r) << " once landed";
      }
      tally.exits += jc.exit_flags;
      // The pc it leaves to: the exit branch's target when taken, else the plan's exit pc.
      if (!want.branch || want.branch->due == plan.cycles) {
        ASSERT_EQ(jc.pc, want.pc) << built[k]->where << ": the exit pc";
      }
      if (jc.branch_due != 0 || (want.branch && want.branch->due > plan.cycles)) {
        ++tally.in_flight;
        ASSERT_TRUE(want.branch.has_value()) << built[k]->where << ": a branch in flight the interpreter has not";
        ASSERT_EQ(uint64_t{jc.branch_due}, want.branch->due - plan.cycles) << built[k]->where;
        ASSERT_EQ(jc.branch_target, want.branch->target) << built[k]->where;
      }
    }
  }
}

// Calls `check` with the regions at the clean boundaries of the first audio call (no branch in
// flight, loop buffer idle, each pc once) of every `stride`-th effect module of the fixtures and
// of the modules named in `also`, and the module's memory; stops at a fatal failure.
template <class Check>
void for_each_module_regions(std::size_t stride, Check check, const std::set<std::string>& also = {}) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  const auto all = modules_below(fixtures_dir());
  std::vector<std::filesystem::path> files;
  for (const auto& f : all)
    if (!qe::is_common_library(f)) files.push_back(f);
  ASSERT_GE(files.size(), 300u);
  std::map<std::filesystem::path, qe::EngineResult<qe::LibraryImage>> libraries;
  for (std::size_t index = 0; index < files.size(); ++index) {
    const auto& file = files[index];
    if (index % stride != 0 && !also.contains(file.filename().string())) continue;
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
    inst.audio_call = qe::CallKind::Record;
    std::set<uint32_t> intercepted;
    for (const auto& h : inst.engine.retargeted) intercepted.insert(h.address);
    const qt::TranslateEnv env = qt::audio_call_env(intercepted);
    std::array<float, 16> in{}, out{};
    for (std::size_t k = 0; k < in.size(); ++k) in[k] = 0.25f * static_cast<float>(k % 5) - 0.5f;
    auto r = qe::process_frames(inst, in, out);
    if (!r) continue;
    std::vector<Region> regions;
    std::set<uint32_t> planned;
    std::vector<uint64_t> in_flight;
    for (const cpu::TraceStep& t : r->records) {
      std::erase_if(in_flight, [&](uint64_t due) { return due <= t.cycle; });
      const bool packet = !t.words.empty(), replay = t.mnemonics.size() > t.words.size();
      const bool clean = packet && !replay && in_flight.empty();
      for (const cpu::BranchEvent& b : t.branch_events) in_flight.push_back(b.due);
      if (!clean || regions.size() >= kRegionsPerModule || !planned.insert(t.pc).second) continue;
      std::optional<qt::Refusal> refusal;
      auto plan = qt::scan_region(inst.engine.memory, t.pc, env, std::nullopt, refusal);
      if (!plan) continue;
      char where[160];
      std::snprintf(where, sizeof where, "%s: region 0x%08x", file.filename().string().c_str(), t.pc);
      regions.push_back({std::move(*plan), where});
    }
    check(regions, inst.engine.memory);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(LowerRegions, RealModuleRegionsMatchTheInterpreter) {
  Tally tally;
  std::mt19937 rng(3);
  for_each_module_regions(kModuleStride, [&](const std::vector<Region>& regions, const cpu::MemoryMap& memory) {
    check_module(regions, memory, rng, tally);
  });
  if (::testing::Test::HasFatalFailure()) return;
  for (const auto& [why, n] : tally.refused) std::printf("refused %llu: %s\n", static_cast<unsigned long long>(n), why.c_str());
  std::printf("regions %llu, slots %llu, runs %llu, exits taken %llu, branches in flight %llu\n",
              static_cast<unsigned long long>(tally.regions), static_cast<unsigned long long>(tally.slots),
              static_cast<unsigned long long>(tally.runs), static_cast<unsigned long long>(tally.exits),
              static_cast<unsigned long long>(tally.in_flight));
  EXPECT_GT(tally.regions, 300u / kModuleStride);
  EXPECT_GT(tally.exits, 0u);
  RecordProperty("regions", std::to_string(tally.regions));
}

// The NaN deopt exit and the floating-point cut on the audio routines of every real module: each
// region with float arithmetic is built with the NaN flag twice, with the cut and without it, and both run from the
// same registers as the interpreter. A run that leaves with the float deopt exit is taken back
// and interpreted by the hook; every other run must give the interpreter's registers, cut or not,
// and the cut never adds a deopt.
TEST(LowerRegions, TheFloatCutOnAndOffGiveTheInterpretersResults) {
  BuildOptions off{true, false}, on{true, true};
  uint64_t regions = 0, runs = 0, deopts_off = 0, deopts_on = 0;
  std::mt19937 rng(5);
  for_each_module_regions(kModuleStride, [&](const std::vector<Region>& all, const cpu::MemoryMap& memory) {
    uint32_t stack = 0;
    uint64_t best = 0;
    for (const cpu::Mapping& m : memory.mappings())
      if (m.writable && !m.has_code && m.size() > best) {
        best = m.size();
        stack = static_cast<uint32_t>(m.base + m.size() / 2) & ~7u;
      }
    ASSERT_NE(best, 0u);
    TestJit jit(rig_helper_symbols());
    ASSERT_EQ(jit.error(), "");
    auto ctx = std::make_unique<llvm::LLVMContext>();
    auto mod = std::make_unique<llvm::Module>("cut", *ctx);
    std::vector<const Region*> built;
    for (const Region& r : all) {
      // Only the regions with inline float arithmetic have NaN checks.
      bool has_float = false;
      for (const qt::PlannedPacket& pk : r.plan.packets)
        for (const auto& sl : pk.slots)
          has_float = has_float || sl.insn.op.is<cpu::op::FloatBin>() || sl.insn.op.is<cpu::op::FloatBinDp>();
      if (!has_float) continue;
      const std::string k = std::to_string(built.size());
      const std::string e1 = build_region(*mod, "off" + k, r.plan, &off);
      const std::string e2 = build_region(*mod, "on" + k, r.plan, &on);
      ASSERT_EQ(e1, "") << r.where;
      ASSERT_EQ(e2, "") << r.where;
      built.push_back(&r);
    }
    if (built.empty()) return;
    ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");
    for (std::size_t k = 0; k < built.size(); ++k) {
      Fn* fns[2] = {jit.lookup<Fn>("off" + std::to_string(k)), jit.lookup<Fn>("on" + std::to_string(k))};
      ASSERT_NE(fns[0], nullptr);
      ASSERT_NE(fns[1], nullptr);
      ++regions;
      for (unsigned run = 0; run < kRunsPerRegion; ++run) {
        std::array<uint32_t, 64> in{};
        for (uint32_t& r : in) r = static_cast<uint32_t>(rng()) | 0x00010000u;
        in[32 + 15] = stack;
        cpu::MemoryMap interp_mem = cpu::clone_memory(memory);
        interp_mem.set_lenient(true);
        const InterpResult want = interpret(built[k]->plan, in, interp_mem);
        ASSERT_EQ(want.fault, "") << built[k]->where;
        ++runs;
        uint32_t exits[2] = {};
        for (unsigned v = 0; v < 2; ++v) {
          cpu::MemoryMap native_mem = cpu::clone_memory(memory);
          native_mem.set_lenient(true);
          qt::JitContext jc{};
          for (unsigned r = 0; r < 32; ++r) {
            jc.a[r] = in[r];
            jc.b[r] = in[32 + r];
          }
          std::array<uint32_t, 64> at_exit{};
          qt::MemFault fault{};
          const cpu::HostFloatModeGuard mode(cpu::HostFloatMode::Translated);
          exits[v] = fns[v](&jc, &native_mem, &fault, reinterpret_cast<uint64_t>(at_exit.data()));
          const char* which = v == 0 ? " (without the cut)" : " (with the cut)";
          if (exits[v] == static_cast<uint32_t>(qt::NativeExit::FloatDeopt)) continue;
          ASSERT_EQ(exits[v], 0u) << built[k]->where << which;
          for (unsigned r = 0; r < 64; ++r) {
            ASSERT_EQ(at_exit[r], want.at_exit[r]) << built[k]->where << which << ": " << reg_text(r);
            ASSERT_EQ(r < 32 ? jc.a[r] : jc.b[r - 32], want.flushed[r]) << built[k]->where << which << ": " << reg_text(r);
          }
        }
        deopts_off += exits[0] != 0;
        deopts_on += exits[1] != 0;
        ASSERT_TRUE(exits[1] == 0 || exits[0] != 0) << built[k]->where << ": the cut added a deopt";
      }
    }
  }, kModulesWithCutChecks);
  if (::testing::Test::HasFatalFailure()) return;
  std::printf("regions %llu, runs %llu; NaN checks %llu, cut %llu (kept %llu); entry loads %llu, cut %llu; "
              "deopts %llu without the cut, %llu with it\n",
              static_cast<unsigned long long>(regions), static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(on.kept + on.cut_checks), static_cast<unsigned long long>(on.cut_checks),
              static_cast<unsigned long long>(on.kept), static_cast<unsigned long long>(on.loads),
              static_cast<unsigned long long>(on.loads_cut), static_cast<unsigned long long>(deopts_off),
              static_cast<unsigned long long>(deopts_on));
  EXPECT_EQ(off.kept, on.kept + on.cut_checks);
  EXPECT_GT(on.cut_checks, 0u);
  EXPECT_GT(on.loads_cut, 0u);
}

// Direct host memory on the audio routines of every real module: each region is built with the
// module's memory bake twice, a miss calling the routine (journal mode 2) and a miss leaving
// through the deopt exit (mode 3), and run from random registers against the interpreter on
// copies of the memory (each copy with its own page table). A finished run must give the
// interpreter's registers and every byte of every mapping; a run that left must leave memory as
// it was once its journal is undone. The leaving build checks the journal once for the region's
// stores, and one run in four of it gets a journal of 0 to 2 entries. Both builds plan the
// region's access windows, and half the runs start with every register pointing into the data.
TEST(LowerRegions, DirectMemoryGivesTheInterpretersRegistersAndMemory) {
  uint64_t regions = 0, runs = 0, left = 0, compared_bytes = 0, left_for_the_journal = 0;
  BuildOptions totals;
  std::mt19937 rng(7);
  // Every sixth module: each run clones the module's memory three times and compares all of it.
  for_each_module_regions(kModuleStride * 6, [&](const std::vector<Region>& all, const cpu::MemoryMap& memory) {
    uint32_t stack = 0, data = 0;
    uint64_t best = 0;
    for (const cpu::Mapping& m : memory.mappings())
      if (m.writable && !m.has_code && m.size() > best) {
        best = m.size();
        data = static_cast<uint32_t>(m.base);
        stack = static_cast<uint32_t>(m.base + m.size() / 2) & ~7u;
      }
    ASSERT_NE(best, 0u);
    cpu::MemoryMap layout = cpu::clone_memory(memory);
    layout.set_lenient(true);
    const std::optional<qt::MemrawBake> bake = qt::bake_memraw(layout, nullptr);
    ASSERT_TRUE(bake.has_value());
    TestJit jit(rig_helper_symbols());
    ASSERT_EQ(jit.error(), "");
    auto ctx = std::make_unique<llvm::LLVMContext>();
    auto mod = std::make_unique<llvm::Module>("direct", *ctx);
    std::vector<const Region*> built;
    for (const Region& r : all) {
      const std::string k = std::to_string(built.size());
      BuildOptions routine_on_miss, leave_on_miss;
      routine_on_miss.direct = leave_on_miss.direct = &*bake;
      routine_on_miss.windows = leave_on_miss.windows = true;
      routine_on_miss.journal_mode = 2;
      leave_on_miss.journal_mode = 3;
      leave_on_miss.reserve_journal = true;
      const std::string e1 = build_region(*mod, "call" + k, r.plan, &routine_on_miss);
      if (!e1.empty()) {
        EXPECT_NE(e1.find(" not lowered yet"), std::string::npos) << r.where << ": " << e1;
        if (llvm::Function* f = mod->getFunction("call" + k)) f->eraseFromParent();
        continue;
      }
      ASSERT_EQ(build_region(*mod, "leave" + k, r.plan, &leave_on_miss), "") << r.where;
      totals.direct_accesses += routine_on_miss.direct_accesses;
      totals.slow_calls += routine_on_miss.slow_calls;
      built.push_back(&r);
    }
    if (built.empty()) return;
    ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");
    std::vector<qt::JournalEntry> journal(4096);
    for (std::size_t k = 0; k < built.size(); ++k) {
      const qt::RegionPlan& plan = built[k]->plan;
      Fn* fns[2] = {jit.lookup<Fn>("call" + std::to_string(k)), jit.lookup<Fn>("leave" + std::to_string(k))};
      ASSERT_NE(fns[0], nullptr);
      ASSERT_NE(fns[1], nullptr);
      ++regions;
      for (unsigned run = 0; run < kRunsPerRegion; ++run) {
        std::array<uint32_t, 64> in{};
        // Every other run starts with every register a word address in the data, so that the
        // accesses from a base register hit, their windows included; the others mostly miss.
        for (uint32_t& r : in)
          r = run % 2 == 1 ? data + (static_cast<uint32_t>(rng() % best) & ~3u)
                           : static_cast<uint32_t>(rng()) | 0x00010000u;
        in[32 + 15] = stack;
        cpu::MemoryMap interp_mem = cpu::clone_memory(memory);
        interp_mem.set_lenient(true);
        const InterpResult want = interpret(plan, in, interp_mem);
        ASSERT_EQ(want.fault, "") << built[k]->where;
        for (unsigned v = 0; v < 2; ++v) {
          const char* which = v == 0 ? " (a miss calls the routine)" : " (a miss leaves)";
          cpu::MemoryMap native_mem = cpu::clone_memory(memory);
          native_mem.set_lenient(true);
          const std::optional<qt::MemrawBake> own = qt::bake_memraw(native_mem, nullptr);
          ASSERT_TRUE(own && own->spill.size() == bake->spill.size());
          std::array<uint32_t, 64> at_exit{};
          RigArgs args{reinterpret_cast<uint64_t>(at_exit.data()), own->pages->address()};
          auto jc = std::make_unique<qt::JitContext>();
          for (unsigned r = 0; r < 32; ++r) {
            jc->a[r] = in[r];
            jc->b[r] = in[32 + r];
          }
          jc->journal = reinterpret_cast<uint64_t>(journal.data());
          const bool small_journal = v == 1 && run % 4 == 3;
          jc->journal_capacity = small_journal ? run % 3 : static_cast<uint32_t>(journal.size());
          qt::Translation t;
          t.float_mode = true;
          t.entry = fns[v];
          t.entry_arg = reinterpret_cast<uint64_t>(&args);
          qt::MemFault fault{};
          const uint32_t exit = qt::run_translation(t, *jc, &native_mem, fault);
          ++runs;
          if (exit == static_cast<uint32_t>(qt::NativeExit::DirectMiss)) {
            ASSERT_EQ(v, 1u) << built[k]->where << which << ": left although a miss calls the routine";
            // A full journal leaves without naming an access.
            left_for_the_journal += small_journal && jc->access == 0 && jc->fault_pc == 0;
            qt::undo_store_journal(*jc);
            for (std::size_t i = 0; i < memory.mappings().size(); ++i)
              ASSERT_TRUE(native_mem.mappings()[i].data == memory.mappings()[i].data)
                  << built[k]->where << which << ": memory after the undo";
            ++left;
            continue;
          }
          ASSERT_EQ(exit, 0u) << built[k]->where << which;
          for (unsigned r = 0; r < 64; ++r) {
            ASSERT_EQ(at_exit[r], want.at_exit[r]) << built[k]->where << which << ": " << reg_text(r);
            ASSERT_EQ(r < 32 ? jc->a[r] : jc->b[r - 32], want.flushed[r]) << built[k]->where << which << ": "
                                                                            << reg_text(r) << " once landed";
          }
          for (std::size_t i = 0; i < memory.mappings().size(); ++i) {
            const auto& x = native_mem.mappings()[i].data;
            const auto& y = interp_mem.mappings()[i].data;
            compared_bytes += x.size();
            if (x == y) continue;
            for (std::size_t b = 0; b < x.size(); ++b)
              ASSERT_EQ(x[b], y[b]) << built[k]->where << which << ": the byte at 0x" << std::hex
                                    << (native_mem.mappings()[i].base + b);
          }
        }
      }
    }
  });
  if (::testing::Test::HasFatalFailure()) return;
  std::printf("regions %llu, runs %llu (%llu left at a miss); direct access sites %llu, of which %llu call the "
              "routine on a miss; %llu bytes compared\n",
              static_cast<unsigned long long>(regions), static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(left), static_cast<unsigned long long>(totals.direct_accesses),
              static_cast<unsigned long long>(totals.slow_calls), static_cast<unsigned long long>(compared_bytes));
  EXPECT_GT(regions, 50u / kModuleStride);
  EXPECT_GT(totals.direct_accesses, 0u);
  EXPECT_GT(left_for_the_journal, 0u);
}

// The stores of a run, counted; the one numbered `fault_at` faults instead of storing, as a store
// into a page that cannot be written would.
struct StoreFaults {
  uint32_t seen = 0;
  uint32_t fault_at = UINT32_MAX;
  bool take() { return seen++ == fault_at; }
};
thread_local StoreFaults g_store_faults;

void faulting_store(void* mem, qt::MemFault* f, uint32_t kind, uint32_t addr, uint32_t value) {
  if (g_store_faults.take()) {
    *f = {1, addr, 1};
    return;
  }
  qt::xl_store(mem, f, kind, addr, value);
}
void faulting_store_dw(void* mem, qt::MemFault* f, uint32_t aligned, uint32_t addr, uint32_t lo, uint32_t hi) {
  if (g_store_faults.take()) {
    *f = {1, addr, 1};
    return;
  }
  qt::xl_store_dw(mem, f, aligned, addr, lo, hi);
}

// A translated region of a real audio routine that faults at any one of its stores leaves, once
// the hook undoes the run's store journal, the module's memory exactly as it was before the run;
// the CPU state is not touched by a run that is not committed.
TEST(LowerRegions, AFaultAtAnyStoreOfARealAudioRoutineLeavesMemoryAsItWas) {
  std::map<std::string, const void*> symbols = rig_helper_symbols();
  symbols["xl_store"] = reinterpret_cast<const void*>(&faulting_store);
  symbols["xl_store_dw"] = reinterpret_cast<const void*>(&faulting_store_dw);
  uint64_t regions_with_stores = 0, injected = 0;
  std::mt19937 rng(11);
  for_each_module_regions(kModuleStride * 4, [&](const std::vector<Region>& regions, const cpu::MemoryMap& memory) {
    uint32_t stack = 0;
    uint64_t best = 0;
    for (const cpu::Mapping& m : memory.mappings())
      if (m.writable && !m.has_code && m.size() > best) {
        best = m.size();
        stack = static_cast<uint32_t>(m.base + m.size() / 2) & ~7u;
      }
    ASSERT_NE(best, 0u);
    TestJit jit(symbols);
    ASSERT_EQ(jit.error(), "");
    auto ctx = std::make_unique<llvm::LLVMContext>();
    auto mod = std::make_unique<llvm::Module>("faults", *ctx);
    std::vector<const Region*> built;
    for (const Region& r : regions) {
      const std::string name = "r" + std::to_string(built.size());
      if (!build_region(*mod, name, r.plan).empty()) {
        if (llvm::Function* f = mod->getFunction(name)) f->eraseFromParent();
        continue;
      }
      built.push_back(&r);
    }
    if (built.empty()) return;
    ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");
    std::vector<qt::JournalEntry> journal(65536);
    for (std::size_t k = 0; k < built.size(); ++k) {
      qt::Translation t;
      t.entry = jit.lookup<Fn>("r" + std::to_string(k));
      ASSERT_NE(t.entry, nullptr);
      t.float_mode = true;
      std::array<uint32_t, 64> in{};
      for (uint32_t& r : in) r = static_cast<uint32_t>(rng()) | 0x00010000u;
      in[32 + 15] = stack;
      struct Run {
        uint32_t exit = 0, stores = 0;
        cpu::MemoryMap memory;
        qt::JitContext context{};
      };
      const auto run = [&](uint32_t fault_at) {
        Run out{0, 0, cpu::clone_memory(memory), {}};
        out.memory.set_lenient(true);
        qt::JitContext& jc = out.context;
        for (unsigned r = 0; r < 32; ++r) {
          jc.a[r] = in[r];
          jc.b[r] = in[32 + r];
        }
        jc.journal = reinterpret_cast<uint64_t>(journal.data());
        jc.journal_capacity = static_cast<uint32_t>(journal.size());
        std::array<uint32_t, 64> at_exit{};
        t.entry_arg = reinterpret_cast<uint64_t>(at_exit.data());
        qt::MemFault fault{};
        g_store_faults = StoreFaults{0, fault_at};
        out.exit = qt::run_translation(t, jc, &out.memory, fault);
        out.stores = g_store_faults.seen;
        return out;
      };
      // One run without a fault counts the region's stores; then one run per store, faulting there.
      const Run clean = run(UINT32_MAX);
      ASSERT_EQ(clean.exit, 0u) << built[k]->where;
      if (clean.stores != 0) ++regions_with_stores;
      for (uint32_t fault_at = 0; fault_at < clean.stores; ++fault_at) {
        Run faulted = run(fault_at);
        ++injected;
        ASSERT_EQ(faulted.exit, static_cast<uint32_t>(qt::NativeExit::MemFault))
            << built[k]->where << ", store " << fault_at;
        qt::undo_store_journal(faulted.context);
        EXPECT_EQ(faulted.context.journal_used, 0u);
        const auto& before = memory.mappings();
        const auto& after = faulted.memory.mappings();
        ASSERT_EQ(before.size(), after.size());
        for (std::size_t m = 0; m < before.size(); ++m)
          ASSERT_TRUE(before[m].data == after[m].data)
              << built[k]->where << ", fault at store " << fault_at << " of " << clean.stores
              << ": the mapping at 0x" << std::hex << before[m].base << " differs after the undo";
      }
    }
  });
  std::printf("regions with stores %llu, faults injected %llu\n", static_cast<unsigned long long>(regions_with_stores),
              static_cast<unsigned long long>(injected));
  EXPECT_GT(injected, 20u);
}

}  // namespace
}  // namespace quimbo::test
