// Node-shape emission: the whole function of one node-shape translation. The function's frame
// (the four parameters, the 64 register variables loaded from the context, the fixed exits),
// the writes in flight at entry, the shape itself lowered slot by slot (a chain of linear
// regions, optionally looped back to its own entry), the region-end exit and every side exit.
//
// A SPLOOP node of a chain is emitted by emit_sploop; a reload park, the walk of a first pass
// and a cruise of a running loop by their stage emitters. The reload-fire shape is not linked in
// yet: a request holding one is refused with a message.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "translate/emit/emitter.hpp"
#include "translate/emit/fpcut.hpp"
#include "translate/emit/sploop.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/sploop_body.hpp"
#include "translate/plan/sploop_launch.hpp"
#include "translate/plan/sploop_schedule.hpp"

namespace llvm {
class Function;
}

namespace quimbo::translate {

// A register write in flight when the translation is entered. Its value travels at run time in
// the context's entry-pend words (JitContext::entry_pending), in the same order.
struct EntryPend {
  uint32_t due = 0;    // cycle relative to the translation's base cycle, at least 1
  uint32_t reg = 0;    // side * 32 + number
  int32_t issued = 0;  // issue cycle relative to the base cycle, negative before entry
};

// One node of a chain: a linear region or a planned SPLOOP launch, borrowed from the caller.
struct NodeRef {
  enum class Kind : uint8_t { Linear = 0, Sploop = 1 };
  Kind kind = Kind::Linear;
  const RegionPlan* region = nullptr;    // Linear
  const SpLoopLaunch* sploop = nullptr;  // Sploop
};

// The tail merged behind a reload-fire: an interval continuing its window and/or a park ending it.
struct MergedTail {
  std::optional<SpLoopCruise> interval;
  std::optional<SpLoopPark> merged_park;
};

// What the driver hands the emitter for one request (plans borrowed).
struct ShapeEmitInput {
  llvm::Function* function = nullptr;  // signature (ctx, memory, fault, entry_arg) -> i32, empty
  HelperLookup helpers;
  std::vector<EntryLoad>* entry_loads = nullptr;  // filled: the 64 register loads of the entry
  uint32_t entry_pc = 0;
  uint32_t exit_pc = 0;
  uint32_t static_cycles = 0;
  uint32_t static_packets = 0;
  std::span<const NodeRef> nodes;
  std::span<const uint64_t> node_cycles;  // start cycle of each node (prefix sums, first 0)
  std::span<const EntryPend> entry_shape;
  bool looped = false;
  bool looped_special = false;
  bool has_branch_state = false;
  bool any_sploop_node = false;
  const SpLoopPark* park = nullptr;
  const SpLoopFire* fire = nullptr;
  const SpLoopWalk* walk = nullptr;
  const SpLoopCruise* cruise = nullptr;
  const MergedTail* merged = nullptr;
  std::span<const TripHint> substeady;  // launch counts earlier runs of a loop declined on
  // The float deopt exit is available: inline float results flag a NaN instead of taking the
  // C674x pattern, and a set flag leaves with NativeExit::FloatDeopt before a store through a
  // routine and at every exit, for the hook to roll the run back and interpret the span.
  bool nan_deopt = false;
  // Direct host memory: the bake (none: every access through the routines) and the pcs whose
  // accesses must use the routines.
  const MemrawBake* memraw = nullptr;
  std::span<const uint32_t> denied_pcs;
  uint8_t journal_mode = 3;  // the hook's (it sized the store journal the code writes)
  // Outputs.
  FpCensus fp_census;
  std::array<uint32_t, kCallCounts> helper_call_counts{};
  std::pair<uint64_t, uint64_t> census_out{};
};

// Builds the function body of `in`; on failure the function is left unfinished and the message
// says why (the region then stays with the interpreter).
std::expected<void, std::string> emit_node_shape(ShapeEmitInput& in);

}  // namespace quimbo::translate
