// The core's SPLOOP programs run with the translation hook and its compiler, against the same
// programs interpreted: every native run of a running loop (a reload park, the walk of a first
// pass, a cruise beside the code behind the kernel, a reload fired in that code) must leave the
// CPU exactly where the interpreter is at that cycle:
// registers, pc, loop counters, the writes in flight and the loop buffer's schedule state; and
// each program must end with the interpreter's registers, cycle count and memory.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c6x_image.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/pipeline/sploop_handoff.hpp"
#include "emu/translate_hook/boundary.hpp"
#include "emu/translate_hook/hook.hpp"
#include "emu/translate_hook/request.hpp"
#include "emu/translate_hook/shape.hpp"
#include "shared_data.hpp"
#include "translate/plan/sploop_fire.hpp"
#include "translate/run/context.hpp"
#include "translate/run/translation.hpp"

namespace quimbo::emu {
namespace {

constexpr uint64_t kCycleLimit = 20000;

// What a run at a packet boundary is compared on.
struct Point {
  std::array<uint32_t, 64> regs{};
  uint32_t pc = 0, ilc = 0, rilc = 0, idle = 0;
  std::vector<cpu::PendingWrite> pending;
  std::vector<cpu::QueuedBranch> branches;
  bool active = false, resumed = false, reload_pending = false;
  uint32_t launched = 0, next_boundary = 0;
  std::vector<uint32_t> launch_ts;
  std::optional<uint32_t> exit_t, pass_end_t, dynlen, resume_pc;
  std::vector<std::optional<cpu::SpPacket>> sched;
  uint32_t fstgfcyc = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

Point point_of(const cpu::CpuState& s) {
  Point p;
  p.regs = s.regs;
  p.pc = s.pc;
  p.ilc = s.ilc;
  p.rilc = s.rilc;
  p.idle = s.idle_cycles;
  p.pending = s.pending;
  std::sort(p.pending.begin(), p.pending.end(), [](const cpu::PendingWrite& a, const cpu::PendingWrite& b) {
    return std::tie(a.due, a.issued, a.side, a.reg) < std::tie(b.due, b.issued, b.side, b.reg);
  });
  p.branches = s.branches;
  const cpu::SploopBuffer& b = s.sploop;
  p.active = b.active();
  if (p.active) {
    p.resumed = b.resumed;
    p.reload_pending = b.reload_pending;
    p.launched = b.launched;
    p.next_boundary = b.next_boundary;
    p.launch_ts = b.launch_ts;
    p.exit_t = b.exit_t;
    p.pass_end_t = b.pass_end_t;
    p.dynlen = b.dynlen;
    p.resume_pc = b.resume_pc;
    if (b.sched) p.sched = *b.sched;
    p.fstgfcyc = b.fstgfcyc;
  }
  return p;
}

std::string first_difference(const Point& want, const Point& got) {
  for (unsigned r = 0; r < 64; ++r)
    if (want.regs[r] != got.regs[r]) return "register " + std::to_string(r);
  if (want.pc != got.pc) return "pc";
  if (want.ilc != got.ilc || want.rilc != got.rilc) return "ILC or RILC";
  if (want.idle != got.idle) return "idle cycles";
  if (want.pending != got.pending) return "writes in flight";
  if (want.branches != got.branches) return "queued branches";
  if (want != got) return "loop buffer";
  return {};
}

// A program's boundaries as the interpreter meets them (at each step, writes due landed).
struct Reference {
  std::map<uint64_t, Point> at;
  cpu::CpuState end;
  quimbo::test::C6xRun run;
};

bool interpret(const std::filesystem::path& elf, Reference& ref) {
  if (!quimbo::test::load_c6x_image(elf, ref.run)) return false;
  cpu::CpuState& s = ref.run.state;
  while (s.cycle < kCycleLimit) {
    cpu::commit_due_writes(s);
    if (s.pc == cpu::kReturnSentinel) break;
    ref.at.emplace(s.cycle, point_of(s));
    if (cpu::step(s, ref.run.mem, {ref.run.census, false}).is_fault()) return false;
  }
  return s.pc == cpu::kReturnSentinel;
}

bool same_memory(const cpu::MemoryMap& a, const cpu::MemoryMap& b) {
  const auto& x = a.mappings();
  const auto& y = b.mappings();
  if (x.size() != y.size()) return false;
  for (std::size_t k = 0; k < x.size(); ++k)
    if (!(x[k].data == y[k].data)) return false;
  return true;
}

TEST(HookSploop, RunningLoopsRunNativelyCycleForCycleAsInterpreted) {
  const auto dir = quimbo::test::repo_fixtures_dir();
  QUIMBO_REQUIRE_PATH(dir / "c6x" / "sp_basic.elf");
  std::vector<std::filesystem::path> programs;
  for (const char* name : {"sp_basic", "sp_one_iter", "sp_zero_iter", "sp_ilc_delay", "sp_sploopw", "sp_reload",
                           "sp_outer", "sp_epilog_mask", "sp_branch_out"})
    programs.push_back(dir / "c6x" / (std::string(name) + ".elf"));
  programs.push_back(dir / "sploop_plan" / "park_reload.elf");
  programs.push_back(dir / "sploop_plan" / "fire_reload.elf");

  int park_runs = 0, walk_runs = 0, cruise_runs = 0, fire_runs = 0, early_fires = 0;
  uint64_t native_loop_cycles = 0;
  for (const auto& elf : programs) {
    SCOPED_TRACE(elf.filename().string());
    Reference ref;
    ASSERT_TRUE(interpret(elf, ref));

    quimbo::test::C6xRun run;
    ASSERT_TRUE(quimbo::test::load_c6x_image(elf, run));
    auto hook = new_translate_hook({}, false, default_jit_factory());
    cpu::CpuState& s = run.state;
    while (s.cycle < kCycleLimit) {
      cpu::commit_due_writes(s);
      if (s.pc == cpu::kReturnSentinel) break;
      const bool in_loop = s.sploop.active();
      const bool park = in_loop && cpu::reload_descriptor(s).has_value();
      const bool walk = in_loop && !s.sploop.dynlen;
      const bool fire = in_loop && !park && derive_fire(HookSettings{}, s, 0).has_value();
      const uint64_t start = s.cycle;
      const char* what = park ? " (a park)" : walk ? " (a walk)" : fire ? " (a fire)" : " (a cruise)";
      if (translate_hook_at_boundary(*hook, s, run.mem, 1000).handled) {
        if (in_loop) {
          park_runs += park;
          walk_runs += walk;
          fire_runs += fire;
          early_fires += fire && s.sploop.resumed;  // a fire that ends before its branch lands
          cruise_runs += !park && !walk && !fire;
          native_loop_cycles += s.cycle - start;
        }
        cpu::commit_due_writes(s);
        const auto want = ref.at.find(s.cycle);
        if (want == ref.at.end()) {
          // A plain run may end inside a packet the interpreter steps as one (a multi-cycle
          // NOP); the program's end still compares. A run of a running loop ends where the
          // interpreter stands.
          EXPECT_FALSE(in_loop) << "no interpreter boundary at cycle " << s.cycle << " (native run from " << start
                                << ")" << what;
          continue;
        }
        EXPECT_EQ(first_difference(want->second, point_of(s)), "")
            << "after the native run from cycle " << start << " to " << s.cycle
            << (in_loop ? what : " (plain)");
        continue;
      }
      ASSERT_FALSE(cpu::step(s, run.mem, {run.census, false}).is_fault());
    }
    EXPECT_EQ(s.pc, cpu::kReturnSentinel);
    EXPECT_EQ(s.cycle, ref.run.state.cycle);
    EXPECT_EQ(s.regs, ref.run.state.regs);
    EXPECT_TRUE(same_memory(run.mem, ref.run.mem));
  }
  std::printf("native runs inside running loops: %d parks, %d walks, %d cruises, %d fires (%d early), %llu cycles\n",
              park_runs, walk_runs, cruise_runs, fire_runs, early_fires,
              static_cast<unsigned long long>(native_loop_cycles));
  EXPECT_GE(park_runs, 1);
  EXPECT_GE(walk_runs, 1);
  EXPECT_GE(cruise_runs, 1);
  EXPECT_GE(early_fires, 1);
  EXPECT_GE(fire_runs - early_fires, 1);
}

// A fire's publication on the interpreter's own run of its window: the CPU copy as a native run
// leaves it (registers, memory and pc of the window's end; the loop buffer and ILC of the entry)
// becomes the interpreter's state only while the run's reload guard held; an advance past 32
// bits is refused instead of stopping the program.
TEST(HookSploop, AFireIsPublishedOnlyWhenItsReloadGuardHeld) {
  const auto elf = quimbo::test::repo_fixtures_dir() / "sploop_plan" / "fire_reload.elf";
  QUIMBO_REQUIRE_PATH(elf);
  quimbo::test::C6xRun run;
  ASSERT_TRUE(quimbo::test::load_c6x_image(elf, run));
  cpu::CpuState& s = run.state;
  std::optional<FireEntry> f;
  while (s.cycle < kCycleLimit && s.pc != cpu::kReturnSentinel) {
    cpu::commit_due_writes(s);
    if ((f = derive_fire(HookSettings{}, s, 0))) break;
    ASSERT_FALSE(cpu::step(s, run.mem, {run.census, false}).is_fault());
  }
  ASSERT_TRUE(f.has_value());
  const translate::FireRequest q{f->pc, f->body_pc, f->resume_pc, f->ii, f->dynlen, f->fstgfcyc, f->rilc,
                                 cpu::Pred{f->cond_reg, f->negate}};
  const auto plan = translate::plan_sploop_fire(run.mem, q, {}, true);
  ASSERT_TRUE(plan.has_value()) << translate::refusal_reason(plan.error());
  translate::Translation t;
  t.fire_rel = plan->fire_start;
  t.fire_exit_pc = plan->resume_pc;
  t.fire_landing = plan->early ? 1 : 0;

  cpu::CpuState want = s.clone();
  cpu::MemoryMap mem = cpu::clone_memory(run.mem);
  for (std::size_t k = 0; k < plan->rows.size(); ++k) {
    if (k > 0) cpu::commit_due_writes(want);
    ASSERT_FALSE(cpu::step(want, mem, {run.census, false}).is_fault());
  }
  cpu::commit_due_writes(want);
  cpu::CpuState native = want.clone();
  native.sploop = s.sploop;
  native.ilc = s.ilc;
  const uint64_t advance = want.cycle - s.cycle;
  const EntryShape shape{*f};
  translate::JitContext ctx;
  ctx.exit_flags = translate::kExitStageGuard | translate::kExitTakenBranch;
  cpu::CpuState held = native.clone();
  ASSERT_TRUE(finalize_native_schedule(held, shape, t, ctx, advance));
  EXPECT_EQ(first_difference(point_of(want), point_of(held)), "");
  cpu::CpuState unheld = native.clone();
  ctx.exit_flags = translate::kExitTakenBranch;
  EXPECT_FALSE(finalize_native_schedule(unheld, shape, t, ctx, advance));
  ctx.exit_flags = translate::kExitStageGuard | translate::kExitTakenBranch;
  cpu::CpuState far = native.clone();
  EXPECT_FALSE(finalize_native_schedule(far, shape, t, ctx, advance + (uint64_t(1) << 32)));
}

// In census mode the hook counts the fire, walk and cruise plans it refuses, by reason.
TEST(HookSploop, CensusCountsShapeRefusalsByReason) {
  const auto dir = quimbo::test::repo_fixtures_dir();
  QUIMBO_REQUIRE_PATH(dir / "sploop_plan" / "park_reload.elf");
  HookSettings settings;
  settings.census = true;
  auto hook = new_translate_hook(settings, false, default_jit_factory());
  ASSERT_NE(hook->diagnostics, nullptr);
  for (const char* name : {"c6x/sp_outer.elf", "c6x/sp_branch_out.elf", "sploop_plan/park_reload.elf",
                           "sploop_plan/fire_reload.elf"}) {
    quimbo::test::C6xRun run;
    ASSERT_TRUE(quimbo::test::load_c6x_image(dir / name, run));
    cpu::CpuState& s = run.state;
    while (s.cycle < kCycleLimit && s.pc != cpu::kReturnSentinel) {
      cpu::commit_due_writes(s);
      if (s.pc == cpu::kReturnSentinel) break;
      if (translate_hook_at_boundary(*hook, s, run.mem, 1000).handled) continue;
      ASSERT_FALSE(cpu::step(s, run.mem, {run.census, false}).is_fault());
    }
  }
  const auto& refusals = hook->diagnostics->shape_refusals;
  ASSERT_FALSE(refusals.empty());
  for (const auto& [reason, count] : refusals) {
    std::printf("%s: %llu\n", reason.c_str(), static_cast<unsigned long long>(count));
    const bool named = reason.starts_with("fire:") || reason.starts_with("walk:") || reason.starts_with("cruise:");
    EXPECT_TRUE(named && reason.find(':') + 1 < reason.size()) << reason;
    EXPECT_GE(count, 1u);
  }
}

}  // namespace
}  // namespace quimbo::emu
