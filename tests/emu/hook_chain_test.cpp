// Straight chains: code that runs on into a SPLOOP and from the loop into the code behind it is
// one translation, so that one native run covers what took one run per loop and per stretch of
// code between them, and the program ends in the interpreter's state either way. A pc the hook
// leaves to the interpreter ends the chain before it.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "c6x_image.hpp"
#include "cpu/interp/step.hpp"
#include "emu/translate_hook/boundary.hpp"
#include "emu/translate_hook/hook.hpp"
#include "emu/translate_hook/hotness.hpp"
#include "shared_data.hpp"
#include "translate/plan/unit.hpp"

namespace quimbo::emu {
namespace {

// loop_chain.s: the outer pass sets up ILC and runs into the SPLOOP at `first`, the code behind
// it sets up the SPLOOP at `second`, and the code behind that ends in the predicated branch back
// to `outer`.
constexpr uint32_t kOuter = 0x10000c;
constexpr uint32_t kFirst = 0x100018;
constexpr uint32_t kSecond = 0x100034;
constexpr uint32_t kPasses = 16;
const char* const kProgram = "loop_chain.elf";
// Packets per boundary: a run with a SPLOOP node asks for its static cycles and a margin that
// covers any loop count.
constexpr uint64_t kBudget = uint64_t{1} << 24;

struct Ran {
  cpu::CpuState end;
  std::vector<std::vector<uint8_t>> memory;  // every mapping's bytes at the end
  uint64_t steps = 0;                        // packets the interpreter ran
};

// `setup` may add mappings and set registers before the first step. A fault of the interpreter
// ends the run: it fails the test unless `faulted` is given, which then tells of it.
// `budget` is the packets each boundary may run; the run stops at `cycles`.
Ran run(TranslateHook* hook, const char* program = kProgram,
        const std::function<void(quimbo::test::C6xRun&)>& setup = {}, bool* faulted = nullptr,
        uint64_t budget = kBudget, uint64_t cycles = 50000) {
  quimbo::test::C6xRun r;
  EXPECT_TRUE(quimbo::test::load_c6x_image(quimbo::test::repo_fixtures_dir() / "hook" / program, r));
  if (setup) setup(r);
  cpu::CpuState& s = r.state;
  uint64_t steps = 0;
  while (s.cycle < cycles) {
    cpu::commit_due_writes(s);
    if (s.pc == cpu::kReturnSentinel) break;
    if (hook && translate_hook_at_boundary(*hook, s, r.mem, budget).handled) continue;
    const bool fault = cpu::step(s, r.mem, {r.census, false}).is_fault();
    ++steps;
    if (faulted != nullptr) *faulted = fault;
    EXPECT_TRUE(!fault || faulted != nullptr);
    if (fault) break;
  }
  Ran out{s, {}, steps};
  for (const cpu::Mapping& m : r.mem.mappings()) out.memory.push_back(m.data);
  return out;
}

// The translation filed at pc (the first), or null.
const translate::Translation* filed_at(const TranslateHook& hook, uint32_t pc) {
  for (const auto& map : hook.translation_maps)
    if (const auto it = map.find(pc); it != map.end())
      for (const MapEntry& m : it->second)
        if (m.translation) return &m.translation->translation;
  return nullptr;
}

TEST(HookChain, TheCodeBesideALoopRunsWithItInOneNativeRun) {
  QUIMBO_REQUIRE_PATH(quimbo::test::repo_fixtures_dir() / "hook" / kProgram);
  const Ran interpreted = run(nullptr);
  ASSERT_EQ(interpreted.end.pc, cpu::kReturnSentinel);

  // The planner's chain from the top: the region, the first loop, the code between, the second
  // loop and the code behind it (whose exit is the branch), each node entered where the one
  // before it leaves.
  {
    quimbo::test::C6xRun r;
    ASSERT_TRUE(quimbo::test::load_c6x_image(quimbo::test::repo_fixtures_dir() / "hook" / kProgram, r));
    const auto chain = translate::chain_unit(r.mem, kOuter, translate::TranslateEnv{}, 8);
    ASSERT_TRUE(chain);
    const auto& nodes = chain->nodes;
    ASSERT_EQ(nodes.size(), 5u);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const bool launch = std::holds_alternative<translate::SpLoopLaunch>(nodes[i].plan);
      EXPECT_EQ(launch, i == 1 || i == 3) << i;
      if (i == 0) continue;
      EXPECT_EQ(translate::node_entry_pc(nodes[i].plan), translate::node_exit_pc(nodes[i - 1].plan)) << i;
      ASSERT_EQ(nodes[i - 1].edges.size(), 1u);
      EXPECT_EQ(nodes[i - 1].edges[0].target, i);
    }
    EXPECT_EQ(translate::node_entry_pc(nodes[1].plan), kFirst);
    EXPECT_EQ(translate::node_entry_pc(nodes[3].plan), kSecond);
    EXPECT_TRUE(nodes.back().edges.empty());
    // The node cap ends it.
    const auto capped = translate::chain_unit(r.mem, kOuter, translate::TranslateEnv{}, 3);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->nodes.size(), 3u);
    // A cap of one leaves no chain, and hands back the node planned at the top.
    std::optional<translate::NodePlan> lone;
    EXPECT_FALSE(translate::chain_unit(r.mem, kOuter, translate::TranslateEnv{}, 1, {}, &lone));
    ASSERT_TRUE(lone);
    EXPECT_EQ(translate::node_entry_pc(*lone), kOuter);
    // A pc left out ends the chain before it; its edges end with the last node kept.
    const auto cut = translate::chain_unit(r.mem, kOuter, translate::TranslateEnv{}, 8,
                                           [](uint32_t pc) { return pc == kSecond; });
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->nodes.size(), 3u);
    EXPECT_TRUE(cut->nodes.back().edges.empty());
    lone.reset();
    EXPECT_FALSE(translate::chain_unit(r.mem, kOuter, translate::TranslateEnv{}, 8,
                                       [](uint32_t pc) { return pc == kFirst; }, &lone));
    ASSERT_TRUE(lone);
    EXPECT_EQ(translate::node_exit_pc(*lone), kFirst);
  }

  struct Case {
    const char* name;
    bool chains;
    std::vector<uint32_t> deny;
    uint32_t most_nodes;  // of any translation the hook made, at most
  } cases[] = {
      {"chained", true, {}, 5},
      {"chains off", false, {}, 2},
      {"second loop denied", true, {kSecond}, 3},
  };
  uint64_t runs[2] = {0, 0};  // chained, chains off
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookSettings settings;
    settings.hot_cycles = 0;
    settings.straight_chains = c.chains;
    settings.deny_pcs = c.deny;
    auto hook = new_translate_hook(settings, false, default_jit_factory());
    const Ran ran = run(hook.get());
    EXPECT_EQ(ran.end.pc, cpu::kReturnSentinel);
    EXPECT_EQ(ran.end.cycle, interpreted.end.cycle);
    EXPECT_EQ(ran.end.regs, interpreted.end.regs);
    EXPECT_EQ(ran.memory, interpreted.memory);
    uint32_t most = 0;
    for (const auto& map : hook->translation_maps)
      for (const auto& [pc, entries] : map)
        for (const MapEntry& m : entries)
          if (m.translation) most = std::max(most, m.translation->translation.node_count);
    // The whole chain when nothing cuts it; else none through the denied loop (or, with chains
    // off, nothing longer than a launch with its code behind it).
    if (c.chains && c.deny.empty()) {
      EXPECT_EQ(most, c.most_nodes);
    } else {
      EXPECT_LE(most, c.most_nodes);
    }
    if (c.deny.empty()) runs[c.chains ? 0 : 1] = hook->native_runs;
    if (!c.deny.empty()) {
      EXPECT_EQ(filed_at(*hook, kSecond), nullptr);
    }
  }
  // One run per outer pass once chained (and one for the return), against one per loop and per
  // stretch of code between them without.
  EXPECT_LE(runs[0], kPasses + 1);
  EXPECT_GE(runs[1], 4 * kPasses);
}

// predicated_chain.s: the outer pass issues a predicated load whose write lands inside the
// SPLOOP at 0x100030, and flips the predicate every pass, so that the loop is entered with the
// write in flight on one pass and without it on the next.
TEST(HookChain, APredicatedWriteInFlightIsCarriedIntoTheLoopInOneNativeRun) {
  const char* const program = "predicated_chain.elf";
  QUIMBO_REQUIRE_PATH(quimbo::test::repo_fixtures_dir() / "hook" / program);
  constexpr uint32_t kLoadingOuter = 0x10001c;
  const Ran interpreted = run(nullptr, program);
  ASSERT_EQ(interpreted.end.pc, cpu::kReturnSentinel);
  // The load went through on half the passes: B5 stepped over 8 of the source words.
  {
    quimbo::test::C6xRun r;
    ASSERT_TRUE(quimbo::test::load_c6x_image(quimbo::test::repo_fixtures_dir() / "hook" / program, r));
    cpu::CpuState& s = r.state;
    while (s.pc != kLoadingOuter) {
      cpu::commit_due_writes(s);
      ASSERT_FALSE(cpu::step(s, r.mem, {r.census, false}).is_fault());
    }
    EXPECT_EQ(interpreted.end.regs[cpu::reg_index(1, 5)] - s.regs[cpu::reg_index(1, 5)], 32u);
  }

  HookSettings settings;
  settings.hot_cycles = 0;
  auto hook = new_translate_hook(settings, false, default_jit_factory());
  const Ran ran = run(hook.get(), program);
  EXPECT_EQ(ran.end.pc, cpu::kReturnSentinel);
  EXPECT_EQ(ran.end.cycle, interpreted.end.cycle);
  EXPECT_EQ(ran.end.regs, interpreted.end.regs);
  EXPECT_EQ(ran.memory, interpreted.memory);
  // The pass from the top through the loop to the branch back is one translation.
  const translate::Translation* top = filed_at(*hook, kLoadingOuter);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->node_count, 3u);
  EXPECT_LE(hook->native_runs, kPasses + 2);
}

// kernel_range.s: two SPLOOP stores whose ranges the test places in two adjacent writable
// mappings, X and Y. A kernel store whose base steps only by its own update is checked once for
// all its trips; the check must fail for a range that runs from X into Y, and must not be made
// for a base that another write of the body also moves (the second loop: B7 added every trip).
// Each case ends in the interpreter's registers and memory.
TEST(HookChain, KernelStoresCheckedBeforeTheLoopStayInTheirRegion) {
  const char* const program = "kernel_range.elf";
  QUIMBO_REQUIRE_PATH(quimbo::test::repo_fixtures_dir() / "hook" / program);
  constexpr uint32_t kX = 0x20000000, kY = 0x20000100, kSize = 0x100;
  struct Case {
    const char* name;
    uint32_t first_from, first_trips;   // B6, B0
    uint32_t second_from, second_trips;  // B8, B1
    uint32_t second_extra;              // B7
  } cases[] = {
      {"inside X", kX, 32, kY, 8, 0},
      {"from X into Y", kX + 0xc0, 32, kY + 0x80, 8, 0},
      {"moved by another write from X into Y", kX, 8, kX, 48, 4},
      {"moved by another write inside X", kX, 8, kX, 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto setup = [&](quimbo::test::C6xRun& r) {
      ASSERT_TRUE(r.mem.map_region(kX, std::vector<uint8_t>(kSize), true));
      ASSERT_TRUE(r.mem.map_region(kY, std::vector<uint8_t>(kSize), true));
      auto& regs = r.state.regs;
      regs[cpu::reg_index(0, 2)] = 6;  // outer passes
      regs[cpu::reg_index(0, 5)] = 0x100;
      regs[cpu::reg_index(0, 6)] = 0x200;
      regs[cpu::reg_index(1, 6)] = c.first_from;
      regs[cpu::reg_index(1, 0)] = c.first_trips;
      regs[cpu::reg_index(1, 8)] = c.second_from;
      regs[cpu::reg_index(1, 1)] = c.second_trips;
      regs[cpu::reg_index(1, 7)] = c.second_extra;
    };
    const Ran interpreted = run(nullptr, program, setup);
    ASSERT_EQ(interpreted.end.pc, cpu::kReturnSentinel);
    HookSettings settings;
    settings.hot_cycles = 0;
    auto hook = new_translate_hook(settings, false, default_jit_factory());
    const Ran ran = run(hook.get(), program, setup);
    EXPECT_EQ(ran.end.pc, cpu::kReturnSentinel);
    EXPECT_EQ(ran.end.cycle, interpreted.end.cycle);
    EXPECT_EQ(ran.end.regs, interpreted.end.regs);
    EXPECT_EQ(ran.memory, interpreted.memory);
    EXPECT_GT(hook->native_runs, 0u);
  }
}

// loop_fault.s: a loop's packet loads through *A4++ and stores through *B4++; the words mapped at
// A4 run out before the trips do, so the load of one trip misses every mapping, calls its
// routine and faults, with the packet's store and count beside it. The translated loop leaves
// at once with the trips before it committed and that trip's store undone; the interpreter then
// faults at the same packet, in the state it would have reached alone.
TEST(HookChain, ARoutineFaultInALoopPacketEndsWhereTheInterpreterFaults) {
  const char* const program = "loop_fault.elf";
  QUIMBO_REQUIRE_PATH(quimbo::test::repo_fixtures_dir() / "hook" / program);
  constexpr uint32_t kX = 0x20000000, kY = 0x20001000;
  for (const uint32_t words : {0u, 1u, 5u, 12u}) {
    SCOPED_TRACE("words at A4: " + std::to_string(words));
    const auto setup = [&](quimbo::test::C6xRun& r) {
      if (words != 0) {
        ASSERT_TRUE(r.mem.map_region(kX, std::vector<uint8_t>(4 * words, 0x5a), true));
      }
      ASSERT_TRUE(r.mem.map_region(kY, std::vector<uint8_t>(0x100), true));
      auto& regs = r.state.regs;
      regs[cpu::reg_index(0, 4)] = kX;
      regs[cpu::reg_index(1, 4)] = kY;
      regs[cpu::reg_index(1, 0)] = 40;  // trips
      regs[cpu::reg_index(1, 6)] = 100;
    };
    bool interpreter_faulted = false;
    const Ran interpreted = run(nullptr, program, setup, &interpreter_faulted);
    ASSERT_TRUE(interpreter_faulted);
    HookSettings settings;
    settings.hot_cycles = 0;
    auto hook = new_translate_hook(settings, false, default_jit_factory());
    bool faulted = false;
    const Ran ran = run(hook.get(), program, setup, &faulted);
    EXPECT_TRUE(faulted);
    EXPECT_EQ(ran.end.pc, interpreted.end.pc);
    EXPECT_EQ(ran.end.cycle, interpreted.end.cycle);
    EXPECT_EQ(ran.end.regs, interpreted.end.regs);
    EXPECT_EQ(ran.memory, interpreted.memory);
    if (words > 1) {
      EXPECT_GT(hook->native_cycles, 0u);
    }
  }
}

// loop_rounds.s: loop_chain's passes with their counts and destination in registers. Once the
// runs from the top keep ending there, the chain from the top to the branch back is translated
// looped and goes round in one native run for as long as the branch is taken, the budget covers
// a round and its stores are kept. Each case ends in the interpreter's state: its fault, pc,
// cycle, registers and memory.
TEST(HookChain, AChainThatKeepsComingBackGoesRoundInOneNativeRun) {
  const char* const program = "loop_rounds.elf";
  QUIMBO_REQUIRE_PATH(quimbo::test::repo_fixtures_dir() / "hook" / program);
  constexpr uint32_t kTop = 0x100000, kX = 0x20000000;
  // A round: the region, the first loop, the code between, the second loop and the code behind.
  constexpr uint32_t kNodes = 5;
  struct Case {
    const char* name;
    uint32_t passes, first_trips, second_trips;  // A2, B6, B7
    uint32_t mapped;                             // bytes at X, where B4 starts
    uint64_t budget;                             // packets per boundary
    bool faults;
    uint32_t least_runs, most_runs;  // native runs
  } cases[] = {
      // The self-exit rule's runs, then one for all the rest.
      {"every round in one run", 16, 4, 3, 0x400, kBudget, false, 0, kSelfExitRuns + 2},
      // Seven stores a pass: the 65th store, in the tenth pass, is past the mapping. The looped
      // run faults there and is undone whole; the top is then translated without the loop, one
      // run a pass at most, up to the pass that faults.
      {"stores run out in a later round", 16, 4, 3, 0x100, kBudget, true, 0, kSelfExitRuns + 1 + 16},
      // Less than two rounds' need beyond the margin: a looped run makes at most two rounds.
      {"a budget for a few rounds", 16, 4, 3, 0x400, kSploopBudgetMargin + 64, false, kSelfExitRuns + 4, 16},
      // 40,000 stores a pass: the store journal would fill in the fourth round of a looped run,
      // which stops after the third (the journal lacks room for another as large); the next run
      // goes on from there.
      {"the journal would fill in a later round", 8, 20000, 20000, 8 * 40000 * 4, kBudget, false, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto setup = [&](quimbo::test::C6xRun& r) {
      ASSERT_TRUE(r.mem.map_region(kX, std::vector<uint8_t>(c.mapped), true));
      auto& regs = r.state.regs;
      regs[cpu::reg_index(0, 2)] = c.passes;
      regs[cpu::reg_index(1, 6)] = c.first_trips;
      regs[cpu::reg_index(1, 7)] = c.second_trips;
      regs[cpu::reg_index(1, 4)] = kX;
    };
    constexpr uint64_t kCycles = 2'000'000;
    bool interpreter_faulted = false;
    const Ran interpreted = run(nullptr, program, setup, &interpreter_faulted, c.budget, kCycles);
    ASSERT_EQ(interpreter_faulted, c.faults);
    if (!c.faults) {
      ASSERT_EQ(interpreted.end.pc, cpu::kReturnSentinel);
    }
    HookSettings settings;
    settings.hot_cycles = 0;
    auto hook = new_translate_hook(settings, false, default_jit_factory());
    bool faulted = false;
    const Ran ran = run(hook.get(), program, setup, &faulted, c.budget, kCycles);
    EXPECT_EQ(faulted, c.faults);
    EXPECT_EQ(ran.end.pc, interpreted.end.pc);
    EXPECT_EQ(ran.end.cycle, interpreted.end.cycle);
    EXPECT_EQ(ran.end.regs, interpreted.end.regs);
    EXPECT_EQ(ran.memory, interpreted.memory);
    if (!c.faults) {
      const translate::Translation* top = filed_at(*hook, kTop);
      ASSERT_NE(top, nullptr);
      EXPECT_TRUE(top->looped);
      EXPECT_EQ(top->node_count, kNodes);
      // The looped runs count the packets they stood for as the runs of each loop and each
      // stretch of code between do, which go through none of the looped shape's counting.
      HookSettings apart = settings;
      apart.straight_chains = false;
      auto separate = new_translate_hook(apart, false, default_jit_factory());
      const Ran one_by_one = run(separate.get(), program, setup, nullptr, c.budget, kCycles);
      EXPECT_EQ(ran.steps + hook->native_packets, one_by_one.steps + separate->native_packets);
    }
    EXPECT_GE(hook->native_runs, c.least_runs);
    EXPECT_LE(hook->native_runs, c.most_runs);
    // Only the looped run that faulted keeps the top from being translated looped again.
    EXPECT_EQ(hook->round_faulted.contains(kTop), c.faults);
    // Every pass ran natively but the one that faults; no run filled the journal (which a run
    // that did would have grown).
    EXPECT_GE(hook->native_cycles + (c.faults ? 32 : 0), interpreted.end.cycle);
    EXPECT_EQ(hook->journal.size(), kJournalEntries);
  }
}

// Runs `program` from `setup` with the hook in the first tier and in the hot tier (compiled at
// once, without a defer) and expects each run to end in the interpreter's state: its fault, pc,
// cycle, registers and every mapping's bytes, with some of it run natively.
void expect_tiers_end_as_interpreted(const char* program, const std::function<void(quimbo::test::C6xRun&)>& setup,
                                     const Ran& interpreted, bool interpreter_faulted) {
  struct Tier {
    const char* name;
    uint64_t hot_cycles;
  } tiers[] = {{"first tier", 0}, {"hot tier", 10}};
  for (const Tier& t : tiers) {
    SCOPED_TRACE(t.name);
    HookSettings settings;
    settings.hot_cycles = t.hot_cycles;
    settings.defer_hot_compiles = false;
    auto hook = new_translate_hook(settings, false, default_jit_factory());
    bool faulted = false;
    const Ran ran = run(hook.get(), program, setup, &faulted);
    EXPECT_EQ(faulted, interpreter_faulted);
    EXPECT_EQ(ran.end.pc, interpreted.end.pc);
    EXPECT_EQ(ran.end.cycle, interpreted.end.cycle);
    EXPECT_EQ(ran.end.regs, interpreted.end.regs);
    EXPECT_EQ(ran.memory, interpreted.memory);
    EXPECT_GT(hook->native_runs, 0u);
  }
}

// access_window.s: straight code whose loads and stores through one base register are checked
// together against one region. The cases place the span across two adjacent mappings, misalign
// the base, store into a read-only mapping, and load a new base that runs off the end of every
// mapping; in each pass A4 is also set by a load and by an MPYU, whose results land later than
// the grouping takes them to, so that some accesses are made from another base than the one
// their group was checked from (the last of them from no mapping at all). Every case ends where
// the interpreter ends, in both tiers of translated code.
TEST(HookChain, AccessesCheckedTogetherFromOneBaseGiveTheInterpretersState) {
  const char* const program = "access_window.elf";
  QUIMBO_REQUIRE_PATH(quimbo::test::repo_fixtures_dir() / "hook" / program);
  // The read-only mapping has a page of the direct-memory table to itself, so that a window
  // there meets its entry first and not the spill chain behind X's.
  constexpr uint32_t kX = 0x20000000, kY = 0x20000100, kPointer = 0x20001000, kReadOnly = 0x20100000,
                     kW = 0x30000000;
  const auto pattern = [](uint8_t seed) {
    std::vector<uint8_t> bytes(0x100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    return bytes;
  };
  struct Case {
    const char* name;
    uint32_t base;      // A7: each pass's first base
    uint32_t loaded;    // the base loaded from *A6
    uint32_t factor;    // A8: A8 * 0x8000 is the base MPYU makes
    bool faults;
  } cases[] = {
      {"inside X", kX + 0x40, kX + 0x80, 0x6000, false},
      {"from X into Y", kX + 0xf0, kY + 0x40, 0x6000, false},
      {"misaligned base", kX + 0x42, kX + 0x80, 0x6000, false},
      {"loaded base runs off Y", kX + 0x40, kY + 0xfc, 0x6000, true},
      {"product base unmapped", kX + 0x40, kX + 0x80, 0x5000, true},
      {"stores into a read-only mapping", kReadOnly + 0x40, kX + 0x80, 0x6000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto setup = [&](quimbo::test::C6xRun& r) {
      ASSERT_TRUE(r.mem.map_region(kX, pattern(1), true));
      ASSERT_TRUE(r.mem.map_region(kY, pattern(2), true));
      ASSERT_TRUE(r.mem.map_region(kW, pattern(3), true));
      ASSERT_TRUE(r.mem.map_region(kReadOnly, pattern(4), false));
      std::vector<uint8_t> pointer(4);
      for (unsigned i = 0; i < 4; ++i) pointer[i] = static_cast<uint8_t>(c.loaded >> (8 * i));
      ASSERT_TRUE(r.mem.map_region(kPointer, pointer, false));
      auto& regs = r.state.regs;
      regs[cpu::reg_index(0, 2)] = 12;  // passes
      regs[cpu::reg_index(0, 5)] = 0x1000;
      regs[cpu::reg_index(0, 6)] = kPointer;
      regs[cpu::reg_index(0, 7)] = c.base;
      regs[cpu::reg_index(0, 8)] = c.factor;  // 0x6000 * A9 = kW
      regs[cpu::reg_index(0, 9)] = 0x8000;
    };
    bool interpreter_faulted = false;
    const Ran interpreted = run(nullptr, program, setup, &interpreter_faulted);
    ASSERT_EQ(interpreter_faulted, c.faults);
    if (!c.faults) {
      ASSERT_EQ(interpreted.end.pc, cpu::kReturnSentinel);
    }
    expect_tiers_end_as_interpreted(program, setup, interpreted, c.faults);
  }
}

// float_fixes.s: float results that feed only further float arithmetic and compares, whose
// flushes and NaN patterns the translation leaves out, beside results that are stored and keep
// theirs. Each case puts the products in the band the fixes are for: denormal products (which
// the sums and products behind them must read as zeros of their signs), a denormal sum that is
// stored, NaN products (whose sign a product behind them reads) and a NaN operand.
TEST(HookChain, FloatResultsWithoutTheirFixesGiveTheInterpretersState) {
  const char* const program = "float_fixes.elf";
  QUIMBO_REQUIRE_PATH(quimbo::test::repo_fixtures_dir() / "hook" / program);
  constexpr uint32_t kOutA = 0x20000000, kOutB = 0x20000100;
  const auto bits = [](float f) { return std::bit_cast<uint32_t>(f); };
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    uint32_t x, y, z, w;  // A4/B4, A5/B5, A6/B6, A7
  } cases[] = {
      {"normal values", bits(1.5f), bits(2.0f), bits(0.25f), bits(-3.0f)},
      {"denormal product", bits(1e-20f), bits(1e-20f), bits(-0.0f), bits(1e30f)},
      {"negative denormal product", bits(-1e-20f), bits(1e-20f), bits(-0.0f), bits(-1e30f)},
      {"denormal sum", bits(1.25f), bits(0x1p-125f), bits(-0x1p-125f), bits(0x1p100f)},
      {"NaN product", bits(inf), bits(0.0f), bits(1.0f), bits(-1.0f)},
      {"NaN operand", 0xFFC00001u, bits(2.0f), bits(1.0f), bits(-1.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto setup = [&](quimbo::test::C6xRun& r) {
      ASSERT_TRUE(r.mem.map_region(kOutA, std::vector<uint8_t>(0x100, 0xAA), true));
      ASSERT_TRUE(r.mem.map_region(kOutB, std::vector<uint8_t>(0x100, 0xBB), true));
      auto& regs = r.state.regs;
      regs[cpu::reg_index(0, 2)] = 12;  // passes
      for (unsigned side = 0; side < 2; ++side) {
        regs[cpu::reg_index(side, 4)] = c.x;
        regs[cpu::reg_index(side, 5)] = c.y;
        regs[cpu::reg_index(side, 6)] = c.z;
      }
      regs[cpu::reg_index(0, 7)] = c.w;
      regs[cpu::reg_index(0, 10)] = kOutA;
      regs[cpu::reg_index(1, 10)] = kOutB;
    };
    const Ran interpreted = run(nullptr, program, setup);
    ASSERT_EQ(interpreted.end.pc, cpu::kReturnSentinel);
    expect_tiers_end_as_interpreted(program, setup, interpreted, false);
  }
}

}  // namespace
}  // namespace quimbo::emu
