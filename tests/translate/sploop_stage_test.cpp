// The SPLOOP stage emitters run natively against the interpreter on the GNU-assembled loop
// programs: the reload parks of park_reload (every cycle at which the core can describe its
// loop for a park) and the cruises of the core's loop programs and the planner's cases (from the
// resume of fetching, at several ILC values). Each stage starts from the interpreter's state at
// that cycle, its writes in flight included, and must end with the same registers (at the end
// and once everything has landed), the same memory, and, for a park, the reload guard's mark
// set exactly when the reload predicate holds at the reload point. A guard that names no
// predicate register is refused.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c6x_image.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/pipeline/sploop_handoff.hpp"
#include "lower_rig.hpp"
#include "shared_data.hpp"
#include "sploop_check.hpp"
#include "translate/emit/sploop.hpp"

namespace quimbo::translate {
namespace {

using Fn = uint32_t(JitContext*, void*, MemFault*, uint64_t);
constexpr uint32_t kScratch = 0x20100000;
constexpr uint32_t kScratchSize = 0x100000;
constexpr uint32_t kScratchPointer = kScratch + kScratchSize / 2;

struct Program {
  quimbo::test::C6xRun run;
  std::map<std::string, uint32_t> syms;
};

bool load_program(const std::filesystem::path& elf, Program& p) {
  if (!quimbo::test::load_c6x_image(elf, p.run)) return false;
  std::vector<uint8_t> bytes(kScratchSize);
  for (std::size_t i = 0; i < bytes.size(); i += 4)
    for (int b = 0; b < 4; ++b) bytes[i + b] = uint8_t(kScratchPointer >> (8 * b));
  if (!p.run.mem.map_region(kScratch, std::move(bytes), true)) return false;
  std::ifstream syms(elf.parent_path() / (elf.stem().string() + ".syms"));
  std::string addr, name;
  while (syms >> addr >> name) p.syms[name] = uint32_t(std::stoul(addr, nullptr, 16));
  return true;
}

// A stage frame: registers from the context, the writes in flight of `s` queued as they stand
// at its cycle, the stage (emitted by `stage` from cycle 0), then registers at the end to the
// snapshot, every write landed, registers and the stage marks to the context.
template <class Stage>
std::string build_stage(llvm::Module& m, const std::string& name, const cpu::CpuState& s, uint64_t cycles,
                        Stage stage) {
  llvm::LLVMContext& c = m.getContext();
  llvm::Function* fn = llvm::Function::Create(quimbo::test::translated_type(c), llvm::Function::ExternalLinkage, name, m);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
  Emitter e(*fn, b, quimbo::test::rig_helpers(m));
  e.define_registers_from_context();
  e.fault_block = llvm::BasicBlock::Create(c, "fault", fn);
  {
    llvm::IRBuilder<> fb(e.fault_block);
    fb.CreateRet(fb.getInt32(static_cast<uint32_t>(NativeExit::MemFault)));
  }
  for (const cpu::PendingWrite& w : s.pending)
    e.pending().push_back({nullptr, w.due - s.cycle, 0, static_cast<uint8_t>(w.slot()), e.iconst32(w.value)});
  if (auto r = stage(e); !r) {
    fn->eraseFromParent();
    return r.error();
  }
  llvm::Value* snaps = b.CreateIntToPtr(e.page_table(), llvm::PointerType::get(c, 0));
  for (unsigned r = 0; r < 64; ++r)
    b.CreateStore(e.read_reg(r >> 5, r & 31), b.CreateConstInBoundsGEP1_32(b.getInt32Ty(), snaps, r));
  uint64_t last = cycles;
  for (const PendingRec& p : e.pending()) last = std::max(last, p.due);
  for (uint64_t k = cycles + 1; k <= last; ++k) e.land_due_writes(k);
  e.store_registers_to_context();
  e.store_context_u32(offsetof(JitContext, exit_flags), b.CreateLoad(b.getInt32Ty(), e.stage_marks()));
  b.CreateRet(b.getInt32(0));
  return {};
}

struct StageOutcome {
  std::array<uint32_t, 64> at_end{}, flushed{};
  uint32_t marks = 0;
  bool guard_held = false;  // interpreter side: the reload predicate at the reload point
  std::string fault;
};

// The interpreter from `s` for `cycles` cycles; `guard_at` (when below cycles) samples the
// predicate there.
StageOutcome interpret(cpu::CpuState s, cpu::MemoryMap& mem, uint64_t cycles, uint64_t guard_at = UINT64_MAX,
                       cpu::Pred guard = cpu::Pred::absent()) {
  cpu::ExecCensus census;
  StageOutcome out;
  const uint64_t start = s.cycle;
  while (s.cycle < start + cycles) {
    cpu::commit_due_writes(s);
    if (s.cycle - start == guard_at) out.guard_held = s.pred_holds(guard);
    const cpu::StepResult r = cpu::step(s, mem, {census, false});
    if (r.is_fault()) {
      out.fault = r.fault().display();
      return out;
    }
  }
  if (s.cycle != start + cycles) out.fault = "the interpreter stepped past the stage's end";
  cpu::commit_due_writes(s);
  out.at_end = s.regs;
  cpu::flush_pending_writes(s);
  out.flushed = s.regs;
  return out;
}

StageOutcome run_native(Fn* fn, const cpu::CpuState& s, cpu::MemoryMap& mem) {
  JitContext jc{};
  for (unsigned r = 0; r < 32; ++r) {
    jc.a[r] = s.regs[r];
    jc.b[r] = s.regs[32 + r];
  }
  jc.ilc = s.ilc;
  jc.rilc = s.rilc;
  StageOutcome out;
  MemFault fault{};
  const uint32_t exit = fn(&jc, &mem, &fault, reinterpret_cast<uint64_t>(out.at_end.data()));
  if (exit != 0) out.fault = "native exit " + std::to_string(exit);
  for (unsigned r = 0; r < 32; ++r) {
    out.flushed[r] = jc.a[r];
    out.flushed[32 + r] = jc.b[r];
  }
  out.marks = jc.exit_flags;
  return out;
}

std::string difference(const StageOutcome& want, const StageOutcome& got) {
  if (!want.fault.empty()) return "interpreter: " + want.fault;
  if (!got.fault.empty()) return got.fault;
  for (unsigned r = 0; r < 64; ++r) {
    if (got.at_end[r] != want.at_end[r])
      return quimbo::test::reg_text(r) + " at the end: native " + test::hex(got.at_end[r]) + ", interpreter " +
             test::hex(want.at_end[r]);
    if (got.flushed[r] != want.flushed[r]) return quimbo::test::reg_text(r) + " once landed";
  }
  return {};
}

bool same_memory(const cpu::MemoryMap& a, const cpu::MemoryMap& b) {
  const auto& x = a.mappings();
  const auto& y = b.mappings();
  if (x.size() != y.size()) return false;
  for (std::size_t k = 0; k < x.size(); ++k)
    if (!(x[k].data == y[k].data)) return false;
  return true;
}

// Builds, compiles and runs one stage from `s`, against the interpreter; the mismatch or empty.
template <class Stage>
std::string check_stage(const cpu::CpuState& s, const cpu::MemoryMap& mem, uint64_t cycles, Stage stage,
                        StageOutcome* native = nullptr, uint64_t guard_at = UINT64_MAX,
                        cpu::Pred guard = cpu::Pred::absent()) {
  quimbo::test::TestJit jit(quimbo::test::rig_helper_symbols());
  if (!jit.error().empty()) return jit.error();
  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto mod = std::make_unique<llvm::Module>("stage", *ctx);
  if (std::string err = build_stage(*mod, "stage", s, cycles, stage); !err.empty()) return "emit: " + err;
  if (std::string err = jit.add(std::move(ctx), std::move(mod)); !err.empty()) return err;
  Fn* fn = jit.lookup<Fn>("stage");
  cpu::MemoryMap interp_mem = cpu::clone_memory(mem), native_mem = cpu::clone_memory(mem);
  interp_mem.set_lenient(true);
  native_mem.set_lenient(true);
  const StageOutcome want = interpret(s.clone(), interp_mem, cycles, guard_at, guard);
  const StageOutcome got = run_native(fn, s, native_mem);
  if (native) {
    *native = got;
    native->guard_held = want.guard_held;
  }
  if (std::string d = difference(want, got); !d.empty()) return d;
  if (!same_memory(interp_mem, native_mem)) return "memory differs";
  return {};
}

// Every admissible park of park_reload, natively from the interpreter's state at its cycle.
TEST(SploopStages, ReloadParksRunNativelyAsTheInterpreterRunsThem) {
  const auto elf = quimbo::test::repo_fixtures_dir() / "sploop_plan" / "park_reload.elf";
  QUIMBO_REQUIRE_PATH(elf);
  Program p;
  ASSERT_TRUE(load_program(elf, p));
  cpu::ExecCensus census;
  int parks = 0, guarded = 0, held = 0;
  for (int c = 0; c < 200 && p.run.state.pc != cpu::kReturnSentinel; ++c) {
    cpu::commit_due_writes(p.run.state);
    const auto d = cpu::reload_descriptor(p.run.state);
    if (d && park_admissible(*d)) {
      SCOPED_TRACE("park at cycle " + std::to_string(c));
      const auto park = plan_reload_body(p.run.mem, *d);
      ASSERT_TRUE(park.has_value()) << refusal_reason(park.error());
      const uint32_t g = park_reload_cycle(*park);
      const cpu::Pred guard = d->reload_cond;
      StageOutcome native;
      const std::string m = check_stage(
          p.run.state, p.run.mem, park->cycles(),
          [&](Emitter& e) { return emit_park_stage(e, *park, 0, kExitStageGuard, guard); }, &native, g, guard);
      EXPECT_EQ(m, "");
      ++parks;
      if (g < park->cycles() && !guard.is_absent() && guard.creg != 0) {
        ++guarded;
        held += native.guard_held;
        EXPECT_EQ(native.marks, native.guard_held ? kExitStageGuard : 0u) << "reload cycle " << g;
        // The opposite predicate, as a merged park: the other mark, set exactly when it holds.
        const cpu::Pred opposite{guard.creg, uint8_t(guard.z ^ 1u)};
        StageOutcome flipped;
        EXPECT_EQ(check_stage(
                      p.run.state, p.run.mem, park->cycles(),
                      [&](Emitter& e) { return emit_park_stage(e, *park, 0, kExitMergedGuard, opposite); }, &flipped,
                      g, opposite),
                  "");
        EXPECT_EQ(flipped.marks, flipped.guard_held ? kExitMergedGuard : 0u);
        EXPECT_NE(flipped.guard_held, native.guard_held);
      } else {
        EXPECT_EQ(native.marks, 0u);
      }
    }
    ASSERT_FALSE(cpu::step(p.run.state, p.run.mem, {census, false}).is_fault());
  }
  EXPECT_GE(parks, 5);
  std::printf("parks %d, with the reload point inside %d (predicate held %d)\n", parks, guarded, held);
}

// The cruise from the resume of fetching of every loop of the core's loop programs and the
// planner's cases, at ILC 1, stages and stages + 5: the interpreter runs the loop up to the
// resume, then the cruise runs natively from that state.
TEST(SploopStages, CruisesRunNativelyAsTheInterpreterRunsThem) {
  const auto dir = quimbo::test::repo_fixtures_dir();
  QUIMBO_REQUIRE_PATH(dir / "c6x" / "sp_basic.elf");
  std::vector<std::pair<std::filesystem::path, std::vector<uint32_t>>> programs;
  for (const char* name : {"sp_basic", "sp_one_iter", "sp_ilc_delay", "sp_branch_out"})
    programs.push_back({dir / "c6x" / (std::string(name) + ".elf"), {}});
  programs.push_back({dir / "sploop_plan" / "plan_cases.elf", {}});
  int cruises = 0;
  std::map<std::string, int> refused;
  for (auto& [elf, _] : programs) {
    Program p;
    ASSERT_TRUE(load_program(elf, p));
    std::vector<uint32_t> launches;
    for (const auto& [label, pc] : p.syms) launches.push_back(pc);
    for (uint32_t pc = 0x00100000; pc < 0x00100200;) {
      const auto packet = cpu::fetch_execute_packet(p.run.mem, pc);
      if (!packet) break;
      launches.push_back(pc);
      pc = packet->next_pc;
    }
    std::sort(launches.begin(), launches.end());
    launches.erase(std::unique(launches.begin(), launches.end()), launches.end());
    for (uint32_t launch : launches) {
      const auto plan = plan_sploop_launch(p.run.mem, launch, TranslateEnv{});
      if (!plan || overlap_window(*plan) == 0) continue;
      for (uint32_t ilc : {1u, plan->stages, plan->stages + 5}) {
        const uint64_t n = launch_count(*plan, ilc);
        if (n == 0) continue;
        // The interpreter up to the resume of fetching.
        cpu::CpuState s;
        s.regs.fill(kScratchPointer);
        test::feed_ilc_moves(*plan, s, ilc);
        s.pc = plan->launch_pc;
        s.ilc = ilc;
        cpu::MemoryMap mem = cpu::clone_memory(p.run.mem);
        mem.set_lenient(true);
        const uint64_t resume = launch_cycles(*plan, ilc) - shadow_cycles(*plan);
        cpu::ExecCensus census;
        bool faulted = false;
        while (s.cycle < resume && !faulted) {
          cpu::commit_due_writes(s);
          faulted = cpu::step(s, mem, {census, false}).is_fault();
        }
        ASSERT_FALSE(faulted);
        cpu::commit_due_writes(s);
        CruiseRequest r;
        r.body_pc = plan->body.front().packet_pc;
        r.shadow_pc = plan->overlap_pc;
        r.origin = uint32_t(resume - 1);
        r.ii = plan->ii;
        r.dynlen = plan->dynlen;
        r.last_time = uint32_t((n - 1) * plan->ii);
        r.last_count = uint32_t(n);
        r.ceiling = overlap_window(*plan);
        r.mode = CruiseRequest::kExited;
        const auto cruise = plan_sploop_cruise(mem, r, TranslateEnv{});
        if (!cruise) {
          ++refused[refusal_reason(cruise.error())];
          continue;
        }
        SCOPED_TRACE(elf.filename().string() + " loop " + test::hex(launch) + " ILC " + std::to_string(ilc));
        const std::string m = check_stage(s, mem, cruise->cycles, [&](Emitter& e) {
          return emit_cruise_cycle(e, *cruise, 0, cpu::Pred::absent());
        });
        if (m.rfind("emit: ", 0) == 0) {
          ++refused[m];
          continue;
        }
        EXPECT_EQ(m, "");
        ++cruises;
      }
    }
  }
  for (const auto& [why, k] : refused) std::printf("cruise refused %d: %s\n", k, why.c_str());
  std::printf("cruises run natively %d\n", cruises);
  EXPECT_GE(cruises, 6);
}

TEST(SploopStages, AReloadGuardNeedsAPredicateRegister) {
  llvm::LLVMContext c;
  llvm::Module m("guard", c);
  llvm::Function* fn = llvm::Function::Create(quimbo::test::translated_type(c), llvm::Function::ExternalLinkage, "g", m);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
  Emitter e(*fn, b, quimbo::test::rig_helpers(m));
  e.define_registers_from_context();
  const struct {
    cpu::Pred guard;
    bool usable;
  } cases[] = {
      {{1, 0}, true}, {{6, 1}, true}, {{0, 0}, false}, {{7, 0}, false}, {cpu::Pred::absent(), false}, {{3, 2}, false},
  };
  for (const auto& k : cases) {
    const auto r = emit_reload_guard(e, k.guard, kExitStageGuard);
    EXPECT_EQ(r.has_value(), k.usable) << "creg " << int{k.guard.creg} << " z " << int{k.guard.z};
    if (!r) {
      EXPECT_EQ(r.error(), "reload region has an unsupported predicate register");
    }
  }
  b.CreateRet(b.getInt32(0));
}

}  // namespace
}  // namespace quimbo::translate
