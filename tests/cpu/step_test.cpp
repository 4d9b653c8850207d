// Stepping and the delay model: one cycle = commit_due_writes then one step. Unit tables pin the
// countdowns, the commit and flush rules and the census; the committed C6000 programs of
// tests/fixtures/c6x (linked by the GNU toolchain) pin the timing of whole instruction
// sequences against their expectation files.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c6x_image.hpp"
#include "kernel_image.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/step.hpp"
#include "shared_data.hpp"

namespace {
// Every allocation of this program goes through the operator new below, so a test can count the
// ones made while it steps.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The matching deletes, so that every allocation and release pairs malloc with free (the
// sanitizers check the pairing).
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quimbo::cpu {
namespace {

// ---- machines built from instruction words ------------------------------------------------------

// 32-bit words from the GNU assembler (-march=c674x).
constexpr uint32_t kNop = 0x00000000;          // nop
constexpr uint32_t kNop4 = 0x00006000;         // nop 4
constexpr uint32_t kNop5 = 0x00008000;         // nop 5
constexpr uint32_t kMvk7A5 = 0x028003a8;       // mvk .S1 7,a5
constexpr uint32_t kMvk1A6 = 0x030000a8;       // mvk .S1 1,a6
constexpr uint32_t kMvk2B1 = 0x0080012a;       // mvk .S2 2,b1
constexpr uint32_t kMvk3A5IfA1 = 0x828001a8;   // [a1] mvk .S1 3,a5
constexpr uint32_t kLdwA4A5 = 0x02900264;      // ldw .D1T1 *+a4(0),a5
constexpr uint32_t kLddwA4A7A6 = 0x03100364;   // lddw .D1T1 *+a4(0),a7:a6
constexpr uint32_t kLdwA4PostInc = 0x02903664; // ldw .D1T1 *a4++(4),a5
constexpr uint32_t kStwA6A4Plus4 = 0x03102274; // stw .D1T1 a6,*+a4(4)
constexpr uint32_t kLdwB4PostIncB6 = 0x031036e6;  // ldw .D2T2 *b4++(4),b6
constexpr uint32_t kMvcIrpB5 = 0x029803e2;     // mvc .S2 irp,b5
constexpr uint32_t kBB5 = 0x00140362;          // b .S2 b5
constexpr uint32_t kBnop3B5 = 0x00946362;      // bnop .S2 b5,3
constexpr uint32_t kBnop7B5IfA1 = 0x8094e362;  // [a1] bnop .S2 b5,7
constexpr uint32_t kAddkpcB7 = 0x03f80162;     // addkpc .S2 <packet - 32>,b7,0
constexpr uint32_t kBdecA1 = 0x00ff1020;       // bdec .S1 <packet - 32>,a1
constexpr uint32_t kIdle = 0x0001e000;         // idle
constexpr uint32_t kProtHeader = 0xe0100000;   // compact header: PROT, seven 32-bit words
// A word the decoder rejects (the 15-bit-constant load form with an unconditional opcode).
constexpr uint32_t kUndecodable = 0x0000000C | (1u << 28) | (1u << 4);
constexpr uint32_t par(uint32_t w) { return w | 1; }

constexpr uint32_t kCode = 0x00100000;
constexpr uint32_t kData = 0x00200000;

struct Machine {
  CpuState s;
  MemoryMap mem;
};

// Code at kCode (padded to whole fetch packets, with one packet of NOPs after it) and a zeroed
// writable data page at kData; A4 and B4 point at it, pc at the code.
std::unique_ptr<Machine> machine(std::vector<uint32_t> words) {
  while (words.size() % 8) words.push_back(kNop);
  for (int i = 0; i < 8; ++i) words.push_back(kNop);
  std::vector<uint8_t> bytes(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i)
    for (int k = 0; k < 4; ++k) bytes[4 * i + k] = uint8_t(words[i] >> (8 * k));
  auto m = std::make_unique<Machine>();
  EXPECT_TRUE(m->mem.map_region(kCode, std::move(bytes), false));
  EXPECT_TRUE(m->mem.map_zeroed(kData, 0x1000));
  m->s.pc = kCode;
  m->s.regs[reg_index(0, 4)] = kData;
  m->s.regs[reg_index(1, 4)] = kData;
  return m;
}

// One cycle as every user runs it.
std::expected<uint32_t, CpuFault> cycle(Machine& m) {
  commit_due_writes(m.s);
  return step_strict(m.s, m.mem);
}

// ---- the delay of every instruction class -------------------------------------------------------

constexpr int kPc = -1;  // watch the pc instead of a register

struct DelayCase {
  const char* name;
  std::vector<uint32_t> words;
  int side;  // 0 A, 1 B, kPc
  int reg;
  uint32_t value;
  uint64_t visible;  // the first cycle whose packet sees the value
};

TEST(Step, EveryInstructionClassLandsOnItsCycle) {
  const DelayCase cases[] = {
      {"MVK", {kMvk7A5}, 0, 5, 7, 1},
      {"MVKH keeps the low half", {0x02891a68 /* mvkh .S1 0x12340000,a5 */}, 0, 5, 0x12340000, 1},
      {"LDW", {kLdwA4A5}, 0, 5, 0x11223344, 5},
      {"LDDW low word", {kLddwA4A7A6}, 0, 6, 0x11223344, 5},
      {"LDDW high word", {kLddwA4A7A6}, 0, 7, 0x55667788, 5},
      {"LDW base write-back", {kLdwA4PostInc}, 0, 4, kData + 4, 1},
      {"LDW post-increment data", {kLdwA4PostInc}, 0, 5, 0x11223344, 5},
      {"MVC from a control register", {kMvcIrpB5}, 1, 5, 0xabcd0000, 1},
      {"BDEC decrement", {kBdecA1}, 0, 1, 0xffffffff, 1},
      {"ADDKPC", {kAddkpcB7}, 1, 7, kCode - 32, 1},
      {"B register", {kBB5}, kPc, 0, kCode + 0x40, 6},
      {"BNOP register", {kBnop3B5}, kPc, 0, kCode + 0x40, 6},
      {"BDEC branch", {kBdecA1}, kPc, 0, kCode - 32, 6},
  };
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = machine(c.words);
    ASSERT_TRUE(m->mem.write_u32(kData, 0x11223344));
    ASSERT_TRUE(m->mem.write_u32(kData + 4, 0x55667788));
    m->s.irp = 0xabcd0000;
    m->s.regs[reg_index(1, 5)] = kCode + 0x40;
    for (uint64_t k = 0; k <= c.visible; ++k) {
      commit_due_writes(m->s);
      const uint32_t now = c.side == kPc ? m->s.pc : m->s.read_reg(c.side, c.reg);
      if (k < c.visible) {
        EXPECT_NE(now, c.value) << "visible early, in cycle " << k;
      } else {
        EXPECT_EQ(now, c.value) << "not visible in cycle " << k;
      }
      if (k < c.visible) {
        ASSERT_TRUE(step_strict(m->s, m->mem)) << "cycle " << k;
      }
    }
  }
}

TEST(Step, SentinelStepsChangeNothing) {
  auto m = machine({kMvk7A5});
  m->s.pc = kReturnSentinel;
  ExecCensus census;
  for (int i = 0; i < 3; ++i) {
    commit_due_writes(m->s);
    const StepResult r = step(m->s, m->mem, {census, true});
    ASSERT_TRUE(r.is_advanced());
    EXPECT_EQ(r.advance(), 0u);
  }
  EXPECT_EQ(m->s.cycle, 0u);
  EXPECT_EQ(census.packets, 0u);
  EXPECT_TRUE(m->s.pending.empty());
}

TEST(Step, AdvanceIsThePcMove) {
  // A packet of two slots, then a NOP 4 packet: the NOP's four cycles are one packet and three
  // idle cycles.
  auto m = machine({par(kMvk7A5), kMvk2B1, kNop4, kNop});
  auto r = cycle(*m);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 8u);
  EXPECT_EQ(*cycle(*m), 4u);  // the NOP 4 packet
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*cycle(*m), 0u) << "idle cycle " << i;
  EXPECT_EQ(m->s.pc, kCode + 12);
  EXPECT_EQ(m->s.cycle, 5u);
  EXPECT_EQ(*cycle(*m), 4u);
  EXPECT_EQ(m->s.cycle, 6u);
}

TEST(Step, FalseBnopStillIdlesAtMostFiveCycles) {
  auto m = machine({kBnop7B5IfA1, kMvk7A5});
  ASSERT_TRUE(cycle(*m));
  EXPECT_TRUE(m->s.branches.empty());
  EXPECT_EQ(m->s.idle_cycles, 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*cycle(*m), 0u);
  EXPECT_EQ(m->s.pc, kCode + 4);
  EXPECT_EQ(*cycle(*m), 4u);  // the MVK runs in cycle 6
  EXPECT_EQ(m->s.cycle, 7u);
  EXPECT_EQ(m->s.pending.size(), 1u);
}

TEST(Step, ProtectedLoadStallsFourCyclesThenTakesTheDeferredPc) {
  for (const bool predicate_true : {true, false}) {
    SCOPED_TRACE(predicate_true ? "load" : "load under a false predicate");
    // [a1] ldw *a4, a5 in a protected fetch packet, then an MVK.
    auto m = machine({0x80000000 | kLdwA4A5, kMvk7A5, kNop, kNop, kNop, kNop, kNop, kProtHeader});
    ASSERT_TRUE(m->mem.write_u32(kData, 0x1234));
    m->s.regs[reg_index(0, 1)] = predicate_true ? 1 : 0;
    auto r = cycle(*m);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);  // the pc stays
    EXPECT_EQ(m->s.prot_idle, 4u);
    EXPECT_EQ(m->s.deferred_pc, kCode + 4);
    for (int i = 1; i <= 4; ++i) {
      r = cycle(*m);
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 0u) << "stall cycle " << i;
      EXPECT_EQ(m->s.pc, i < 4 ? kCode : kCode + 4) << "stall cycle " << i;
    }
    EXPECT_FALSE(m->s.deferred_pc);
    // Cycle 5: the next packet runs and already sees the loaded value.
    commit_due_writes(m->s);
    EXPECT_EQ(m->s.read_reg(0, 5), predicate_true ? 0x1234u : 0u);
  }
}

TEST(Step, LandingCancelsTheCountdowns) {
  auto m = machine({kMvk7A5});
  m->s.idle_cycles = 3;
  m->s.nop_packets = 2;
  m->s.prot_idle = 2;
  m->s.deferred_pc = kCode + 0x100;
  m->s.branches.push_back({0, kCode, 0x1234});
  commit_due_writes(m->s);
  EXPECT_EQ(m->s.idle_cycles, 0u);
  EXPECT_EQ(m->s.nop_packets, 0u);
  EXPECT_EQ(m->s.prot_idle, 0u);
  EXPECT_FALSE(m->s.deferred_pc);
  EXPECT_EQ(m->s.pc, kCode);
  auto r = step_strict(m->s, m->mem);
  ASSERT_TRUE(r);
  EXPECT_EQ(m->s.pending.size(), 1u);  // the target ran at once
}

TEST(Step, NopPacketsArePassedOverAndCounted) {
  auto m = machine({kMvk7A5, kMvk1A6, kMvk2B1});
  m->s.nop_packets = 2;
  ExecCensus census;
  for (int i = 0; i < 3; ++i) {
    commit_due_writes(m->s);
    ASSERT_TRUE(step_checked(m->s, m->mem, census));
  }
  EXPECT_EQ(census.packets, 3u);
  ASSERT_EQ(m->s.pending.size(), 1u);  // only the third packet executed
  EXPECT_EQ(m->s.pending[0].slot(), reg_index(1, 1));
  EXPECT_TRUE(census.by_mnemonic.empty());  // step_checked does not count mnemonics
}

TEST(Step, CallpWritesItsLinkAtThePacketEnd) {
  // callp .S1 <packet - 64>,a3 in the second slot of a packet.
  auto m = machine({par(kMvk7A5), 0x1ffff810});
  ASSERT_TRUE(cycle(*m));
  EXPECT_EQ(m->s.read_reg(0, 3), kCode + 8);
  EXPECT_FALSE(m->s.callp_link);
  EXPECT_EQ(m->s.nop_packets, 5u);
  ASSERT_EQ(m->s.branches.size(), 1u);
  EXPECT_EQ(m->s.branches[0].due, 6u);
  EXPECT_EQ(m->s.branches[0].target, kCode - 64);
}

TEST(Step, FaultInTheThirdSlotKeepsEarlierEffectsAndRetries) {
  auto m = machine({par(kMvk7A5), par(kMvk2B1), kUndecodable, kMvk1A6});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = cycle(*m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().pc(), kCode + 8);
    EXPECT_EQ(r.error().word, kUndecodable);
    EXPECT_EQ(m->s.pc, kCode);
    EXPECT_EQ(m->s.cycle, 0u);
    EXPECT_EQ(m->s.pending.size(), 2u * (attempt + 1));
  }
  // The census step counts the slot and completes the packet.
  auto c = machine({par(kMvk7A5), par(kMvk2B1), kUndecodable, kMvk1A6});
  ExecCensus census;
  commit_due_writes(c->s);
  const StepResult r = step(c->s, c->mem, {census, true});
  ASSERT_TRUE(r.is_advanced());
  EXPECT_EQ(r.advance(), 12u);
  EXPECT_EQ(c->s.cycle, 1u);
  EXPECT_EQ(census.unimplemented.at(kUndecodable), 1u);
  EXPECT_EQ((census.unimplemented_at.at({kCode + 8, kUndecodable})), 1u);
  EXPECT_EQ(census.by_mnemonic.at("MVK"), 2u);
  EXPECT_EQ(census.packets, 1u);
}

TEST(Step, CensusCountsMnemonicsWhetherOrNotThePredicateHolds) {
  auto m = machine({par(kMvk7A5), kMvk3A5IfA1, kIdle});
  ExecCensus census;
  for (int i = 0; i < 3; ++i) {
    commit_due_writes(m->s);
    ASSERT_TRUE(step(m->s, m->mem, {census, true}).is_advanced());
  }
  EXPECT_EQ(census.by_mnemonic.at("MVK"), 2u);
  EXPECT_EQ(census.by_mnemonic.at("NOP"), 1u);  // IDLE is NOP 16
  EXPECT_EQ(census.packets, 2u);                // the IDLE packet, then an idle cycle
  EXPECT_EQ(m->s.idle_cycles, 14u);
  EXPECT_EQ(m->s.read_reg(0, 5), 7u);           // the false MVK (of 3) queued nothing
}

// ---- commit, flush and the branch queue ---------------------------------------------------------

TEST(Commit, WritesOnlyWhatIsDueInQueueOrder) {
  CpuState s;
  s.cycle = 5;
  s.regs[reg_index(0, 1)] = 9;
  s.pending = {{5, 1, 10, 1, 0}, {6, 2, 20, 2, 0}, {5, 3, 11, 1, 0}, {4, 0, 30, 3, 1}, {5, 4, 9, 9, 1}};
  std::vector<RegChange> log;
  commit_due_writes(s, &log);
  EXPECT_EQ(s.read_reg(0, 1), 11u);  // the later-queued write of the cycle wins
  EXPECT_EQ(s.read_reg(1, 9), 9u);
  EXPECT_EQ(s.read_reg(0, 2), 0u);
  EXPECT_EQ(s.read_reg(1, 3), 0u);   // due in the past: never exactly due again, stays queued
  ASSERT_EQ(s.pending.size(), 2u);
  EXPECT_EQ(s.pending[0].due, 6u);
  EXPECT_EQ(s.pending[1].due, 4u);
  const std::vector<RegChange> expected = {{9, 10, 1, 0}, {10, 11, 1, 0}, {0, 9, 9, 1}};
  EXPECT_EQ(log, expected);
}

TEST(Commit, BranchesLandingTogetherTakeTheLastQueued) {
  CpuState s;
  s.cycle = 12;
  s.pc = 0x100;
  s.branches = {{12, 0x200, 1}, {13, 0x500, 2}, {12, 0x300, 3}};
  ASSERT_EQ(earliest_branch(s), (EarliestBranch{12, 0x300}));
  commit_due_writes(s);
  EXPECT_EQ(s.pc, 0x300u);
  EXPECT_EQ(s.branch_from, 0x200u);
  ASSERT_EQ(s.branches.size(), 1u);
  EXPECT_EQ(earliest_branch(s), (EarliestBranch{13, 0x500}));
  s.branches.clear();
  EXPECT_FALSE(earliest_branch(s));
}

TEST(Commit, FlushWritesEverythingInDueOrder) {
  CpuState s;
  s.cycle = 3;
  s.pending = {{10, 0, 100, 0, 0}, {7, 0, 70, 0, 0}, {7, 1, 71, 1, 0}, {7, 2, 72, 1, 0}};
  s.branches = {{9, 0x40, 0}};
  flush_pending_writes(s);
  EXPECT_EQ(s.read_reg(0, 0), 100u);  // due 10 is the latest
  EXPECT_EQ(s.read_reg(0, 1), 72u);   // equal due cycles keep issue order
  EXPECT_TRUE(s.pending.empty());
  EXPECT_EQ(s.cycle, 3u);
  EXPECT_EQ(s.branches.size(), 1u);
}

TEST(Step, SteadyStateStepsAllocateNothing) {
  // A loop of a load with a move, a store with a load, and a branch with its NOPs.
  auto m = machine({par(kLdwA4A5), kMvk1A6, par(kStwA6A4Plus4), kLdwB4PostIncB6, kBB5, kNop5});
  m->s.regs[reg_index(1, 5)] = kCode;
  ExecCensus census;
  auto run = [&](int cycles) {
    for (int i = 0; i < cycles; ++i) {
      commit_due_writes(m->s);
      ASSERT_TRUE(step(m->s, m->mem, {census, true}).is_advanced());
      m->s.regs[reg_index(1, 4)] = kData;  // keep the post-increment inside the page
    }
  };
  run(200);  // warm-up: the decode cache and the queues reach their sizes
  const uint64_t before = g_allocations.load();
  ASSERT_GT(before, 0u) << "the counting operator new is not in use";
  run(10000);
  EXPECT_EQ(g_allocations.load() - before, 0u);
  EXPECT_GT(census.packets, 3000u);
}

// ---- run_checked ---------------------------------------------------------------------------------

// The pipelined FIR of tests/fixtures/sploop_fir (its tap loop runs from the loop buffer), ready
// to run from its entry on 16 taps and 79 inputs.
struct FirRun {
  MemoryMap mem;
  CpuState s;
  ExecCensus census;
  explicit FirRun(const std::vector<test::LoadSegment>& segs) {
    for (const test::LoadSegment& g : segs) EXPECT_TRUE(mem.map_region(g.vaddr, g.bytes, g.writable));
    EXPECT_TRUE(mem.map_zeroed(test::kKernelStackBase, test::kKernelStackSize));
    EXPECT_TRUE(mem.map_zeroed(test::kKernelBlock, test::kKernelBlockSize));
    std::vector<uint32_t> block(16 + 79 + 64, 0);
    for (size_t i = 0; i < 16 + 79; ++i) block[i] = uint32_t(i * 2654435761u);
    EXPECT_TRUE(mem.write_words(test::kKernelBlock, block));
    s.regs[reg_index(1, 3)] = kReturnSentinel;
    s.regs[reg_index(1, 15)] = test::kKernelStackTop;
    s.pc = test::kKernelEntry;
  }
  // The reference: one commit_due_writes and one step_checked at a time, up to `steps` cycles,
  // stopping (after the commit) at the sentinel or at `stop`.
  uint64_t step_one_by_one(uint64_t steps, uint32_t stop = kReturnSentinel) {
    uint64_t n = 0;
    for (;;) {
      commit_due_writes(s);
      if (s.pc == kReturnSentinel || s.pc == stop || n >= steps) return n;
      EXPECT_TRUE(step_checked(s, mem, census).has_value());
      ++n;
    }
  }
};

void expect_same_run(const FirRun& a, const FirRun& b) {
  EXPECT_EQ(a.s.regs, b.s.regs);
  EXPECT_EQ(a.s.pc, b.s.pc);
  EXPECT_EQ(a.s.cycle, b.s.cycle);
  EXPECT_EQ(a.s.slot_pc, b.s.slot_pc);
  EXPECT_EQ(a.s.pending, b.s.pending);
  EXPECT_EQ(a.s.branches, b.s.branches);
  EXPECT_EQ(a.s.replayed_packets, b.s.replayed_packets);
  EXPECT_EQ(a.s.sploop.active(), b.s.sploop.active());
  EXPECT_EQ(a.census.packets, b.census.packets);
  for (uint32_t at = 0; at < 4 * (16 + 79 + 64); at += 4)
    EXPECT_EQ(*a.mem.read_u32(test::kKernelBlock + at), *b.mem.read_u32(test::kKernelBlock + at));
}

// run_checked is the loop of commit_due_writes and step_checked that a caller would write:
// to the return, to a step budget (also in the middle of the loop buffer's replays), and to a
// stop window or a stop point, leaving the same state as the calls made one by one.
TEST(RunChecked, StopsWhereTheCallsOneByOneWouldAndLeavesTheSameState) {
  const auto path = test::repo_fixtures_dir() / "sploop_fir" / "fir_i32_O2.elf";
  QUIMBO_REQUIRE_PATH(path);
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> elf{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::string error;
  const auto segs = test::load_segments(elf, &error);
  ASSERT_TRUE(segs) << error;

  {  // to the return
    FirRun a(*segs), b(*segs);
    const uint64_t n = a.step_one_by_one(UINT64_MAX);
    const RunResult r = run_checked(b.s, b.mem, b.census, UINT64_MAX, RunStops{});
    EXPECT_FALSE(r.fault);
    EXPECT_EQ(r.steps, n);
    EXPECT_EQ(b.s.pc, kReturnSentinel);
    EXPECT_GT(b.s.replayed_packets, 100u) << "the loop buffer ran";
    expect_same_run(a, b);
    // Run again on the same state, twice: the entry packet, decoded before the code's first
    // marking moved the epoch, is decoded once more, and then the queues, the loop buffer and
    // the caches have their sizes, so the third run allocates nothing.
    for (int run = 0; run < 2; ++run) {
      b.s.regs[reg_index(1, 3)] = kReturnSentinel;
      b.s.regs[reg_index(1, 15)] = test::kKernelStackTop;
      b.s.pc = test::kKernelEntry;
      const uint64_t before = g_allocations.load();
      const RunResult again = run_checked(b.s, b.mem, b.census, UINT64_MAX, RunStops{});
      if (run == 1) {
        EXPECT_EQ(g_allocations.load() - before, 0u);
      }
      EXPECT_EQ(again.steps, n);
    }
  }
  // A budget that ends inside the loop: the step at which the buffer first replayed, and later.
  uint64_t in_loop = 0;
  {
    FirRun a(*segs);
    while (a.s.replayed_packets == 0 && a.s.pc != kReturnSentinel) {
      a.step_one_by_one(1);
      ++in_loop;
    }
    ASSERT_GT(a.s.replayed_packets, 0u);
  }
  for (const uint64_t budget : {uint64_t{0}, uint64_t{1}, in_loop, in_loop + 7}) {
    SCOPED_TRACE(budget);
    FirRun a(*segs), b(*segs);
    a.step_one_by_one(budget);
    const RunResult r = run_checked(b.s, b.mem, b.census, budget, RunStops{});
    EXPECT_EQ(r.steps, budget);
    expect_same_run(a, b);
    // The caller's own commit before its next step finds nothing left to do.
    const CpuState before = b.s.clone();
    commit_due_writes(b.s);
    EXPECT_EQ(b.s.regs, before.regs);
    EXPECT_EQ(b.s.pending, before.pending);
  }
  {  // a window over the whole image stops before the first step
    FirRun b(*segs);
    const RunResult r = run_checked(b.s, b.mem, b.census, UINT64_MAX, RunStops{test::kKernelEntry, 0x10000});
    EXPECT_EQ(r.steps, 0u);
    EXPECT_EQ(b.s.cycle, 0u);
  }
  {  // a point: a pc the program reaches some cycles into the loop
    FirRun probe(*segs);
    probe.step_one_by_one(in_loop + 40);
    const uint32_t point = probe.s.pc;
    FirRun a(*segs), b(*segs);
    const uint64_t n = a.step_one_by_one(UINT64_MAX, point);
    const auto is_point = [](const void* ctx, uint32_t pc) { return pc == *static_cast<const uint32_t*>(ctx); };
    const RunStops stops{0, 0, point & ~0xFFFu, 0x1000, is_point, &point};
    const RunResult r = run_checked(b.s, b.mem, b.census, UINT64_MAX, stops);
    EXPECT_EQ(r.steps, n);
    EXPECT_EQ(b.s.pc, point);
    expect_same_run(a, b);
  }
}

// ---- the committed programs ---------------------------------------------------------------------

// Every linked program of tests/fixtures/c6x and tests/fixtures/c6x/step, as its path without
// the extension, relative to tests/fixtures/c6x.
std::vector<std::string> program_paths() {
  std::vector<std::string> paths;
  const auto root = test::repo_fixtures_dir() / "c6x";
  for (const char* sub : {"", "step"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root / sub, ec)) {
      if (e.path().extension() != ".elf") continue;
      const auto rel = std::filesystem::path(sub) / e.path().stem();
      paths.push_back(rel.generic_string());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

class C6xProgram : public ::testing::TestWithParam<std::string> {};

TEST_P(C6xProgram, MatchesItsExpectations) {
  const auto base = test::repo_fixtures_dir() / "c6x" / GetParam();
  const auto elf = std::filesystem::path(base.string() + ".elf");
  const auto expect = std::filesystem::path(base.string() + ".expect");
  QUIMBO_REQUIRE_PATH(elf);
  ASSERT_TRUE(std::filesystem::exists(expect)) << expect << " is missing";
  test::C6xRun run;
  ASSERT_TRUE(test::load_c6x_image(elf, run));
  test::run_to_sentinel(run);
  ASSERT_FALSE(run.fault.has_value()) << run.fault->display();
  ASSERT_TRUE(run.returned) << "no return within the cycle cap";
  EXPECT_TRUE(run.census.unimplemented.empty());
  test::check_expectations(expect, run);
}

INSTANTIATE_TEST_SUITE_P(Programs, C6xProgram, ::testing::ValuesIn(program_paths()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '/', '_');
                           return n;
                         });

TEST(C6xProgram, TheFixturesAreThere) {
  QUIMBO_REQUIRE_PATH(test::repo_fixtures_dir() / "c6x" / "step" / "br_delay.elf");
  EXPECT_GE(program_paths().size(), 5u);
}

}  // namespace
}  // namespace quimbo::cpu
