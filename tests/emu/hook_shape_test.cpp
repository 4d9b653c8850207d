// Entry shapes derived from real SPLOOP states: the core's loop programs (GNU-assembled, in
// tests/fixtures) are run cycle by cycle and every boundary is described as the hook would see
// it: a reload descriptor (park), a fire, a walk, a cruise, or plain; the variant census over the
// descriptors met.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c6x_image.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/pipeline/sploop_handoff.hpp"
#include "emu/translate_hook/diagnostics.hpp"
#include "emu/translate_hook/key.hpp"
#include "emu/translate_hook/shape.hpp"
#include "shared_data.hpp"

namespace quimbo::emu {
namespace {

// What the hook derives at one boundary, in the order the boundary tries them.
struct Seen {
  uint64_t cycle = 0;
  uint32_t pc = 0;
  char kind = '-';  // P park, F fire, W walk, C cruise, '-' plain
  EntryShape shape;
  cpu::CpuState state;
};

EntryShape derive(const HookSettings& s, const cpu::CpuState& cpu, uint8_t flags = 0) {
  if (!cpu.sploop.active()) return {PlainEntry{}};
  if (const auto d = cpu::reload_descriptor(cpu)) return {*d};
  if (const auto f = derive_fire(s, cpu, flags)) return {*f};
  if (const auto w = derive_walk(s, cpu, flags)) return {*w};
  if (const auto c = derive_cruise(s, cpu, flags)) return {*c};
  return {PlainEntry{}};
}

char letter(const EntryShape& s) { return "-PFWC"[s.record.index()]; }

std::vector<Seen> run_program(const std::filesystem::path& elf, const HookSettings& settings = {},
                              uint64_t max_cycles = 400) {
  quimbo::test::C6xRun run;
  std::vector<Seen> seen;
  if (!quimbo::test::load_c6x_image(elf, run)) return seen;
  while (run.state.cycle < max_cycles) {
    cpu::commit_due_writes(run.state);
    if (run.state.pc == cpu::kReturnSentinel) break;
    const EntryShape shape = derive(settings, run.state);
    seen.push_back({run.state.cycle, run.state.pc, letter(shape), shape, run.state.clone()});
    const cpu::StepResult r = cpu::step(run.state, run.mem, {run.census, true});
    if (r.is_fault()) {
      ADD_FAILURE() << elf << ": fault at cycle " << run.state.cycle;
      break;
    }
  }
  return seen;
}

std::string kinds(const std::vector<Seen>& seen) {
  std::string s;
  for (const Seen& b : seen) s += b.kind;
  return s;
}

std::filesystem::path fixture(const char* dir, const char* name) {
  return quimbo::test::repo_fixtures_dir() / dir / (std::string(name) + ".elf");
}

// The boundary at `cycle` of a program's run.
const Seen& at(const std::vector<Seen>& seen, uint64_t cycle) {
  for (const Seen& b : seen)
    if (b.cycle == cycle) return b;
  ADD_FAILURE() << "no boundary at cycle " << cycle;
  return seen.front();
}

// The shape of every boundary of each program, one letter per cycle: '-' plain, P park (a
// reload descriptor), F fire, W walk, C cruise.
TEST(HookShapes, EveryBoundaryOfTheLoopPrograms) {
  QUIMBO_REQUIRE_PATH(fixture("c6x", "sp_basic"));
  const struct {
    const char* dir;
    const char* name;
    const char* kinds;
  } programs[] = {
      {"c6x", "sp_basic", "--------W-------CC---"},
      {"c6x", "sp_one_iter", "--------W------------"},
      {"c6x", "sp_zero_iter", "---------------------"},  // ILC 0 and no delay: no walk
      {"c6x", "sp_ilc_delay", "---W-------CCCC-"},        // ILC 0 but SPLOOPD: a walk
      {"c6x", "sp_branch_out", "--------W----------CCCC-CC-----"},
      {"c6x", "sp_reload", "---------W---CCC---"},
      {"c6x", "sp_outer", "---------W-----------------------------"},
      {"c6x", "sp_sploopw", "-------------"},  // SPLOOPW: no shape
      {"sploop_plan", "park_reload", "---------W---PPPPPPPPPPFCCCC--"},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(kinds(run_program(fixture(p.dir, p.name))), p.kinds);
  }
}

// A walk is derived at the boundary right after the SPLOOP packet, at the body's start.
TEST(HookShapes, WalkAtTheLaunch) {
  QUIMBO_REQUIRE_PATH(fixture("c6x", "sp_basic"));
  const auto seen = run_program(fixture("c6x", "sp_basic"));
  const Seen& b = at(seen, 8);
  const auto& w = std::get<WalkEntry>(b.shape.record);
  EXPECT_EQ(w.cycle, b.state.sploop.body_start);
  EXPECT_EQ(w.pc, 0x100020u);
  EXPECT_EQ(w.ilc, 4u);
  EXPECT_EQ(w.delayed, 0);
  EXPECT_EQ(w.ii, b.state.sploop.ii);
  EXPECT_TRUE(w.reload_cond.is_absent());
  const HookSettings on;
  cpu::CpuState s = b.state.clone();
  s.ilc = 0;  // issued with ILC 0 and no delay: stays plain
  EXPECT_FALSE(derive_walk(on, s, 0));
  s.sploop.delayed = true;
  EXPECT_TRUE(derive_walk(on, s, 0));
  EXPECT_FALSE(derive_walk(on, b.state, kNoWalk));
  HookSettings off;
  off.walk_entries = false;
  EXPECT_FALSE(derive_walk(off, b.state, 0));
  // The key holds the ILC: two ILC values are two variants.
  s = b.state.clone();
  s.ilc = 5;
  EXPECT_FALSE(build_key_items(derive(on, s), std::nullopt, {}) == build_key_items(b.shape, std::nullopt, {}));
}

// park_reload's fire: the first pass has drained with a reload pending and the loop is parked
// at its resume pc, not resumed.
TEST(HookShapes, ParkedFireAtTheReload) {
  QUIMBO_REQUIRE_PATH(fixture("sploop_plan", "park_reload"));
  const auto seen = run_program(fixture("sploop_plan", "park_reload"));
  const Seen& b = at(seen, 23);
  const auto& f = std::get<FireEntry>(b.shape.record);
  EXPECT_EQ(f.pc, 0x100038u);
  EXPECT_EQ(f.resume_pc, f.pc);
  EXPECT_EQ(f.body_pc, 0x100024u);
  EXPECT_EQ(f.t, 14u);
  EXPECT_EQ(f.rilc, 2u);
  EXPECT_EQ(f.parked, 1);
  EXPECT_EQ(f.cond_reg, 5);  // A2
  EXPECT_EQ(f.negate, 0);
  EXPECT_EQ(b.shape.tag(), 4);
  EXPECT_EQ(build_key_items(b.shape, std::nullopt, {}).items[0], (KeyItem{kShapeMark, 2, 0}));

  const HookSettings on;
  const struct {
    const char* name;
    void (*change)(cpu::CpuState&);
    bool fire;
  } cases[] = {
      {"as run", [](cpu::CpuState&) {}, true},
      {"RILC 1", [](cpu::CpuState& s) { s.rilc = 1; }, false},
      {"RILC 3", [](cpu::CpuState& s) { s.rilc = 3; }, true},
      {"ILC left", [](cpu::CpuState& s) { s.ilc = 1; }, false},
      {"reload condition false", [](cpu::CpuState& s) { s.regs[2] = 0; }, false},
      {"negated condition", [](cpu::CpuState& s) { s.regs[2] = 0, s.sploop.reload_cond.z = 1; }, true},
      {"not at the resume pc", [](cpu::CpuState& s) { s.pc += 4; }, false},
      {"resumed elsewhere", [](cpu::CpuState& s) { s.pc += 4, s.sploop.resumed = true; }, true},
      {"a stall", [](cpu::CpuState& s) { s.idle_cycles = 1; }, false},
      {"not delayed", [](cpu::CpuState& s) { s.sploop.delayed = false; }, false},
      {"a park pending", [](cpu::CpuState& s) { s.sploop.park_until = 30; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cpu::CpuState s = b.state.clone();
    c.change(s);
    EXPECT_EQ(derive_fire(on, s, 0).has_value(), c.fire);
  }
  HookSettings no_parked;
  no_parked.parked_fire = false;
  EXPECT_FALSE(derive_fire(no_parked, b.state, 0));
  EXPECT_FALSE(derive_fire(on, b.state, kNoFire));
  cpu::CpuState resumed = b.state.clone();
  resumed.sploop.resumed = true;
  const auto r = derive_fire(no_parked, resumed, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->parked, 0);
}

// The cruise after a branch out of the loop: the branch is due 5 cycles later, so the cruise
// may run 4; due in 1 it may run none and is not derived.
TEST(HookShapes, CruiseStopsBeforeAQueuedBranch) {
  QUIMBO_REQUIRE_PATH(fixture("c6x", "sp_branch_out"));
  const auto seen = run_program(fixture("c6x", "sp_branch_out"));
  const Seen& b = at(seen, 19);
  const auto& c = std::get<CruiseEntry>(b.shape.record);
  EXPECT_EQ(c.phase, kCruiseExitDrain);
  EXPECT_EQ(c.due_rel, 5u);
  EXPECT_EQ(c.ahead, 4u);
  EXPECT_EQ(c.t, 11u);
  EXPECT_EQ(c.run_len, 10u);
  ASSERT_EQ(b.state.branches.size(), 1u);
  EXPECT_EQ(c.target, b.state.branches[0].target);
  const HookSettings on;
  cpu::CpuState s = b.state.clone();
  s.branches[0].due = s.cycle + 1;
  EXPECT_FALSE(derive_cruise(on, s, 0));
  s.branches[0].due = s.cycle;  // due now: not a distance of 1 to 2^32 - 1
  EXPECT_FALSE(derive_cruise(on, s, 0));
  s.branches[0].due = s.cycle + 3;
  EXPECT_EQ(derive_cruise(on, s, 0)->ahead, 2u);
  s.branches.clear();
  const auto free = derive_cruise(on, s, 0);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->ahead, free->dynlen + free->last_launch - free->t);  // the whole drain
  EXPECT_EQ(free->due_rel, 0u);
  EXPECT_FALSE(derive_cruise(on, b.state, kNoCruise));
  HookSettings off;
  off.cruise_entries = false;
  EXPECT_FALSE(derive_cruise(off, b.state, 0));
}

// At the last kernel boundary of a pass (ILC 0, next boundary = t) the cruise is keyed by its
// reload outcome; without the refinement it has no reach there and is not derived.
TEST(HookShapes, CruiseRefinedByTheReloadOutcome) {
  QUIMBO_REQUIRE_PATH(fixture("c6x", "sp_reload"));
  const auto seen = run_program(fixture("c6x", "sp_reload"));
  const Seen& b = at(seen, 15);
  const auto& c = std::get<CruiseEntry>(b.shape.record);
  EXPECT_EQ(c.phase, kCruiseNoReload);  // the SPMASKR packet cleared A2
  EXPECT_EQ(c.ilc, 0u);
  EXPECT_EQ(c.next_boundary, c.t);
  EXPECT_EQ(c.ahead, 1u);
  const HookSettings on;
  cpu::CpuState s = b.state.clone();
  s.regs[2] = 1;  // A2 holds: the reload outcome
  const auto reload = derive_cruise(on, s, 0);
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->phase, kCruiseReload);
  EXPECT_FALSE(build_key_items({*reload}, std::nullopt, {}) == build_key_items(b.shape, std::nullopt, {}));
  s.rilc = 0;  // nothing left to reload from
  EXPECT_EQ(derive_cruise(on, s, 0)->phase, kCruiseNoReload);
  HookSettings unrefined;
  unrefined.cruise_refinement = false;
  EXPECT_FALSE(derive_cruise(unrefined, b.state, 0));
  // The ordinary boundaries before it are not refined.
  EXPECT_EQ(std::get<CruiseEntry>(at(seen, 13).shape.record).phase, kCruiseOrdinary);
}

// The descriptors of park_reload's kernel: each a park with tag 0, keyed by its figures, and
// every boundary's key distinct from its neighbours' (they are at different loop times).
TEST(HookShapes, ParkKeysFromTheKernel) {
  QUIMBO_REQUIRE_PATH(fixture("sploop_plan", "park_reload"));
  const auto seen = run_program(fixture("sploop_plan", "park_reload"));
  std::vector<KeyItems> keys;
  for (const Seen& b : seen) {
    if (b.kind != 'P') continue;
    const auto& d = std::get<cpu::ReloadDescriptor>(b.shape.record);
    EXPECT_EQ(b.shape.tag(), d.parked ? 1 : 0);
    const KeyItems k = build_key_items(b.shape, std::nullopt, {});
    ASSERT_EQ(k.count, 4u);
    EXPECT_EQ(k.items[0], (KeyItem{kShapeMark, d.t - d.last_launch, 0}));
    EXPECT_EQ(k.items[1], (KeyItem{d.run_len, d.ahead, 0}));
    EXPECT_EQ(k.items[2], (KeyItem{d.resume_in, d.pass_ended, 0}));
    keys.push_back(k);
  }
  ASSERT_EQ(keys.size(), 10u);
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_FALSE(keys[i] == keys[i - 1]) << i;
}

// ---- the variant census -------------------------------------------------------------------------

TEST(HookVariants, KeyText) {
  VariantKey k{1, 2, 6, 5, 0, 3, 0, 0, 1, 0};
  EXPECT_EQ(variant_text(k), "reload-drain-ii2-dyn6-fstg5-ph0-lip3-prev0-ahead0-parked");
  k = {2, 1, 3, 32, 4, 1, 2, 7, 0, 1};
  EXPECT_EQ(variant_text(k), "exit-drain-ii1-dyn3-fstg32-ph4-lip1-prev2-ahead7-refetch");
  k.phase = 0;
  k.refetch = 0;
  EXPECT_EQ(variant_text(k), "ordinary-ii1-dyn3-fstg32-ph4-lip1-prev2-ahead7");
}

TEST(HookVariants, OneRecordPerVariantKeepingTheFirst) {
  QUIMBO_REQUIRE_PATH(fixture("sploop_plan", "park_reload"));
  const auto seen = run_program(fixture("sploop_plan", "park_reload"));
  HookDiagnostics diagnostics;
  record_variant(nullptr, seen.front().state, cpu::ReloadDescriptor{});  // no record: nothing
  std::map<VariantKey, uint64_t> first;
  for (const Seen& b : seen)
    if (const auto* d = std::get_if<cpu::ReloadDescriptor>(&b.shape.record)) {
      record_variant(&diagnostics, b.state, *d);
      first.try_emplace(variant_key(*d), b.cycle);
    }
  ASSERT_EQ(diagnostics.variants.size(), first.size());
  ASSERT_GE(first.size(), 2u);
  for (const auto& [key, record] : diagnostics.variants) {
    EXPECT_EQ(record.key_text, variant_text(key));
    EXPECT_EQ(record.state.cycle, first.at(key));
  }
  // The same variant at another pc: still one record, with the first pc.
  const Seen& p = *std::find_if(seen.begin(), seen.end(), [](const Seen& b) { return b.kind == 'P'; });
  cpu::CpuState moved = p.state.clone();
  moved.pc += 0x100;
  const auto& d = std::get<cpu::ReloadDescriptor>(p.shape.record);
  record_variant(&diagnostics, moved, d);
  EXPECT_EQ(diagnostics.variants.size(), first.size());
  char pc[16];
  std::snprintf(pc, sizeof pc, "0x%x", p.pc);
  EXPECT_EQ(diagnostics.variants.at(variant_key(d)).pc_text, pc);
  EXPECT_EQ(diagnostics.variants.at(variant_key(d)).to_next_event, d.resume_in);
}

}  // namespace
}  // namespace quimbo::emu
