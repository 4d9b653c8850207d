// Loop intervals: a translated reload fire with a merged interval runs several passes of a
// reloading loop in one native run. Each pass fires the body from its reload for the fire's
// window, cruises beside the code behind the window up to the landing of its branch back to the
// loop, and, unless the run stops inside it, parks at that landing until the next pass fires.
// After the run interval_pass_count tells how many passes the cycles it advanced cover, and
// publish_interval derives every pass from the first pass's fire record and publishes its fire,
// cruise and park into the CpuState in turn (sploop_passes.hpp), exactly as the interpreter
// would have left the loop.
#pragma once

#include <cstdint>
#include <optional>

#include "cpu/pipeline/sploop_passes.hpp"
#include "cpu/state/cpu_state.hpp"

namespace quimbo::cpu {

// The passes of an interval, as the translation planned them.
struct IntervalPlan {
  std::optional<uint32_t> length;  // cycles of a pass's cruise (absent: the tail has no cruise)
  std::optional<uint32_t> park;    // cycles of a full pass's park
  uint32_t window = 0;             // cycles of a pass's fire window
  bool exact_close = false;        // a pass may end exactly where its window ends
};

// How a native run of an interval ended.
struct IntervalContext {
  std::optional<ExpectedBranch> branch;  // the branch the run left in flight (the last cruise's)
  uint64_t full_passes = 0;              // passes that end in a park
  uint64_t advance = 0;                  // cycles the run advanced
  uint32_t exit_pc = 0;
  bool partial = false;     // one more pass follows the full ones, without a park
  bool landing = false;     // the last cruise ended on its branch's landing
  bool park_guard = false;  // the last pass's reload guard held (its park reloads)
  bool close_guard = false; // the last park's own reload guard held
};

// The passes a run of `advance` cycles covers. A translation that does not loop runs one pass,
// full when the run reached its park (`head`), else partial. A looped one runs whole periods
// (cruise, window and park) and, without `head`, one partial pass behind them.
struct IntervalPasses {
  uint64_t full = 0;
  bool partial = false;
  friend bool operator==(const IntervalPasses&, const IntervalPasses&) = default;
};
IntervalPasses interval_pass_count(const IntervalPlan& plan, bool self_loop, uint64_t advance, bool head);

// Why a publication was refused.
enum class IntervalRefusal : uint8_t {
  kFire = 0,    // a fire was refused, no next pass was derivable, or the passes do not fit the run
  kCruise = 1,  // no cruise was derivable for a pass, or the CPU refused it
  kPark = 2,    // no park was derivable at a landing, or the CPU refused it
};

// Sees each pass before it is published: its fire record and its park (none for a pass that
// ends without one).
using IntervalObserver = void (*)(void* context, const FireRecord& fire, const ReloadDescriptor* park);

// The most passes one publication derives; a run claiming more is refused.
inline constexpr uint64_t kMaxIntervalPasses = uint64_t{1} << 16;

// Publishes the run's passes from `first` (the fire at the run's entry, `fire_rel` its SPMASKR's
// cycle in the window). True when every pass was published; on false `reason` says which step
// refused (left as it was when there is no pass at all) and the CPU is as it was before the call.
bool publish_interval(CpuState& cpu, const FireRecord& first, uint32_t fire_rel, const IntervalPlan& plan,
                      const IntervalContext& context, IntervalRefusal& reason, void* observer_context = nullptr,
                      IntervalObserver observer = nullptr);

}  // namespace quimbo::cpu
