// The rules and static figures of a node-shape request, worked out before anything is built:
// which combinations of plans are legal, the entry and exit pcs, the per-node start tables, the
// static cycle, packet and slot counts and the flags the hook reads. Pure computation over the
// plans. A broken rule that no caller can produce stops the program with a fixed sentence; a
// shape that cannot be translated (not a counted self-loop, a count past the u32 range) is
// refused with a message. Every count is summed in 64 bits and checked once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "translate/emit/node_shape.hpp"

namespace quimbo::translate {

struct ShapeInputs {
  std::span<const NodeRef> nodes;
  const SpLoopPark* park = nullptr;
  const SpLoopFire* fire = nullptr;
  const SpLoopWalk* walk = nullptr;
  const SpLoopCruise* cruise = nullptr;
  std::span<const EntryPend> entry_shape;
  bool looped = false;
  const MergedTail* merged = nullptr;
};

// Stops the program when the request breaks a rule no caller produces; refuses a looped request
// that is not a counted loop: a chain that starts with a region and whose last node, a region,
// branches back to the chain's entry (a counted back edge).
std::expected<void, std::string> check_node_shape(const ShapeInputs& in);
// Exactly one resolved branch (the region's exit branch), aimed statically at `head_pc` and
// predicated or counted.
bool counted_back_edge(const RegionPlan& plan, uint32_t head_pc);
// A region whose counted back edge goes to its own entry.
bool counted_self_loop(const RegionPlan& plan);

struct ShapePcs {
  uint32_t entry_pc = 0;
  uint32_t exit_pc = 0;
};
ShapePcs shape_pcs(const ShapeInputs& in);

// Per-node prefix sums, first 0: cycles, packets, slots.
struct NodeTables {
  std::vector<uint64_t> cycles, packets, slots;
};
NodeTables node_tables(std::span<const NodeRef> nodes);
// The static cycles and packets of a SPLOOP node, as a chain counts them (64 bits).
uint64_t sploop_node_cycles(const SpLoopLaunch& launch);

// The live (unmasked) slots a park issues over its cycles.
uint64_t park_slot_sum(const SpLoopPark& park);

struct ShapeCosts {
  ShapePcs pcs;
  NodeTables tables;
  uint32_t static_cycles = 0;
  uint32_t static_packets = 0;
  uint32_t static_slots = 0;
  uint32_t merged_park_slots = 0;
};
// All of the above, or the first overflow refusal.
std::expected<ShapeCosts, std::string> shape_costs(const ShapeInputs& in);

struct ShapeFlags {
  bool sploop_shape = false;
  bool looped_special = false;
  bool any_sploop_node = false;
  bool has_branch_state = false;
  bool cruise_branch = false;
  bool branch_free = false;
  bool ends_in_sploop = false;
  std::string end_tag;
};
ShapeFlags shape_flags(const ShapeInputs& in);

// The statistics kind: 0 one linear node, 1 self-loop, 2 a longer chain, 4 one SPLOOP node,
// 5 park, 6 fire, 7 walk, 8 cruise.
uint8_t shape_code(const ShapeInputs& in);

}  // namespace quimbo::translate
