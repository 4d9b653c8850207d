// The SPLOOP loop buffer: how the core runs software-pipelined loops.
//
// The first iteration of a loop body is fetched and executed normally and, cycle by cycle,
// recorded into the buffer; every further iteration is launched at a launch boundary (every ii
// cycles) and replayed from the buffer, so several iterations overlap. At the SPKERNEL packet
// the body length becomes known and fetching stops; launching goes on until ILC runs out (or
// the SPLOOPW condition fails), then fetching resumes after the SPKERNEL packet at a computed
// cycle while the launched iterations drain, and the loop retires. A loop with a reload
// condition can start a new pass from RILC, through an SPMASKR or through a branch that lands
// on its resume address (an outer loop).
//
// Stepping calls sploop_tick at the start of every cycle, asks sploop_fetch_allowed before it
// fetches, records each fetched packet with sploop_record_packet, applies the packet's loop
// event in finish_packet and reports branch landings to sploop_branch_landing. Every time below
// is loop time, t = cycle - body_start as a 32-bit number.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/handler_table.hpp"

namespace quimbo::cpu {

class MemoryMap;
struct ExecTrace;

// Kept for callers that recognise the fault of a core without a loop buffer; the engine never
// returns it.
inline constexpr const char* kSploopNotImplemented = "SPLOOP buffer execution not implemented";

// The per-cycle engine (not called while the pc is the return sentinel): deferred install,
// launch boundary, resume of fetching, stall recording, replay of the active iterations and
// retirement. A trace, when given, receives the listing of the replayed instructions. A fault of
// a replayed packet or handler ends the tick; the buffer stays as it was.
ExecResult sploop_tick_active(CpuState& s, MemoryMap& mem, ExecTrace* trace);
inline ExecResult sploop_tick(CpuState& s, MemoryMap& mem, ExecTrace* trace) {
  if (!s.sploop.active() && !s.sploop_event) [[likely]]
    return {};
  return sploop_tick_active(s, mem, trace);
}

// False while the loop buffer issues the instructions: a loop is active and its kernel has been
// reached without fetching having resumed, or a Begin event waits to be installed.
inline bool sploop_fetch_allowed(const CpuState& s) {
  if (!s.sploop.active()) return true;
  const bool fetching = !s.sploop.dynlen || s.sploop.resumed;
  return fetching && !(s.sploop_event && s.sploop_event->is_begin());
}

// Records a fetched packet (its address and SPMASK-masked slots) while a loop body is recorded.
inline void sploop_record_packet(CpuState& s, uint16_t masked, uint32_t pc) {
  if (s.sploop.active() && !s.sploop.dynlen) s.sploop.sched->push_back(SpPacket{pc, masked});
}

// Applies the packet's pending loop event (Install, Park or Kernel) and returns the next pc
// unchanged.
uint32_t finish_packet(CpuState& s, uint32_t next_pc);

// After one or more queued branches landed in `cycle` (the pc is already the target): cancels
// the NOP and idle countdowns and the deferred pc; a landing on the resume address of a loop
// with a reload condition parks the loop or starts its next pass.
void sploop_branch_landing(CpuState& s, uint64_t cycle);

// The SPMASKR reload: starts a new pass of the active loop from RILC when a reload is pending;
// changes nothing without an active loop, without a pending reload, or before the body start.
void sploop_spmaskr_reload(CpuState& s);

// The SPKERNEL fstg/fcyc field of a loop with initiation interval ii. The field holds fcyc in
// its low ceil(log2 ii) bits and fstg above them with its bits in reverse order (fstg's bit 0 is
// always the field's bit 5), as the assembler encodes it.
struct KernelStage {
  uint32_t fstg = 0;
  uint32_t fcyc = 0;
};
KernelStage split_fstgfcyc(uint32_t field, uint32_t ii);
// Cycles from the start of the epilog to the resume of fetching: fstg x ii + fcyc (0 for a
// field of 0), wrapping at 2^32.
uint32_t epilog_offset(uint32_t field, uint32_t ii);

// The loop time at which fetching resumes; none while the body length or the end of the
// launching is unknown.
std::optional<uint32_t> sploop_exit_time(const SploopBuffer& b);
// The resume time of a pass that ends at `end` (no reload pending), saturating at 0xFFFFFFFF.
uint32_t sploop_next_time(const SploopBuffer& b, uint32_t end);
// The resume time of a pass that ended at `pass_end` with a reload pending, its last launch at
// `last`, saturating at 0xFFFFFFFF.
uint32_t sploop_drain_time(const SploopBuffer& b, uint32_t pass_end, uint32_t last);

// The shape of the launches of a loop at a time t: the final run of launches spaced ii apart
// and the launches still replaying before it.
struct LaunchRun {
  uint32_t last = 0;         // t of the last launch
  uint32_t run_start = 0;    // t of the first launch of the final run
  uint32_t run_len = 0;      // launches in the final run (at least 1)
  uint32_t first_active = 0; // the first still-replaying launch before the run (or last)
  uint32_t before_run = 0;   // still-replaying launches before the run
  uint32_t segments = 0;     // 1 + irregular gaps among the active launches
  friend bool operator==(const LaunchRun&, const LaunchRun&) = default;
};
// Error 0: no launches; error 1: the final run would start before t = 0.
std::expected<LaunchRun, uint8_t> launch_run_summary(const SploopBuffer& b, uint32_t t, uint32_t len);

// Removes every queued branch whose target is `target`, keeping the order of the others.
void drop_branches_to(CpuState& s, uint32_t target);

}  // namespace quimbo::cpu
