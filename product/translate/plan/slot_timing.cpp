#include "translate/plan/slot_timing.hpp"

#include <algorithm>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"

namespace quimbo::translate {
namespace {

// The blank core of one thread: a reset state and an empty lenient memory.
struct BlankCore {
  cpu::CpuState state;
  cpu::MemoryMap mem;
  BlankCore() { mem.set_lenient(true); }

  // Back to the reset state as far as a handler can have changed it.
  void reset() {
    state.regs.fill(0);
    state.pending.clear();
    state.branches.clear();
    state.branch_events.clear();
    state.idle_cycles = 0;
    state.nop_packets = 0;
    state.callp_link.reset();
    state.sploop_event.reset();
    state.cycle = 0;
  }
};

}  // namespace

SlotTiming slot_timing(const cpu::ResolvedInsn& insn) {
  thread_local BlankCore core;
  SlotTiming t;
  if (insn.handler == nullptr || insn.unimplemented()) return t;
  core.reset();
  core.state.slot_pc = insn.pc;
  // A fault (an execution the interpreter does not have) leaves what was queued before it.
  (void)insn.handler(core.state, core.mem, insn);
  const std::size_t n = std::min(core.state.pending.size(), SlotTiming::kMaxWrites);
  for (std::size_t i = 0; i < n; ++i) {
    const cpu::PendingWrite& w = core.state.pending[i];
    t.writes[i] = {static_cast<uint32_t>(w.due - w.issued), static_cast<uint8_t>(w.reg & 31),
                   static_cast<uint8_t>(w.side & 1)};
  }
  t.count = static_cast<uint8_t>(n);
  t.idle = core.state.idle_cycles;
  t.nop_packets = core.state.nop_packets;
  return t;
}

}  // namespace quimbo::translate
