/*
 * Stages what one cycle did in an ExecTrace, hands it out as a TraceStep, and separately keeps
 * census counts. The trace_packet overloads and trace_push_step append to the staging lists and
 * trace_cycle drains them, so a cycle's pushes must come before its build call or they land in a
 * later step. Branch events and pending writes are instead copied from the CPU state as it stands
 * at the build.
 */
#include "cpu/interp/trace.hpp"

#include <algorithm>

#include "cpu/isa/listing.hpp"

namespace quimbo::cpu {

std::optional<CpuFault> trace_packet(ExecTrace& trace, std::span<const ResolvedInsn> insns, const CpuState& state) {
  const ListingRegs regs = ListingRegs::of(state);
  for (const ResolvedInsn& r : insns) {
    // Checked before either push, so mnemonics and texts keep equal lengths even when a packet
    // stops early.
    if (r.unimplemented()) return r.fault();
    trace.mnemonics.push_back(r.text);
    trace.texts.push_back(listing_text(Insn{r.op, r.pred_z, r.pred_creg}, regs));
  }
  return std::nullopt;
}

std::optional<CpuFault> trace_packet(ExecTrace& trace, std::span<const std::expected<Insn, CpuFault>> insns,
                                     const CpuState& state) {
  const ListingRegs regs = ListingRegs::of(state);
  for (const auto& insn : insns) {
    if (!insn) return insn.error();
    trace.mnemonics.push_back(mnemonic(insn->op));
    trace.texts.push_back(listing_text(*insn, regs));
  }
  return std::nullopt;
}

void trace_push_step(ExecTrace& trace, const std::optional<RegChange>& change) {
  if (change) trace.changes.push_back(*change);
}

TraceStep trace_cycle(ExecTrace& trace, const CpuState& state, uint64_t cycle, uint32_t pc) {
  TraceStep step;
  trace.mnemonics.insert(trace.mnemonics.end(), trace.sp_mnemonics.begin(), trace.sp_mnemonics.end());
  trace.texts.insert(trace.texts.end(), std::make_move_iterator(trace.sp_texts.begin()),
                     std::make_move_iterator(trace.sp_texts.end()));
  trace.sp_mnemonics.clear();
  trace.sp_texts.clear();
  step.mnemonics = std::exchange(trace.mnemonics, {});
  step.texts = std::exchange(trace.texts, {});
  step.changes = std::exchange(trace.changes, {});
  step.branch_events = state.branch_events;
  step.pending.reserve(state.pending.size());
  for (const PendingWrite& w : state.pending) step.pending.push_back({w.issued, w.due, w.value, w.reg, w.side});
  // Writes to the same register number on both sides, with equal due and issued, compare equal
  // because side is not a key; the stable sort keeps them in the order of state.pending.
  std::stable_sort(step.pending.begin(), step.pending.end(), [](const TracePending& a, const TracePending& b) {
    if (a.due != b.due) return a.due < b.due;
    if (a.issued != b.issued) return a.issued < b.issued;
    return a.reg < b.reg;
  });
  step.cycle = cycle;
  step.pc = pc;
  return step;
}

TraceStep trace_cycle_packet(ExecTrace& trace, const CpuState& state, std::span<const FetchSlot> slots,
                             uint64_t cycle, uint32_t pc) {
  TraceStep step = trace_cycle(trace, state, cycle, pc);
  step.words.reserve(slots.size());
  for (const FetchSlot& s : slots) step.words.push_back(s.word);
  return step;
}

void census_slot(ExecCensus& census, uint32_t pc, uint32_t word, const char* mnemonic_or_null,
                 bool count_mnemonics) {
  if (mnemonic_or_null == nullptr) {
    ++census.unimplemented[word];
    // One word that fails once at each of two addresses counts 2 in unimplemented but 1 under each
    // (pc, word) key.
    ++census.unimplemented_at[{pc, word}];
    return;
  }
  if (count_mnemonics) ++census.by_mnemonic[mnemonic_or_null];
}

void merge_census(ExecCensus& into, const ExecCensus& from) {
  if (&into == &from) {
    // The copy gives the nested call two distinct objects, so it recurses only once; a count of 3
    // becomes 6.
    const ExecCensus copy = from;
    merge_census(into, copy);
    return;
  }
  for (const auto& [m, n] : from.by_mnemonic) into.by_mnemonic[m] += n;
  into.packets += from.packets;
  into.cycles += from.cycles;
  into.slots += from.slots;
  for (const auto& [w, n] : from.unimplemented) into.unimplemented[w] += n;
  for (const auto& [k, n] : from.unimplemented_at) into.unimplemented_at[k] += n;
}

}  // namespace quimbo::cpu
