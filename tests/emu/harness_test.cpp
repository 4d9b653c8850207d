// The call harness on hand-written routines (tests/fixtures/engine/harness.s, linked as a
// shared object like the real modules and wrapped in the ZDL container here).
#include "emu/harness/harness.hpp"

#include <gtest/gtest.h>

#include "cpu/interp/step.hpp"
#include "emu/harness/loop_watch.hpp"

#include "module_builder.hpp"
#include "shared_data.hpp"

namespace qe = quimbo::emu;

namespace {

constexpr unsigned A4 = 4;

std::vector<std::uint8_t> module_file() {
  return quimbo::test::zdl_file(quimbo::test::read_file(quimbo::test::repo_fixtures_dir() / "engine/harness.so"));
}

qe::Engine world_engine() {
  auto e = qe::build_engine(module_file());
  EXPECT_TRUE(e) << e.error().text();
  EXPECT_TRUE(qe::map_effect_world(*e, qe::Flavour::Zdl));
  EXPECT_TRUE(qe::map_stub_window(*e));
  return std::move(*e);
}

uint32_t sym(const qe::Engine& e, std::string_view name) {
  for (const auto& s : e.image.symbols) {
    if (s.name == name) return s.value;
  }
  ADD_FAILURE() << "no symbol " << name;
  return 0;
}

qe::EngineResult<qe::CallOutcome> call(qe::Engine& e, std::string_view fn, std::vector<uint32_t> args,
                                       uint64_t budget = 100000, qe::CallKind kind = qe::CallKind::Handler) {
  return qe::call_module_function(e, sym(e, fn), args, budget, kind);
}

}  // namespace

TEST(Harness, ReturnSentinelEntryReturnsAtOnce) {
  qe::Engine e = world_engine();
  const uint32_t five[] = {5};
  auto r = qe::call_module_function(e, 0xFFFFFFF0, five, 10, qe::CallKind::Handler);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ret, 5u);
  EXPECT_EQ(r->census.cycles, 0u);
  EXPECT_EQ(r->census.packets, 0u);
  r = qe::call_module_function(e, 0xFFFFFFF0, {}, 0, qe::CallKind::Strict);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ret, 0u);
}

TEST(Harness, ArgumentsDataPageAndFreshRegisters) {
  qe::Engine e = world_engine();
  std::vector<uint32_t> eleven;
  for (uint32_t i = 1; i <= 11; ++i) eleven.push_back(i);
  auto r = call(e, "sum10", eleven);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ret, 55u);  // the eleventh is placed nowhere
  r = call(e, "sum10", {1, 2, 3});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ret, 6u);
  r = call(e, "sum10", {});  // nothing of the previous call's registers remains
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ret, 0u);
  r = call(e, "data_page", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ret, sym(e, "__TI_STATIC_BASE") + 0x1234);
  EXPECT_GT(r->census.packets, 0u);
  EXPECT_GT(r->census.by_mnemonic.size(), 0u);  // kind 2 counts instruction texts
  EXPECT_EQ(qe::current_service_state(), e.service_state);
}

TEST(Harness, BudgetsCountStepsAndHostCallsCountOne) {
  qe::Engine e = world_engine();
  auto r = call(e, "spin", {}, 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), qe::EngineError::budget(5000));
  EXPECT_EQ(r.error().text(), "execution budget exhausted after 5000 cycles");
  EXPECT_EQ(e.cpu.cycle, 5000u);  // the working state went back to the engine
  EXPECT_EQ(e.call_log.census.cycles, 5000u);
  r = call(e, "empty", {}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), qe::EngineError::budget(0));
  EXPECT_EQ(e.cpu.pc, sym(e, "empty"));
  // divi_b3 runs some cycles and one host call: it needs exactly cycles + 1 steps.
  r = call(e, "divi_b3", {7, uint32_t(-2)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(int32_t(r->ret), -3);
  const uint64_t cycles = e.cpu.cycle;
  EXPECT_TRUE(call(e, "divi_b3", {7, 2}, cycles + 1));
  EXPECT_EQ(call(e, "divi_b3", {7, 2}, cycles).error(), qe::EngineError::budget(cycles));
  // A call whose entry is a stub runs that routine and returns: one step, no cycle.
  const uint32_t args[] = {7, 2};
  r = qe::call_module_function(e, *qe::host_call_address(e.host_calls, "__divi"), args, 1, qe::CallKind::Handler);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ret, 3u);
  EXPECT_EQ(r->census.cycles, 0u);
}

TEST(Harness, HostCallResumeWays) {
  qe::Engine e = world_engine();
  auto r = call(e, "divi_no_b3", {9, 2}, 100000, qe::CallKind::Record);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ret, 5u);  // resumed where the branch landed, which adds 1
  std::vector<std::string> helper;
  for (const auto& t : r->records) {
    if (!t.notes.empty() && t.notes[0] == "HELPER") helper = t.texts;
  }
  ASSERT_EQ(helper.size(), 1u);
  EXPECT_NE(helper[0].find("HELPER __c6xabi_divi -> ret 0x"), std::string::npos) << helper[0];
  EXPECT_NE(helper[0].find("[via=helper_return B3=0x00000000 helper_return=0x"), std::string::npos) << helper[0];
  EXPECT_NE(helper[0].find("A4=0x00000009 B4=0x00000002"), std::string::npos) << helper[0];
  r = call(e, "divi_b3", {9, 2}, 100000, qe::CallKind::Record);
  ASSERT_TRUE(r);
  for (const auto& t : r->records) {
    if (!t.notes.empty() && t.notes[0] == "HELPER") {
      EXPECT_NE(t.texts[0].find("[via=B3 B3=0x"), std::string::npos) << t.texts[0];
      ASSERT_EQ(t.changes.size(), 1u);  // only A4 changed
      EXPECT_EQ(t.changes[0].reg, 4);
      EXPECT_EQ(t.changes[0].new_, 4u);
    }
  }
}

TEST(Harness, RecordedCopyListsItsStores) {
  qe::Engine e = world_engine();
  ASSERT_TRUE(e.memory.write_u32(qe::kArenaBase, 0x00332211));
  e.memory.watch_read(qe::kArenaBase);
  e.memory.watch_write(qe::kArenaBase + 0x100);
  auto r = call(e, "copy", {qe::kArenaBase + 0x100, qe::kArenaBase, 3}, 100000, qe::CallKind::Record);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ret, qe::kArenaBase + 0x100);
  EXPECT_EQ(*e.memory.read_u32(qe::kArenaBase + 0x100), 0x00332211u);
  const quimbo::cpu::TraceStep* h = nullptr;
  for (const auto& t : r->records) {
    if (!t.notes.empty() && t.notes[0] == "HELPER") h = &t;
  }
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->notes, (std::vector<std::string>{"HELPER", "HELPER-STB", "HELPER-STB", "HELPER-STB"}));
  ASSERT_EQ(h->texts.size(), 4u);
  EXPECT_EQ(h->texts[1], "HELPER-STB @0x20100100=0x00000011");
  EXPECT_EQ(h->texts[3], "HELPER-STB @0x20100102=0x00000033");
  EXPECT_TRUE(h->changes.empty());
  // The copy read the watched source word three times (one byte each).
  ASSERT_EQ(h->watched.size(), 1u);
  EXPECT_EQ(h->watched[0].addr, qe::kArenaBase);
  EXPECT_EQ(h->watched[0].reads, 3u);
  EXPECT_EQ(e.call_log.records.size(), r->records.size());
  EXPECT_FALSE(e.memory.probes() && e.memory.probes()->store_log);  // disarmed again
}

TEST(Harness, FaultsKeepTheEngineState) {
  qe::Engine e = world_engine();
  ASSERT_TRUE(call(e, "sum10", {1, 2}));
  const auto before = e.cpu.regs;
  auto r = call(e, "load_unmapped", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "memory access at 0x30000000: unmapped read");
  EXPECT_EQ(e.cpu.regs, before);
  EXPECT_TRUE(e.cpu.decode_cache.empty());
  e.memory.set_lenient(true);  // the caller's lenient mode turns the fault into a probe
  r = call(e, "load_unmapped", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ret, 0u);
  // Record keeps the records of a faulting call.
  e.memory.set_lenient(false);
  r = call(e, "load_unmapped", {}, 1000, qe::CallKind::Record);
  ASSERT_FALSE(r);
  EXPECT_FALSE(e.call_log.records.empty());
}

TEST(Harness, BareEngineGetsAStubWindowAtItsFirstCall) {
  auto e = qe::build_engine(module_file());
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->memory.range_mapped(qe::kStubBase, 4));
  for (int i = 0; i < 2; ++i) {
    const auto r = call(*e, "divi_b3", {100, 7}, qe::kDisplayBudget, qe::CallKind::Strict);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->ret, 14u);
  }
  EXPECT_TRUE(e->memory.range_mapped(qe::kStubBase, 16 * 32));
  EXPECT_EQ(*e->memory.read_u32(qe::kStubBase), 0u);  // zero-filled
}

// A host call made while another branch is in flight: a run-time helper resumes at B3 and lets
// the branch land when due; any other routine takes the branch at once.
TEST(Harness, HostCallInTheShadowOfAnotherBranch) {
  qe::Engine e = world_engine();
  auto r = call(e, "divi_shadow", {9, 2}, 100000, qe::CallKind::Record);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ret, 5u);
  std::string line;
  for (const auto& t : r->records) {
    if (!t.notes.empty() && t.notes[0] == "HELPER") line = t.texts[0];
  }
  EXPECT_NE(line.find("[via=pending-branch-shadow-resume "), std::string::npos) << line;
  e.host_calls.entries[*qe::host_call_index_at(e.host_calls, *qe::host_call_address(e.host_calls, "__c6xabi_divi"))]
      .rts_helper = false;
  r = call(e, "divi_shadow", {9, 2}, 100000, qe::CallKind::Record);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ret, 4u);
  for (const auto& t : r->records) {
    if (!t.notes.empty() && t.notes[0] == "HELPER") line = t.texts[0];
  }
  EXPECT_NE(line.find("[via=pending-branch-preempt "), std::string::npos) << line;
}

// A long copy is charged to the call's budget (one step per 32 bytes past the first 32).
TEST(Harness, LongCopiesAreChargedToTheBudget) {
  qe::Engine e = world_engine();
  ASSERT_TRUE(call(e, "copy", {qe::kArenaBase + 0x8000, qe::kArenaBase, 32}));
  const uint64_t short_steps = e.cpu.cycle + 1;
  EXPECT_TRUE(call(e, "copy", {qe::kArenaBase + 0x8000, qe::kArenaBase, 32}, short_steps));
  const uint32_t n = 0x8000;
  EXPECT_EQ(call(e, "copy", {qe::kArenaBase + 0x8000, qe::kArenaBase, n}, short_steps).error(),
            qe::EngineError::budget(short_steps));
  EXPECT_TRUE(call(e, "copy", {qe::kArenaBase + 0x8000, qe::kArenaBase, n}, short_steps + n / 32 - 1));
  // A count near 2^32 in lenient mode ends at the arena's end, within the budget's reach.
  e.memory.set_lenient(true);
  const auto r = call(e, "copy", {qe::kArenaBase, qe::kArenaBase + 0x80000, 0xFFFFFFF0}, 1'000'000);
  ASSERT_TRUE(r) << r.error().text();
}

namespace {

// A call stepped by hand the way the harness steps one, without the endless-loop watch (the
// routines make no host call): the reference that a watched call must match.
struct Stepped {
  quimbo::cpu::CpuState state;
  quimbo::cpu::ExecCensus census;
};

Stepped step_unwatched(qe::Engine& e, uint32_t entry, const std::vector<uint32_t>& args, uint64_t budget) {
  constexpr unsigned kArgRegs[] = {4, 36, 6, 38, 8, 40, 10, 42, 12, 44};
  Stepped out;
  quimbo::cpu::CpuState& w = out.state;
  for (std::size_t i = 0; i < args.size(); ++i) w.regs[kArgRegs[i]] = args[i];
  w.regs[35] = quimbo::cpu::kReturnSentinel;  // B3
  w.regs[46] = e.static_base;                 // B14
  w.regs[47] = qe::kStackTop;                 // B15
  w.pc = entry;
  for (uint64_t steps = 0;; ++steps) {
    quimbo::cpu::commit_due_writes(w, nullptr);
    if (w.pc == quimbo::cpu::kReturnSentinel || steps >= budget) break;
    const auto r = quimbo::cpu::step(w, e.memory, quimbo::cpu::CensusLink{out.census, true});
    EXPECT_FALSE(r.is_fault());
    if (r.is_fault()) break;
  }
  return out;
}

}  // namespace

// Calls that can only run out their budget end in the state, census and memory the whole
// budget of steps leaves, whether the watch skips their periods (a register loop that settles,
// a bare spin) or must not (a loop that counts in memory, one that stores the same word, one
// whose lenient reads are counted). The settling loop, entered so that its load is in flight
// where the watch skips, stops at each point of its six-cycle period once.
TEST(Harness, EndlessLoopsEndAsTheirWholeBudgetWould) {
  const uint64_t budget = 3 * qe::LoopWatch::kWatchFrom;
  struct Case {
    const char* fn;
    std::vector<uint32_t> args;
    uint64_t budget;
  };
  std::vector<Case> cases = {{"spin", {}, budget + 7},
                             {"settle", {0, 0xFFFFFFFF}, budget + 7},
                             {"count_in_memory", {}, budget + 7},
                             {"store_same", {}, budget + 7},
                             {"read_unmapped", {}, budget + 7}};
  for (uint64_t k = 0; k < 6; ++k) cases.push_back({"settle_late", {0, 0xFFFFFFFF}, budget + k});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.budget));
    qe::Engine watched = world_engine();
    qe::Engine plain = world_engine();
    watched.memory.set_lenient(true);
    plain.memory.set_lenient(true);
    const auto r = call(watched, c.fn, c.args, c.budget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), qe::EngineError::budget(c.budget));
    const Stepped ref = step_unwatched(plain, sym(plain, c.fn), c.args, c.budget);

    const quimbo::cpu::CpuState& w = watched.cpu;
    EXPECT_EQ(w.cycle, ref.state.cycle);
    EXPECT_EQ(w.pc, ref.state.pc);
    EXPECT_EQ(w.regs, ref.state.regs);
    EXPECT_EQ(w.pending, ref.state.pending);
    EXPECT_EQ(w.branches, ref.state.branches);
    EXPECT_EQ(w.idle_cycles, ref.state.idle_cycles);
    EXPECT_EQ(watched.call_log.census.by_mnemonic, ref.census.by_mnemonic);
    EXPECT_EQ(watched.call_log.census.packets, ref.census.packets);
    EXPECT_EQ(watched.call_log.census.cycles, ref.state.cycle);
    EXPECT_EQ(watched.memory.read_u32(qe::kStackTop - 8), plain.memory.read_u32(qe::kStackTop - 8));
    const quimbo::cpu::ProbeLog& p = *watched.memory.probes();
    EXPECT_EQ(p.lenient_reads, plain.memory.probes()->lenient_reads);
    EXPECT_EQ(p.probe_counts, plain.memory.probes()->probe_counts);
    EXPECT_FALSE(p.store_log);  // the watch's store log is gone with the call
  }
}
