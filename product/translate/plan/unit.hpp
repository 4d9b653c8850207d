// Dispatch-unit admission: a small graph of planned regions translated as one piece, a header
// region that leaves through a branch resolved only at run time and the handler regions it is
// known to reach.
//
// admit_unit builds a unit from a header pc and candidate pcs and records a named refusal for
// every candidate it leaves out; grow_unit extends a unit from its last node and refuses
// silently. Both plan every node with plan_sploop_launch and scan_region and translate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "translate/plan/region.hpp"
#include "translate/plan/sploop_launch.hpp"

namespace quimbo::translate {

// A node's plan: a straight region or a SPLOOP launch.
using NodePlan = std::variant<RegionPlan, SpLoopLaunch>;

struct UnitEdge {
  static constexpr uint32_t kChain = 0;     // the next node of a straight chain
  static constexpr uint32_t kDispatch = 1;  // a successor of a dispatch node
  static constexpr uint32_t kHelper = 2;    // an edge through a run-time helper routine
  uint32_t kind = kDispatch;
  std::optional<std::string> helper;        // helper edges only
  uint64_t target = 0;                      // index of the target node
};

struct UnitNode {
  std::vector<UnitEdge> edges;
  NodePlan plan;
};

struct Unit {
  std::vector<UnitNode> nodes;  // node 0 is the header
  uint64_t entry = 0;
};

// A refusal of admission: the pc and a fixed lower-case tag ("header:no-node", "size-cap", ...).
using UnitRefusal = std::pair<uint32_t, std::string>;

// The most static cycles and the most slots a unit holds.
inline constexpr uint32_t kUnitSizeCap = 4096;

// What this module and the driver read of a node plan.
uint32_t node_entry_pc(const NodePlan& plan);
uint32_t node_exit_pc(const NodePlan& plan);
uint32_t node_static_cycles(const NodePlan& plan);
uint64_t node_slot_count(const NodePlan& plan);
bool node_has_pending_branch(const NodePlan& plan);
bool node_has_exit_branch(const NodePlan& plan);

// Builds a unit of the header at header_pc and the candidates that pass, in the given order.
std::optional<Unit> admit_unit(const cpu::MemoryMap& mem, uint32_t header_pc, std::span<const uint32_t> candidates,
                               const TranslateEnv& env, bool rejoin, std::vector<UnitRefusal>& refusals,
                               uint64_t node_cap);
std::optional<Unit> admit_unit(const cpu::MemoryMap& mem, uint32_t header_pc, std::span<const uint32_t> candidates,
                               const TranslateEnv& env, bool rejoin, std::vector<UnitRefusal>& refusals);

// Extends the unit from its last node with further candidates; the unit must hold a node.
Unit grow_unit(const cpu::MemoryMap& mem, Unit unit, std::span<const uint32_t> candidates, const TranslateEnv& env,
               uint64_t node_cap);
Unit grow_unit(const cpu::MemoryMap& mem, Unit unit, std::span<const uint32_t> candidates, const TranslateEnv& env);

// A straight chain from pc: the node planned there (a SPLOOP launch or a region), then, while the
// last node's exit is static (a launch's resume pc, a region that stops before a SPLOOP packet or
// at its length), the node planned at that exit. It ends at the first node whose exit is resolved
// at run time, at a pc it already holds, at one that plans no node, or at the size or node cap.
// None when it would hold fewer than two nodes.
//
// `left_out` (when set) names the pcs no node after the first may be entered at: the chain ends
// before the first such exit, which is then not planned. When no chain forms, `lone` (when
// given) receives the node planned at pc, if any, so that the caller need not plan it again.
using ChainStop = std::function<bool(uint32_t pc)>;
std::optional<Unit> chain_unit(const cpu::MemoryMap& mem, uint32_t pc, const TranslateEnv& env, uint64_t node_cap,
                               const ChainStop& left_out = {}, std::optional<NodePlan>* lone = nullptr);

}  // namespace quimbo::translate
