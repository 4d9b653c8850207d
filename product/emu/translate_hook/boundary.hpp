// A clean packet boundary handed to the translation hook: the entry prepared (entry.hpp), the
// translation looked up or requested, run against the context record, and its effect committed
// into the CPU state, or everything rolled back so that the interpreter runs the boundary as if
// there were no hook. Every refusal is silent; faults inside translated code never surface: the
// interpreter meets them itself.
#pragma once

#include <cstdint>

#include "cpu/interp/step.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/pipeline/sploop_passes.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/translate_hook/hook.hpp"

namespace quimbo::emu {

struct BoundaryOutcome {
  bool handled = false;   // a native run was committed
  uint64_t packets = 0;   // execute packets it covered (with the runs chained behind it)
  // A chained run declined the boundary it stopped at: the caller steps it at once, as it would
  // have after offering it.
  bool step_next = false;
};

// Whether a boundary of this state is offered at all: a SPLOOP state that no entry shape can take
// over is stepped by the interpreter.
bool hook_offers(const TranslateHook& hook, const cpu::CpuState& cpu);

// What a boundary may cover beyond its first run. After a committed run the hook does what the
// caller does at every boundary (commits the writes and branches due in the cycle) and enters the
// next boundary at once if the caller would offer it: unless the caller's own checks stop there
// first (the return, a host routine, the loop watch's next look or the end of the budget), while
// fewer than `room` packets have been covered.
struct ChainLimits {
  uint64_t room = 0;  // 0: the first run only
  cpu::RunStops stops;
};

// `budget` is the steps the caller still allows.
BoundaryOutcome translate_hook_at_boundary(TranslateHook& hook, cpu::CpuState& cpu, cpu::MemoryMap& memory,
                                           uint64_t budget, const ChainLimits& chain = {});

// Brings the SPLOOP state of `cpu`, into which a finished run `ctx` of translation `t` for an
// entry of `shape` was committed, to where the run ended, `advanced` cycles on; false when the
// CPU does not match what the translation assumed. Plain entries have nothing to publish.
bool finalize_native_schedule(cpu::CpuState& cpu, const EntryShape& shape, const translate::Translation& t,
                              const translate::JitContext& ctx, uint64_t advanced);

// The fire record of a fire entry: the pass its reload starts, counted from the entry's cycle.
cpu::FireRecord fire_record(const FireEntry& f);

// The hook's rules after a run that left by a direct-memory miss (`code` 3) or the float deopt
// exit (4), both undone: the fault and deopt counts that take the pc off direct memory or the
// deopt exit. Other codes change nothing.
void note_declined_run(TranslateHook& hook, InstalledTranslation& t, uint8_t kind_code, uint32_t pc, uint32_t code,
                       const translate::JitContext& ctx);

// The extra steps a translation with a SPLOOP node needs left beyond its static cycles.
using translate::kSploopBudgetMargin;

}  // namespace quimbo::emu
