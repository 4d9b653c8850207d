// Running a translation and committing or undoing it, with plain C++ functions standing in for
// generated code: what the entry is called with and under which float mode, the float control
// word put back on every exit, the commit of registers, cycle, pc, loop counters, branch source,
// pending writes and pending branch into a CpuState, the undo of the store journal (newest
// first, down to a mark, with a count from generated code clamped to the capacity), and the
// packet and cycle accounting with its broken-invariant stops.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>
#include <cstring>

#include "cpu/mem/memory_map.hpp"
#include "translate/run/helpers.hpp"
#include "translate/run/run.hpp"

namespace quimbo::translate {
namespace {

constexpr uint32_t kDefaultMxcsr = 0x1F80;

// What the entry saw, for the checks after the run.
struct Seen {
  JitContext* ctx = nullptr;
  void* memory = nullptr;
  MemFault* fault = nullptr;
  uint64_t arg = 0;
  uint32_t mxcsr = 0;
  JitContext* running = nullptr;
  uint64_t counters = 0;
};
thread_local Seen seen;
thread_local uint32_t exit_code = 0;

// An entry that notes its arguments and the float mode, then changes the mode as badly as it
// can (round toward zero, FTZ and DAZ off, every exception unmasked) and returns `exit_code`.
uint32_t noting_entry(JitContext* ctx, void* memory, MemFault* fault, uint64_t arg) {
  seen = {ctx, memory, fault, arg, _mm_getcsr(), running_context(), ctx->exit_counters};
  _mm_setcsr(0x6000);
  return exit_code;
}

TEST(RunTranslation, CallsTheEntryWithItsArgumentsAndPutsTheFloatModeBackOnEveryExit) {
  JitContext ctx{};
  MemFault fault{};
  int memory = 0;
  Translation t;
  t.entry = &noting_entry;
  t.entry_arg = 0xABCDEF0123ull;
  allocate_exit_counters(t, 5);
  for (const bool float_mode : {false, true}) {
    for (const uint32_t caller : {kDefaultMxcsr, kDefaultMxcsr | 0x8040, kDefaultMxcsr | 0x2000}) {
      for (const uint32_t code : {0u, 1u, 2u, 3u, 4u, 7u}) {
        SCOPED_TRACE(std::to_string(code) + (float_mode ? " float mode" : "") + " caller " + std::to_string(caller));
        t.float_mode = float_mode;
        exit_code = code;
        _mm_setcsr(caller);
        const uint32_t r = run_translation(t, ctx, &memory, fault);
        const uint32_t after = _mm_getcsr();
        _mm_setcsr(kDefaultMxcsr);
        EXPECT_EQ(r, code);
        EXPECT_EQ(after, caller) << "the control word is put back exactly";
        EXPECT_EQ(seen.mxcsr, float_mode ? ((caller & ~0x8000u) | 0x0040u) : caller)
            << "float-mode code runs with denormals-are-zero and without flush-to-zero";
        EXPECT_EQ(seen.ctx, &ctx);
        EXPECT_EQ(seen.memory, &memory);
        EXPECT_EQ(seen.fault, &fault);
        EXPECT_EQ(seen.arg, t.entry_arg);
        EXPECT_EQ(seen.running, &ctx);
        EXPECT_EQ(seen.counters, reinterpret_cast<uint64_t>(t.exit_counters.get()));
        EXPECT_EQ(running_context(), nullptr) << "no running context after the run";
      }
    }
  }
}

// A translation that runs inside a host routine of another (a firmware service the outer one
// calls) hands the outer context back to the outer run's helpers.
thread_local JitContext* inner_ctx = nullptr;
uint32_t inner_entry(JitContext*, void*, MemFault*, uint64_t) { return 0; }
uint32_t outer_entry(JitContext* ctx, void* memory, MemFault* fault, uint64_t) {
  Translation inner;
  inner.entry = &inner_entry;
  run_translation(inner, *inner_ctx, memory, *fault);
  return running_context() == ctx ? 0 : 9;
}

TEST(RunTranslation, ANestedRunHandsTheOuterContextBack) {
  JitContext outer{}, inner{};
  inner_ctx = &inner;
  MemFault fault{};
  Translation t;
  t.entry = &outer_entry;
  EXPECT_EQ(run_translation(t, outer, nullptr, fault), 0u);
}

// ---- commit -----------------------------------------------------------------------------------------

TEST(CommitContext, CarriesTheRunIntoTheCpu) {
  JitContext ctx{};
  for (uint32_t r = 0; r < 32; ++r) {
    ctx.a[r] = 0x1000 + r;
    ctx.b[r] = 0x2000 + r;
  }
  ctx.base_cycle = 3;
  ctx.pc = 0x8000;
  ctx.ilc = 7;
  ctx.rilc = 9;
  ctx.exit_flags = kExitTakenBranch;
  ctx.fallthrough_pc = 0x8020;
  ctx.pending_count = 20;  // more than there are slots: only 16 are read
  for (uint32_t i = 0; i < kMaxPendingSlots; ++i) ctx.pending[i] = {i * 3 % 64, i + 1, 0x500 + i, int32_t(i) - 2};
  ctx.pending[0] = {40, 2, 0xAA, -5};  // B8; issued 3 - 5 < 0 becomes 0
  ctx.branch_due = 4;
  ctx.branch_target = 0x9000;
  ctx.branch_pc = 0x8010;

  cpu::CpuState cpu;
  cpu.pending.push_back({1, 0, 0x77, 1, 0});
  cpu.branches.push_back({2, 0x100, 0x200});
  commit_context_to_cpu(ctx, cpu);

  for (uint32_t r = 0; r < 32; ++r) {
    EXPECT_EQ(cpu.regs[cpu::reg_index(0, r)], 0x1000 + r);
    EXPECT_EQ(cpu.regs[cpu::reg_index(1, r)], 0x2000 + r);
  }
  EXPECT_EQ(cpu.cycle, 3u);
  EXPECT_EQ(cpu.pc, 0x8000u);
  EXPECT_EQ(cpu.ilc, 7u);
  EXPECT_EQ(cpu.rilc, 9u);
  EXPECT_EQ(cpu.branch_from, 0x8020u);
  ASSERT_EQ(cpu.pending.size(), 1 + kMaxPendingSlots) << "the CPU's own write stays first";
  EXPECT_EQ(cpu.pending[0], (cpu::PendingWrite{1, 0, 0x77, 1, 0}));
  EXPECT_EQ(cpu.pending[1], (cpu::PendingWrite{5, 0, 0xAA, 8, 1}));
  for (uint32_t i = 1; i < kMaxPendingSlots; ++i) {
    const uint32_t reg = i * 3 % 64;
    const int64_t issued = 3 + int64_t(i) - 2;
    EXPECT_EQ(cpu.pending[1 + i], (cpu::PendingWrite{3 + i + 1, uint64_t(issued > 0 ? issued : 0), 0x500 + i,
                                                      uint8_t(reg & 31), uint8_t(reg < 32 ? 0 : 1)}))
        << i;
  }
  ASSERT_EQ(cpu.branches.size(), 2u);
  EXPECT_EQ(cpu.branches[1], (cpu::QueuedBranch{7, 0x9000, 0x8010}));
}

TEST(CommitContext, LeavesTheBranchRecordAndQueueWithoutABranch) {
  JitContext ctx{};
  ctx.base_cycle = 50;
  cpu::CpuState cpu;
  cpu.branch_from = 0x1234;
  commit_context_to_cpu(ctx, cpu);
  EXPECT_EQ(cpu.branch_from, 0x1234u);
  EXPECT_TRUE(cpu.branches.empty());
  EXPECT_TRUE(cpu.pending.empty());
}

// ---- undo -------------------------------------------------------------------------------------------

// A journal as generated code writes it: one entry per store with the bytes it replaced. The
// entries past the capacity point at a canary that an undo must never touch.
struct Journal {
  std::array<uint8_t, 16> memory{};
  uint32_t canary = 0xC0FFEE;
  std::vector<JournalEntry> entries;
  JitContext ctx{};

  explicit Journal(uint32_t capacity) {
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = uint8_t(i);
    entries.assign(capacity + 4, JournalEntry{reinterpret_cast<uint64_t>(&canary), 0xBAD, 4});
    ctx.journal = reinterpret_cast<uint64_t>(entries.data());
    ctx.journal_capacity = capacity;
  }
  // Journals and makes a store of `width` bytes of `value` at memory[offset].
  void store(uint32_t offset, uint32_t width, uint32_t value) {
    uint32_t old = 0;
    std::memcpy(&old, &memory[offset], width);
    entries[ctx.journal_used++] = {reinterpret_cast<uint64_t>(&memory[offset]), old, width};
    std::memcpy(&memory[offset], &value, width);
  }
  uint32_t word(uint32_t offset) const {
    uint32_t v;
    std::memcpy(&v, &memory[offset], 4);
    return v;
  }
};

TEST(UndoJournal, RestoresNewestFirst) {
  Journal j(8);
  const uint32_t before = j.word(4);
  j.store(5, 1, 0xEE);
  j.store(4, 2, 0xDDDD);
  j.store(4, 4, 0xCCCCCCCC);
  undo_store_journal(j.ctx);
  EXPECT_EQ(j.word(4), before) << "three stores of widths 1, 2, 4 to one word";
  EXPECT_EQ(j.ctx.journal_used, 0u);
  EXPECT_EQ(j.canary, 0xC0FFEEu);
}

TEST(UndoJournal, DownToAMarkKeepsTheStoresBelowIt) {
  for (const uint32_t mark : {0u, 2u, 5u, 7u}) {
    Journal j(8);
    std::array<uint8_t, 16> after_store[6];
    after_store[0] = j.memory;
    for (uint32_t i = 0; i < 5; ++i) {
      j.store(i * 2, 2, 0xA000 + i);
      after_store[i + 1] = j.memory;
    }
    undo_store_journal_to(j.ctx, mark);
    EXPECT_EQ(j.memory, after_store[std::min(mark, 5u)]) << "mark " << mark;
    EXPECT_EQ(j.ctx.journal_used, 0u);
  }
}

// Generated code wrote a count beyond the journal's capacity: the undo walks the capacity only.
TEST(UndoJournal, ClampsTheCountToTheCapacity) {
  for (const bool to_mark : {false, true}) {
    Journal j(3);
    const auto before = j.memory;
    for (uint32_t i = 0; i < 3; ++i) j.store(i * 4, 4, 0xFFFFFFFF);
    j.ctx.journal_used = 3 + 4;  // the canary entries lie just past the capacity
    if (to_mark) undo_store_journal_to(j.ctx, 0);
    else undo_store_journal(j.ctx);
    EXPECT_EQ(j.memory, before);
    EXPECT_EQ(j.canary, 0xC0FFEEu) << "an entry past the capacity was undone";
    EXPECT_EQ(j.ctx.journal_used, 0u);
  }
}

TEST(UndoJournal, WithoutAJournalOnlyEmptiesTheCount) {
  JitContext ctx{};
  ctx.journal_used = 4;
  ctx.journal_capacity = 8;
  undo_store_journal(ctx);
  EXPECT_EQ(ctx.journal_used, 0u);
  ctx.journal_used = 4;
  undo_store_journal_to(ctx, 1);
  EXPECT_EQ(ctx.journal_used, 0u);
}

// ---- accounting -------------------------------------------------------------------------------------

Translation static_translation() {
  Translation t;
  t.node_count = 3;
  t.static_packets = 40;
  t.static_cycles = 55;
  return t;
}

TEST(Accounting, CountsByTheTranslationsShape) {
  struct Case {
    const char* what;
    Translation t;
    uint32_t exit_flags, nodes_run;
    uint64_t advanced, slots_run, packets_run;
    uint32_t want_nodes;
    uint64_t want_cycles;
    uint32_t want_packets;
  };
  Translation dynamic = static_translation();
  dynamic.dynamic = true;
  Translation tables = static_translation();
  tables.node_tables = std::array<std::vector<uint64_t>, 3>{
      std::vector<uint64_t>{0, 1, 2, 3}, std::vector<uint64_t>{0, 10, 20, 30}, std::vector<uint64_t>{0, 100, 200, 300}};
  Translation loop = static_translation();
  loop.self_loop = true;
  loop.cycles_per_round = 10;
  loop.static_packets = 4;
  loop.static_cycles = 10;
  Translation corrected = loop;
  corrected.entry_correction = {1, true, 3, 6};
  Translation cycles_only = loop;
  cycles_only.entry_correction = {1, false, 3, 6};
  Translation static_corrected = static_translation();
  static_corrected.entry_correction = {1, true, 3, 6};
  const Case cases[] = {
      {"dynamic: the context's counts", dynamic, 0, 9, 77, 123, 45, 9, 123, 45},
      {"static without tables, whatever nodes_run holds", static_translation(), 0, 99, 77, 5, 6, 3, 55, 40},
      {"static with a correction", static_corrected, 0, 0, 77, 0, 0, 3, 49, 37},
      {"a taken branch and a held guard turn the correction off", static_corrected, 3, 0, 77, 0, 0, 3, 55, 40},
      {"per-node tables at nodes_run 2", tables, 0, 2, 50, 7, 0, 2, 207, 50 - 2 + 20},
      {"self-loop: whole rounds", loop, 0, 0, 37, 0, 0, 3, 30, 12},
      {"self-loop entered mid-round", corrected, 0, 0, 37, 0, 0, 3, 4 * 10 - 6, 4 * 4 - 3},
      {"self-loop with the cycle correction only", cycles_only, 0, 0, 37, 0, 0, 3, 3 * 10 - 6, 12},
      {"self-loop correction off for exit flags 3", corrected, 3, 0, 37, 0, 0, 3, 30, 12},
  };
  for (const Case& c : cases) {
    JitContext ctx{};
    ctx.exit_flags = c.exit_flags;
    ctx.nodes_run = c.nodes_run;
    ctx.slots_run = c.slots_run;
    ctx.packets_run = c.packets_run;
    EXPECT_EQ(translation_nodes_run(c.t, ctx), c.want_nodes) << c.what;
    EXPECT_EQ(translation_cycles(c.t, c.advanced, ctx), c.want_cycles) << c.what;
    EXPECT_EQ(translation_packets(c.t, c.advanced, ctx), c.want_packets) << c.what;
  }
}

TEST(Accounting, PathCycleSumAddsTheValuesOfThePath) {
  Translation t;
  EXPECT_EQ(path_cycle_sum(std::vector<uint64_t>{5, 6}, t), 0u);
  t.node_path = std::vector<uint32_t>{0, 2, 2, 1};
  const std::vector<uint64_t> values = {1, 10, 100};
  EXPECT_EQ(path_cycle_sum(values, t), 211u);
}

using AccountingDeathTest = ::testing::Test;

TEST_F(AccountingDeathTest, BrokenInvariantsStopWithTheirSentence) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Translation tables = static_translation();
  tables.node_tables = std::array<std::vector<uint64_t>, 3>{std::vector<uint64_t>(4), std::vector<uint64_t>(4),
                                                            std::vector<uint64_t>(4)};
  JitContext ctx{};
  ctx.nodes_run = 4;
  EXPECT_DEATH(translation_nodes_run(tables, ctx), "generated code published nodes_run 4 outside 1..=3");
  ctx.nodes_run = 0;
  EXPECT_DEATH(translation_cycles(tables, 0, ctx), "generated code published nodes_run 0 outside 1..=3");

  Translation dynamic = static_translation();
  dynamic.dynamic = true;
  ctx.packets_run = uint64_t{1} << 32;
  EXPECT_DEATH(translation_packets(dynamic, 0, ctx), "cfg-unit packet count exceeds hook width");

  Translation loop = static_translation();
  loop.self_loop = true;
  loop.cycles_per_round = 1;
  loop.static_packets = 0xFFFFFFFF;
  EXPECT_DEATH(translation_packets(loop, 2, ctx), "self-loop packet count exceeds hook width");

  ctx.nodes_run = 1;
  EXPECT_DEATH(translation_packets(tables, uint64_t{1} << 33, ctx), "dynamic translation packet count exceeds hook width");

  Translation path;
  path.node_path = std::vector<uint32_t>{0, 3};
  EXPECT_DEATH(path_cycle_sum(std::vector<uint64_t>{1, 2, 3}, path), "outside its value table");
}

}  // namespace
}  // namespace quimbo::translate

namespace quimbo::translate {
namespace {

// ---- a boundary as the hook runs it -----------------------------------------------------------------

// A stand-in for generated code: it works on the context as translated code does (registers,
// cycle, pc, a delayed write and a pending branch left in flight) and stores through the helpers
// at the words of `kStores`; the store numbered `fail_at` goes to an unmapped address, and the
// entry then leaves with the memory-fault exit as generated code does after testing the record.
constexpr uint32_t kStores[] = {0x1000, 0x1004, 0x1002, 0x1000, 0x1010, 0x1003};
thread_local int fail_at = -1;

uint32_t body(JitContext* ctx, void* memory, MemFault* fault, uint64_t) {
  for (int i = 0; i < int(std::size(kStores)); ++i) {
    const uint32_t kind = i % 3 == 0 ? 7 : (i % 3 == 1 ? 6 : 5);
    const uint32_t address = i == fail_at ? 0x9000 : kStores[i];
    xl_store(memory, fault, kind, address, ctx->a[4] + uint32_t(i));
    if (fault->faulted) return static_cast<uint32_t>(NativeExit::MemFault);
    ctx->a[4] += 1;
  }
  ctx->b[3] = xl_load(memory, fault, 4, 0x1000);
  ctx->base_cycle += 12;
  ctx->pc = 0x2040;
  ctx->pending_count = 1;
  ctx->pending[0] = {36, 3, 0x99, -1};  // B4
  ctx->branch_due = 2;
  ctx->branch_target = 0x3000;
  ctx->branch_pc = 0x2020;
  return static_cast<uint32_t>(NativeExit::Finished);
}

struct Boundary {
  cpu::MemoryMap mem;
  cpu::CpuState cpu;
  std::vector<JournalEntry> journal = std::vector<JournalEntry>(64);
  JitContext ctx{};
  MemFault fault{};

  Boundary() {
    std::vector<uint8_t> page(0x100);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i ^ 0x5A);
    EXPECT_TRUE(mem.map_region(0x1000, std::move(page), true));
    cpu.cycle = 500;
    cpu.pc = 0x2000;
    cpu.regs[4] = 0x1111;
    cpu.ilc = 3;
  }

  // Fills the context from the CPU, runs, and commits a finished run into the CPU; any other
  // exit undoes the journal and leaves the CPU alone.
  uint32_t run(const Translation& t) {
    ctx = {};
    for (uint32_t r = 0; r < 32; ++r) {
      ctx.a[r] = cpu.regs[cpu::reg_index(0, r)];
      ctx.b[r] = cpu.regs[cpu::reg_index(1, r)];
    }
    ctx.base_cycle = cpu.cycle;
    ctx.pc = cpu.pc;
    ctx.ilc = cpu.ilc;
    ctx.rilc = cpu.rilc;
    ctx.journal = reinterpret_cast<uint64_t>(journal.data());
    ctx.journal_capacity = static_cast<uint32_t>(journal.size());
    fault = {};
    const uint32_t exit = run_translation(t, ctx, &mem, fault);
    if (exit == 0 && ctx.base_cycle > cpu.cycle) {
      cpu::CpuState next = cpu.clone();
      commit_context_to_cpu(ctx, next);
      if (ctx.exit_flags & kExitUndoToMark) undo_store_journal_to(ctx, ctx.journal_mark);
      cpu = std::move(next);
    } else {
      undo_store_journal(ctx);
    }
    return exit;
  }
};

TEST(Boundary, AFinishedRunIsCommitted) {
  Boundary b;
  Translation t;
  t.entry = &body;
  fail_at = -1;
  EXPECT_EQ(b.run(t), 0u);
  EXPECT_EQ(b.cpu.cycle, 512u);
  EXPECT_EQ(b.cpu.pc, 0x2040u);
  EXPECT_EQ(b.cpu.regs[4], 0x1111u + 6);
  EXPECT_EQ(b.cpu.regs[cpu::reg_index(1, 3)], *b.mem.read_u32(0x1000));
  ASSERT_EQ(b.cpu.pending.size(), 1u);
  EXPECT_EQ(b.cpu.pending[0], (cpu::PendingWrite{515, 511, 0x99, 4, 1}));
  ASSERT_EQ(b.cpu.branches.size(), 1u);
  EXPECT_EQ(b.cpu.branches[0], (cpu::QueuedBranch{514, 0x3000, 0x2020}));
  EXPECT_EQ(b.ctx.journal_used, std::size(kStores)) << "every helper store was journalled";
}

// A fault at any one of the body's stores leaves memory and the CPU exactly as before the run.
TEST(Boundary, AFaultAtAnyStoreLeavesEverythingAsBefore) {
  for (int k = 0; k < int(std::size(kStores)); ++k) {
    SCOPED_TRACE("fault at store " + std::to_string(k));
    Boundary b;
    const auto before = b.mem.mappings()[0].data;
    const cpu::CpuState cpu_before = b.cpu.clone();
    Translation t;
    t.entry = &body;
    fail_at = k;
    EXPECT_EQ(b.run(t), static_cast<uint32_t>(NativeExit::MemFault));
    EXPECT_EQ(b.fault.address, 0x9000u & ~(k % 3 == 0 ? 3u : (k % 3 == 1 ? 1u : 0u)));
    EXPECT_TRUE(b.mem.mappings()[0].data == before);
    EXPECT_EQ(b.cpu.regs, cpu_before.regs);
    EXPECT_EQ(b.cpu.cycle, cpu_before.cycle);
    EXPECT_EQ(b.cpu.pc, cpu_before.pc);
    EXPECT_TRUE(b.cpu.pending.empty() && b.cpu.branches.empty());
    EXPECT_EQ(b.ctx.journal_used, 0u);
  }
  fail_at = -1;
}

}  // namespace
}  // namespace quimbo::translate
