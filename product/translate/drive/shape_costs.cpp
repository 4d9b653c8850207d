/*
 * Checks that a translation request describes one well-formed shape, then derives the figures that
 * go with it: entry and exit PCs, static cycle, packet and slot totals, branch flags and a numeric
 * shape code. Everything is read from a ShapeInputs and nothing in it is changed. The check has to
 * pass before the rest is called, because the later functions follow the plan pointers of the
 * nodes without testing them. Malformed requests abort the process, while code that merely cannot
 * be translated comes back as a refusal message.
 */
#include "translate/drive/shape_costs.hpp"

#include <cstdio>
#include <cstdlib>
#include <variant>

namespace quimbo::translate {
namespace {

// Ends the process for a request that breaks the calling contract. The flush comes first because
// abort does not promise to write out stream buffers.
[[noreturn]] void stop(const char* sentence) {
  std::fprintf(stderr, "%s\n", sentence);
  std::fflush(stderr);
  std::abort();
}

constexpr uint64_t kU32Range = uint64_t{1} << 32;

// Sums are built in 64 bits and narrowed once here, so an overflow becomes a refusal instead of a
// wrapped count: 4294967295 passes, 4294967296 is refused.
std::expected<uint32_t, std::string> checked(uint64_t v, const char* refusal) {
  if (v >= kU32Range) return std::unexpected(std::string(refusal));
  return static_cast<uint32_t>(v);
}

// A slot's role is the alternative its exit variant currently holds. No rows, or rows without
// slots, give false.
template <class Role>
bool rows_hold(std::span<const SpLoopBodyRow> rows) {
  for (const SpLoopBodyRow& r : rows)
    for (const SpLoopBodySlot& s : r.slots)
      if (std::holds_alternative<Role>(s.slot.exit)) return true;
  return false;
}

template <class Role>
bool packets_hold(std::span<const PlannedPacket> packets) {
  for (const PlannedPacket& p : packets)
    for (const PlannedSlot& s : p.slots)
      if (std::holds_alternative<Role>(s.exit)) return true;
  return false;
}

// The packets of a node searched for branches: a region's packets, a SPLOOP node's overlap.
std::span<const PlannedPacket> branch_packets(const NodeRef& n) {
  if (n.kind == NodeRef::Kind::Linear) return n.region->packets;
  return n.sploop->overlap;
}

uint64_t row_slot_lengths(std::span<const SpLoopBodyRow> rows) {
  uint64_t s = 0;
  for (const SpLoopBodyRow& r : rows) s += r.slots.size();
  return s;
}

// The walk's cycles: the fetched pass's body; the launches after it go on from the buffer.
uint64_t walk_cycles(const SpLoopWalk& w) { return w.body.size(); }

// The fire's window: one cycle per row of the code the CPU fetches meanwhile.
uint64_t fire_cycles(const SpLoopFire& f) { return f.rows.size(); }

// Adds, for each cycle of the window, the live slots of the body rows that fire_slots_at names,
// then the slots of the fetched rows. A body row named in three cycles counts three times. Indices
// past the end of the body add nothing.
uint64_t fire_slot_sum(const SpLoopFire& f, uint64_t cycles) {
  uint64_t s = 0;
  for (uint64_t c = 0; c < cycles; ++c)
    for (uint32_t i : fire_slots_at(f, static_cast<uint32_t>(c)))
      if (i < f.body.size()) s += f.body[i].live_slots();
  return s + row_slot_lengths(f.rows);
}

uint32_t first_pc(std::span<const SpLoopBodyRow> rows) { return rows.empty() ? 0 : rows.front().row_pc; }

}  // namespace

// Accepts a plan only if its packets hold a single ExitBranch, aimed statically at head_pc and
// tied to a condition. The whole plan is scanned before the target is tested, so a second resolved
// branch rejects the plan even when the first one fits.
bool counted_back_edge(const RegionPlan& plan, uint32_t head_pc) {
  const ExitBranch* found = nullptr;
  const PlannedSlot* slot = nullptr;
  for (const PlannedPacket& p : plan.packets)
    for (const PlannedSlot& s : p.slots)
      if (const auto* b = std::get_if<ExitBranch>(&s.exit)) {
        if (found != nullptr) return false;
        found = b;
        slot = &s;
      }
  if (found == nullptr) return false;
  if (!found->target.is_static() || found->target.pc != head_pc) return false;
  // An unconditional jump to the head would give the loop no way out, so either a predicate
  // register or a counter on the branch is demanded. The slot is kept next to the branch because
  // the predicate sits on the instruction.
  const bool predicated = slot->insn.pred_z != 2 && slot->insn.pred_creg >= 1 && slot->insn.pred_creg <= 6;
  const bool counted = found->cond.kind == BranchCond::Kind::CounterNonNegative || found->decrement.has_value();
  return predicated || counted;
}

bool counted_self_loop(const RegionPlan& plan) { return counted_back_edge(plan, plan.entry_pc); }

// Only the demands on a looped chain return a refusal; every other violation stops the process.
// The looped tests run before the shape count, so they guard against empty nodes and null plans
// themselves.
std::expected<void, std::string> check_node_shape(const ShapeInputs& in) {
  // Cruise is left out here, so a looped cruise enters the first branch and is stopped there.
  const bool special = in.park || in.fire || in.walk;
  if (!special) {
    if (in.looped && in.cruise) stop("the only looped SPECIAL region is a merged tail ending in a park");
    if (in.looped) {
      if (in.nodes.empty()) stop("non-empty chain");
      const NodeRef& head = in.nodes.front();
      const NodeRef& tail = in.nodes.back();
      if (head.kind != NodeRef::Kind::Linear || head.region == nullptr)
        return std::unexpected(std::string("a looped chain starts with a region"));
      if (tail.kind != NodeRef::Kind::Linear || tail.region == nullptr ||
          !counted_back_edge(*tail.region, head.region->entry_pc))
        return std::unexpected(std::string(in.nodes.size() == 1 ? "region is not a counted self-loop"
                                                                 : "chain does not end in a counted branch back to its entry"));
      // A one-node self-loop is exempt; only chains of two or more nodes are refused for a branch
      // still pending in the last region.
      if (in.nodes.size() > 1 && has_pending_branch(*tail.region))
        return std::unexpected(std::string("a looped chain leaves no branch in flight"));
    }
  } else if (in.looped) {
    if (!in.fire || !in.merged || !in.merged->merged_park)
      stop("the only looped SPECIAL region is a merged tail ending in a park");
  }
  // A chain counts once however many nodes it has, and a merged tail is not counted: a fire with a
  // tail gives 1, a fire plus a walk gives 2 and stops.
  const int shapes = int(!in.nodes.empty()) + int(in.park != nullptr) + int(in.fire != nullptr) +
                     int(in.walk != nullptr) + int(in.cruise != nullptr);
  if (shapes != 1)
    stop("translate_nodes takes exactly one of a node chain, a reload-park, a reload-fire, a walk or a cruise plan");
  if (in.merged) {
    if (!in.fire) stop("a merged cruise continues a reload-fire window and cannot stand alone");
    // This applies only when both parts are present; a park that directly follows the fire needs
    // no interval rows.
    if (in.merged->merged_park && in.merged->interval && !rows_hold<ExitBranch>(in.merged->interval->rows))
      stop("a merged park needs a RESOLVED landing branch ahead of it");
    if (!in.merged->merged_park && !in.merged->interval) stop("a merged tail carries an interval, a park, or both");
  }
  // Only the pointer matching the node's kind has to be set, as that is the one later code
  // dereferences.
  for (const NodeRef& n : in.nodes)
    if ((n.kind == NodeRef::Kind::Linear && n.region == nullptr) || (n.kind == NodeRef::Kind::Sploop && n.sploop == nullptr))
      stop("a node of a chain names no plan");
  return {};
}

// The entry comes from the first piece to run and the exit from the last. A fire or walk without
// rows reports entry 0.
ShapePcs shape_pcs(const ShapeInputs& in) {
  const auto node_entry = [](const NodeRef& n) { return n.kind == NodeRef::Kind::Linear ? n.region->entry_pc : n.sploop->launch_pc; };
  const auto node_exit = [](const NodeRef& n) { return n.kind == NodeRef::Kind::Linear ? n.region->exit_pc : n.sploop->resume_pc; };
  const bool chain = !(in.park || in.fire || in.walk || in.cruise);
  if (chain && in.nodes.empty()) stop("non-empty chain");
  ShapePcs p;
  if (in.park) p.entry_pc = in.park->descriptor.resume_pc;
  else if (in.fire) p.entry_pc = first_pc(in.fire->rows);
  else if (in.walk) p.entry_pc = first_pc(in.walk->body);
  else if (in.cruise) p.entry_pc = in.cruise->request.shadow_pc;
  else p.entry_pc = node_entry(in.nodes.front());

  // The latest piece wins: a fire with interval and park leaves at the park's resume_pc, a fire
  // with only an interval at the interval's.
  if (in.merged && in.merged->merged_park) p.exit_pc = in.merged->merged_park->descriptor.resume_pc;
  else if (in.merged && in.merged->interval) p.exit_pc = in.merged->interval->resume_pc;
  else if (in.park) p.exit_pc = in.park->descriptor.resume_pc;
  else if (in.fire) p.exit_pc = in.fire->resume_pc;
  else if (in.walk) p.exit_pc = in.walk->resume_pc;
  else if (in.cruise) p.exit_pc = in.cruise->resume_pc;
  else p.exit_pc = node_exit(in.nodes.back());
  return p;
}

// The guard keeps the unsigned subtraction from wrapping: 4 stages with 1 delayed launch give ilc
// 3, while 2 stages with 3 delayed give 0.
uint64_t sploop_node_cycles(const SpLoopLaunch& l) {
  // The launch that fills the pipeline exactly once: `stages` launches, the free ones of a
  // delayed loop included.
  const uint32_t ilc = l.stages > l.delayed_launches ? l.stages - l.delayed_launches : 0;
  return launch_cycles(l, ilc);
}

// Builds running totals with one more entry than there are nodes, so node i spans entries i to i+1
// and the back is the chain's total. Nodes of 10 and 5 cycles give 0, 10, 15.
NodeTables node_tables(std::span<const NodeRef> nodes) {
  NodeTables t;
  t.cycles.push_back(0);
  t.packets.push_back(0);
  t.slots.push_back(0);
  for (const NodeRef& n : nodes) {
    uint64_t cycles = 0, packets = 0, slots = 0;
    if (n.kind == NodeRef::Kind::Linear) {
      cycles = n.region->cycles;
      packets = n.region->packets.size();
      slots = plan_slot_count(*n.region);
    } else {
      // A SPLOOP node counts one packet per cycle and leaves its slot count at 0.
      cycles = packets = sploop_node_cycles(*n.sploop);
    }
    t.cycles.push_back(t.cycles.back() + cycles);
    t.packets.push_back(t.packets.back() + packets);
    t.slots.push_back(t.slots.back() + slots);
  }
  return t;
}

uint64_t park_slot_sum(const SpLoopPark& park) {
  uint64_t s = 0;
  for (uint32_t c = 0; c < park.cycles(); ++c)
    for (uint32_t i : park_slots_at(park, c))
      if (i < park.body.size()) s += park.body[i].live_slots();
  return s;
}

// The per-node tables are filled for chains only. Each total is tested separately, cycles first,
// so a shape that overflows in several ways reports the earliest one.
std::expected<ShapeCosts, std::string> shape_costs(const ShapeInputs& in) {
  ShapeCosts out;
  out.pcs = shape_pcs(in);
  const MergedTail* m = in.merged;
  if (m && m->merged_park) {
    auto v = checked(park_slot_sum(*m->merged_park), "merged park slot count overflow");
    if (!v) return std::unexpected(v.error());
    out.merged_park_slots = *v;
  }
  uint64_t cycles = 0, packets = 0, slots = 0;
  const char* cycle_refusal = "unit static cycle count overflow";
  const char* slot_refusal = "unit static slot count overflow";
  if (in.park) {
    cycles = in.park->cycles();
    slots = park_slot_sum(*in.park);
    slot_refusal = "reload-park slot count overflow";
  } else if (in.fire) {
    const uint64_t fc = fire_cycles(*in.fire);
    // The pieces run one after another, so their lengths add up: 12 rows, an interval of 20 and a
    // park of 8 make 40 cycles, and later 40 packets.
    cycles = fc + (m && m->interval ? m->interval->cycles : 0) + (m && m->merged_park ? m->merged_park->cycles() : 0);
    slots = fire_slot_sum(*in.fire, fc) + out.merged_park_slots;
    if (m && m->interval) slots += cruise_slot_count(*m->interval) + row_slot_lengths(m->interval->rows);
    cycle_refusal = "reload-fire cycle count overflow";
    slot_refusal = "reload-fire slot count overflow";
  } else if (in.walk) {
    cycles = walk_cycles(*in.walk);
    slots = walk_slot_count(*in.walk);
    cycle_refusal = "sploop-walk cycle count overflow";
    slot_refusal = "sploop-walk slot count overflow";
  } else if (in.cruise) {
    cycles = in.cruise->cycles;
    slots = cruise_slot_count(*in.cruise) + row_slot_lengths(in.cruise->rows);
    slot_refusal = "sploop-cruise slot count overflow";
  } else {
    out.tables = node_tables(in.nodes);
    cycles = out.tables.cycles.back();
    packets = out.tables.packets.back();
    slots = out.tables.slots.back();
  }
  const bool chain = !(in.park || in.fire || in.walk || in.cruise);
  if (!chain) packets = cycles;  // one packet per cycle
  auto c = checked(cycles, cycle_refusal);
  if (!c) return std::unexpected(c.error());
  auto p = checked(packets, "unit packet count overflow");
  if (!p) return std::unexpected(p.error());
  auto s = checked(slots, slot_refusal);
  if (!s) return std::unexpected(s.error());
  out.static_cycles = *c;
  out.static_packets = *p;
  out.static_slots = *s;
  return out;
}

// A pending branch sets has_branch_state, and branch_free needs neither pending nor resolved
// branches in the places searched: the nodes, a cruise and a merged interval.
ShapeFlags shape_flags(const ShapeInputs& in) {
  ShapeFlags f;
  f.sploop_shape = in.park || in.fire || in.walk || in.cruise;
  f.looped_special = in.looped && f.sploop_shape;
  bool resolved = false;
  for (const NodeRef& n : in.nodes) {
    if (n.kind == NodeRef::Kind::Sploop) f.any_sploop_node = true;
    const auto packets = branch_packets(n);
    f.has_branch_state = f.has_branch_state || packets_hold<PendingBranch>(packets);
    resolved = resolved || packets_hold<ExitBranch>(packets);
  }
  const SpLoopCruise* interval = in.merged && in.merged->interval ? &*in.merged->interval : nullptr;
  // In a checked request at most one of the two is set, since a merged tail requires a fire and a
  // fire excludes a cruise.
  for (const SpLoopCruise* c : {in.cruise, interval}) {
    if (c == nullptr) continue;
    f.has_branch_state = f.has_branch_state || rows_hold<PendingBranch>(c->rows);
    f.cruise_branch = f.cruise_branch || rows_hold<ExitBranch>(c->rows);
  }
  f.branch_free = !(f.cruise_branch || f.has_branch_state || resolved);
  if (!in.nodes.empty()) {
    const NodeRef& last = in.nodes.back();
    if (last.kind == NodeRef::Kind::Sploop) {
      f.end_tag = "sploop-node";
      f.ends_in_sploop = true;
    } else {
      // For a closing region the tag comes from what stopped its planning, so a region halted by
      // an SPLOOP also sets ends_in_sploop.
      f.end_tag = refusal_tag(last.region->stopped_by);
      f.ends_in_sploop = f.end_tag == "sploop";
    }
  }
  return f;
}

// The order decides: a looped fire is 6, not 1, and a looped chain is 1 whatever its length.
// Unlooped, two or more nodes give 2, a lone SPLOOP node 4 and a lone region 0.
uint8_t shape_code(const ShapeInputs& in) {
  if (in.park) return 5;
  if (in.fire) return 6;
  if (in.walk) return 7;
  if (in.cruise) return 8;
  if (in.looped) return 1;
  if (in.nodes.size() >= 2) return 2;
  return in.nodes.size() == 1 && in.nodes[0].kind == NodeRef::Kind::Sploop ? 4 : 0;
}

}  // namespace quimbo::translate
