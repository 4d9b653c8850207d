#include "emu/translate_hook/boundary.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include <x86intrin.h>

#include "cpu/interp/launch_count.hpp"
#include "cpu/interp/sploop_engine.hpp"
#include "cpu/pipeline/sploop_handoff.hpp"
#include "cpu/pipeline/sploop_interval.hpp"
#include "cpu/pipeline/sploop_passes.hpp"
#include "emu/translate_hook/entry.hpp"
#include "emu/translate_hook/hotness.hpp"
#include "emu/translate_hook/shape.hpp"
#include "emu/translate_hook/verify.hpp"
#include "translate/drive/drive.hpp"
#include "translate/jit/publish.hpp"
#include "translate/run/memraw.hpp"
#include "translate/run/run.hpp"

namespace quimbo::emu {
namespace {

using translate::JitContext;

// The count of the refused accesses a dispatch unit keeps in its exit counter 1 (it keeps
// counters 0 to 3 and one per node); none for a translation without them.
std::optional<uint64_t> refusal_count(const translate::Translation& t) {
  if (t.context_word == 0 || !t.node_path || t.exit_counter_count < 4) return std::nullopt;
  return t.exit_counters[1];
}

// `regs_current`: the context's registers are the CPU's already (the last run committed them).
void fill_context(JitContext& ctx, const cpu::CpuState& cpu, const EntryPendingShape& pending, uint64_t budget,
                  std::vector<translate::JournalEntry>& journal, bool regs_current) {
  // A0..A31 then B0..B31 on both sides: two block copies.
  static_assert(cpu::reg_index(1, 0) == 32 && offsetof(JitContext, b) == offsetof(JitContext, a) + 128);
  if (!regs_current) {
    std::memcpy(ctx.a, cpu.regs.data(), sizeof ctx.a);
    std::memcpy(ctx.b, cpu.regs.data() + 32, sizeof ctx.b);
  }
  ctx.base_cycle = cpu.cycle;
  ctx.pc = cpu.pc;
  ctx.fallthrough_pc = 0;
  ctx.exit_flags = 0;
  ctx.ilc = cpu.ilc;
  ctx.pending_count = 0;
  for (uint32_t i = 0; i < pending.count; ++i) ctx.entry_pending[i] = pending.values[i];
  // Offsets 604 to 675: the run's counters, the fault words, the pending branch, the journal.
  std::memset(reinterpret_cast<char*>(&ctx) + offsetof(JitContext, nodes_run), 0,
              offsetof(JitContext, rilc) - offsetof(JitContext, nodes_run));
  ctx.packet_budget = budget;
  if (!journal.empty()) {
    ctx.journal = reinterpret_cast<uint64_t>(journal.data());
    ctx.journal_capacity = uint32_t(std::min<std::size_t>(journal.size(), 0xFFFFFFFFu));
  }
  ctx.rilc = cpu.rilc;
  ctx.exit_counters = 0;
  ctx.launches_run = 0;
}

// What a commit changes of the CPU state, kept while the SPLOOP state of a shape is published so
// that a refused publication can put it back. The lists are copied into the hook's own storage,
// which keeps its capacity from run to run: a stage shape entered at every pass of a loop
// allocates nothing once the lists have grown to the loop's size.
void save_commit(CommitBackup& k, const cpu::CpuState& s) {
  k.regs = s.regs;
  k.cycle = s.cycle;
  k.pc = s.pc;
  k.ilc = s.ilc;
  k.rilc = s.rilc;
  k.branch_from = s.branch_from;
  // The copy assignments reuse the storage of the queue, the schedule and the launch list (the
  // queue's copy reads no issue-ordered view, so it sorts nothing).
  k.pending = s.pending;
  k.branches = s.branches;
  k.sploop = s.sploop;
}

void restore_commit(const CommitBackup& k, cpu::CpuState& s) {
  s.regs = k.regs;
  s.cycle = k.cycle;
  s.pc = k.pc;
  s.ilc = k.ilc;
  s.rilc = k.rilc;
  s.branch_from = k.branch_from;
  s.pending = k.pending;
  s.branches = k.branches;
  s.sploop = k.sploop;
}

// The fault rule after a run whose direct host access missed (or was refused): ban the fault pc
// at its 8th fault, or after 32 faults of one translation go without direct host memory.
void fault_rules(TranslateHook& hook, InstalledTranslation& t, uint8_t kind_code, uint32_t pc, uint32_t fault_pc,
                 bool exactly) {
  if (fault_ban(hook, fault_pc)) {
    evict_translation(hook, kind_code, pc);
    return;
  }
  const bool due = exactly ? t.fault_count == 32 : t.fault_count >= 32;
  if (due && hook.no_memraw_pcs.insert(pc).second) evict_translation(hook, kind_code, pc);
}

// A direct access that misses writes its width into the access word; a full journal leaves it 0.
bool journal_was_full(const JitContext& ctx) { return ctx.access == 0; }

// A run of a SPLOOP node (whose kernel may run as long as the loop's count) filled the journal:
// a journal twice as long for the next run, up to kMaxJournalEntries; past that the entry is
// left to the interpreter for the hook's life, with one line.
void journal_filled(TranslateHook& hook, uint8_t kind_code, uint32_t pc) {
  if (hook.journal.size() < kMaxJournalEntries) {
    hook.journal.resize(std::min(2 * hook.journal.size(), kMaxJournalEntries));
    return;
  }
  std::fprintf(stderr, "translate: a run at 0x%08x stores more than the journal holds; left to the interpreter\n", pc);
  evict_translation(hook, kind_code, pc);
  deny_at_run(hook, pc);
}

// Records the writes the committed run left in flight for the next boundary (see
// PendingHandover); none where the capture lever is off or there are none or too many to take
// over. Their shape is made when a boundary takes them.
void note_handover(TranslateHook& hook, const JitContext& ctx, const cpu::CpuState& cpu) {
  PendingHandover& h = hook.handover;
  const uint32_t n = ctx.pending_count;
  if (!hook.settings.pending_capture || n == 0 || n > kMaxPending) {
    h.queue = nullptr;
    return;
  }
  std::copy_n(ctx.pending, n, h.slots.begin());
  h.count = n;
  h.made = PendingHandover::Shape::NotMade;
  h.queue = &cpu.pending;
  h.revision = cpu.pending.revision();
  h.cycle = cpu.cycle;
}

// The translation a hit of the quiet or the hand-over entries stands for, while it still does
// (a hot compile finished since the entry was prepared moves the epoch).
const TranslationRef* known_translation(TranslateHook& hook, const PreparedEntry& e, const cpu::CpuState& cpu) {
  return e.quiet_hit || e.handover_hit ? fast_hit(hook, cpu).translation : nullptr;
}

BoundaryOutcome run_found(TranslateHook& hook, cpu::CpuState& cpu, cpu::MemoryMap& memory, uint64_t budget,
                          JitContext& ctx, const PreparedEntry& prepared, const TranslationRef& t,
                          cpu::TranslatedModeLatch& latch, bool regs_current);

// `latch` holds the translated float mode from one run to the next; it is released before
// anything that may compute in floats: a new compiler, planning and compiling, the verifier, a
// SPLOOP publication.
BoundaryOutcome body(TranslateHook& hook, cpu::CpuState& cpu, cpu::MemoryMap& memory, uint64_t budget,
                     JitContext& ctx, PreparedEntry& prepared, cpu::TranslatedModeLatch& latch) {
  if (memory_changed(hook, memory.code_epoch(), memory.layout_id())) latch.release();
  if (!prepare_entry(hook, cpu, memory.code_epoch(), memory.layout_id(), prepared)) return {};
  const PreparedEntry* const entry = &prepared;
  const HookSettings& s = hook.settings;
  const uint32_t pc = cpu.pc;
  HookDiagnostics* const census = s.census ? hook.diagnostics.get() : nullptr;
  HookDiagnostics* const profile = s.profile ? hook.diagnostics.get() : nullptr;

  // A hot compile done on its own thread takes over from the fast code it was made for.
  if (hook.hot_job && hot_compile_done(hook)) [[unlikely]] {
    latch.release();
    finish_hot_compile(hook, false);
  }

  const TranslationRef* const known = known_translation(hook, *entry, cpu);
  if (known) ++hook.lookup_hits;
  const LookupResult found = known ? LookupResult{true, *known} : lookup(hook, entry->kind_code, pc, entry->key);
  TranslationRef t = found.translation;
  // A quiet or handed-over entry files what it found for the next boundary at pc.
  if (!known && t) {
    if (entry->quiet)
      quiet_slot(hook, pc) = TranslateHook::QuietEntry{pc, hook.epoch, hook.refusal_stamp, t};
    else if (entry->handed_over)
      file_handover_entry(hook, pc, t);
  }
  const auto make_request = [&] {
    TranslationRequest request;
    request.pc = pc;
    request.kind_code = entry->kind_code;
    request.key = entry->key;
    request.pending = entry->pending;
    request.shape = entry->shape;
    request.branch = entry->branch;
    request.memory = &memory;
    return request;
  };
  if (!found.filed) {
    const uint64_t asked = profile ? __rdtsc() : 0;
    latch.release();
    t = request_translation(hook, make_request(), hook.translator);
    if (profile) profile->profile.request_ticks += __rdtsc() - asked;
  } else if (t && t->hot_wanted && !hook.hot_job) [[unlikely]] {
    // This entry ran hot: its hot code is made (found in a cache, or compiled on its own thread)
    // while this run and the next take the fast code.
    const uint64_t asked = profile ? __rdtsc() : 0;
    latch.release();
    start_hot_compile(hook, make_request(), t);
    if (profile) profile->profile.request_ticks += __rdtsc() - asked;
    t = lookup(hook, entry->kind_code, pc, entry->key).translation;  // the hot code, when it was cached
  }
  if (!t) {
    if (census) ++census->census.missing_translations;
    return {};
  }
  return run_found(hook, cpu, memory, budget, ctx, *entry, t, latch, false);
}

// The rest of a boundary whose entry is prepared and whose translation `t` was found: the run
// and its commit, or nothing. `regs_current`: the context holds the CPU's registers already.
BoundaryOutcome run_found(TranslateHook& hook, cpu::CpuState& cpu, cpu::MemoryMap& memory, uint64_t budget,
                          JitContext& ctx, const PreparedEntry& prepared, const TranslationRef& t,
                          cpu::TranslatedModeLatch& latch, bool regs_current) {
  const PreparedEntry* const entry = &prepared;
  const HookSettings& s = hook.settings;
  const uint32_t pc = cpu.pc;
  const bool plain = entry->kind_code == 0;
  HookDiagnostics* const census = s.census ? hook.diagnostics.get() : nullptr;
  HookDiagnostics* const profile = s.profile ? hook.diagnostics.get() : nullptr;
  // A CPU state that translated code cannot take over (circular addressing set up, say).
  if (translate::entry_state_refusal(cpu)) return {};
  InstalledTranslation& it = *t;
  const translate::Translation& tr = it.translation;
  if (!tr.entry) return {};
  // Code that reaches guest memory in place may run only while nothing watches or intercepts
  // the memory's accesses (instrumentation may be armed after the translation was made).
  if (tr.entry_arg != 0 && !translate::memory_raw_safe(memory)) return {};

  if (entry->drained && plain && !tr.ends_in_sploop) return {};
  // A run without a SPLOOP node stores at most kJournalEntriesPerPacket entries per packet of its
  // budget: given no more packets than its journal holds, it never fills it.
  if (!hook.journal.empty() && !tr.any_sploop_node)
    budget = std::min<uint64_t>(budget, hook.journal.size() / kJournalEntriesPerPacket);
  const uint64_t need = tr.any_sploop_node ? uint64_t(tr.static_cycles) + kSploopBudgetMargin : tr.static_packets;
  if (need > budget) {
    if (census) ++census->census.budget_refusals;
    return {};
  }
  if (hook.verify) {
    // A verifying hook runs nothing natively for real: the verifier runs the translation and the
    // interpreter on copies of the state and reports what differs; the interpreter then runs
    // the boundary.
    hook.steps_since_native = 0;
    latch.release();
    verify_translation(hook, cpu, memory, t, {entry->shape, entry->pending, entry->branch, budget, entry->drained});
    return {};
  }
  if (s.native_run_limit) {
    const uint64_t limit = *s.native_run_limit;
    if (hook.native_runs >= limit) {
      if (hook.native_runs == limit) ++hook.native_runs;
      return {};
    }
  }
  ++hook.native_runs;

  const auto refusals_before = tr.dynamic ? refusal_count(tr) : std::nullopt;
  fill_context(ctx, cpu, entry->pending, budget, hook.journal, regs_current);
  translate::MemFault fault{};
  const uint64_t start = cpu.cycle;
  const uint64_t ran = profile ? __rdtsc() : 0;
  const uint32_t code = translate::run_translation(tr, ctx, &memory, fault, latch);
  if (profile) profile->profile.run_ticks += __rdtsc() - ran;
  if (census) ++census->census.exit_codes[std::min<uint32_t>(code, 7)];

  switch (code) {
    case 0: break;
    case 1: {
      // A memory routine faulted, or a store routine refused a store the full journal has no
      // room for.
      const bool full = ctx.journal_capacity != 0 && ctx.journal_used >= ctx.journal_capacity;
      translate::undo_store_journal(ctx);
      if (full) journal_filled(hook, entry->kind_code, pc);
      else if (tr.looped) looped_run_faulted(hook, entry->kind_code, pc);
      return {};
    }
    case 3:
    case 4:
      translate::undo_store_journal(ctx);
      note_declined_run(hook, it, entry->kind_code, pc, code, ctx);
      return {};
    default:
      translate::undo_store_journal(ctx);
      if (s.substeady_pairs) note_sploop_exit(hook, pc, ctx.pc, ctx.ilc, entry->kind_code);
      return {};
  }
  if (ctx.base_cycle == start) {
    if (census) ++census->census.no_progress;
    translate::undo_store_journal(ctx);
    return {};
  }
  const uint64_t advanced = ctx.base_cycle - start;
  const auto packets = translate::packets_within_hook_width(tr, advanced, ctx);
  if (!packets) {
    // A count too wide for the hook comes from guest values (a loop count, a long run): roll
    // the run back and stop translating this entry. The pc is denied for the hook's life, so
    // the line is written once and the next boundary does not translate it again.
    std::fprintf(stderr, "translate: %s at 0x%08x; rolled back and left to the interpreter\n", packets.error(), pc);
    translate::undo_store_journal(ctx);
    evict_translation(hook, entry->kind_code, pc);
    deny_at_run(hook, pc);
    return {};
  }

  // Commit. A plain entry publishes no SPLOOP state and cannot be refused, so it commits in
  // place; a SPLOOP shape keeps what the commit changes until its publication succeeded.
  // A SPLOOP shape's launches are those its publication adds to the loop buffer's count.
  const uint32_t launched_before = cpu.sploop.launched;
  if (!plain) save_commit(hook.commit_backup, cpu);
  if (entry->pending.count != 0) cpu.pending.clear();
  if (entry->branch) cpu::drop_branches_to(cpu, entry->branch->target);
  translate::commit_context_to_cpu(ctx, cpu);
  note_handover(hook, ctx, cpu);
  if (!plain) latch.release();
  if (!plain && !finalize_native_schedule(cpu, entry->shape, tr, ctx, advanced)) {
    restore_commit(hook.commit_backup, cpu);
    translate::undo_store_journal(ctx);
    return {};
  }
  if (ctx.exit_flags & translate::kExitUndoToMark) translate::undo_store_journal_to(ctx, ctx.journal_mark);
  hook.steps_since_native = 0;
  const bool ran_all_nodes = translate::translation_nodes_run(tr, ctx) == tr.node_count;

  if (refusals_before) {
    const uint64_t refused = *refusal_count(tr) - *refusals_before;
    if (refused != 0 && !journal_was_full(ctx)) {
      it.fault_count += refused;
      if (!s.census) fault_rules(hook, it, entry->kind_code, pc, ctx.fault_pc, false);
    }
  }
  hook.native_packets += *packets;
  hook.native_cycles += advanced;
  hook.native_launches += ctx.launches_run;
  if (!plain && cpu.sploop.launched >= launched_before) hook.native_launches += cpu.sploop.launched - launched_before;
  note_hot_cycles(hook, it, advanced, entry->kind_code, pc);
  if (census) {
    ++census->census.commits;
    census->census.carried_pending += entry->pending.count;
    census->census.carried_branches += entry->branch.has_value();
    census->census.committed_packets += *packets;
  }
  if (s.transition && hook.diagnostics) {
    CommittedRun run;
    run.entry_pc = pc;
    run.exit_pc = ctx.pc;
    run.pending_left = ctx.pending_count;
    run.pending_captured = uint8_t(std::min<uint32_t>(entry->pending.count, 255));
    run.kind_code = plain && tr.any_sploop_node ? 1 : entry->kind_code;
    run.follows_native = entry->follows_native;
    run.steps_since_native = entry->steps_found;
    run.branch_free = tr.branch_free;
    note_transition(*hook.diagnostics, run);
  }

  if (plain && !entry->branch) {
    const uint32_t exit_pc = ctx.pc;
    const uint32_t pending = ctx.pending_count;
    // The rules may evict the translation; `t` keeps it alive until the boundary ends.
    note_flagged_run(hook, pc, it, ran_all_nodes);
    note_recorded_exit(hook, pc, it, exit_pc, pending);
    note_intercepted_exit(hook, pc, it, exit_pc, pending, ctx.b[3]);
    note_unexpected_exit(hook, pc, it, exit_pc, pending);
    note_dynamic_exit(hook, pc, it, exit_pc, ran_all_nodes);
  }
  return {true, *packets};
}

// Whether the caller, handed back this state after a committed run and the writes and branches
// due in its cycle, would offer it again at once: not at the return or a host routine.
bool chain_continues(const TranslateHook& hook, const cpu::CpuState& cpu, const cpu::RunStops& stops) {
  return cpu.pc != cpu::kReturnSentinel && !stops.stops_at(cpu.pc) && hook_offers(hook, cpu);
}

// The boundary right after a committed run, taken without the general tests when it is still
// (no branch queued, no SPLOOP, no stall), the memory as the run left it, no hot compile under
// way, and either nothing in flight and its pc held by the quiet entries, or in flight exactly
// what the run handed over and the hand-over held by the hand-over entries; with a translation
// that wants no hot code. What the caller's commit, chain_continues and prepare_entry would
// find there is then known: the commit lands nothing (a hand-over holds no write due in the
// commit's cycle), the caller offers the boundary, and the entry is the hit. Any other boundary
// gets nullopt, with nothing changed, and takes the general path.
// `regs_current`: the last run was a plain one, whose commit left the context's registers equal
// to the CPU's.
std::optional<BoundaryOutcome> linked_boundary(TranslateHook& hook, cpu::CpuState& cpu, cpu::MemoryMap& memory,
                                               uint64_t budget, const cpu::RunStops& stops, JitContext& ctx,
                                               PreparedEntry& entry, cpu::TranslatedModeLatch& latch,
                                               bool regs_current) {
  const uint32_t pc = cpu.pc;
  const HookSettings& s = hook.settings;
  if (!cpu.branches.empty() || pc == cpu::kReturnSentinel || stops.stops_at(pc)) return std::nullopt;
  if (hook.retired || hook.verify || s.profile || hook.hot_job || !still_boundary(s, cpu)) return std::nullopt;
  if (memory_changed(hook, memory.code_epoch(), memory.layout_id())) return std::nullopt;
  const FastHit hit = fast_hit(hook, cpu);
  if (!hit.translation || (*hit.translation)->hot_wanted) return std::nullopt;
  set_fast_hit(entry, start_boundary(hook), hook, hit);
  ++hook.lookup_hits;
  // Held here: the rules after the run may evict the translation and its entry.
  const TranslationRef t = *hit.translation;
  return run_found(hook, cpu, memory, budget, ctx, entry, t, latch, regs_current);
}

}  // namespace

bool hook_offers(const TranslateHook& hook, const cpu::CpuState& cpu) {
  if (hook.retired) return false;
  if (hook.verify && cpu.cycle < hook.verifier.quiet_until) return false;
  if (hook.settings.census || !cpu.sploop.active()) return true;
  if (!cpu::sploop_blocks_hook(cpu)) return true;
  // A SPLOOP parked at its resume pc may still be entered as a fire.
  const cpu::SploopBuffer& b = cpu.sploop;
  return hook.settings.parked_fire && b.dynlen && !b.resumed && b.reload_pending && !b.exit_t && b.resume_pc &&
         *b.resume_pc == cpu.pc;
}

void note_declined_run(TranslateHook& hook, InstalledTranslation& t, uint8_t kind_code, uint32_t pc, uint32_t code,
                       const JitContext& ctx) {
  HookDiagnostics* const census = hook.settings.census ? hook.diagnostics.get() : nullptr;
  if (code == 3) {
    // A full journal writes no access word: the run was too long for it, no access failed.
    if (journal_was_full(ctx)) {
      journal_filled(hook, kind_code, pc);
      return;
    }
    ++t.fault_count;
    if (!hook.settings.census) fault_rules(hook, t, kind_code, pc, ctx.fault_pc, true);
  } else if (code == 4) {
    if (++t.deopt_count == 4 && hook.no_nan_deopt_pcs.insert(pc).second) {
      if (census) ++census->census.to_no_nan_deopt;
      evict_translation(hook, kind_code, pc);
    }
  }
}

cpu::FireRecord fire_record(const FireEntry& f) {
  return cpu::FireRecord{.at = f.cycle,
                         .fire_pc = f.pc,
                         .body_pc = f.body_pc,
                         .resume_pc = f.resume_pc,
                         .origin = f.t,
                         .ii = f.ii,
                         .dynlen = f.dynlen,
                         .fstgfcyc = f.fstgfcyc,
                         .launches = f.rilc,
                         .reload_cond = cpu::Pred{f.cond_reg, f.negate},
                         .resumes = f.parked != 0};
}

bool finalize_native_schedule(cpu::CpuState& cpu, const EntryShape& shape, const translate::Translation& t,
                              const JitContext& ctx, uint64_t advanced) {
  const bool stage_guard = (ctx.exit_flags & translate::kExitStageGuard) != 0;
  if (const auto* d = std::get_if<cpu::ReloadDescriptor>(&shape.record)) return cpu::publish_park(cpu, *d, stage_guard, 0);
  if (const auto* c = std::get_if<CruiseEntry>(&shape.record)) {
    // A cruise plans at most a few hundred cycles; a longer advance is not this cruise's.
    if (advanced > 0xFFFFFFFFu) return false;
    const cpu::CruiseRecord record{.at = c->cycle,
                                   .end = c->t,
                                   .ii = c->ii,
                                   .dynlen = c->dynlen,
                                   .last = c->last_launch,
                                   .next_boundary = c->next_boundary,
                                   .ilc = c->ilc,
                                   .idle = c->idle,
                                   .due = c->due_rel,
                                   .target = c->target,
                                   .span = c->ahead,
                                   .kind = c->phase,
                                   .delayed = c->delayed != 0};
    std::optional<cpu::ExpectedBranch> branch;
    if (ctx.branch_due != 0) branch = cpu::ExpectedBranch{ctx.branch_due, ctx.branch_target};
    const bool landed = (ctx.exit_flags & translate::kExitTakenBranch) != 0 && t.cruise_branch;
    return cpu::publish_cruise(cpu, record, uint32_t(advanced), ctx.pc, branch, landed, 0);
  }
  if (const auto* f = std::get_if<FireEntry>(&shape.record)) {
    // The window's guard records whether the SPMASKR reloaded: a run in which it would not have
    // (a write in flight at entry changed the condition) is not the planned fire.
    if (!t.fire_rel || !stage_guard || advanced > 0xFFFFFFFFu) return false;
    const cpu::FireRecord record = fire_record(*f);
    if (t.merged_kind == translate::kMergedWithInterval) {
      // The fire, then its interval up to the branch's landing: one pass that stops there.
      if (t.merged_park) return false;
      const cpu::IntervalPlan plan{t.interval_cycles, std::nullopt, t.fire_cycles, true};
      cpu::IntervalContext c;
      if (ctx.branch_due != 0) c.branch = cpu::ExpectedBranch{ctx.branch_due, ctx.branch_target};
      const cpu::IntervalPasses passes = cpu::interval_pass_count(plan, false, advanced, false);
      c.full_passes = passes.full;
      c.partial = passes.partial;
      c.advance = advanced;
      c.exit_pc = ctx.pc;
      c.landing = (ctx.exit_flags & translate::kExitTakenBranch) != 0 && t.cruise_branch;
      c.park_guard = stage_guard;
      c.close_guard = (ctx.exit_flags & translate::kExitMergedGuard) != 0;
      cpu::IntervalRefusal reason{};
      return cpu::publish_interval(cpu, record, *t.fire_rel, plan, c, reason);
    }
    if (t.merged_kind == translate::kMergedParkOnly) {
      // The fire, then the park behind its window, whose own reload guard decides the pass
      // behind it.
      if (!t.merged_park) return false;
      const bool close_guard = (ctx.exit_flags & translate::kExitMergedGuard) != 0;
      return publish_cruiseless_tail(cpu, record, *t.fire_rel, *t.merged_park, t.fire_cycles, advanced, close_guard);
    }
    if (t.merged_kind != translate::kMergedNone) return false;
    // An early fire leaves the CPU fetching the window's rest beside the pass; a fire whose
    // branch landed leaves it parked at the packet behind the kernel while the pass runs.
    if (t.fire_landing != 0) return cpu::publish_fire(cpu, record, *t.fire_rel, uint32_t(advanced), t.fire_exit_pc, false, 0);
    return cpu::publish_fire(cpu, record, *t.fire_rel, uint32_t(advanced), f->resume_pc, true, 0);
  }
  if (const auto* w = std::get_if<WalkEntry>(&shape.record)) {
    if (!t.walk_schedule) return false;
    const cpu::WalkRecord record{.at = w->cycle,
                                 .ii = w->ii,
                                 .ilc0 = w->ilc,
                                 .rilc = w->rilc,
                                 .reload_cond = w->reload_cond,
                                 .delayed = w->delayed != 0};
    return cpu::install_walk_schedule(cpu, record, *t.walk_schedule, t.walk_fstgfcyc, t.walk_resume_pc);
  }
  return std::holds_alternative<PlainEntry>(shape.record);
}

BoundaryOutcome translate_hook_at_boundary(TranslateHook& hook, cpu::CpuState& cpu, cpu::MemoryMap& memory,
                                           uint64_t budget, const ChainLimits& chain) {
  // Both are the hook's, lent to this boundary: a boundary of another call made while this one
  // runs (a host routine's) finds them taken and makes its own.
  std::unique_ptr<JitContext> ctx = std::move(hook.context);
  if (!ctx) ctx = std::make_unique<JitContext>();
  std::unique_ptr<PreparedEntry> entry = std::move(hook.entry_scratch);
  if (!entry) entry = std::make_unique<PreparedEntry>();
  HookDiagnostics* const profile = hook.settings.profile ? hook.diagnostics.get() : nullptr;
  // What the boundary steps on copies of the state (planning, verifying) or in a publication is
  // not the interpreter's work: the thread's launch count is left as it was.
  const uint64_t launches = cpu::sploop_launches_on_thread();
  // Released when the boundary returns, and inside it before anything but translated code runs.
  cpu::TranslatedModeLatch latch;
  const auto one = [&](uint64_t allowed) {
    const uint64_t start = profile ? __rdtsc() : 0;
    const BoundaryOutcome o = body(hook, cpu, memory, allowed, *ctx, *entry, latch);
    if (profile) {
      const uint64_t ticks = __rdtsc() - start;
      ++profile->profile.calls;
      profile->profile.call_ticks += ticks;
      if (!o.handled) {
        ++profile->profile.declined;
        profile->profile.declined_ticks += ticks;
      }
    }
    return o;
  };
  BoundaryOutcome out = one(budget);
  while (out.handled && out.packets < chain.room) {
    const uint64_t left = budget - out.packets;
    // A plain run's commit (which publishes no SPLOOP state) leaves the context's registers
    // equal to the CPU's, and nothing between here and the linked run changes either.
    const bool regs_current = entry->kind_code == 0;
    std::optional<BoundaryOutcome> next =
        linked_boundary(hook, cpu, memory, left, chain.stops, *ctx, *entry, latch, regs_current);
    if (!next) {
      // What the caller does first at every boundary, the commit of what is due in its cycle, so
      // that the chain sees the state the caller would offer.
      cpu::commit_due_writes(cpu, nullptr);
      if (!chain_continues(hook, cpu, chain.stops)) break;
      next = one(left);
    }
    if (!next->handled) {
      out.step_next = true;
      break;
    }
    out.packets += next->packets;
  }
  cpu::set_sploop_launches_on_thread(launches);
  hook.context = std::move(ctx);
  hook.entry_scratch = std::move(entry);
  return out;
}

}  // namespace quimbo::emu
