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
#include "cpu/pipeline/sploop_interval.hpp"
#include "emu/translate_hook/boundary.hpp"
#include "emu/translate_hook/hook.hpp"
#include "emu/translate_hook/request.hpp"
#include "emu/translate_hook/shape.hpp"
#include "emu/translate_hook/verify_state.hpp"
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

  // With the merged-tail switch on, an early fire runs on with its interval to its branch's
  // landing and a landed one with the park behind its window; off, each fire stops where its
  // window ends.
  for (const bool interval : {true, false}) {
    SCOPED_TRACE(interval ? "intervals on" : "intervals off");
    HookSettings settings;
    settings.fire_interval = interval;
    int park_runs = 0, walk_runs = 0, cruise_runs = 0, fire_runs = 0, early_fires = 0, interval_runs = 0;
    int merged_parks = 0;
    uint64_t native_loop_cycles = 0;
    for (const auto& elf : programs) {
      SCOPED_TRACE(elf.filename().string());
      Reference ref;
      ASSERT_TRUE(interpret(elf, ref));

      quimbo::test::C6xRun run;
      ASSERT_TRUE(quimbo::test::load_c6x_image(elf, run));
      auto hook = new_translate_hook(settings, false, default_jit_factory());
      cpu::CpuState& s = run.state;
      while (s.cycle < kCycleLimit) {
        cpu::commit_due_writes(s);
        if (s.pc == cpu::kReturnSentinel) break;
        const bool in_loop = s.sploop.active();
        const bool park = in_loop && cpu::reload_descriptor(s).has_value();
        const bool walk = in_loop && !s.sploop.dynlen;
        const auto fire_entry = in_loop && !park ? derive_fire(HookSettings{}, s, 0) : std::nullopt;
        const bool fire = fire_entry.has_value();
        // The window a fire's plan ends at: a longer run took its tail along, the interval behind
        // an early fire or the park behind a landed one.
        uint64_t window = 0;
        bool early_plan = false;
        if (fire) {
          const FireEntry& f = *fire_entry;
          const translate::FireRequest q{f.pc, f.body_pc, f.resume_pc, f.ii, f.dynlen, f.fstgfcyc, f.rilc,
                                         cpu::Pred{f.cond_reg, f.negate}};
          if (const auto p = translate::plan_sploop_fire(run.mem, q, {}, true)) {
            window = p->rows.size();
            early_plan = p->early;
          }
        }
        const uint64_t start = s.cycle;
        const char* what = park ? " (a park)" : walk ? " (a walk)" : fire ? " (a fire)" : " (a cruise)";
        if (translate_hook_at_boundary(*hook, s, run.mem, 1000).handled) {
          if (in_loop) {
            park_runs += park;
            walk_runs += walk;
            fire_runs += fire;
            early_fires += fire && s.sploop.resumed;  // a fire that ends before its branch lands
            interval_runs += fire && early_plan && s.cycle - start > window;
            merged_parks += fire && !early_plan && s.cycle - start > window;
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
    std::printf("native runs inside running loops: %d parks, %d walks, %d cruises, %d fires (%d early, %d with their "
                "interval, %d with their park), %llu cycles\n",
                park_runs, walk_runs, cruise_runs, fire_runs, early_fires, interval_runs, merged_parks,
                static_cast<unsigned long long>(native_loop_cycles));
    EXPECT_GE(park_runs, 1);
    EXPECT_GE(walk_runs, 1);
    EXPECT_GE(cruise_runs, 1);
    if (interval) {
      EXPECT_GE(interval_runs, 1);
      EXPECT_GE(merged_parks, 1);
    } else {
      EXPECT_EQ(interval_runs + merged_parks, 0);
      EXPECT_GE(early_fires, 1);
      EXPECT_GE(fire_runs - early_fires, 1);
    }
  }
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

// A verifying hook over the reload programs: every fire, with its interval or without, is run
// natively beside the interpreter and its published loop state compared, with no difference.
TEST(HookSploop, VerifierFindsTheFiresAndTheirIntervalsEqual) {
  const auto dir = quimbo::test::repo_fixtures_dir();
  QUIMBO_REQUIRE_PATH(dir / "sploop_plan" / "fire_reload.elf");
  for (const bool interval : {true, false}) {
    SCOPED_TRACE(interval ? "intervals on" : "intervals off");
    HookSettings settings;
    settings.fire_interval = interval;
    auto hook = new_translate_hook(settings, true, default_jit_factory());
    std::string report;
    hook->verifier.sink = [&](std::string_view t) { report += t; };
    for (const char* name : {"sploop_plan/fire_reload.elf", "sploop_plan/park_reload.elf", "c6x/sp_reload.elf"}) {
      quimbo::test::C6xRun run;
      ASSERT_TRUE(quimbo::test::load_c6x_image(dir / name, run));
      cpu::CpuState& s = run.state;
      while (s.cycle < kCycleLimit && s.pc != cpu::kReturnSentinel) {
        cpu::commit_due_writes(s);
        if (s.pc == cpu::kReturnSentinel) break;
        ASSERT_FALSE(translate_hook_at_boundary(*hook, s, run.mem, 1000).handled) << "a verifying hook commits nothing";
        ASSERT_FALSE(cpu::step(s, run.mem, {run.census, false}).is_fault());
      }
      EXPECT_EQ(s.pc, cpu::kReturnSentinel) << name;
    }
    const VerifyCounts& c = hook->verifier.counts;
    std::printf("verified: %llu runs, %llu fires, %llu mismatches\n", (unsigned long long)c.verifications,
                (unsigned long long)c.fire_compared, (unsigned long long)c.mismatches);
    EXPECT_EQ(c.mismatches, 0u) << report;
    EXPECT_GE(c.fire_compared, 3u);
    EXPECT_EQ(report.find("private reload-loop state differs"), std::string::npos);
  }
}

// Steps the interpreter to cycle `until` (false when it faults or steps past it).
bool step_to(cpu::CpuState& s, cpu::MemoryMap& mem, quimbo::test::C6xRun& run, uint64_t until) {
  while (s.cycle < until) {
    if (cpu::step(s, mem, {run.census, false}).is_fault()) return false;
    cpu::commit_due_writes(s);
  }
  return s.cycle == until;
}

struct PassRecorder {
  std::vector<cpu::FireRecord> fires;
  int parks = 0;
  static void observe(void* self, const cpu::FireRecord& f, const cpu::ReloadDescriptor* park) {
    auto* r = static_cast<PassRecorder*>(self);
    r->fires.push_back(f);
    r->parks += park != nullptr;
  }
};

// The interval behind an early fire, published on the interpreter's own run of it: the CPU as a
// native run leaves it (registers, pc and cycle of the run's end; the loop buffer and ILC of the
// entry) becomes the interpreter's state for a pass that stops at its landing; a refusal after
// the fire was published, and one before, leave the CPU as it was.
TEST(HookSploop, IntervalPassesArePublishedAsInterpreted) {
  const auto elf = quimbo::test::repo_fixtures_dir() / "sploop_plan" / "fire_reload.elf";
  QUIMBO_REQUIRE_PATH(elf);
  quimbo::test::C6xRun run;
  ASSERT_TRUE(quimbo::test::load_c6x_image(elf, run));
  cpu::CpuState& s = run.state;
  // The first early fire (the second loop's).
  std::optional<FireEntry> f;
  std::optional<translate::SpLoopFire> plan;
  while (s.cycle < kCycleLimit && s.pc != cpu::kReturnSentinel) {
    cpu::commit_due_writes(s);
    if ((f = derive_fire(HookSettings{}, s, 0))) {
      const translate::FireRequest q{f->pc, f->body_pc, f->resume_pc, f->ii, f->dynlen, f->fstgfcyc, f->rilc,
                                     cpu::Pred{f->cond_reg, f->negate}};
      auto p = translate::plan_sploop_fire(run.mem, q, {}, true);
      if (p && p->early) {
        plan = std::move(*p);
        break;
      }
    }
    ASSERT_FALSE(cpu::step(s, run.mem, {run.census, false}).is_fault());
  }
  ASSERT_TRUE(plan.has_value());
  const uint64_t entry = s.cycle;
  const uint32_t window = uint32_t(plan->rows.size());

  // Where the interpreter meets the pass's landing and the next fire.
  std::vector<uint64_t> landings, fires;
  {
    cpu::CpuState w = s.clone();
    cpu::MemoryMap mem = cpu::clone_memory(run.mem);
    ASSERT_TRUE(step_to(w, mem, run, entry + window));
    while (fires.empty() && w.cycle < kCycleLimit && w.pc != cpu::kReturnSentinel) {
      ASSERT_FALSE(cpu::step(w, mem, {run.census, false}).is_fault());
      cpu::commit_due_writes(w);
      if (w.pc == f->resume_pc && landings.size() == fires.size()) landings.push_back(w.cycle);
      if (landings.size() > fires.size() && derive_fire(HookSettings{}, w, 0)) fires.push_back(w.cycle);
    }
  }
  ASSERT_EQ(fires.size(), 1u);
  const uint32_t length = uint32_t(landings[0] - entry - window);
  const uint32_t park = uint32_t(fires[0] - landings[0]);
  const cpu::IntervalPlan iplan{length, park, window, true};

  const cpu::FireRecord first = fire_record(*f);
  const auto native_at = [&](uint64_t until, cpu::CpuState& want) {
    want = s.clone();
    cpu::MemoryMap mem = cpu::clone_memory(run.mem);
    EXPECT_TRUE(step_to(want, mem, run, until));
    cpu::CpuState native = want.clone();
    native.sploop = s.sploop;
    native.ilc = s.ilc;
    native.idle_cycles = s.idle_cycles;
    return native;
  };
  const auto context = [&](uint64_t until, uint32_t exit_pc, bool partial) {
    cpu::IntervalContext ctx;
    const auto passes = cpu::interval_pass_count(iplan, true, until - entry, !partial);
    ctx.full_passes = passes.full;
    ctx.partial = passes.partial;
    ctx.advance = until - entry;
    ctx.exit_pc = exit_pc;
    ctx.landing = ctx.park_guard = ctx.close_guard = true;
    return ctx;
  };

  // The pass stops at its landing: its fire, then the cruise beside the window's rest, which
  // runs on past the drain of the pass (ended where the window ends) to the branch's landing.
  {
    cpu::CpuState want;
    cpu::CpuState native = native_at(landings[0], want);
    const cpu::IntervalContext ctx = context(landings[0], want.pc, true);
    EXPECT_EQ(ctx.full_passes, 0u);
    PassRecorder recorder;
    cpu::IntervalRefusal reason = cpu::IntervalRefusal::kFire;
    ASSERT_TRUE(cpu::publish_interval(native, first, plan->fire_start, iplan, ctx, reason, &recorder,
                                      PassRecorder::observe))
        << "refused: " << int(reason);
    EXPECT_EQ(first_difference(point_of(want), point_of(native)), "");
    EXPECT_EQ(native.sploop.park_until, want.sploop.park_until);
    EXPECT_EQ(native.sploop.landing_refetch, want.sploop.landing_refetch);
    ASSERT_EQ(recorder.fires.size(), 1u);
    EXPECT_EQ(recorder.fires[0], first);
    EXPECT_EQ(recorder.parks, 0);

    // The same run with another exit pc: the fire is published, the cruise is not, and the CPU
    // is put back as it was.
    cpu::CpuState again = native_at(landings[0], want);
    const cpu::CpuState before = again.clone();
    cpu::IntervalContext wrong = ctx;
    wrong.exit_pc += 4;
    EXPECT_FALSE(cpu::publish_interval(again, first, plan->fire_start, iplan, wrong, reason));
    EXPECT_EQ(reason, cpu::IntervalRefusal::kCruise);
    EXPECT_EQ(first_difference(point_of(before), point_of(again)), "");
    EXPECT_EQ(again.sploop.launch_ts, before.sploop.launch_ts);
    // A run one cycle short of the pass it claims.
    cpu::IntervalContext shorter = ctx;
    --shorter.advance;
    EXPECT_FALSE(cpu::publish_interval(again, first, plan->fire_start, iplan, shorter, reason));
    EXPECT_EQ(reason, cpu::IntervalRefusal::kFire);
    EXPECT_EQ(first_difference(point_of(before), point_of(again)), "");
  }
  // A full pass: the landing lies past the drain and fires the next pass itself, so it parks
  // nothing there; the pass is refused before anything is published.
  {
    cpu::CpuState want;
    cpu::CpuState native = native_at(fires[0], want);
    const cpu::CpuState before = native.clone();
    const cpu::IntervalContext ctx = context(fires[0], want.pc, false);
    EXPECT_EQ(ctx.full_passes, 1u);
    PassRecorder recorder;
    cpu::IntervalRefusal reason = cpu::IntervalRefusal::kFire;
    EXPECT_FALSE(cpu::publish_interval(native, first, plan->fire_start, iplan, ctx, reason, &recorder,
                                       PassRecorder::observe));
    EXPECT_EQ(reason, cpu::IntervalRefusal::kPark);
    EXPECT_TRUE(recorder.fires.empty());
    EXPECT_EQ(first_difference(point_of(before), point_of(native)), "");
  }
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
