#include "emu/translate_hook/request.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cpu/pipeline/sploop_passes.hpp"
#include "emu/levers.hpp"
#include "emu/translate_hook/boundary.hpp"
#include "emu/translate_hook/shape.hpp"
#include "translate/drive/drive.hpp"
#include "translate/drive/shape_costs.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/sploop_body.hpp"
#include "translate/plan/sploop_fire.hpp"
#include "translate/plan/sploop_launch.hpp"
#include "translate/plan/sploop_schedule.hpp"
#include "translate/plan/sploop_slots.hpp"
#include "translate/plan/unit.hpp"
#include "translate/run/memraw.hpp"

namespace quimbo::emu {
namespace {

using translate::EntryPend;
using translate::Translation;

// The captured writes as the drivers take them.
struct Pends {
  std::array<EntryPend, kMaxPending> items{};
  uint32_t count = 0;
  std::span<const EntryPend> span() const { return {items.data(), count}; }
};

Pends entry_pends(const EntryPendingShape& p) {
  Pends out;
  out.count = p.count;
  for (uint32_t i = 0; i < p.count && i < kMaxPending; ++i)
    out.items[i] = EntryPend{p.items[i].a, p.items[i].b, int32_t(p.items[i].c)};
  return out;
}

std::optional<Translation> accepted(std::expected<Translation, std::string> t) {
  if (!t) return std::nullopt;
  return std::move(*t);
}

// A scan that declined must say why; one that does not is a fault of the planner, which the
// hook reports once per request and treats as a decline instead of stopping the program.
bool declined_with_named_end(const std::optional<translate::Refusal>& refusal, uint32_t pc) {
  if (refusal) return true;
  std::fprintf(stderr, "translate: the region scan at 0x%08x declined without naming its end; left to the interpreter\n",
               pc);
  return false;
}

// The lists the compiler digests into every recipe and lends to the emitters: the memory bake
// (direct host memory, unless switched off or given up for this pc), the banned pcs,
// the sub-steady trips seen, and whether a NaN may leave through the deopt exit.
void prepare_jit(TranslateHook& hook, translate::Jit& jit, const cpu::MemoryMap& memory, uint32_t pc, bool hot) {
  jit.memraw.reset();
  if (hook.settings.direct_memory && !hook.no_memraw_pcs.contains(pc)) {
    jit.memraw = translate::bake_memraw(memory, jit.bake_cache.pages ? &jit.bake_cache : nullptr);
    if (jit.memraw) jit.bake_cache = *jit.memraw;
  }
  jit.denied_pcs = hook.banned_pcs;
  jit.substeady_hints.clear();
  for (const auto& [exit_pc, ilc] : hook.substeady_pairs) jit.substeady_hints.push_back({exit_pc, ilc});
  jit.nan_deopt_allowed = !hook.no_nan_deopt_pcs.contains(pc);
  jit.journal_mode = hook.settings.journal_mode;
  jit.hot_tier = hook.settings.hot_cycles != 0 && jit.settings().opt_level == 0;
  // With deferred hot compiles only a hot job's request compiles hot (every other request of an
  // entry that ran hot takes the fast code, and its hot code is made beside it); otherwise every
  // request of an entry that ran hot does.
  jit.defer_hot_compiles = defers_hot_compiles(hook);
  jit.translate_hot = jit.hot_tier && (jit.defer_hot_compiles ? hot : hook.hot_pcs.contains(pc));
}

// A SPLOOP launch at a plain entry: the launch as one node.
std::optional<Translation> translate_launch(translate::Jit& jit, const translate::SpLoopLaunch& launch,
                                            const Pends& pends) {
  const translate::NodeRef node{translate::NodeRef::Kind::Sploop, nullptr, &launch};
  return accepted(translate::translate_nodes(jit, std::span(&node, 1), nullptr, nullptr, nullptr, nullptr,
                                             pends.span(), false, nullptr));
}

// The sums of a unit's static costs stay within the unit size cap (saturating).
struct UnitSums {
  uint32_t cycles = 0;
  uint32_t slots = 0;
  bool add(uint64_t c, uint64_t n) {
    const uint64_t nc = uint64_t(cycles) + c, ns = uint64_t(slots) + n;
    if (nc > translate::kUnitSizeCap || ns > translate::kUnitSizeCap) return false;
    cycles = uint32_t(nc);
    slots = uint32_t(ns);
    return true;
  }
};

// The units of a pc whose runs keep leaving into a bound host service: the header region, then
// the regions the service returns to, joined by edges through the service, most frequent first.
std::optional<Translation> translate_intercepts(TranslateHook& hook, translate::Jit& jit, const cpu::MemoryMap& mem,
                                                uint32_t pc, const translate::RegionPlan& header, const Pends& pends) {
  struct Hint {
    std::string symbol;
    uint32_t return_pc = 0;
  };
  std::vector<Hint> hints;
  std::vector<uint32_t> chain{pc};
  for (uint32_t q = pc; hints.size() < 7;) {
    const auto it = hook.intercept_records.find(q);
    if (it == hook.intercept_records.end() || it->second.records.empty()) break;
    const InterceptRecord* best = nullptr;
    for (const InterceptRecord& r : it->second.records)
      if (!best || r.count >= best->count) best = &r;
    if (best->count < 2) break;
    q = best->return_address;
    if (std::find(chain.begin(), chain.end(), q) != chain.end()) break;
    chain.push_back(q);
    hints.push_back({best->symbol, q});
  }
  if (translate::plan_sploop_launch(mem, pc, hook.env)) return std::nullopt;
  if (!translate::has_exit_branch(header) || translate::has_pending_branch(header)) return std::nullopt;

  const uint64_t node_cap = emu::levers().node_cap_or_default();
  translate::Unit unit;
  unit.nodes.push_back({{}, header});
  UnitSums sums;
  sums.add(header.cycles, translate::plan_slot_count(header));
  for (const Hint& h : hints) {
    if (unit.nodes.size() >= node_cap) break;
    const uint32_t at = h.return_pc;
    bool known = false;
    for (const translate::UnitNode& n : unit.nodes) known |= translate::node_entry_pc(n.plan) == at;
    if (known || at >= hook.env.intercept_from || hook.env.intercepted.contains(at)) break;
    const translate::NodePlan& last = unit.nodes.back().plan;
    if (unit.nodes.size() > 1 && !translate::node_has_exit_branch(last) && !translate::node_has_pending_branch(last))
      break;
    if (translate::plan_sploop_launch(mem, at, hook.env)) break;
    std::optional<translate::Refusal> refusal;
    auto region = translate::scan_region(mem, at, hook.env, std::nullopt, refusal);
    if (!region) {
      declined_with_named_end(refusal, at);
      break;
    }
    if (translate::has_pending_branch(*region)) break;
    if (!sums.add(region->cycles, translate::plan_slot_count(*region))) break;
    translate::UnitEdge edge;
    edge.kind = translate::UnitEdge::kHelper;
    edge.helper = h.symbol;
    edge.target = unit.nodes.size();
    unit.nodes.back().edges = {edge};
    // Built in place: g++ 12 at -O2 under ThreadSanitizer takes a braced temporary of the node's
    // variant for uninitialised (-Wmaybe-uninitialized).
    unit.nodes.emplace_back().plan = std::move(*region);
  }
  if (unit.nodes.size() < 2) return std::nullopt;
  if (const auto lists = hook.dynamic_hint_lists.find(pc); lists != hook.dynamic_hint_lists.end())
    for (const std::vector<uint32_t>& list : lists->second)
      unit = translate::grow_unit(mem, std::move(unit), list, hook.env, node_cap);
  const auto pending = pends.count ? std::optional(pends.span()) : std::nullopt;
  return accepted(translate::translate_unit(jit, unit, pending, hook.env));
}

// Whether the runs from pc kept ending at pc (the self-exit rule evicted its translation), with
// writes in flight only where the settings let a loop carry them, and no looped run from pc
// faulted.
bool keeps_coming_back(const TranslateHook& hook, uint32_t pc, const Pends& pends) {
  return hook.self_exit_evicted.contains(pc) && !hook.round_faulted.contains(pc) &&
         (pends.count == 0 || hook.settings.recorded_exit_with_pending);
}

// A plain entry without a launch: the region as a self-loop when its runs keep coming back to
// it, a unit through the bound services its runs leave into, or a dispatch unit from the exit
// hints, when the pc has them; else the region alone. `region` is the region at pc when the
// caller has scanned it already.
std::optional<Translation> translate_unit_or_region(TranslateHook& hook, translate::Jit& jit,
                                                    const cpu::MemoryMap& mem, uint32_t pc, const Pends& pends,
                                                    std::optional<translate::RegionPlan> region) {
  std::optional<translate::Refusal> refusal;
  if (!region) region = translate::scan_region(mem, pc, hook.env, std::nullopt, refusal);
  if (!region) {
    declined_with_named_end(refusal, pc);
    decline_pc(hook, pc);
    return std::nullopt;
  }
  // A region whose runs kept ending at its own entry, closed by its one branch back there: the
  // region looped inside one native run under the packet budget. A branch that always goes back
  // would never leave, so the drivers take only a predicated or counted one.
  if (keeps_coming_back(hook, pc, pends) && translate::counted_self_loop(*region)) {
    const translate::NodeRef node{translate::NodeRef::Kind::Linear, &*region, nullptr};
    if (auto t = accepted(translate::translate_nodes(jit, std::span(&node, 1), nullptr, nullptr, nullptr, nullptr,
                                                     pends.span(), true, nullptr)))
      return t;
  }
  if (hook.intercept_evicted.contains(pc))
    if (auto t = translate_intercepts(hook, jit, mem, pc, *region, pends)) return t;
  const auto pending = pends.count ? std::optional(pends.span()) : std::nullopt;
  if (const auto hints = hook.exit_hints.find(pc); hints != hook.exit_hints.end()) {
    // "loop" (the handlers rejoin the header) then "fan". A loop entered with writes in flight
    // goes round while its passes leave the same writes in flight at the header.
    const bool shapes[2] = {true, false};
    for (const bool loop : shapes) {
      std::vector<translate::UnitRefusal> refusals;
      auto unit = translate::admit_unit(mem, pc, hints->second, hook.env, loop, refusals,
                                        emu::levers().node_cap_or_default());
      if (!unit) continue;
      if (const auto lists = hook.dynamic_hint_lists.find(pc); lists != hook.dynamic_hint_lists.end())
        for (const std::vector<uint32_t>& list : lists->second)
          unit = translate::grow_unit(mem, std::move(*unit), list, hook.env, emu::levers().node_cap_or_default());
      if (auto t = accepted(translate::translate_unit(jit, *unit, pending, hook.env))) return t;
    }
  }
  return accepted(translate::translate_one_node(jit, *region, pends.span()));
}

// The straight chain from pc (see chain_unit), ended before the first node at a pc the hook
// leaves to the interpreter; none when fewer than two nodes are left, and then `lone` holds the
// node planned at pc (if any).
std::optional<translate::Unit> straight_chain(const TranslateHook& hook, const cpu::MemoryMap& mem, uint32_t pc,
                                              std::optional<translate::NodePlan>& lone) {
  return translate::chain_unit(mem, pc, hook.env, emu::levers().node_cap_or_default(),
                               [&hook](uint32_t next) { return denied(hook, next); }, &lone);
}

std::optional<Translation> translate_plain(TranslateHook& hook, translate::Jit& jit, const TranslationRequest& r,
                                           const Pends& pends) {
  const cpu::MemoryMap& mem = *r.memory;
  if (r.branch) {
    const std::array<uint32_t, 3> entry{r.pc, r.branch->due_rel, r.branch->target};
    if (r.branch->due_rel == 0) {
      hook.declined_branch_entries.insert(entry);
      return std::nullopt;
    }
    std::optional<translate::Refusal> refusal;
    const auto region = translate::scan_region(mem, r.pc, hook.env,
                                               translate::EntryBranch{r.branch->due_rel, r.branch->target}, refusal);
    if (!region) {
      declined_with_named_end(refusal, r.pc);
      hook.declined_branch_entries.insert(entry);
      return std::nullopt;
    }
    auto t = accepted(translate::translate_one_node(jit, *region, pends.span()));
    if (!t) hook.declined_branch_entries.insert(entry);
    return t;
  }
  // Code that runs straight on into the next node (a region into a SPLOOP, a loop into the code
  // behind it) is translated as one chain, so that one native run covers it all; a node whose
  // exit is resolved at run time ends the chain.
  // The node planned at pc (by the chain, whether or not one formed) is not planned again.
  std::optional<translate::NodePlan> first;
  if (hook.settings.straight_chains) {
    if (auto chain = straight_chain(hook, mem, r.pc, first)) {
      // A chain whose runs kept ending at its own entry, closed by a counted branch back there,
      // goes round inside one native run, as a region does (see translate_unit_or_region).
      if (keeps_coming_back(hook, r.pc, pends))
        if (auto t = accepted(translate::translate_looped_chain(jit, *chain, pends.span()))) return t;
      if (auto t = accepted(translate::translate_unit(jit, *chain, pends.span(), hook.env))) return t;
      first = std::move(chain->nodes.front().plan);
    }
  }
  if (!first)
    if (auto launch = translate::plan_sploop_launch(mem, r.pc, hook.env)) first = std::move(*launch);
  std::optional<translate::RegionPlan> region;
  if (first && std::holds_alternative<translate::RegionPlan>(*first))
    region = std::move(std::get<translate::RegionPlan>(*first));
  const auto* launch = first ? std::get_if<translate::SpLoopLaunch>(&*first) : nullptr;
  auto t = launch ? translate_launch(jit, *launch, pends)
                  : translate_unit_or_region(hook, jit, mem, r.pc, pends, std::move(region));
  // A region that no driver translates is declined like one the scan declined, for every entry
  // at its pc: the boundaries there then cost one set lookup until the memory or the
  // environment changes.
  if (!t) decline_pc(hook, r.pc);
  return t;
}

// In census mode, a shape refusal counted by its reason ("fire:", "walk:" or "cruise:" and the
// planner's tag).
void note_shape_refusal(TranslateHook& hook, const char* shape, const std::string& reason) {
  if (!hook.settings.census || !hook.diagnostics) return;
  ++hook.diagnostics->shape_refusals[std::string(shape) + ":" + reason];
}

// The planner's description of the running loop a cruise entry found, field for field.
translate::CruiseRequest cruise_request(const CruiseEntry& c) {
  translate::CruiseRequest q;
  q.body_pc = c.body_pc;
  q.shadow_pc = c.pc;
  q.origin = c.t;
  q.ii = c.ii;
  q.dynlen = c.dynlen;
  q.last_time = c.last_launch;
  q.extra_first = c.next_boundary;
  q.launch_budget = c.ilc;
  q.idle_count = c.idle;
  q.publish_block = c.due_rel;  // a branch already queued: the cruise may not queue another
  q.ceiling = c.ahead;
  q.last_count = c.run_len;
  q.stop_first = c.first_active;
  q.stop_count = c.before_run;
  q.mode = c.phase;
  return q;
}

// A cruise entry: the planned stretch of the running loop beside the code the CPU fetches. A
// refused plan keeps the pc from being entered as a cruise again, unless the cruise was only
// empty (the next boundary may find more ahead).
std::optional<Translation> translate_cruise(TranslateHook& hook, translate::Jit& jit, const TranslationRequest& r,
                                            const CruiseEntry& c, const Pends& pends) {
  const auto plan = translate::plan_sploop_cruise(*r.memory, cruise_request(c), hook.env);
  if (!plan) {
    if (!std::holds_alternative<translate::sploop_refusal::CruiseEmpty>(plan.error()))
      mark_pc_flags(hook, r.pc, kNoCruise);
    note_shape_refusal(hook, "cruise", translate::refusal_reason(plan.error()));
    return std::nullopt;
  }
  return accepted(
      translate::translate_nodes(jit, {}, nullptr, nullptr, nullptr, &*plan, pends.span(), false, nullptr));
}

// A walk entry: the first pass of a loop whose SPLOOP packet has just issued, the body fetched
// from memory while the launches after the first replay it. Every refusal keeps the pc from
// being entered as a walk again.
std::optional<Translation> translate_walk(TranslateHook& hook, translate::Jit& jit, const TranslationRequest& r,
                                          const WalkEntry& w, const Pends& pends) {
  const auto refuse = [&](const std::string& reason) -> std::optional<Translation> {
    mark_pc_flags(hook, r.pc, kNoWalk);
    note_shape_refusal(hook, "walk", reason);
    return std::nullopt;
  };
  auto body = translate::scan_sploop_body(*r.memory, w.pc, hook.env);
  if (!body) return refuse(translate::refusal_reason(body.error()));
  std::vector<translate::SpLoopBodyRow>& rows = body->rows;
  // A body whose last cycle issues no packet, or that moves ILC, is left to the interpreter.
  if (rows.empty() || rows.back().kind != translate::SpLoopBodyRow::kPacket) return refuse("walk-kernel-idle");
  for (const translate::SpLoopBodyRow& row : rows)
    for (const translate::SpLoopBodySlot& slot : row.slots)
      if (translate::sploop_slots::names_control_reg(slot.slot.insn.op, translate::sploop_slots::kIlc))
        return refuse("walk-body-ilc");
  if (w.ii == 0) return refuse("walk-degenerate");
  const uint64_t n = rows.size();
  const uint64_t stages = (n + w.ii - 1) / w.ii;
  const uint64_t free_launches = w.delayed ? std::min<uint64_t>(3 / w.ii + 1, stages) : 0;
  uint64_t launches = stages;
  if (w.ilc + free_launches < stages) {
    // The pass ends inside the body: the launches are the free ones and the ILC's, and the
    // reload predicate the core tests at the pass end must still read what it read at entry.
    launches = w.ilc + free_launches;
    if (launches == 0) return refuse("walk-pass-end-zero-launch");
    if (!w.reload_cond.is_absent()) {
      if (w.reload_cond.creg < 1 || w.reload_cond.creg > 6) return refuse("walk-pred-creg");
      const uint8_t reg = cpu::kPredRegIndex[w.reload_cond.creg];
      if (translate::region_writes_register(rows, reg >> 5, reg & 31)) return refuse("walk-pred-creg");
    }
  }
  std::vector<std::optional<cpu::SpPacket>> schedule;
  schedule.reserve(rows.size());
  for (const translate::SpLoopBodyRow& row : rows) {
    if (row.kind == translate::SpLoopBodyRow::kPacket)
      schedule.push_back(cpu::SpPacket{row.packet_pc, row.masked});
    else
      schedule.push_back(std::nullopt);
  }
  const translate::SpLoopWalk walk{std::move(rows), w.ii, static_cast<uint32_t>(launches), body->next_pc};
  auto t = accepted(
      translate::translate_nodes(jit, {}, nullptr, nullptr, &walk, nullptr, pends.span(), false, nullptr));
  if (!t) return refuse("walk-translate");
  t->walk_schedule = std::move(schedule);
  t->walk_fstgfcyc = body->fstgfcyc;
  t->walk_resume_pc = body->next_pc;
  return t;
}

// The interval behind an early fire: the code behind the cut window run on beside the pass the
// fire launched (its launches k from loop time a, the ILC left, the pass ending exactly where the
// window does or still launching), up to the landing of the window's branch at the loop's resume
// pc, which must be the interval's last cycle. None when the interval is not of that form.
std::optional<translate::SpLoopCruise> plan_interval(const TranslateHook& hook, const TranslationRequest& r,
                                                     const FireEntry& f, const translate::SpLoopFire& fire) {
  const uint64_t ii = f.ii, window = fire.rows.size(), x = fire.fire_start;
  if (!fire.early || ii == 0 || window <= x + 1) return std::nullopt;
  const uint64_t k = (window - x - 1 + ii - 1) / ii;
  if (k > f.rilc) return std::nullopt;
  const uint64_t left = f.rilc - k;
  const uint64_t a = uint64_t(f.t) + x + 1;
  const uint64_t origin = uint64_t(f.t) + window;
  const uint64_t next = a + k * ii;
  const uint64_t end = left * ii + (next >= origin ? next - origin : 0);
  if (next > 0xFFFFFFFFu || origin > 0xFFFFFFFFu || next < origin || end > 0xFFFFFFFFu) return std::nullopt;
  translate::CruiseRequest q;
  q.body_pc = f.body_pc;
  q.shadow_pc = fire.resume_pc;
  q.origin = uint32_t(origin);
  q.ii = f.ii;
  q.dynlen = f.dynlen;
  q.last_time = uint32_t(a + (k - 1) * ii);
  q.extra_first = uint32_t(next);
  q.launch_budget = uint32_t(left);
  q.ceiling = end == 0 ? translate::kMaxCruiseCycles : uint32_t(std::min<uint64_t>(end, translate::kMaxCruiseCycles));
  q.last_count = uint32_t(k);
  q.mode = end == 0 ? translate::CruiseRequest::kPassReloads : translate::CruiseRequest::kLaunching;
  auto cruise = translate::plan_sploop_cruise(*r.memory, q, hook.env);
  if (!cruise) return std::nullopt;
  for (const translate::SpLoopBodyRow& row : cruise->rows)
    for (const translate::SpLoopBodySlot& slot : row.slots)
      if (const auto* b = std::get_if<translate::ExitBranch>(&slot.slot.exit))
        if (b->target.kind == translate::BranchTarget::Kind::Static && b->target.pc == f.resume_pc)
          return std::move(*cruise);
  return std::nullopt;
}

// A fire entry: the window behind a drained loop, with the pass its SPMASKR reloads. Every
// refusal keeps the pc from being entered as a fire again.
std::optional<Translation> translate_fire(TranslateHook& hook, translate::Jit& jit, const TranslationRequest& r,
                                          const FireEntry& f, const Pends& pends) {
  translate::FireRequest q;
  q.pc = f.pc;
  q.body_pc = f.body_pc;
  q.resume_pc = f.resume_pc;
  q.ii = f.ii;
  q.dynlen = f.dynlen;
  q.fstgfcyc = f.fstgfcyc;
  q.rilc = f.rilc;
  q.cond = cpu::Pred{f.cond_reg, f.negate};
  const auto refuse = [&](const std::string& reason) -> std::optional<Translation> {
    mark_pc_flags(hook, r.pc, kNoFire);
    note_shape_refusal(hook, "fire", reason);
    return std::nullopt;
  };
  const auto plan = translate::plan_sploop_fire(*r.memory, q, hook.env, emu::levers().sploop_fire_landing);
  if (!plan) return refuse(translate::refusal_reason(plan.error()));
  // An early fire takes its interval along where it can; an interval refused, or whose
  // translation failed, leaves its pc to the fire alone from then on.
  if (plan->early && hook.settings.fire_interval && !hook.interval_failed_pcs.contains(r.pc)) {
    if (auto interval = plan_interval(hook, r, f, *plan)) {
      auto t = translate::translate_merged(jit, *plan, interval, std::nullopt, pends.span(), false);
      if (t) return std::move(*t);
    }
    hook.interval_failed_pcs.insert(r.pc);
    note_shape_refusal(hook, "fire", "interval");
  }
  // A fire whose branch landed takes along the park behind its window: the pass it fired runs
  // on in the buffer while the CPU waits at the loop's resume pc.
  if (!plan->early && hook.settings.fire_interval && !hook.interval_failed_pcs.contains(r.pc)) {
    const auto pass = cpu::pass_fire(fire_record(f), plan->fire_start, uint32_t(plan->rows.size()));
    if (pass && pass->resume_pc == plan->resume_pc) {
      if (auto park = translate::plan_reload_body(*r.memory, *pass)) {
        auto t = translate::translate_merged(jit, *plan, std::nullopt, std::move(*park), pends.span(), false);
        if (t) return std::move(*t);
      }
    }
    hook.interval_failed_pcs.insert(r.pc);
    note_shape_refusal(hook, "fire", "merged-park");
  }
  auto t = translate::translate_nodes(jit, {}, nullptr, &*plan, nullptr, nullptr, pends.span(), false, nullptr);
  if (!t) return refuse("fire-translate");
  return std::move(*t);
}

}  // namespace

std::optional<Translation> translate_request(TranslateHook& hook, const TranslationRequest& r) {
  if (!r.memory || !hook.jit) return std::nullopt;
  translate::Jit& jit = *hook.jit;
  prepare_jit(hook, jit, *r.memory, r.pc, r.hot);
  const Pends pends = entry_pends(r.pending);
  if (std::holds_alternative<PlainEntry>(r.shape.record)) return translate_plain(hook, jit, r, pends);
  if (const auto* d = std::get_if<cpu::ReloadDescriptor>(&r.shape.record)) {
    const auto park = translate::plan_reload_body(*r.memory, *d);
    if (!park) return std::nullopt;
    return accepted(translate::translate_nodes(jit, {}, &*park, nullptr, nullptr, nullptr, pends.span(), false,
                                               nullptr));
  }
  if (const auto* c = std::get_if<CruiseEntry>(&r.shape.record)) return translate_cruise(hook, jit, r, *c, pends);
  if (const auto* w = std::get_if<WalkEntry>(&r.shape.record)) return translate_walk(hook, jit, r, *w, pends);
  if (const auto* f = std::get_if<FireEntry>(&r.shape.record)) return translate_fire(hook, jit, r, *f, pends);
  return std::nullopt;
}

}  // namespace quimbo::emu
