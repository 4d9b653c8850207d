// What a verifying hook keeps between verifications: the entry pcs whose mismatch has been
// reported in full once, the counts by outcome and by kind, where the report goes, and the fault
// a test may plant in one translated unit to see it reported.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "translate/run/context.hpp"

namespace quimbo::emu {

struct VerifyCounts {
  uint64_t verifications = 0;
  uint64_t equal = 0;
  uint64_t mismatches = 0;
  uint64_t skipped = 0;          // native exit 2 or above 4, nothing to replay, both sides failed
  uint64_t replay_failures = 0;  // the interpreter faulted or never reached the native exit
  uint64_t journal_full = 0;     // skipped: a store refused for want of journal room
  uint64_t declined = 0;         // the code left by a direct-memory miss or the float deopt exit
  uint64_t dynamic_compared = 0;
  uint64_t self_loop_compared = 0;
  uint64_t self_loop_extra_passes = 0;
  uint64_t park_compared = 0;
  uint64_t fire_compared = 0;
  uint64_t walk_compared = 0;
  uint64_t cruise_compared = 0;
  uint64_t units_compared = 0;
  uint64_t unit_node_runs = 0;        // node runs beyond the first
  uint64_t unit_counter_growth = 0;   // growth of a unit's per-node counters during its runs
  uint64_t multi_node_compared = 0;
  uint64_t multi_node_runs = 0;       // node runs beyond the first
};

// A test lever: the native result of the translation entered at `pc` gets register `reg`
// (0..63, A0..A31 then B0..B31) XORed with `mask` before it is compared. Without a pc the fault
// goes into the first translation whose native run finishes, and `pc` is set to its entry.
// With `store` set the fault goes into memory instead: the low byte of `mask` is XORed into the
// first byte that the first store of a translation reaching guest memory in place (a memory
// bake) wrote, as if that store had written another value.
struct PlantedFault {
  std::optional<uint32_t> pc;
  uint8_t reg = 0;
  uint32_t mask = 1;
  bool store = false;
};

struct VerifyState {
  std::unordered_set<uint32_t> reported_pcs;
  VerifyCounts counts;
  std::optional<PlantedFault> planted;
  // The store journal of the runs when the hook keeps none of its own.
  std::vector<translate::JournalEntry> journal;
  // Where report text goes; empty: standard error.
  std::function<void(std::string_view)> sink;
  // The cycle up to which the live interpreter runs the span of the last run that finished
  // natively, offering no boundary inside it: a live hook would have run that span in translated
  // code, so the next boundary the interpreter offers is the one the live hook meets, and the
  // runs verified are the live hook's. Cycles count from each audio call's start: the harness
  // sets it back to 0 when a call begins.
  uint64_t quiet_until = 0;
};

}  // namespace quimbo::emu
