// Dispatch-unit emission: one function for a small graph of linear regions, a header whose exit
// branch takes its target from a register and the handler regions it may reach. Every node is a
// block; the next block is chosen at run time by comparing the next pc with each edge's target,
// a helper edge calls its run-time routine, a handler may loop back to the header while the
// caller's packet budget covers another worst-case pass and the writes in flight there are those
// the header was entered with, and the state goes back into the context at one common exit. A
// fault rolls back to the start of the current pass through the header, so the passes already
// completed stay committed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "translate/emit/emitter.hpp"
#include "translate/emit/fpcut.hpp"
#include "translate/emit/node_shape.hpp"
#include "translate/plan/unit.hpp"

namespace quimbo::translate {

// A helper edge's routine as registered in the Jit: its name, its guest pc (what the header
// branches to) and its arity (2, or else 1).
struct HelperEdgeRef {
  std::string name;
  uint32_t pc = 0;
  uint8_t arity = 1;
};

// The exit counters of a unit: 0 a memory fault, 1 a direct-memory miss, 2 the budget stopped
// the back edge, 3 a helper edge whose B3 was not the handler's entry; then per node one counter
// for "no edge matched" followed by one per edge taken.
inline constexpr uint64_t kUnitLeadingCounters = 4;
std::vector<uint64_t> unit_counter_bases(const Unit& unit);
uint64_t unit_counter_count(const Unit& unit);

struct DispatchEmitInput {
  llvm::Function* function = nullptr;
  HelperLookup helpers;
  std::vector<EntryLoad>* entry_loads = nullptr;
  const Unit* unit = nullptr;  // every node a linear region
  std::span<const EntryPend> entry_shape;
  std::span<const uint64_t> preds;          // incoming edges of each node
  std::span<const uint64_t> node_cycles;    // per node, not prefix sums
  std::span<const uint64_t> node_packets;
  std::span<const uint64_t> node_slots;
  std::span<const uint64_t> counter_bases;
  std::span<const HelperEdgeRef> helper_edges;
  uint64_t iteration_bound = 0;             // worst-case packets of one pass
  bool has_branch_state = false;
  uint32_t header_pc = 0;
  uint32_t header_exit_pc = 0;
  bool loops_to_header = false;             // a node after the header branches back to it
  // Direct host memory: the bake (none: every access through the routines), the pcs whose
  // accesses must use the routines, and the hook's journal mode. A miss or a full journal rolls
  // the pass back like a fault (exit counter 1).
  const MemrawBake* memraw = nullptr;
  std::span<const uint32_t> denied_pcs;
  uint8_t journal_mode = 3;
  // Outputs.
  FpCensus fp_census;
  std::array<uint32_t, kCallCounts> helper_call_counts{};
  std::pair<uint64_t, uint64_t> census_out{};
};

std::expected<void, std::string> emit_dispatch_unit(DispatchEmitInput& in);

}  // namespace quimbo::translate
