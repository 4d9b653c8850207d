// The traced step: committed C6000 programs (tests/fixtures/c6x) run with step_traced, and the
// records of every cycle are compared with tables worked out by hand from each program's
// listing: the packet's words, the listing lines (fetched instructions, then the ones the SPLOOP
// buffer replayed), the committed register changes and the writes still in flight. Tracing
// must not change the run: every program ends exactly as it does under the untraced step.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c6x_image.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/interp/trace.hpp"
#include "shared_data.hpp"

namespace quimbo::cpu {
namespace {

std::filesystem::path program(const std::string& name) { return test::repo_fixtures_dir() / "c6x" / (name + ".elf"); }

std::string reg_name(unsigned side, unsigned reg) { return std::string(side ? "B" : "A") + std::to_string(reg); }

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// "A4 0x0->0x200000"
std::vector<std::string> change_texts(const std::vector<RegChange>& changes) {
  std::vector<std::string> out;
  for (const RegChange& c : changes) out.push_back(reg_name(c.side, c.reg) + " " + hex(c.old) + "->" + hex(c.new_));
  return out;
}

// "A5=0x200000 (2..3)": value, issued and due cycle.
std::vector<std::string> pending_texts(const std::vector<TracePending>& pending) {
  std::vector<std::string> out;
  for (const TracePending& p : pending)
    out.push_back(reg_name(p.side, p.reg) + "=" + hex(p.value) + " (" + std::to_string(p.issued) + ".." +
                  std::to_string(p.due) + ")");
  return out;
}

// The mnemonic a listing line starts with (after a replay head "sp|0x...| " and the "p0|" mark).
std::string leading_mnemonic(std::string text) {
  if (text.rfind("sp|", 0) == 0) text.erase(0, text.find("| ") + 2);
  if (text.rfind("p0|", 0) == 0) text.erase(0, 3);
  return text.substr(0, text.find_first_of(" "));
}

// Runs the program traced until it returns; one record per stepped cycle.
struct TracedRun {
  test::C6xRun run;
  ExecTrace trace;
  std::vector<TraceStep> steps;
};

void run_traced(TracedRun& t, uint64_t max_cycles = 20000) {
  while (t.run.state.cycle < max_cycles) {
    commit_due_writes(t.run.state, &t.trace.changes);
    if (t.run.state.pc == kReturnSentinel) {
      t.run.returned = true;
      break;
    }
    StepResult r = step_traced(t.run.state, t.run.mem, {t.run.census, true}, t.trace);
    if (r.is_fault()) {
      t.run.fault = r.fault();
      break;
    }
    ASSERT_TRUE(r.is_traced());
    t.steps.push_back(std::move(r.traced()));
  }
  flush_pending_writes(t.run.state);
}

struct Expected {
  uint64_t cycle;
  uint32_t pc;
  std::vector<uint32_t> words;
  std::vector<std::string> texts;
  std::vector<std::string> changes;
  std::optional<std::vector<std::string>> pending;  // absent: not checked
};

void check_steps(const std::vector<TraceStep>& got, const std::vector<Expected>& want) {
  ASSERT_GE(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const TraceStep& g = got[i];
    const Expected& w = want[i];
    SCOPED_TRACE("cycle " + std::to_string(w.cycle));
    EXPECT_EQ(g.cycle, w.cycle);
    EXPECT_EQ(g.pc, w.pc) << hex(g.pc);
    EXPECT_EQ(g.words, w.words);
    EXPECT_EQ(g.texts, w.texts);
    ASSERT_EQ(g.mnemonics.size(), g.texts.size());
    for (size_t k = 0; k < g.texts.size(); ++k) EXPECT_EQ(g.mnemonics[k], leading_mnemonic(g.texts[k]));
    EXPECT_EQ(change_texts(g.changes), w.changes);
    if (w.pending) {
      EXPECT_EQ(pending_texts(g.pending), *w.pending);
    }
    EXPECT_TRUE(g.notes.empty());
  }
}

// pred_store: predicated stores and loads; the p0| mark follows the predicate registers as each
// packet reads them (a write of the same packet is not seen yet).
TEST(TracedStep, PredicatedStoresProgram) {
  QUIMBO_REQUIRE_PATH(program("pred_store"));
  TracedRun t;
  ASSERT_TRUE(test::load_c6x_image(program("pred_store"), t.run));
  run_traced(t);
  ASSERT_FALSE(t.run.fault) << t.run.fault->display();
  ASSERT_TRUE(t.run.returned);
  ASSERT_EQ(t.steps.size(), 26u);

  using V = std::vector<std::string>;
  const V none;
  const V load_in_flight{"A2=0x1 (10..15)"};
  const std::vector<Expected> want = {
      {0, 0x100000, {0x02000028}, {"MVK"}, none, V{"A4=0x0 (0..1)"}},
      {1, 0x100004, {0x02001069, 0x000000aa}, {"MVKH", "MVK"}, none, V{"B0=0x1 (1..2)", "A4=0x200000 (1..2)"}},
      {2, 0x10000c, {0x080080a9, 0x0800812b, 0x02900fd8}, {"MVK", "MVK", "OR"}, {"A4 0x0->0x200000", "B0 0x0->0x1"},
       V{"A5=0x200000 (2..3)", "A16=0x101 (2..3)", "B16=0x102 (2..3)"}},
      {3, 0x100018, {0x090081a9, 0x00ffffab, 0x0a14a358}, {"MVK", "MVK", "MVK"},
       {"A16 0x0->0x101", "B16 0x0->0x102", "A5 0x0->0x200000"},
       V{"B1=0xffffffff (3..4)", "A18=0x103 (3..4)", "A20=0x5 (3..4)"}},
      {4, 0x100024, {0x09808229, 0x088082aa}, {"MVK", "MVK"}, {"A18 0x0->0x103", "B1 0x0->0xffffffff", "A20 0x0->0x5"},
       V{"B17=0x105 (4..5)", "A19=0x104 (4..5)"}},
      {5, 0x10002c, {0x88100274}, {"p0|STW A16@0x00200000"}, {"A19 0x0->0x104", "B17 0x0->0x105"}, none},
      {6, 0x100030, {0x98102274}, {"STW A16@0x00200004"}, none, none},
      {7, 0x100034, {0x28104276}, {"STW B16@0x00200008"}, none, none},
      {8, 0x100038, {0x008000a9, 0x89106274}, {"MVK", "p0|STW A18@0x0020000c"}, none, V{"A1=0x1 (8..9)"}},
      {9, 0x100040, {0x89908274}, {"STW A19@0x00200010"}, {"A1 0x0->0x1"}, none},
      {10, 0x100044, {0x0110e264}, {"LDW A2@0x0020001c"}, none, load_in_flight},
      {11, 0x100048, {0x00004000}, {"NOP"}, none, load_in_flight},
      {12, 0x10004c, {}, {}, none, load_in_flight},  // the idle cycles of NOP 3
      {13, 0x10004c, {}, {}, none, load_in_flight},
      {14, 0x10004c, {0xa890a276}, {"p0|STW B17@0x00200014"}, none, load_in_flight},
      {15, 0x100050, {0xa890c276}, {"STW B17@0x00200018"}, {"A2 0x0->0x1"}, none},
      {16, 0x100054, {0x3a100264}, {"p0|LDW A20@0x00200000"}, none, none},
      {17, 0x100058, {0xc8143674}, {"p0|STW A16@0x00200000"}, none, none},  // post-increment: the base
      {18, 0x10005c, {0x4814e276}, {"STW B16@0x0020001c"}, none, none},
      {19, 0x100060, {0x0b140fd8}, {"OR"}, none, V{"A22=0x200000 (19..20)"}},
      {20, 0x100064, {0x000c0362}, {"B"}, {"A22 0x0->0x200000"}, none},
      {21, 0x100068, {0x00008000}, {"NOP"}, none, none},
      {22, 0x10006c, {}, {}, none, none},
      {23, 0x10006c, {}, {}, none, none},
      {24, 0x10006c, {}, {}, none, none},
      {25, 0x10006c, {}, {}, none, none},
  };
  check_steps(t.steps, want);

  // The branch of cycle 20 is in that cycle's record only.
  for (const TraceStep& s : t.steps) EXPECT_EQ(s.branch_events.size(), s.cycle == 20 ? 1u : 0u) << s.cycle;
  const BranchEvent& b = t.steps[20].branch_events.at(0);
  EXPECT_STREQ(b.mnemonic, "B");
  EXPECT_EQ(b.due, 26u);
  EXPECT_EQ(b.pc, 0x100064u);
  EXPECT_EQ(b.target, kReturnSentinel);
  EXPECT_EQ(b.kind, BranchEvent::kRegister);
  EXPECT_EQ(b.detail, 3u);
  EXPECT_EQ(b.source_side, 1u);
}

// sp_basic: the SPLOOP buffer replays the recorded body; replayed instructions follow the
// fetched ones, oldest launch first, with "sp|0x{address}| " before their listing. NOP,
// SPLOOP and SPKERNEL are not replayed, and stall entries replay nothing.
TEST(TracedStep, LoopBufferReplayProgram) {
  QUIMBO_REQUIRE_PATH(program("sp_basic"));
  TracedRun t;
  ASSERT_TRUE(test::load_c6x_image(program("sp_basic"), t.run));
  t.run.state.trace = std::vector<std::string>{};
  run_traced(t);
  ASSERT_FALSE(t.run.fault) << t.run.fault->display();
  ASSERT_TRUE(t.run.returned);

  using V = std::vector<std::string>;
  const V none;
  const std::vector<Expected> want = {
      {0, 0x100000, {0x02000029, 0x02000a2a}, {"MVK", "MVK"}, none, V{"A4=0x0 (0..1)", "B4=0x14 (0..1)"}},
      {1, 0x100008, {0x02001069, 0x0200106b, 0x0010a35a}, {"MVKH", "MVKH", "MVK"}, {"B4 0x0->0x14"},
       V{"B0=0x4 (1..2)", "A4=0x200000 (1..2)", "B4=0x200014 (1..2)"}},
      {2, 0x100014, {0x068003a2}, {"MVC"}, {"A4 0x0->0x200000", "B4 0x14->0x200014", "B0 0x0->0x4"}, V{}},
      {3, 0x100018, {0x00006000}, {"NOP"}, none, V{}},
      {4, 0x10001c, {}, {}, none, V{}},
      {5, 0x10001c, {}, {}, none, V{}},
      {6, 0x10001c, {}, {}, none, V{}},
      {7, 0x10001c, {0x00038000}, {"SPLOOP"}, none, V{}},
      {8, 0x100020, {0x02903664}, {"LDW A5@0x00200000"}, none, V{"A4=0x200004 (8..9)", "A5=0xa (8..13)"}},
      {9, 0x100024, {0x00006000}, {"NOP", "sp|0x100020| LDW A5@0x00200004"}, {"A4 0x200000->0x200004"},
       V{"A4=0x200008 (9..10)", "A5=0xa (8..13)", "A5=0x14 (9..14)"}},
      {10, 0x100028, {}, {"sp|0x100020| LDW A5@0x00200008"}, {"A4 0x200004->0x200008"}, std::nullopt},
      {11, 0x100028, {}, {"sp|0x100020| LDW A5@0x0020000c"}, {"A4 0x200008->0x20000c"}, std::nullopt},
      {12, 0x100028, {}, {}, {"A4 0x20000c->0x200010"}, std::nullopt},
      {13, 0x100028, {0x0314305a}, {"ADD"}, {"A5 0x0->0xa"}, std::nullopt},
      {14, 0x10002c, {0x00034001, 0x031036f6}, {"SPKERNEL", "STW B6@0x00200014", "sp|0x100028| ADD"},
       {"A5 0xa->0x14", "B6 0x0->0xb"}, std::nullopt},
      {15, 0x100034, {0x000c0362}, {"B", "sp|0x100030| STW B6@0x00200018", "sp|0x100028| ADD"},
       {"A5 0x14->0x1e", "B6 0xb->0x15", "B4 0x200014->0x200018"}, std::nullopt},
  };
  check_steps(t.steps, want);

  // The loop buffer's own lines are still written to the state's list while tracing.
  std::ifstream in(test::repo_fixtures_dir() / "c6x" / "sp_basic.trace");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(*t.run.state.trace, lines);
}

// CALLP writes its return address at the end of its own packet: the write is in that cycle's
// changes; the five packets it passes over are fetched but not executed (no words, no listing).
TEST(TracedStep, CallpLinkAndPassedOverPackets) {
  QUIMBO_REQUIRE_PATH(program("callp"));
  TracedRun t;
  ASSERT_TRUE(test::load_c6x_image(program("callp"), t.run));
  run_traced(t);
  ASSERT_FALSE(t.run.fault) << t.run.fault->display();
  ASSERT_TRUE(t.run.returned);

  using V = std::vector<std::string>;
  const V none;
  const std::vector<Expected> want = {
      {0, 0x100000, {0x0a0c0fdb, 0x020002a9, 0x029ca358}, {"OR", "MVK", "MVK"}, none, std::nullopt},
      {1, 0x10000c, {0x10000712}, {"CALLP"}, {"B20 0x0->0xfffffff0", "A4 0x0->0x5", "A5 0x0->0x7", "B3 0xfffffff0->0x100010"},
       V{}},
      {2, 0x100010, {}, {}, none, V{}},
      {3, 0x100018, {}, {}, none, V{}},
      {4, 0x10001c, {}, {}, none, V{}},
      {5, 0x100020, {}, {}, none, V{}},
      {6, 0x100028, {}, {}, none, V{}},
      {7, 0x100038, {0x03148079, 0x080c0fda}, {"ADD", "OR"}, none, V{"A6=0xc (7..8)", "B16=0x100010 (7..8)"}},
  };
  check_steps(t.steps, want);
  const BranchEvent& b = t.steps[1].branch_events.at(0);
  EXPECT_STREQ(b.mnemonic, "CALLP");
  EXPECT_EQ(b.target, 0x100038u);
  EXPECT_EQ(b.due, 7u);
  EXPECT_EQ(b.kind, BranchEvent::kDisplacement);
}

// Tracing never changes what the core computes: every program ends with the same registers,
// cycle count, memory and census as under step.
TEST(TracedStep, EveryProgramRunsAsUntraced) {
  const auto dir = test::repo_fixtures_dir() / "c6x";
  QUIMBO_REQUIRE_PATH(dir);
  int programs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".elf") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++programs;
    test::C6xRun plain;
    ASSERT_TRUE(test::load_c6x_image(entry.path(), plain));
    test::run_to_sentinel(plain);
    TracedRun t;
    ASSERT_TRUE(test::load_c6x_image(entry.path(), t.run));
    run_traced(t);
    ASSERT_EQ(plain.fault.has_value(), t.run.fault.has_value());
    EXPECT_EQ(plain.returned, t.run.returned);
    EXPECT_EQ(plain.state.regs, t.run.state.regs);
    EXPECT_EQ(plain.state.cycle, t.run.state.cycle);
    EXPECT_EQ(plain.state.amr, t.run.state.amr);
    EXPECT_EQ(plain.state.ilc, t.run.state.ilc);
    EXPECT_EQ(plain.census.packets, t.run.census.packets);
    EXPECT_EQ(plain.census.by_mnemonic, t.run.census.by_mnemonic);
    EXPECT_EQ(t.steps.size(), t.run.state.cycle) << "one record per counted cycle";
    for (uint32_t a = 0x00200000; a < 0x00200100; a += 4) EXPECT_EQ(plain.mem.read_u32(a), t.run.mem.read_u32(a)) << hex(a);
  }
  EXPECT_GT(programs, 20);
}

// A packet holding a slot without an implementation: step counts the word and runs the rest;
// the traced step lists nothing, runs nothing and returns the slot's Decode fault.
TEST(TracedStep, UnimplementedSlotEndsTheTracedRun) {
  // MVK .S1 323,A4 || a word with the reserved predicate, then NOPs.
  std::vector<uint8_t> bytes(32, 0);
  const uint8_t head[8] = {0xA9, 0xA1, 0x00, 0x02, 0x00, 0x00, 0x00, 0xE0};
  std::copy(std::begin(head), std::end(head), bytes.begin());
  auto machine = [&](CpuState& s, MemoryMap& mem) {
    ASSERT_TRUE(mem.map_region(0x1000, bytes, false));
    s.pc = 0x1000;
    s.cycle = 3;
  };
  CpuState plain;
  MemoryMap plain_mem;
  machine(plain, plain_mem);
  ExecCensus plain_census;
  ASSERT_TRUE(step(plain, plain_mem, {plain_census, false}).is_advanced());
  EXPECT_EQ(plain_census.unimplemented.at(0xE0000000), 1u);

  CpuState s;
  MemoryMap mem;
  machine(s, mem);
  ExecCensus census;
  ExecTrace trace;
  trace.changes.push_back(RegChange{1, 2, 7, 0});  // committed before the step: kept
  const StepResult r = step_traced(s, mem, {census, true}, trace);
  ASSERT_TRUE(r.is_fault());
  EXPECT_EQ(r.fault(), CpuFault::decode(0x1004, 0xE0000000, r.fault().detail()));
  EXPECT_EQ(s.pc, 0x1000u);
  EXPECT_EQ(s.cycle, 3u);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_EQ(census.packets, 0u);
  EXPECT_TRUE(census.unimplemented.empty());
  EXPECT_TRUE(trace.mnemonics.empty() && trace.texts.empty());
  EXPECT_EQ(trace.changes.size(), 1u);
}

// At the return sentinel the traced step records an empty cycle and counts nothing.
TEST(TracedStep, ReturnedStateGivesAnEmptyRecord) {
  CpuState s;
  MemoryMap mem;
  s.pc = kReturnSentinel;
  s.cycle = 9;
  ExecCensus census;
  ExecTrace trace;
  const StepResult r = step_traced(s, mem, {census, true}, trace);
  ASSERT_TRUE(r.is_traced());
  EXPECT_EQ(r.traced().cycle, 9u);
  EXPECT_EQ(r.traced().pc, kReturnSentinel);
  EXPECT_TRUE(r.traced().words.empty() && r.traced().texts.empty());
  EXPECT_EQ(s.cycle, 9u);
}

}  // namespace
}  // namespace quimbo::cpu
