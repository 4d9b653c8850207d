// One machine cycle of the core and the delay model.
//
// Its users repeat, once per cycle,
//
//   commit_due_writes(state);           // results and branches due this cycle become visible
//   step(state, mem, census) / step_strict(state, mem) / step_checked(state, mem, census);
//
// under budgets of their own (or let run_checked repeat the checked form up to the pcs they stop
// at), and call flush_pending_writes when they stop. A result due at cycle d is visible to the
// packet executed in cycle d; a branch due at cycle d makes the packet executed in cycle d its
// target (a branch issued in cycle c lands in c + 6, the packets of
// c + 1 .. c + 5 are its delay slots). NOP counts stall whole cycles, CALLP passes over five
// packets without executing them, and a load in a protected fetch packet stalls four cycles.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "cpu/fault.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/trace.hpp"

namespace quimbo::cpu {

class MemoryMap;

// The result of one step: Advanced with the pc advance (new pc minus old pc, modulo 2^32; 0 when
// the pc did not move or moved only by a stall), Fault, or Traced (only step_traced produces
// it).
class StepResult {
 public:
  struct Advanced {
    uint32_t advance = 0;
  };

  static StepResult advanced(uint32_t advance) { return StepResult(Advanced{advance}); }
  static StepResult fault(const CpuFault& f) { return StepResult(f); }
  static StepResult traced(TraceStep t) { return StepResult(std::move(t)); }

  bool is_advanced() const { return v_.index() == 0; }
  bool is_fault() const { return v_.index() == 1; }
  bool is_traced() const { return v_.index() == 2; }
  uint32_t advance() const { return std::get<0>(v_).advance; }
  const CpuFault& fault() const { return std::get<1>(v_); }
  const TraceStep& traced() const { return std::get<2>(v_); }
  TraceStep& traced() { return std::get<2>(v_); }

 private:
  explicit StepResult(Advanced a) : v_(a) {}
  explicit StepResult(const CpuFault& f) : v_(f) {}
  explicit StepResult(TraceStep t) : v_(std::move(t)) {}
  std::variant<Advanced, CpuFault, TraceStep> v_;
};

// The census argument of step: the caller's census, and whether every executed instruction is
// also counted under its mnemonic.
struct CensusLink {
  ExecCensus& census;
  bool count_texts = false;
};

// Commits the writes and lands the branches due in the current cycle. Writes due now are applied
// in queue order (the later-queued of two writes to one register wins); each write that changes
// its register is appended to `log` when one is given. When several branches land together the
// last in queue order decides the pc. A landing cancels the NOP, idle and protected-load
// countdowns.
void commit_due_writes(CpuState& s, std::vector<RegChange>* log = nullptr);

// One cycle. Unimplemented instructions are counted in the census by word and by (pc, word) and
// skipped; the census also counts packets (and mnemonics when asked).
StepResult step(CpuState& s, MemoryMap& mem, CensusLink census);

// One cycle without a census; an unimplemented instruction is its Decode fault.
std::expected<uint32_t, CpuFault> step_strict(CpuState& s, MemoryMap& mem);

// step with the given census and without mnemonic counting.
std::expected<uint32_t, CpuFault> step_checked(CpuState& s, MemoryMap& mem, ExecCensus& census);

// The pcs at which run_checked stops before it steps a cycle (a caller's host calls): a window
// [window, window + window_span), and the pcs of [points_lo, points_lo + points_span) that
// is_point accepts (every one of them when is_point is null).
struct RunStops {
  uint32_t window = 0;
  uint32_t window_span = 0;
  uint32_t points_lo = 0;
  uint64_t points_span = 0;  // 0: no points
  bool (*is_point)(const void* ctx, uint32_t pc) = nullptr;
  const void* ctx = nullptr;

  bool stops_at(uint32_t pc) const {
    if (uint32_t(pc - window) < window_span) [[unlikely]]
      return true;
    if (uint64_t(uint32_t(pc - points_lo)) < points_span) [[unlikely]]
      return is_point == nullptr || is_point(ctx, pc);
    return false;
  }
};

// What run_checked did: the cycles it stepped, and the fault that ended it, if one did.
struct RunResult {
  uint64_t steps = 0;
  std::optional<CpuFault> fault;
};

// Repeats commit_due_writes and step_checked until, after a commit, the pc is the return
// sentinel or a stop, or `max_steps` cycles have been stepped; or until a cycle faults (its
// commit done, the cycle not counted). The state is as the same calls made one by one would
// leave it; a commit_due_writes that the caller repeats before the next step finds nothing to do.
RunResult run_checked(CpuState& s, MemoryMap& mem, ExecCensus& census, uint64_t max_steps, const RunStops& stops);

// One traced cycle: the cases of step in the same order, with the same census, that also
// records what the cycle did. Every successful cycle gives Traced with its TraceStep; failures
// are Fault as for step. The caller logs the commit into the trace first:
//
//   commit_due_writes(s, &trace.changes);
//   StepResult r = step_traced(s, mem, census, trace);
//
// The step holds the listing of the executed packet (from the registers as the packet reads
// them) followed by the instructions the SPLOOP buffer replayed, the committed register changes
// and the CALLP return-address write, the branches executed, the writes still in flight, the
// cycle index and the pc: the executed packet's address, or for a cycle without one the pc at
// its start. A packet with an unimplemented slot is not run: its Decode fault ends the traced
// run. After a fault the trace keeps the staged register changes and drops the cycle's listing.
StepResult step_traced(CpuState& s, MemoryMap& mem, CensusLink census, ExecTrace& trace);

// Writes every pending write at once, in due order (equal due cycles in issue order, so the
// latest-due write to a register wins), and empties the queue. Cycle and branches are untouched.
void flush_pending_writes(CpuState& s);

// The next branch to land: its due cycle and the target of the last queued branch with that due
// cycle (the one that decides the pc); none when no branch is in flight.
struct EarliestBranch {
  uint64_t due = 0;
  uint32_t target = 0;
  friend bool operator==(const EarliestBranch&, const EarliestBranch&) = default;
};
std::optional<EarliestBranch> earliest_branch(const CpuState& s);

}  // namespace quimbo::cpu
