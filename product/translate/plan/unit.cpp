/*
 * Builds units, sets of planned nodes joined by edges, in three ways: admit_unit fans a region
 * header out to candidate regions, grow_unit hangs more candidates on the last node of a unit, and
 * chain_unit follows static exits from node to node. Each plans a pc through plan_pc, skips or
 * stops at an entry it already holds, and checks running cycle and slot totals before adding
 * another node. Edges name their destination by index into the node list, so nodes are appended
 * and must keep their order.
 */
#include "translate/plan/unit.hpp"

#include <algorithm>
#include <limits>

#include "emu/levers.hpp"

namespace quimbo::translate {
namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint32_t>::max();

// Clamping b first keeps the 64-bit sum from wrapping, provided a is already at most kSaturated,
// as the running totals here are. A total at the limit stays there.
uint64_t saturating_add(uint64_t a, uint64_t b) { return std::min(a + std::min(b, kSaturated), kSaturated); }

// Calls fn with every planned slot of a node plan.
template <class Fn>
void for_each_slot(const NodePlan& plan, Fn&& fn) {
  if (const auto* r = std::get_if<RegionPlan>(&plan)) {
    for (const PlannedPacket& p : r->packets)
      for (const PlannedSlot& s : p.slots) fn(s);
    return;
  }
  // Each body row is visited once, however many iterations the loop runs, and masked slots are
  // included. Counts made this way measure the plan, not the execution.
  const auto& l = std::get<SpLoopLaunch>(plan);
  for (const PlannedSlot& s : l.setup) fn(s);
  for (const SpLoopBodyRow& row : l.body)
    for (const SpLoopBodySlot& s : row.slots) fn(s.slot);
  for (const auto* list : {&l.overlap, &l.tail})
    for (const PlannedPacket& p : *list)
      for (const PlannedSlot& s : p.slots) fn(s);
}

template <class Alt>
bool any_exit(const NodePlan& plan) {
  bool found = false;
  for_each_slot(plan, [&found](const PlannedSlot& s) { found |= std::holds_alternative<Alt>(s.exit); });
  return found;
}

// A pc planned as a node: a launch (not linear), a region, or nothing (both empty).
struct Planned {
  // At most one of the two is set; plan_pc fills region just when there is no launch.
  std::optional<RegionPlan> region;
  std::optional<SpLoopLaunch> launch;

  bool declined() const { return !region && !launch; }

  // Moves the plan out, hence the rvalue qualifier: the object's plans must not be used
  // afterwards.
  std::optional<NodePlan> node() && {
    if (launch) return NodePlan(std::move(*launch));
    if (region) return NodePlan(std::move(*region));
    return std::nullopt;
  }
};

Planned plan_pc(const cpu::MemoryMap& mem, uint32_t pc, const TranslateEnv& env) {
  // The launch is tried first. When it is refused, its reason is dropped and the same pc goes to
  // the region scan, whose refusal is not passed on either.
  if (auto launch = plan_sploop_launch(mem, pc, env)) return {std::nullopt, std::move(*launch)};
  std::optional<Refusal> refusal;
  auto region = scan_region(mem, pc, env, std::nullopt, refusal);
  // A scan that declines always names its end; should one ever not, the pc is declined like
  // any other rather than stopping the program.
  return {std::move(region), std::nullopt};
}

bool holds_entry(const Unit& unit, uint32_t pc) {
  return std::any_of(unit.nodes.begin(), unit.nodes.end(),
                     [pc](const UnitNode& n) { return node_entry_pc(n.plan) == pc; });
}

}  // namespace

uint32_t node_entry_pc(const NodePlan& plan) {
  if (const auto* r = std::get_if<RegionPlan>(&plan)) return r->entry_pc;
  return std::get<SpLoopLaunch>(plan).launch_pc;
}

uint32_t node_exit_pc(const NodePlan& plan) {
  if (const auto* r = std::get_if<RegionPlan>(&plan)) return r->exit_pc;
  return std::get<SpLoopLaunch>(plan).resume_pc;
}

uint32_t node_static_cycles(const NodePlan& plan) {
  if (const auto* r = std::get_if<RegionPlan>(&plan)) return r->cycles;
  // A launch's real length depends on the ILC at run time, so this static figure is what the size
  // caps count.
  return launch_static_cycles(std::get<SpLoopLaunch>(plan));
}

uint64_t node_slot_count(const NodePlan& plan) {
  uint64_t n = 0;
  for_each_slot(plan, [&n](const PlannedSlot&) { ++n; });
  return n;
}

bool node_has_pending_branch(const NodePlan& plan) { return any_exit<PendingBranch>(plan); }
bool node_has_exit_branch(const NodePlan& plan) { return any_exit<ExitBranch>(plan); }

// Candidates are tried in the order given, so earlier ones win when a cap is near. Refusals are
// appended to the caller's list, and the result is empty when the header is unusable or no
// candidate gets in.
std::optional<Unit> admit_unit(const cpu::MemoryMap& mem, uint32_t header_pc, std::span<const uint32_t> candidates,
                               const TranslateEnv& env, bool rejoin, std::vector<UnitRefusal>& refusals,
                               uint64_t node_cap) {
  Planned header = plan_pc(mem, header_pc, env);
  if (header.launch) {
    refusals.emplace_back(header_pc, "header:not-linear");
    return std::nullopt;
  }
  if (header.declined()) {
    refusals.emplace_back(header_pc, "header:no-node");
    return std::nullopt;
  }
  NodePlan head = std::move(*header.region);
  // Tested before the exit branch, so a header with both kinds is refused for the pending one.
  if (node_has_pending_branch(head)) {
    refusals.emplace_back(header_pc, "header:pending-branch");
    return std::nullopt;
  }
  if (!node_has_exit_branch(head)) {
    refusals.emplace_back(header_pc, "header:static-exit");
    return std::nullopt;
  }
  Unit unit;
  // The header's size is not checked against the cap here, but it counts towards it: a header
  // above the cap makes the first candidate that gets as far as the size test end the loop.
  uint64_t cycles = node_static_cycles(head);
  // The slot count is 64 bits wide and is clamped to meet saturating_add's precondition; the
  // cycles already fit.
  uint64_t slots = std::min(node_slot_count(head), kSaturated);
  unit.nodes.push_back(UnitNode{{}, std::move(head)});

  for (const uint32_t pc : candidates) {
    // The header counts too, so a cap of 4 leaves room for three candidates. One refusal is
    // recorded for the first pc left out, none for those behind it.
    if (unit.nodes.size() >= node_cap) {
      refusals.emplace_back(pc, "node-cap");
      break;
    }
    if (pc == header_pc) {
      refusals.emplace_back(pc, "is-header");
      continue;
    }
    if (holds_entry(unit, pc)) {
      refusals.emplace_back(pc, "already-admitted");
      continue;
    }
    Planned planned = plan_pc(mem, pc, env);
    if (planned.launch) {
      refusals.emplace_back(pc, "not-linear");
      continue;
    }
    if (planned.declined()) {
      refusals.emplace_back(pc, "no-node");
      continue;
    }
    NodePlan plan = std::move(*planned.region);
    // With rejoin the node gets an edge back to the header, and a pending branch rules it out;
    // without rejoin such a node is accepted.
    if (rejoin && node_has_pending_branch(plan)) {
      refusals.emplace_back(pc, "rejoin-pending-branch");
      continue;
    }
    const uint64_t new_cycles = saturating_add(cycles, node_static_cycles(plan));
    const uint64_t new_slots = saturating_add(slots, node_slot_count(plan));
    // A total exactly at the cap is accepted. Unlike the refusals above, this one ends the loop,
    // so a smaller candidate further on is not tried.
    if (new_cycles > kUnitSizeCap || new_slots > kUnitSizeCap) {
      refusals.emplace_back(pc, "size-cap");
      break;
    }
    UnitNode node{{}, std::move(plan)};
    if (rejoin) node.edges.push_back(UnitEdge{UnitEdge::kDispatch, std::nullopt, 0});
    unit.nodes.push_back(std::move(node));
    cycles = new_cycles;
    slots = new_slots;
  }
  // A header alone is no unit; the refusals say why nothing joined it.
  if (unit.nodes.size() < 2) return std::nullopt;
  for (uint64_t i = 1; i < unit.nodes.size(); ++i)
    unit.nodes[0].edges.push_back(UnitEdge{UnitEdge::kDispatch, std::nullopt, i});
  unit.entry = 0;
  return unit;
}

std::optional<Unit> admit_unit(const cpu::MemoryMap& mem, uint32_t header_pc, std::span<const uint32_t> candidates,
                               const TranslateEnv& env, bool rejoin, std::vector<UnitRefusal>& refusals) {
  return admit_unit(mem, header_pc, candidates, env, rejoin, refusals, emu::levers().node_cap_or_default());
}

Unit grow_unit(const cpu::MemoryMap& mem, Unit unit, std::span<const uint32_t> candidates, const TranslateEnv& env,
               uint64_t node_cap) {
  if (unit.nodes.empty()) return unit;  // nothing to grow from (admission never builds one)
  const std::size_t last = unit.nodes.size() - 1;
  const UnitNode& tail = unit.nodes[last];
  // A last node with edges already has its successors. That includes the last node of a unit
  // admitted with rejoin, which comes back unchanged.
  if (!tail.edges.empty()) return unit;
  if (!node_has_exit_branch(tail.plan) || node_has_pending_branch(tail.plan)) return unit;
  uint64_t cycles = 0, slots = 0;
  // A unit does not carry its totals, so they are summed again from its nodes.
  for (const UnitNode& n : unit.nodes) {
    cycles = saturating_add(cycles, node_static_cycles(n.plan));
    slots = saturating_add(slots, node_slot_count(n.plan));
  }
  for (const uint32_t pc : candidates) {
    if (unit.nodes.size() >= node_cap) break;
    if (holds_entry(unit, pc)) continue;
    Planned planned = plan_pc(mem, pc, env);
    // Launches and declined pcs are passed over alike, with no refusal recorded.
    if (!planned.region) continue;
    NodePlan plan = std::move(*planned.region);
    const uint64_t new_cycles = saturating_add(cycles, node_static_cycles(plan));
    const uint64_t new_slots = saturating_add(slots, node_slot_count(plan));
    if (new_cycles > kUnitSizeCap || new_slots > kUnitSizeCap) break;
    // The size before the push is the index the new node will get. The edge goes through `last`
    // because the push may reallocate the nodes and invalidate the `tail` reference.
    unit.nodes[last].edges.push_back(UnitEdge{UnitEdge::kDispatch, std::nullopt, unit.nodes.size()});
    unit.nodes.push_back(UnitNode{{}, std::move(plan)});
    cycles = new_cycles;
    slots = new_slots;
  }
  return unit;
}

// Unlike the other two builders, this one accepts launches as nodes. A node with an exit or
// pending branch can end the chain but not continue it.
std::optional<Unit> chain_unit(const cpu::MemoryMap& mem, uint32_t pc, const TranslateEnv& env, uint64_t node_cap,
                               const ChainStop& left_out, std::optional<NodePlan>* lone) {
  Unit unit;
  uint64_t cycles = 0, slots = 0;
  std::optional<NodePlan> plan = plan_pc(mem, pc, env).node();
  while (plan) {
    const uint64_t new_cycles = saturating_add(cycles, node_static_cycles(*plan));
    const uint64_t new_slots = saturating_add(slots, node_slot_count(*plan));
    // The plan that did not fit stays in `plan`: a first node is handed out through `lone` below,
    // a later one is discarded.
    if (new_cycles > kUnitSizeCap || new_slots > kUnitSizeCap) break;
    cycles = new_cycles;
    slots = new_slots;
    // Linked after the size check, so a chain never ends in an edge to a node that was not added.
    if (!unit.nodes.empty()) unit.nodes.back().edges.push_back(UnitEdge{UnitEdge::kChain, std::nullopt, unit.nodes.size()});
    // This and the exit pc must be read before the plan is moved into the unit.
    const bool static_exit = !node_has_exit_branch(*plan) && !node_has_pending_branch(*plan);
    const uint32_t next = node_exit_pc(*plan);
    unit.nodes.push_back(UnitNode{{}, std::move(*plan)});
    // A moved-from optional still holds a value; the reset leaves `plan` empty for the breaks
    // below.
    plan.reset();
    // The node just added is searched too, so one whose exit is its own entry stops the chain.
    if (!static_exit || unit.nodes.size() >= node_cap || holds_entry(unit, next)) break;
    // Asked about successors, not about the pc the chain starts from.
    if (left_out && left_out(next)) break;
    plan = plan_pc(mem, next, env).node();
  }
  if (unit.nodes.size() >= 2) {
    unit.entry = 0;
    return unit;
  }
  // Untouched when a unit is returned. If the first pc was declined, *lone becomes empty.
  if (lone != nullptr) {
    // The first node alone: planned above, or (past the size cap on its own) still in `plan`.
    if (!unit.nodes.empty()) {
      *lone = std::move(unit.nodes.front().plan);
    } else {
      *lone = std::move(plan);
    }
  }
  return std::nullopt;
}

Unit grow_unit(const cpu::MemoryMap& mem, Unit unit, std::span<const uint32_t> candidates, const TranslateEnv& env) {
  return grow_unit(mem, std::move(unit), candidates, env, emu::levers().node_cap_or_default());
}

}  // namespace quimbo::translate
