// Emission of software-pipelined loops.
//
// A SPLOOP node becomes straight-line code around one counted loop, driven by the ILC the code
// finds at run time: the launch packet, a prolog that runs the first iteration whole while the
// next ones start every ii cycles, a kernel of ii cycles per trip that runs while launches
// remain, and an epilog that drains the iterations in flight while the code behind the loop
// issues. A loop launched fewer times than it has stages never reaches the steady state: up to
// three such launch counts, seen declining before, are compiled as unrolled paths that leave
// through exit sites; any other count declines.
//
// The stage emitters lower stretches of a loop the core is already running (a reload park, a
// cruise, a reload fire, the walk of a first pass), cycle by cycle from the planners' slot
// schedules, with one per-cycle rule.
//
// Every cycle is the interpreter's: in each cycle the replayed rows run oldest launch first, each
// in the core's execution order without its SPMASK-masked slots, then the fetched packet with all
// its slots; the writes due land at the cycle's end.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cpu/pred.hpp"
#include "translate/emit/emitter.hpp"
#include "translate/emit/exits.hpp"
#include "translate/plan/sploop_body.hpp"
#include "translate/plan/sploop_launch.hpp"
#include "translate/plan/sploop_schedule.hpp"

namespace quimbo::translate {

// The most kernel trips one native run of a loop makes. A loop launched more often declines to
// the interpreter, which tests its budget at every packet. At the smallest ii of 1 this bounds a
// native run of the kernel to about 16.8 million cycles (a few tens of milliseconds of native
// code), far more than any audio block's loop needs (block and filter lengths are hundreds) and
// far below the 2^31 trips at which a 32-bit trip counter would go wrong.
inline constexpr uint64_t kMaxKernelTrips = uint64_t{1} << 24;

// A sub-steady path is compiled only while its unrolled cycles stay below this.
inline constexpr uint64_t kSubsteadyCostLimit = 97;
inline constexpr std::size_t kMaxSubsteadyPaths = 3;

// One write in flight carried around the kernel's back edge, relative to the end of the prolog.
struct CarrySlot {
  bool predicated = false;
  llvm::AllocaInst* pred = nullptr;   // i1, predicated slots only
  uint8_t reg = 0;                    // side * 32 + number
  uint64_t due = 0;                   // cycles after the prolog end, at least 1
  int64_t issued = 0;                 // issue cycle relative to the prolog end
  llvm::AllocaInst* value = nullptr;  // i32
};

// Takes every queued write out of the emitter's queue into carried variables; dues become
// relative to `prolog_end`.
std::vector<CarrySlot> capture_carry(Emitter& e, uint64_t prolog_end);
// Queues the carried writes again, their dues and issue cycles offset by `base`.
void inject_carry(Emitter& e, const std::vector<CarrySlot>& carry, uint64_t base = 0);
// At the end of a kernel trip of `ii` cycles: every queued write must be a carried write issued
// again one trip later (same register, due ii + its due), and every carried write must come back;
// their values (and predicates) become the carried variables and the queue is empty. Anything
// else is refused: a write landed early or twice would change what the loop computes.
std::expected<void, std::string> check_kernel_carry(Emitter& e, const std::vector<CarrySlot>& carry, uint32_t ii,
                                                    uint32_t pc);

// The slots a launch executes: `fixed` once per launch of the node (launch packet, shadow
// packets, every body slot of the first iteration), `per_iteration` for each further iteration.
struct SploopSlotCounts {
  uint64_t fixed = 0;
  uint64_t per_iteration = 0;
};
SploopSlotCounts sploop_slot_counts(const SpLoopLaunch& launch);

// A launch count seen at a SPLOOP pc (the hook's sub-steady hints).
struct TripHint {
  uint32_t pc = 0;
  uint32_t trips = 0;
};

struct SploopNode {
  llvm::BasicBlock* decline = nullptr;  // where a count the node cannot run goes
  uint64_t start_cycle = 0;             // the launch packet's cycle in the region's numbering
  uint32_t nodes_run = 0;               // nodes run up to and including this one
  bool first_node = false;              // a decline stores ILC and the pc for the hook
  std::span<const TripHint> hints;
};

// The sub-steady launch counts compiled for a loop: the first three hints for its pc with a
// count 1 .. stages - 1 and a cost below kSubsteadyCostLimit, ascending, without repeats.
std::vector<uint32_t> substeady_trips(const SpLoopLaunch& launch, std::span<const TripHint> hints);

// Emits the node. On return the builder continues the steady path behind the loop (its cycle
// is start_cycle + the node's static cycles, launch_static_cycles, and the kernel's cycles are
// added to dyn_cycles); the sub-steady paths leave through the returned exit sites, whose blocks
// the caller fills. The cycles of a launch are the core's (launch_cycles).
std::expected<std::vector<ExitSite>, std::string> emit_sploop(Emitter& e, const SpLoopLaunch& launch,
                                                              const SploopNode& node);

// ---- stage emitters ------------------------------------------------------------------------

// One body row at `cycle`: all its slots for the fetched iteration, the unmasked ones for a
// replay, in the core's execution order (stores last).
std::expected<void, std::string> emit_body_row(Emitter& e, const SpLoopBodyRow& row, uint64_t cycle, bool fetched);

// The per-cycle rule of the stages at cycle `cycle`: each listed body row in list order with its
// unmasked slots (a MemFault test after a row that called a memory helper), then the stage's own
// row with all its slots, then the landing of the writes due at cycle + 1.
std::expected<void, std::string> emit_stage_cycle(Emitter& e, std::span<const SpLoopBodyRow> body,
                                                  std::span<const uint32_t> rows, const SpLoopBodyRow* own,
                                                  uint64_t cycle);

// Records in stage_marks whether the reload predicate held: marks |= pred ? mark : 0. Only a
// real predicate (z 0 or 1, creg 1 .. 6) can guard a reload.
std::expected<void, std::string> emit_reload_guard(Emitter& e, cpu::Pred guard, uint32_t mark);

// The park's cycle of the reload point, G (32-bit loop-time arithmetic): the end of run C.
uint32_t park_reload_cycle(const SpLoopPark& park);

// A reload park from `base`: its cycles, the reload guard at G (unless the guard is absent) with
// `mark` (kExitStageGuard, or kExitMergedGuard for a park merged behind an interval).
std::expected<void, std::string> emit_park_stage(Emitter& e, const SpLoopPark& park, uint64_t base, uint32_t mark,
                                                 cpu::Pred guard);
// A cruise from `base`: one reload guard before its first cycle when given (absent: none), then
// every planned cycle with the cruise's own packet row.
std::expected<void, std::string> emit_cruise_cycle(Emitter& e, const SpLoopCruise& cruise, uint64_t base,
                                                   cpu::Pred guard);
// The window of a reload fire from `base`: every window cycle with its own row beside the
// launches of the fired pass, and the fire's reload guard (mark kExitStageGuard) before the
// SPMASKR's cycle, so the hook keeps the run only when the reload it planned did fire.
std::expected<void, std::string> emit_fire_window(Emitter& e, const SpLoopFire& fire, uint64_t base);
// A walk of a first pass from `base`: at cycle k the rows k - i x ii of the launches i = 1 ..
// stages - 1 still in the body, then row k itself as the fetched packet.
std::expected<void, std::string> emit_walk(Emitter& e, const SpLoopWalk& walk, uint32_t stages, uint64_t base);

}  // namespace quimbo::translate
