// The boundary's second half on hand-made native code: what a committed run leaves in the CPU
// state, what every other exit rolls back, the budget, the native-run limit, verify mode, the
// fault and deoptimisation rules, the journal mark, the compiler kept across a store into
// fetched code while the translations made for the old code are dropped, and a loop whose runs
// keep ending at its own start translated again as one that goes round natively; runs chained
// within the caller's room; and what the diagnostics levers record.
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "c6x_image.hpp"
#include "cpu/host_float_mode.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/translate_hook/boundary.hpp"
#include "emu/translate_hook/entry.hpp"
#include "emu/translate_hook/hook.hpp"
#include "shared_data.hpp"
#include "translate/run/context.hpp"

namespace quimbo::emu {
namespace {

using translate::JitContext;

constexpr uint32_t kPc = 0x1000;
constexpr uint32_t kExitPc = 0x1040;

// What the native stand-in does when it runs: its exit code, the cycles it advances, one register
// write, one delayed write left in flight, and journalled stores into `cell`.
struct Script {
  uint32_t code = 0;
  uint64_t advance = 5;
  bool leave_pending = false;
  uint32_t stores = 0;        // journalled stores of 1, 2, ... into the cell
  uint32_t exit_flags = 0;
  uint32_t journal_mark = 0;
  uint32_t fault_pc = 0;
  uint32_t access = 0;        // the miss word: a miss writes its width, a full journal nothing
  int runs = 0;
  uint64_t budget_seen = 0;   // the packet budget the run was given
  uint32_t exit_pc = kExitPc;
  int decline_from = 0;       // from this run on, the run leaves by an exit that rolls back
  uint32_t csr_seen = 0;      // the host's float control word in the last run
  uint32_t entry_pending0 = 0;  // the first write in flight the last run was entered with
};
Script g_script;
uint32_t g_cell = 0;

uint32_t stand_in(JitContext* ctx, void*, translate::MemFault*, uint64_t) {
  Script& s = g_script;
  ++s.runs;
  s.budget_seen = ctx->packet_budget;
  s.csr_seen = _mm_getcsr();
  s.entry_pending0 = ctx->entry_pending[0];
  auto* journal = reinterpret_cast<translate::JournalEntry*>(ctx->journal);
  for (uint32_t i = 0; i < s.stores; ++i) {
    journal[ctx->journal_used++] = {reinterpret_cast<uint64_t>(&g_cell), g_cell, 4};
    g_cell = i + 1;
  }
  ctx->a[5] = ctx->a[5] + 100;
  ctx->base_cycle += s.advance;
  ctx->pc = s.exit_pc;
  if (s.leave_pending) {
    // B4, due two cycles after the exit; each run's value is one above the last run's.
    ctx->pending[0] = {32 + 4, 2, 0xBEEF + uint32_t(s.runs - 1), -1};
    ctx->pending_count = 1;
  }
  ctx->exit_flags = s.exit_flags;
  ctx->journal_mark = s.journal_mark;
  ctx->fault_pc = s.fault_pc;
  ctx->access = s.access;
  if (s.decline_from != 0 && s.runs >= s.decline_from) return 2;
  return s.code;
}

translate::Translation native(uint32_t packets = 3) {
  translate::Translation t;
  t.entry = &stand_in;
  t.entry_pc = kPc;
  t.exit_pc = kExitPc;
  t.static_packets = packets;
  t.static_cycles = packets;
  t.node_count = 1;
  return t;
}

struct Rig {
  std::unique_ptr<TranslateHook> hook;
  cpu::CpuState cpu;
  cpu::MemoryMap memory;
  int requests = 0;
  uint32_t request_csr = 0;  // the float control word the last request was made in
  translate::Translation made = native();

  explicit Rig(HookSettings s = {}, bool verify = false)
      : hook(new_translate_hook(s, verify, default_jit_factory())) {
    hook->translator = [this](TranslateHook&, const TranslationRequest&) -> std::optional<translate::Translation> {
      ++requests;
      request_csr = _mm_getcsr();
      return made;
    };
    cpu.pc = kPc;
    cpu.cycle = 1000;
    cpu.regs[5] = 7;
    g_script = Script{};
    g_cell = 0;
  }
  BoundaryOutcome offer(uint64_t budget = 1000) { return translate_hook_at_boundary(*hook, cpu, memory, budget); }
};

TEST(HookBoundary, CommitCarriesTheRunIntoTheCpu) {
  Rig r;
  g_script.leave_pending = true;
  const BoundaryOutcome o = r.offer();
  ASSERT_TRUE(o.handled);
  EXPECT_EQ(o.packets, 3u);
  EXPECT_EQ(r.cpu.regs[5], 107u);
  EXPECT_EQ(r.cpu.cycle, 1005u);
  EXPECT_EQ(r.cpu.pc, kExitPc);
  // The CPU's queue holds exactly the write the run left in flight.
  ASSERT_EQ(r.cpu.pending.size(), 1u);
  EXPECT_EQ(r.cpu.pending[0].due, 1007u);
  EXPECT_EQ(r.cpu.pending[0].value, 0xBEEFu);
  EXPECT_EQ(r.cpu.pending[0].reg, 4);
  EXPECT_EQ(r.cpu.pending[0].side, 1);
  EXPECT_EQ(r.hook->native_packets, 3u);
  EXPECT_EQ(r.hook->native_cycles, 5u);
  EXPECT_EQ(r.hook->steps_since_native, 0u);
  // The same key at the next boundary runs without a new request.
  r.cpu.pc = kPc;
  r.cpu.pending.clear();
  EXPECT_TRUE(r.offer().handled);
  EXPECT_EQ(r.requests, 1);
}

// The next boundary enters with the writes the run left in flight, taken over from the commit
// while the queue is as the commit left it, and from the queue itself once anything changed it.
TEST(HookBoundary, WritesLeftInFlightEnterTheNextRun) {
  for (const bool changed : {false, true}) {
    Rig r;
    g_script.leave_pending = true;
    ASSERT_TRUE(r.offer().handled);
    if (changed) r.cpu.pending[0].value = 0x1234;
    ASSERT_TRUE(r.offer().handled);
    EXPECT_EQ(g_script.entry_pending0, changed ? 0x1234u : 0xBEEFu) << changed;
    EXPECT_EQ(r.requests, 2) << changed;  // the second boundary's key carries the write
  }
}

// Every exit but a finished run that moved the cycle leaves the CPU as it was and undoes the
// run's journalled stores.
TEST(HookBoundary, OtherExitsRollBack) {
  struct Case {
    uint32_t code;
    uint64_t advance;
  };
  for (const Case c : {Case{0, 0}, Case{1, 5}, Case{2, 5}, Case{3, 5}, Case{4, 5}, Case{9, 5}}) {
    Rig r;
    g_script.code = c.code;
    g_script.advance = c.advance;
    g_script.stores = 3;
    const cpu::CpuState before = r.cpu.clone();
    EXPECT_FALSE(r.offer().handled) << c.code;
    EXPECT_EQ(g_script.runs, 1) << c.code;
    EXPECT_EQ(g_cell, 0u) << c.code;
    EXPECT_EQ(r.cpu.regs, before.regs) << c.code;
    EXPECT_EQ(r.cpu.cycle, before.cycle) << c.code;
    EXPECT_EQ(r.cpu.pc, before.pc) << c.code;
    EXPECT_TRUE(r.cpu.pending.empty()) << c.code;
  }
}

// The journal mark: only the stores above it are taken back, and the run still commits.
TEST(HookBoundary, UndoToTheMarkKeepsTheCommit) {
  Rig r;
  g_script.stores = 3;
  g_script.exit_flags = translate::kExitUndoToMark;
  g_script.journal_mark = 1;
  EXPECT_TRUE(r.offer().handled);
  EXPECT_EQ(g_cell, 1u);
  EXPECT_EQ(r.cpu.pc, kExitPc);
}

TEST(HookBoundary, BudgetCoversTheStaticPackets) {
  Rig r;
  r.made = native(40);
  EXPECT_FALSE(r.offer(39).handled);
  EXPECT_EQ(g_script.runs, 0);
  EXPECT_TRUE(r.offer(40).handled);
  // A translation holding a SPLOOP node needs its static cycles and a margin.
  Rig s;
  s.made = native(10);
  s.made.any_sploop_node = true;
  EXPECT_FALSE(s.offer(10 + kSploopBudgetMargin - 1).handled);
  EXPECT_TRUE(s.offer(10 + kSploopBudgetMargin).handled);
}

// After a committed run the next boundary is entered at once while the caller's room lasts,
// with the writes the run left in flight carried into it, and never at a pc the caller stops at
// (the return, a host routine).
TEST(HookBoundary, RunsChainWithinTheCallersRoom) {
  constexpr uint32_t kHost = 0x8000;
  const cpu::RunStops host{kHost, 0x100};
  struct Case {
    const char* what;
    uint64_t room;
    uint32_t exit_pc;
    bool leave_pending;
    int runs;
    int requests;
  };
  const Case cases[] = {
      {"no room: the first run only", 0, kPc, false, 1, 1},
      {"room for the first run", 3, kPc, false, 1, 1},
      {"runs until the room is covered", 10, kPc, false, 4, 1},
      {"a write in flight is carried, under a key of its own", 10, kPc, true, 4, 2},
      {"the return", 100, cpu::kReturnSentinel, false, 1, 1},
      {"a host routine", 100, kHost + 0x20, false, 1, 1},
  };
  for (const Case& c : cases) {
    Rig r;
    g_script.exit_pc = c.exit_pc;
    g_script.leave_pending = c.leave_pending;
    const BoundaryOutcome o = translate_hook_at_boundary(*r.hook, r.cpu, r.memory, 1000, {c.room, host});
    ASSERT_TRUE(o.handled) << c.what;
    EXPECT_FALSE(o.step_next) << c.what;
    EXPECT_EQ(g_script.runs, c.runs) << c.what;
    EXPECT_EQ(o.packets, 3u * uint64_t(c.runs)) << c.what;
    EXPECT_EQ(r.cpu.cycle, 1000u + 5u * uint64_t(c.runs)) << c.what;
    EXPECT_EQ(r.cpu.regs[5], 7u + 100u * uint32_t(c.runs)) << c.what;
    EXPECT_EQ(r.hook->native_runs, uint64_t(c.runs)) << c.what;
    EXPECT_EQ(r.requests, c.requests) << c.what;
  }
  // Each chained run is given what the budget has left.
  Rig r;
  g_script.exit_pc = kPc;
  EXPECT_EQ(translate_hook_at_boundary(*r.hook, r.cpu, r.memory, 9, {100, host}).packets, 9u);
  EXPECT_EQ(g_script.budget_seen, 3u);
}

// A boundary entered at once after a committed run at a quiet pc keeps the books the caller's
// own offer of it keeps: one boundary and one lookup hit per run, each run following a native
// one, the same translation found, and the same state, as four offers without room give.
TEST(HookBoundary, ChainedRunsKeepTheBooksOfOfferedOnes) {
  struct Books {
    std::array<uint32_t, 64> regs;
    uint64_t cycle;
    uint32_t pc;
    uint64_t boundaries, lookup_hits, lookup_misses, native_runs, native_packets, native_cycles;
    uint32_t steps_since_native;
    int runs, requests;
    uint32_t entered_with;
    std::vector<cpu::PendingWrite> pending;
    bool operator==(const Books&) const = default;
  };
  const auto books = [](const Rig& r) {
    const TranslateHook& h = *r.hook;
    return Books{r.cpu.regs,         r.cpu.cycle,   r.cpu.pc,      h.boundaries,
                 h.lookup_hits,      h.lookup_misses, h.native_runs, h.native_packets,
                 h.native_cycles,    h.steps_since_native, g_script.runs, r.requests,
                 g_script.entry_pending0, r.cpu.pending.view()};
  };
  // Quiet boundaries, and boundaries that hold the write the run before left in flight (the
  // hand-over entries): each run is entered with the last run's value.
  for (const bool leave_pending : {false, true}) {
    SCOPED_TRACE(leave_pending);
    Rig chained;
    g_script.exit_pc = kPc;
    g_script.leave_pending = leave_pending;
    ASSERT_EQ(translate_hook_at_boundary(*chained.hook, chained.cpu, chained.memory, 1000, {10, {}}).packets, 12u);
    const Books once = books(chained);
    Rig offered;
    g_script.exit_pc = kPc;
    g_script.leave_pending = leave_pending;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(offered.offer().handled);
    const Books each = books(offered);
    EXPECT_TRUE(once == each);
    EXPECT_EQ(once.runs, 4);
    EXPECT_EQ(once.boundaries, 4u);
    EXPECT_EQ(once.regs[5], 407u);
    EXPECT_EQ(once.steps_since_native, 0u);
    EXPECT_EQ(once.requests, leave_pending ? 2 : 1);
    if (leave_pending) {
      EXPECT_EQ(once.entered_with, 0xBEEFu + 2);
      ASSERT_EQ(once.pending.size(), 1u);
      EXPECT_EQ(once.pending[0].value, 0xBEEFu + 3);
    }
  }
}

// A hand-over entry stands for the boundary only while the hand-over has the slots it was filed
// with, in registers and distances (the values are the run's own), under the same epoch and
// refusal stamp, at its pc, and with no write issued before cycle 0.
TEST(HookBoundary, HandoverEntriesMatchOnlyTheSlotsTheyWereFiledWith) {
  const struct {
    const char* what;
    void (*change)(TranslateHook&, uint32_t&);
    bool hit;
  } cases[] = {
      {"as filed", [](TranslateHook&, uint32_t&) {}, true},
      {"another value", [](TranslateHook& h, uint32_t&) { ++h.handover.slots[0].value; }, true},
      {"another register", [](TranslateHook& h, uint32_t&) { h.handover.slots[0].reg = 4; }, false},
      {"another due", [](TranslateHook& h, uint32_t&) { ++h.handover.slots[0].due; }, false},
      {"another issue", [](TranslateHook& h, uint32_t&) { --h.handover.slots[0].issued; }, false},
      {"one slot more",
       [](TranslateHook& h, uint32_t&) {
         h.handover.slots[1] = h.handover.slots[0];
         h.handover.count = 2;
       },
       false},
      {"another epoch", [](TranslateHook& h, uint32_t&) { ++h.epoch; }, false},
      {"another refusal stamp", [](TranslateHook& h, uint32_t& pc) { decline_pc(h, pc + 4); }, false},
      {"another pc", [](TranslateHook&, uint32_t& pc) { pc += 4 * TranslateHook::kHandoverEntries; }, false},
      {"issued at cycle 0", [](TranslateHook& h, uint32_t&) { h.handover.cycle = 1; }, false},
  };
  for (const auto& c : cases) {
    Rig r;
    g_script.exit_pc = kPc;
    g_script.leave_pending = true;
    // The second boundary, entered with the first run's write, asks for its key; the third
    // finds it and files the entry.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.offer().handled);
    ASSERT_TRUE(handover_current(*r.hook, r.cpu)) << c.what;
    uint32_t pc = kPc;
    c.change(*r.hook, pc);
    EXPECT_EQ(handover_hit(*r.hook, pc) != nullptr, c.hit) << c.what;
  }
}

// A boundary served from the hand-over entries takes no capture of its hand-over; should its
// translation be filed again there (a hot compile finished in between), the entry is filed in
// the capture order of that hand-over, made then, not in the order last made for another one.
TEST(HookBoundary, AHandoverFiledBeforeItsShapeWasMadeKeepsItsOwnOrder) {
  Rig r;
  g_script.exit_pc = kPc;
  g_script.leave_pending = true;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.offer().handled);
  TranslateHook& hook = *r.hook;
  const TranslationRef t = handover_slot(hook, kPc).translation;
  ASSERT_TRUE(t);
  // Two writes that a capture takes in the other order (B4 is due first), their shape not made.
  PendingHandover& h = hook.handover;
  h.slots[0] = {5, 3, 10, -1};
  h.slots[1] = {32 + 4, 2, 20, -1};
  h.count = 2;
  h.made = PendingHandover::Shape::NotMade;
  h.order[0] = 0;
  h.order[1] = 1;
  file_handover_entry(hook, kPc, t);
  const TranslateHook::HandoverEntry* k = handover_hit(hook, kPc);
  ASSERT_NE(k, nullptr);
  PreparedEntry e;
  set_handover_hit(e, {}, h, *k);
  ASSERT_EQ(e.pending.count, 2u);
  EXPECT_EQ(e.pending.values[0], 20u);
  EXPECT_EQ(e.pending.values[1], 10u);
  EXPECT_EQ(e.pending.items[0], (KeyItem{2, 36, uint32_t(-1)}));
  EXPECT_TRUE(e.key == build_key_items(e.shape, e.branch, e.pending));
}

// Chained runs of float code keep the translated mode from one to the next; a request between
// them is made in the caller's mode, and the caller has its own mode back afterwards.
TEST(HookBoundary, ChainedFloatRunsHoldTheModeAndRequestsRunExact) {
  const uint32_t outer = _mm_getcsr();
  Rig r;
  r.made.float_mode = true;
  g_script.exit_pc = kPc;
  g_script.leave_pending = true;  // the second boundary has a key of its own: a second request
  _mm_setcsr(0x1F80);
  const BoundaryOutcome o = translate_hook_at_boundary(*r.hook, r.cpu, r.memory, 1000, {10, {}});
  const uint32_t after = _mm_getcsr();
  _mm_setcsr(outer);
  ASSERT_TRUE(o.handled);
  EXPECT_EQ(g_script.runs, 4);
  EXPECT_EQ(r.requests, 2);
  EXPECT_EQ(r.request_csr, 0x1F80u);
  EXPECT_EQ(g_script.csr_seen, 0x1F80u | cpu::kDenormalsAreZero);
  EXPECT_EQ(after, 0x1F80u);
}

// A chained run that declines leaves the state of the run before it, and the boundary is the
// caller's to step at once: offered again, it would be asked twice.
TEST(HookBoundary, AChainedDeclineIsSteppedNext) {
  Rig r;
  g_script.exit_pc = kPc;
  g_script.decline_from = 2;
  const BoundaryOutcome o = translate_hook_at_boundary(*r.hook, r.cpu, r.memory, 1000, {100, {}});
  ASSERT_TRUE(o.handled);
  EXPECT_TRUE(o.step_next);
  EXPECT_EQ(o.packets, 3u);
  EXPECT_EQ(g_script.runs, 2);
  EXPECT_EQ(r.cpu.cycle, 1005u);
  EXPECT_EQ(r.cpu.regs[5], 107u);
  EXPECT_EQ(r.cpu.pc, kPc);
  EXPECT_EQ(r.hook->native_runs, 2u);
}

TEST(HookBoundary, NativeRunLimit) {
  for (const uint64_t limit : {0u, 1u, 3u}) {
    HookSettings s;
    s.native_run_limit = limit;
    Rig r(s);
    int handled = 0;
    for (int i = 0; i < 6; ++i) {
      r.cpu.pc = kPc;
      handled += r.offer().handled;
    }
    EXPECT_EQ(handled, int(limit));
  }
}

TEST(HookBoundary, VerifyModeNeverCommits) {
  Rig r({}, true);
  r.hook->verifier.sink = [](std::string_view) {};
  EXPECT_FALSE(r.offer().handled);
  EXPECT_EQ(g_script.runs, 1);  // the verifier's run, on copies
  EXPECT_EQ(r.cpu.pc, kPc);
  EXPECT_EQ(r.cpu.regs[5], 7u);
  EXPECT_EQ(r.cpu.cycle, 1000u);
}

// A direct access that misses: the 8th at one fault pc bans it and evicts; the 4th
// deoptimising exit moves the pc to translations without the NaN deopt, once.
TEST(HookBoundary, FaultAndDeoptRules) {
  Rig r;
  g_script.code = 3;
  g_script.fault_pc = 0x1010;
  g_script.access = 4 | 1u << 8;
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(r.offer().handled);
  EXPECT_TRUE(r.hook->banned_pcs.empty());
  EXPECT_FALSE(r.offer().handled);
  EXPECT_EQ(r.hook->banned_pcs, std::vector<uint32_t>{0x1010});
  EXPECT_EQ(r.requests, 1);
  EXPECT_FALSE(r.offer().handled);
  EXPECT_EQ(r.requests, 2);  // made again after the ban evicted it
  Rig d;
  g_script.code = 4;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(d.offer().handled);
  EXPECT_TRUE(d.hook->no_nan_deopt_pcs.contains(kPc));
  EXPECT_EQ(d.requests, 2);
}

// A full journal is no fault: a run that leaves because its journal filled (no access word) is
// undone and counts nothing against the store's pc or the translation; the journal doubles for
// the next run, and once it is at its largest the entry is left to the interpreter. The budget a
// run without a SPLOOP node gets is small enough that its stores fit the journal.
TEST(HookBoundary, AFullJournalIsNoFault) {
  Rig r;
  g_script.code = 3;
  g_script.fault_pc = 0x1010;  // even a pc left in the word
  g_script.stores = 2;
  for (std::size_t size = kJournalEntries; size < kMaxJournalEntries; size *= 2) {
    EXPECT_EQ(r.hook->journal.size(), size);
    EXPECT_FALSE(r.offer().handled);
    EXPECT_EQ(g_cell, 0u);
  }
  EXPECT_EQ(r.hook->journal.size(), kMaxJournalEntries);
  EXPECT_TRUE(r.hook->denied_at_run.empty());
  EXPECT_FALSE(r.offer().handled);
  EXPECT_TRUE(r.hook->denied_at_run.contains(kPc));
  EXPECT_TRUE(r.hook->banned_pcs.empty());
  EXPECT_TRUE(r.hook->no_memraw_pcs.empty());
  EXPECT_EQ(r.requests, 1);
  Rig b;
  ASSERT_TRUE(b.offer(uint64_t{1} << 40).handled);
  EXPECT_EQ(g_script.budget_seen * kJournalEntriesPerPacket, b.hook->journal.size());
  b.cpu.pc = kPc;
  ASSERT_TRUE(b.offer(100).handled);
  EXPECT_EQ(g_script.budget_seen, 100u);
}

// A store into fetched code: the translations made for the old code are dropped and made again,
// and the compiler is the same object.
TEST(HookBoundary, StoreIntoCodeDropsTranslationsAndKeepsTheCompiler) {
  Rig r;
  ASSERT_TRUE(r.memory.map_zeroed(kPc, 0x100));
  r.memory.mark_code_range(kPc, kPc + 0x100);
  EXPECT_TRUE(r.offer().handled);
  const translate::Jit* jit = r.hook->jit.get();
  ASSERT_NE(jit, nullptr);
  const uint64_t epoch = r.memory.code_epoch();
  ASSERT_TRUE(r.memory.write_u32(kPc + 8, 0x12345678));
  ASSERT_NE(r.memory.code_epoch(), epoch);
  r.cpu.pc = kPc;
  EXPECT_TRUE(r.offer().handled);
  EXPECT_EQ(r.requests, 2);
  EXPECT_EQ(r.hook->jit.get(), jit);
}

// The same on a program that rewrites an instruction of its own loop between the loop's passes
// (tests/fixtures/hook/self_modify.s): the boundary at the loop is requested again once the code
// under it changed, the compiler stays, and the program computes what it would without a hook.
TEST(HookBoundary, SelfModifyingProgram) {
  const auto elf = quimbo::test::repo_fixtures_dir() / "hook" / "self_modify.elf";
  QUIMBO_REQUIRE_PATH(elf);
  quimbo::test::C6xRun run;
  ASSERT_TRUE(quimbo::test::load_c6x_image(elf, run));
  auto hook = new_translate_hook({}, false, default_jit_factory());
  constexpr uint32_t kLoop = 0x00100020;
  int loop_requests = 0;
  hook->translator = [&](TranslateHook&, const TranslationRequest& r) -> std::optional<translate::Translation> {
    loop_requests += r.pc == kLoop;
    return std::nullopt;
  };
  const translate::Jit* jit = nullptr;
  while (run.state.cycle < 400) {
    cpu::commit_due_writes(run.state);
    if (run.state.pc == cpu::kReturnSentinel) break;
    EXPECT_FALSE(translate_hook_at_boundary(*hook, run.state, run.mem, 1000).handled);
    if (!jit) jit = hook->jit.get();
    ASSERT_FALSE(cpu::step(run.state, run.mem, {run.census, true}).is_fault());
  }
  EXPECT_EQ(run.state.pc, cpu::kReturnSentinel);
  EXPECT_EQ(run.state.regs[6], 11u);  // A6: 1 from the old word, 10 from the new one
  EXPECT_EQ(loop_requests, 2);
  ASSERT_NE(jit, nullptr);
  EXPECT_EQ(hook->jit.get(), jit);
}

// Runs one of the hook's assembled programs to its return (at most `cycles` cycles), through
// `hook` where given (a budget of 1000 packets per boundary) and else interpreted.
void run_hook_program(const std::filesystem::path& elf, TranslateHook* hook, quimbo::test::C6xRun& run,
                      uint64_t cycles) {
  ASSERT_TRUE(quimbo::test::load_c6x_image(elf, run));
  while (run.state.cycle < cycles) {
    cpu::commit_due_writes(run.state);
    if (run.state.pc == cpu::kReturnSentinel) break;
    if (hook && translate_hook_at_boundary(*hook, run.state, run.mem, 1000).handled) continue;
    ASSERT_FALSE(cpu::step(run.state, run.mem, {run.census, true}).is_fault());
  }
}

// A counted loop (tests/fixtures/hook/self_loop.s) whose region's runs end at its own start: after
// the self-exit rule evicts the plain translation, the request makes one that loops natively,
// and the program ends in the interpreter's state, cycle for cycle.
TEST(HookBoundary, SelfExitingLoopIsTranslatedAgainAsALoop) {
  const auto elf = quimbo::test::repo_fixtures_dir() / "hook" / "self_loop.elf";
  QUIMBO_REQUIRE_PATH(elf);
  constexpr uint32_t kLoop = 0x0010000c;
  quimbo::test::C6xRun plain;
  run_hook_program(elf, nullptr, plain, 10000);
  ASSERT_EQ(plain.state.pc, cpu::kReturnSentinel);
  ASSERT_EQ(plain.state.regs[6], 600u);

  auto hook = new_translate_hook({}, false, default_jit_factory());
  quimbo::test::C6xRun run;
  run_hook_program(elf, hook.get(), run, 10000);
  EXPECT_EQ(run.state.pc, cpu::kReturnSentinel);
  EXPECT_EQ(run.state.regs, plain.state.regs);
  EXPECT_EQ(run.state.cycle, plain.state.cycle);
  EXPECT_TRUE(hook->self_exit_evicted.contains(kLoop));
  const auto filed = hook->translation_maps[0].find(kLoop);
  ASSERT_NE(filed, hook->translation_maps[0].end());
  bool looped = false;
  for (const MapEntry& m : filed->second) looped |= m.translation && m.translation->translation.self_loop;
  EXPECT_TRUE(looped);
  // A few plain runs, then the loop's remaining passes in a handful of native runs.
  EXPECT_LT(hook->native_runs, 20u);
}


// Loops that go round with a predicated load in flight where they go back, made on their first
// passes and not on the last ones (A2 counts the passes that load):
// - self_loop_predicated.s: a counted loop whose one region branches back to its own start;
// - loop_unit_pending.s: a loop of two regions, the first of which branches to the second
//   through a register, translated (once the exits are known) as a unit of the second with the
//   first.
// Each goes round inside one native run only while the writes in flight are those it was
// entered with: the pass whose load is not made leaves, and the loop entered without the load is
// translated again. Both programs end in the interpreter's state.
TEST(HookBoundary, LoopsWithAPredicatedWriteInFlightGoRoundNatively) {
  const struct {
    const char* elf;
    uint32_t pc;       // the loop's entry
    bool unit;         // translated as a dispatch unit (else as a self-loop)
    uint64_t cycles;   // the program's length, at most
    uint64_t most_runs;
  } cases[] = {
      {"self_loop_predicated.elf", 0x00100018, false, 10000, 30},
      {"loop_unit_pending.elf", 0x0010003c, true, 20000, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elf);
    const auto elf = quimbo::test::repo_fixtures_dir() / "hook" / c.elf;
    QUIMBO_REQUIRE_PATH(elf);
    quimbo::test::C6xRun plain;
    run_hook_program(elf, nullptr, plain, c.cycles);
    ASSERT_EQ(plain.state.pc, cpu::kReturnSentinel);
    ASSERT_EQ(plain.state.regs[2], 0u);  // A2: every load was made
    ASSERT_NE(plain.state.regs[6], 0u);  // A6: the sum of what they loaded

    HookSettings settings;
    settings.hot_cycles = 0;
    auto hook = new_translate_hook(settings, false, default_jit_factory());
    quimbo::test::C6xRun run;
    run_hook_program(elf, hook.get(), run, c.cycles);
    EXPECT_EQ(run.state.pc, cpu::kReturnSentinel);
    EXPECT_EQ(run.state.regs, plain.state.regs);
    EXPECT_EQ(run.state.cycle, plain.state.cycle);
    const auto filed = hook->translation_maps[0].find(c.pc);
    ASSERT_NE(filed, hook->translation_maps[0].end());
    std::size_t looping = 0;
    for (const MapEntry& m : filed->second)
      if (m.translation) looping += c.unit ? m.translation->translation.dynamic : m.translation->translation.self_loop;
    EXPECT_EQ(looping, 2u);  // entered with the load in flight, and without it
    // A few runs per rule and per key, against one or two per pass.
    EXPECT_LT(hook->native_runs, c.most_runs);
  }
}

// Census and transition mode: what each boundary came to, the pairs of runs with what came
// between them, and census mode's fault rule (it examines every boundary and bans nothing).
TEST(HookDiagnostics, CensusCountsAndTransitions) {
  EXPECT_EQ(Rig().hook->diagnostics, nullptr);  // no lever set: no record
  HookSettings s;
  s.census = true;
  s.transition = true;
  Rig r(s);
  ASSERT_NE(r.hook->diagnostics, nullptr);
  const HookDiagnostics& d = *r.hook->diagnostics;
  ASSERT_TRUE(r.offer().handled);
  EXPECT_EQ(d.census.commits, 1u);
  EXPECT_EQ(d.census.committed_packets, 3u);
  EXPECT_EQ(d.census.exit_codes[0], 1u);
  ASSERT_TRUE(d.last_exit);
  EXPECT_EQ(d.last_exit->exit_pc, kExitPc);
  EXPECT_TRUE(d.chained.empty() && d.loose.empty());  // the first run has nothing before it

  // Straight on at the pc the run left at: a chained pair.
  r.cpu.pc = kExitPc;
  ASSERT_TRUE(r.offer().handled);
  EXPECT_EQ(d.chained.size(), 1u);
  EXPECT_EQ(d.chained.begin()->first, (ChainedTransition{kPc, kExitPc, 0, 0, 0, 0, false}));
  // Back at the start after five interpreted steps: a loose pair with the steps.
  r.cpu.pc = kPc;
  r.hook->steps_since_native = 5;
  ASSERT_TRUE(r.offer().handled);
  ASSERT_EQ(d.loose.size(), 1u);
  EXPECT_EQ(d.loose.begin()->first, (LooseTransition{kExitPc, kExitPc, kPc, 0, 0, 5}));
  EXPECT_EQ(d.loose.begin()->second, 1u);

  r.cpu.pc = kPc;
  EXPECT_FALSE(r.offer(2).handled);
  EXPECT_EQ(d.census.budget_refusals, 1u);
  g_script.advance = 0;
  EXPECT_FALSE(r.offer().handled);
  EXPECT_EQ(d.census.no_progress, 1u);

  g_script.advance = 5;
  g_script.code = 3;
  g_script.fault_pc = 0x1010;
  g_script.access = 4 | 1u << 8;
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(r.offer().handled);
  EXPECT_EQ(d.census.exit_codes[3], 12u);
  EXPECT_TRUE(r.hook->banned_pcs.empty());
  EXPECT_TRUE(r.hook->no_memraw_pcs.empty());
}

// The variant census keys a SPLOOP state without its pc: the same variant met at two pcs gives
// one record, which keeps the first pc; the key's text names every field.
TEST(HookDiagnostics, VariantCensusKeepsTheFirstPc) {
  HookDiagnostics d;
  cpu::ReloadDescriptor desc;
  desc.pass_ended = 1;
  desc.parked = 1;
  desc.ii = 2;
  desc.dynlen = 6;
  desc.fstgfcyc = 5;
  desc.t = 9;
  desc.last_launch = 9;
  desc.run_len = 3;
  desc.resume_in = 4;
  cpu::CpuState cpu;
  cpu.pc = 0x2000;
  record_variant(&d, cpu, desc);
  cpu.pc = 0x3000;
  record_variant(&d, cpu, desc);
  record_variant(nullptr, cpu, desc);
  ASSERT_EQ(d.variants.size(), 1u);
  const VariantRecord& v = d.variants.begin()->second;
  EXPECT_EQ(v.key_text, "reload-drain-ii2-dyn6-fstg5-ph0-lip3-prev0-ahead0-parked");
  EXPECT_EQ(v.pc_text, "0x2000");
  EXPECT_EQ(v.state.pc, 0x2000u);
  EXPECT_EQ(v.to_next_event, 4u);
  desc.exit_known = true;
  desc.landing_refetch = true;
  record_variant(&d, cpu, desc);
  ASSERT_EQ(d.variants.size(), 2u);
  EXPECT_EQ(d.variants.rbegin()->second.key_text, "exit-drain-ii2-dyn6-fstg5-ph0-lip3-prev0-ahead0-parked-refetch");
}

}  // namespace
}  // namespace quimbo::emu
