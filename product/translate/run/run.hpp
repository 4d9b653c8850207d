// Running a translation against the context record, and carrying its effect over into the CPU
// state or taking back the stores it made: the hook fills the context from the CpuState, clears
// the fault record, calls run_translation, and on a finished run that advanced the cycle commits
// the context (commit_context_to_cpu) after working out the packets and cycles it took; on every
// other exit it undoes the store journal and leaves the boundary to the interpreter.
//
// Broken invariants of generated code (a count outside its range or too wide for the hook) stop
// the process with a fixed sentence on standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "cpu/host_float_mode.hpp"
#include "cpu/state/cpu_state.hpp"
#include "translate/run/context.hpp"
#include "translate/run/translation.hpp"

namespace quimbo::translate {

// Calls the entry as entry(ctx, memory, fault, entry_arg) with the exit-counter address in the
// context and the context registered as this thread's running one (for the store helpers'
// journal), with denormals-are-zero on and flush-to-zero off when the translation's float mode
// asks for it (translated code flushes its results itself, as the interpreter does). The host's
// float control word is put back exactly as it was on every exit, whatever the entry did to it.
// Returns the entry's NativeExit code.
uint32_t run_translation(const Translation& t, JitContext& ctx, void* memory, MemFault& fault);
// The same under a latch that the caller holds across several runs: a run whose float mode asks
// for it takes the latch (and leaves it held); a run without float arithmetic runs in whatever
// mode is set. Either way the control word is the latch's (or the caller's) again on return.
uint32_t run_translation(const Translation& t, JitContext& ctx, void* memory, MemFault& fault,
                         cpu::TranslatedModeLatch& latch);

// Registers, cycle, pc, ILC and RILC into the CPU; the branch source into its last-branch record
// when exit flag bit 0 is set; the first min(pending_count, 16) pending slots and the pending
// branch appended behind the CPU's own queues.
void commit_context_to_cpu(const JitContext& ctx, cpu::CpuState& cpu);

// Writes back every journalled store, newest first, and empties the journal. The count written
// by generated code is clamped to the journal's capacity.
void undo_store_journal(JitContext& ctx);
// The same for the entries at and above `mark`; those below keep their effect.
void undo_store_journal_to(JitContext& ctx, uint32_t mark);

// The nodes the run went through: the context's count for a dynamic translation, the node count
// without per-node tables, else the context's count checked against 1..=node_count.
uint32_t translation_nodes_run(const Translation& t, const JitContext& ctx);
// The cycles and execute packets the run took; `advanced` is the context's exit cycle minus the
// entry cycle.
uint64_t translation_cycles(const Translation& t, uint64_t advanced, const JitContext& ctx);
uint32_t translation_packets(const Translation& t, uint64_t advanced, const JitContext& ctx);
// The same count, or the fixed sentence when it does not fit 32 bits: guest values (a loop count,
// a long run) reach it, so the hook rolls such a run back instead of stopping.
std::expected<uint32_t, const char*> packets_within_hook_width(const Translation& t, uint64_t advanced,
                                                               const JitContext& ctx);

// The sum of values[i] over the node indices i of the translation's node path (0 without one).
uint64_t path_cycle_sum(std::span<const uint64_t> values, const Translation& t);

}  // namespace quimbo::translate
