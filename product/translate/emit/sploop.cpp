// Emission of a SPLOOP node: the launch packet, the prolog, the counted kernel with its carried
// writes, the epilog with the shadow code, and the unrolled sub-steady paths.
//
// The node is laid out in loop time t (t = 0 is the cycle after the launch packet; the region's
// cycle of t is start + 1 + t). With L launches the core issues at t the body row t - s x ii of
// every launch s with s x ii <= t < s x ii + dynlen, and from t = max(L x ii, dynlen) + the
// SPKERNEL delay the shadow packets one after the other. For L >= stages the cycles from dynlen
// on repeat every ii cycles with `stages` launches in flight until launching stops: that is the
// kernel. With B = max(stages, the free launches of a delayed loop), which every steady run
// reaches, what follows the first L - B kernel trips is, shifted by (L - B) x ii, exactly the run
// of a loop launched B times from t = dynlen on: the epilog is emitted from that run, so the
// node's static cycles are those of B launches (launch_static_cycles) and the kernel's go to
// dyn_cycles.
#include "translate/emit/sploop.hpp"

#include <algorithm>
#include <cstdio>

#include "translate/emit/lower.hpp"
#include "translate/plan/sploop_slots.hpp"

namespace quimbo::translate {
namespace {

using Result = std::expected<void, std::string>;

std::string text(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

bool is_ilc_setup(const PlannedSlot& s) {
  return sploop_slots::names_control_reg(s.insn.op, sploop_slots::kIlc);
}

// The core's execution order of a list of slots of one packet.
std::vector<std::size_t> exec_order_of(const std::vector<PlannedSlot>& slots) {
  PlannedPacket p;
  p.slots = slots;
  return packet_slot_order(p);
}

}  // namespace

// Emits one row of the body for an iteration: every slot for the fetched iteration, the
// unmasked ones for a replay, in the core's execution order.
Result emit_body_row(Emitter& e, const SpLoopBodyRow& row, uint64_t cycle, bool fetched) {
  if (row.slots.empty()) return {};
  std::vector<PlannedSlot> slots;
  std::vector<bool> masked;
  slots.reserve(row.slots.size());
  for (const SpLoopBodySlot& s : row.slots) {
    slots.push_back(s.slot);
    masked.push_back(s.masked);
  }
  for (std::size_t k : exec_order_of(slots)) {
    if (!fetched && masked[k]) continue;
    if (auto r = emit_op(e, cycle, slots[k]); !r) return r;
  }
  return {};
}

namespace {

// One shadow packet at `cycle`, its slots in the core's order, the fault test behind it.
Result emit_shadow_packet(Emitter& e, const PlannedPacket& p, uint64_t cycle) {
  e.clear_mem_helper_called();
  for (std::size_t k : packet_slot_order(p))
    if (auto r = emit_op(e, cycle, p.slots[k]); !r) return r;
  if (e.mem_helper_called()) e.check_mem_fault();
  return {};
}

// The shadow packets in order (overlap, then tail) with their start times.
struct ShadowStart {
  const PlannedPacket* packet;
  uint64_t t;
};
std::vector<ShadowStart> shadow_schedule(const SpLoopLaunch& l, uint64_t launches) {
  uint64_t t = std::max<uint64_t>(launches * l.ii, l.dynlen) + l.kernel_offset;
  std::vector<ShadowStart> out;
  for (const auto* list : {&l.overlap, &l.tail})
    for (const PlannedPacket& p : *list) {
      out.push_back({&p, t});
      t += p.cycles;
    }
  return out;
}

// The end of the node in loop time for `launches` launches (launch_cycles less the launch packet).
uint64_t node_end(const SpLoopLaunch& l, uint64_t launches) {
  return std::max<uint64_t>(launches * l.ii, l.dynlen) + l.kernel_offset + shadow_cycles(l);
}

// Loop times [from, to) of a loop of `launches` launches, each at region cycle start + 1 + t:
// the replayed rows oldest first, the fetched row, the shadow packet starting then, the landing.
// `memory` is set when a body row called a memory helper (the shadow packets test their own).
Result emit_loop_span(Emitter& e, const SpLoopLaunch& l, uint64_t launches, uint64_t from, uint64_t to,
                      uint64_t start, bool& memory) {
  const std::vector<ShadowStart> shadow = shadow_schedule(l, launches);
  std::size_t next_shadow = 0;
  while (next_shadow < shadow.size() && shadow[next_shadow].t < from) ++next_shadow;
  const uint64_t ii = l.ii, dynlen = l.dynlen;
  for (uint64_t t = from; t < to; ++t) {
    const uint64_t cycle = start + 1 + t;
    // Launches s with s x ii <= t < s x ii + dynlen, s < launches; s = 0 is the fetched one.
    const uint64_t hi = std::min<uint64_t>(t / ii, launches == 0 ? 0 : launches - 1);
    const uint64_t lo = t < dynlen ? 0 : (t - dynlen) / ii + 1;
    for (uint64_t s = std::max<uint64_t>(lo, 1); s <= hi && launches > 0; ++s)
      if (auto r = emit_body_row(e, l.body[t - s * ii], cycle, false); !r) return r;
    if (lo == 0 && t < dynlen)
      if (auto r = emit_body_row(e, l.body[t], cycle, true); !r) return r;
    if (next_shadow < shadow.size() && shadow[next_shadow].t == t) {
      memory = memory || e.mem_helper_called();
      if (auto r = emit_shadow_packet(e, *shadow[next_shadow].packet, cycle); !r) return r;
      ++next_shadow;
    }
    e.land_due_writes(cycle + 1);
  }
  memory = memory || e.mem_helper_called();
  e.clear_mem_helper_called();
  return {};
}

// The launch packet's slots other than the ILC setup at the launch cycle, the fault test, the
// landing at the next cycle.
Result emit_launch_slots(Emitter& e, const SpLoopLaunch& l, uint64_t g) {
  e.clear_mem_helper_called();
  for (std::size_t k : exec_order_of(l.setup)) {
    if (is_ilc_setup(l.setup[k])) continue;
    if (auto r = emit_op(e, g, l.setup[k]); !r) return r;
  }
  if (e.mem_helper_called()) e.check_mem_fault();
  e.land_due_writes(g + 1);
  return {};
}

bool shadow_has_exit_branch(const SpLoopLaunch& l) {
  for (const auto* list : {&l.overlap, &l.tail})
    for (const PlannedPacket& p : *list)
      for (const PlannedSlot& s : p.slots)
        if (std::holds_alternative<ExitBranch>(s.exit)) return true;
  return false;
}

llvm::Value* add_dyn(Emitter& e, llvm::AllocaInst* var, llvm::Value* v64) {
  auto& b = e.ir();
  llvm::Value* sum = b.CreateAdd(b.CreateLoad(b.getInt64Ty(), var), v64);
  b.CreateStore(sum, var);
  return sum;
}

// Adds `n` (i64) to the context's count of the launches the run made.
void count_launches(Emitter& e, llvm::Value* n) {
  auto& b = e.ir();
  llvm::Value* at = e.context_field(offsetof(JitContext, launches_run));
  b.CreateStore(b.CreateAdd(b.CreateLoad(b.getInt64Ty(), at), n), at);
}

// The sub-steady path of `trips` launches from the launch cycle g; its exit site.
std::expected<ExitSite, std::string> emit_trip_path(Emitter& e, const SpLoopLaunch& l, const SploopNode& node,
                                                    uint32_t trips, const SploopSlotCounts& counts) {
  auto& b = e.ir();
  const uint64_t g = node.start_cycle;
  if (auto r = emit_launch_slots(e, l, g); !r) return std::unexpected(r.error());
  e.store_context_u32(offsetof(JitContext, ilc), e.iconst32(0));
  count_launches(e, e.iconst64(trips));
  const uint64_t end = node_end(l, trips);
  e.clear_mem_helper_called();
  bool memory = false;
  if (auto r = emit_loop_span(e, l, trips, 0, end, g, memory); !r) return std::unexpected(r.error());
  if (memory) e.check_mem_fault();
  const uint64_t x = g + 1 + end;
  ExitSite site;
  for (const PendingRec& p : e.pending()) {
    if (p.pred != nullptr)
      return std::unexpected(text("sploop %#x: sub-steady trip %u exit carries a predicated pending write (slot %u)",
                                  l.launch_pc, trips, unsigned{p.reg}));
    if (p.due <= x)
      return std::unexpected(text("sploop %#x: sub-steady trip %u pend due %llu not after exit %llu", l.launch_pc,
                                  trips, static_cast<unsigned long long>(p.due), static_cast<unsigned long long>(x)));
    site.pends.push_back({p.reg, static_cast<int64_t>(p.due - x), static_cast<int64_t>(p.issued) - static_cast<int64_t>(x),
                          p.value, nullptr});
  }
  if (e.pending().size() > kMaxPendingSlots)
    return std::unexpected(text("sploop %#x: sub-steady trip %u exit pend %zu over capacity %zu", l.launch_pc, trips,
                                e.pending().size(), kMaxPendingSlots));
  const uint64_t mask = e.written_mask();
  for (unsigned r = 0; r < 64; ++r)
    if ((mask >> r) & 1u) site.saved_regs.emplace_back(r, e.read_reg(r >> 5, r & 31));
  site.base = x;
  site.mask = mask;
  site.nodes_run = node.nodes_run;
  // The node tables count the node at the launches of its steady run (launch_static_cycles);
  // this path stops (that end - its own) cycles earlier.
  site.short_of_tables = node_end(l, std::max<uint64_t>(l.stages, l.delayed_launches)) - end;
  site.exit_pc = l.resume_pc;
  site.dyn_cycles = b.CreateLoad(b.getInt64Ty(), e.dyn_cycles());
  site.dyn_slots = b.CreateAdd(b.CreateLoad(b.getInt64Ty(), e.dyn_slots()),
                               e.iconst64(counts.fixed + counts.per_iteration * (trips - 1)));
  site.pc_from_vars = shadow_has_exit_branch(l) ? 1 : 0;
  site.block = llvm::BasicBlock::Create(e.context(), "sploop_trip_exit", &e.function());
  b.CreateBr(site.block);
  return site;
}

}  // namespace

// ---- carried writes ------------------------------------------------------------------------

std::vector<CarrySlot> capture_carry(Emitter& e, uint64_t prolog_end) {
  auto& b = e.ir();
  std::vector<CarrySlot> out;
  for (const PendingRec& p : e.pending()) {
    CarrySlot c;
    c.reg = p.reg;
    c.due = p.due > prolog_end ? p.due - prolog_end : 0;
    c.issued = static_cast<int64_t>(p.issued) - static_cast<int64_t>(prolog_end);
    c.value = e.new_variable(b.getInt32Ty(), "carry");
    b.CreateStore(p.value, c.value);
    if (p.pred != nullptr) {
      c.predicated = true;
      c.pred = e.new_variable(b.getInt1Ty(), "carry_pred");
      b.CreateStore(p.pred, c.pred);
    }
    out.push_back(c);
  }
  e.pending().clear();
  return out;
}

void inject_carry(Emitter& e, const std::vector<CarrySlot>& carry, uint64_t base) {
  auto& b = e.ir();
  for (const CarrySlot& c : carry) {
    PendingRec p;
    p.reg = c.reg;
    p.due = base + c.due;
    p.issued = static_cast<uint64_t>(static_cast<int64_t>(base) + c.issued);
    p.value = b.CreateLoad(b.getInt32Ty(), c.value);
    p.pred = c.predicated ? b.CreateLoad(b.getInt1Ty(), c.pred) : nullptr;
    e.pending().push_back(p);
  }
}

std::expected<void, std::string> check_kernel_carry(Emitter& e, const std::vector<CarrySlot>& carry, uint32_t ii,
                                                    uint32_t pc) {
  auto& b = e.ir();
  std::vector<PendingRec>& q = e.pending();
  std::vector<bool> taken(q.size(), false);
  // Match first, store after: a refusal leaves nothing half done that matters (the function is
  // dropped), but the stores must all read the trip's values, not each other's.
  std::vector<std::size_t> match(carry.size());
  for (std::size_t k = 0; k < carry.size(); ++k) {
    const CarrySlot& c = carry[k];
    std::size_t found = q.size();
    for (std::size_t j = 0; j < q.size(); ++j)
      if (!taken[j] && q[j].reg == c.reg && q[j].due == ii + c.due) {
        found = j;
        break;
      }
    if (found == q.size())
      return std::unexpected(text("sploop %#x: kernel carry slot %u due %llu is not issued again by the kernel", pc,
                                  unsigned{c.reg}, static_cast<unsigned long long>(ii + c.due)));
    if (!c.predicated && q[found].pred != nullptr)
      return std::unexpected(text("sploop %#x: kernel carry slot %u due %llu gained a predicate the prolog snapshot "
                                  "did not have",
                                  pc, unsigned{c.reg}, static_cast<unsigned long long>(ii + c.due)));
    taken[found] = true;
    match[k] = found;
  }
  for (std::size_t j = 0; j < q.size(); ++j)
    if (!taken[j])
      return std::unexpected(text("sploop %#x: kernel write to register %u due %llu outlives the trip uncarried", pc,
                                  unsigned{q[j].reg}, static_cast<unsigned long long>(q[j].due)));
  for (std::size_t k = 0; k < carry.size(); ++k) {
    const PendingRec& w = q[match[k]];
    if (carry[k].predicated) b.CreateStore(w.pred != nullptr ? w.pred : b.getTrue(), carry[k].pred);
    b.CreateStore(w.value, carry[k].value);
  }
  q.clear();
  return {};
}

// ---- figures -------------------------------------------------------------------------------

SploopSlotCounts sploop_slot_counts(const SpLoopLaunch& l) {
  SploopSlotCounts c;
  c.fixed = l.setup.size();
  for (const auto* list : {&l.overlap, &l.tail})
    for (const PlannedPacket& p : *list) c.fixed += p.slots.size();
  for (const SpLoopBodyRow& row : l.body) {
    c.fixed += row.slots.size();
    for (const SpLoopBodySlot& s : row.slots) c.per_iteration += s.masked ? 0 : 1;
  }
  return c;
}

std::vector<uint32_t> substeady_trips(const SpLoopLaunch& l, std::span<const TripHint> hints) {
  uint64_t overlap = 0;
  for (const PlannedPacket& p : l.overlap) overlap += p.cycles;
  std::vector<uint32_t> out;
  for (const TripHint& h : hints) {
    if (out.size() == kMaxSubsteadyPaths) break;
    if (h.pc != l.launch_pc || h.trips < 1 || h.trips >= l.stages) continue;
    const uint64_t cost = overlap + l.kernel_offset + std::max<uint64_t>(uint64_t{l.ii} * h.trips, l.dynlen);
    if (cost < kSubsteadyCostLimit) out.push_back(h.trips);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- the node ------------------------------------------------------------------------------

std::expected<std::vector<ExitSite>, std::string> emit_sploop(Emitter& e, const SpLoopLaunch& l,
                                                              const SploopNode& node) {
  auto& b = e.ir();
  llvm::LLVMContext& c = e.context();
  llvm::Function& fn = e.function();
  const uint64_t g = node.start_cycle;
  const uint32_t pc = l.launch_pc;
  if (l.ii == 0 || l.dynlen == 0 || l.body.size() != l.dynlen || l.stages < 1 ||
      uint64_t{l.stages} * l.ii < l.dynlen)
    return std::unexpected(text("sploop %#x: malformed plan (ii %u, dynlen %u, stages %u)", pc, l.ii, l.dynlen, l.stages));
  if (node.decline == nullptr) return std::unexpected(text("sploop %#x: no decline target", pc));

  // 1. The ILC setup of the launch packet, before ILC is read.
  e.clear_mem_helper_called();
  for (const PlannedSlot& s : l.setup)
    if (is_ilc_setup(s))
      if (auto r = emit_op(e, g, s); !r) return std::unexpected(r.error());
  if (e.mem_helper_called())
    return std::unexpected(text("sploop %#x: an ILC setup slot carries a memory effect", pc));

  // 2. The launches: ILC plus the free launches of the delayed form, in 64 bits so no count wraps.
  llvm::Value* launches =
      b.CreateAdd(e.zext64(e.load_context_u32(offsetof(JitContext, ilc))), e.iconst64(l.delayed_launches));
  llvm::BasicBlock* sub = llvm::BasicBlock::Create(c, "sploop_substeady", &fn);
  llvm::BasicBlock* steady = llvm::BasicBlock::Create(c, "sploop_steady", &fn);
  b.CreateCondBr(b.CreateICmpULT(launches, e.iconst64(l.stages)), sub, steady);

  // The decline: the first node tells the hook the pc and the count it met.
  llvm::BasicBlock* decline = llvm::BasicBlock::Create(c, "sploop_decline", &fn);
  {
    llvm::IRBuilderBase::InsertPointGuard guard(b);
    b.SetInsertPoint(decline);
    if (node.first_node) {
      e.store_context_u32(offsetof(JitContext, ilc), e.trunc32(launches));
      e.store_context_u32(offsetof(JitContext, pc), e.iconst32(pc));
    }
    b.CreateBr(node.decline);
  }

  // 3-6. The sub-steady paths, each from the same queue and written registers.
  b.SetInsertPoint(sub);
  const SploopSlotCounts counts = sploop_slot_counts(l);
  const std::vector<uint32_t> trips = substeady_trips(l, node.hints);
  std::vector<llvm::BasicBlock*> trip_blocks;
  for (uint32_t t : trips) {
    llvm::BasicBlock* path = llvm::BasicBlock::Create(c, "sploop_trip", &fn);
    llvm::BasicBlock* next = llvm::BasicBlock::Create(c, "sploop_trip_next", &fn);
    b.CreateCondBr(b.CreateICmpEQ(launches, e.iconst64(t)), path, next);
    trip_blocks.push_back(path);
    b.SetInsertPoint(next);
  }
  b.CreateBr(decline);
  const std::vector<PendingRec> queue = e.pending();
  std::vector<ExitSite> sites;
  for (std::size_t k = 0; k < trips.size(); ++k) {
    b.SetInsertPoint(trip_blocks[k]);
    auto site = emit_trip_path(e, l, node, trips[k], counts);
    e.pending() = queue;
    if (!site) return std::unexpected(site.error());
    sites.push_back(std::move(*site));
  }

  // The steady path, declined when its trips are more than the budget allows or than one run
  // makes.
  b.SetInsertPoint(steady);
  // The launches the static part runs: `stages`, or the free launches of a delayed loop when
  // they are more (every run has at least those).
  const uint64_t base = std::max<uint64_t>(l.stages, l.delayed_launches);
  llvm::Value* kernel_trips = b.CreateSub(launches, e.iconst64(base));
  llvm::Value* budget_trips = b.CreateUDiv(b.CreateLoad(b.getInt64Ty(), e.context_field(offsetof(JitContext, packet_budget))),
                                           e.iconst64(l.ii));
  llvm::Value* too_many = b.CreateOr(b.CreateICmpUGT(kernel_trips, budget_trips),
                                     b.CreateICmpUGT(kernel_trips, e.iconst64(kMaxKernelTrips)));
  llvm::BasicBlock* run = llvm::BasicBlock::Create(c, "sploop_run", &fn);
  b.CreateCondBr(too_many, decline, run);
  b.SetInsertPoint(run);
  count_launches(e, launches);

  if (auto r = emit_launch_slots(e, l, g); !r) return std::unexpected(r.error());
  uint64_t latest = 0;
  for (const PendingRec& p : e.pending()) latest = std::max(latest, p.due);
  const uint64_t prolog_end = g + 1 + l.dynlen;
  if (latest > prolog_end)
    return std::unexpected(text("sploop %#x: write due at cycle %llu outlives the prolog (%llu)", pc,
                                static_cast<unsigned long long>(latest), static_cast<unsigned long long>(prolog_end)));
  add_dyn(e, e.dyn_slots(),
          b.CreateAdd(b.CreateMul(b.CreateSub(launches, e.iconst64(1)), e.iconst64(counts.per_iteration)),
                      e.iconst64(counts.fixed)));

  // Prolog: the first iteration whole, the next ones starting every ii cycles.
  e.clear_mem_helper_called();
  bool memory = false;
  if (auto r = emit_loop_span(e, l, base, 0, l.dynlen, g, memory); !r) return std::unexpected(r.error());
  std::vector<CarrySlot> carry = capture_carry(e, prolog_end);

  // Kernel: ii cycles per trip with `stages` launches in flight.
  llvm::AllocaInst* counter = e.new_variable(b.getInt64Ty(), "kernel_trips");
  b.CreateStore(kernel_trips, counter);
  llvm::BasicBlock* head = llvm::BasicBlock::Create(c, "sploop_kernel_head", &fn);
  llvm::BasicBlock* body = llvm::BasicBlock::Create(c, "sploop_kernel", &fn);
  llvm::BasicBlock* exit = llvm::BasicBlock::Create(c, "sploop_kernel_exit", &fn);
  {
    // The kernel's accesses whose whole range one check before the kernel covers.
    std::vector<const PlannedSlot*> kernel_slots;
    for (const SpLoopBodyRow& row : l.body)
      for (const SpLoopBodySlot& s : row.slots)
        if (!s.masked) kernel_slots.push_back(&s.slot);
    // capture_carry took every write in flight at the prolog's end.
    std::vector<uint8_t> in_flight;
    for (const CarrySlot& cs : carry) in_flight.push_back(cs.reg);
    precheck_kernel_accesses(e, kernel_slots, in_flight, kernel_trips);
  }
  b.CreateBr(head);
  b.SetInsertPoint(head);
  b.CreateCondBr(b.CreateICmpNE(b.CreateLoad(b.getInt64Ty(), counter), e.iconst64(0)), body, exit);
  b.SetInsertPoint(body);
  inject_carry(e, carry);
  e.clear_mem_helper_called();
  for (uint64_t q = 0; q < l.ii; ++q) {
    // Loop time dynlen + q of a loop launched `stages` times, in kernel cycles from 0.
    const uint64_t t = l.dynlen + q;
    for (uint64_t s = (t - l.dynlen) / l.ii + 1; s < l.stages; ++s)
      if (auto r = emit_body_row(e, l.body[t - s * l.ii], q, false); !r) return std::unexpected(r.error());
    // The launch `stages` itself (it is not in the prolog's run): row t - stages x ii.
    if (t >= uint64_t{l.stages} * l.ii)
      if (auto r = emit_body_row(e, l.body[t - uint64_t{l.stages} * l.ii], q, false); !r)
        return std::unexpected(r.error());
    e.land_due_writes(q + 1);
  }
  e.prechecked.clear();
  if (auto r = check_kernel_carry(e, carry, l.ii, pc); !r) return std::unexpected(r.error());
  b.CreateStore(b.CreateSub(b.CreateLoad(b.getInt64Ty(), counter), e.iconst64(1)), counter);
  // A routine fault leaves at its call; one not tested there (a call made before the fault
  // block was set) stops the loop at its back edge, and the helpers have done nothing since.
  if (e.mem_helper_called()) {
    memory = true;
    e.check_mem_fault();
  }
  b.CreateBr(head);
  b.SetInsertPoint(exit);

  add_dyn(e, e.dyn_cycles(), b.CreateMul(kernel_trips, e.iconst64(l.ii)));
  e.store_context_u32(offsetof(JitContext, ilc), e.iconst32(0));
  inject_carry(e, carry, prolog_end);

  // Epilog and shadow code: the rest of a loop launched `base` times.
  e.clear_mem_helper_called();
  const uint64_t end = node_end(l, base);
  if (auto r = emit_loop_span(e, l, base, l.dynlen, end, g, memory); !r) return std::unexpected(r.error());
  if (memory) e.check_mem_fault();
  const uint64_t k_end = g + 1 + end;
  for (const PendingRec& p : e.pending())
    if (p.due <= k_end)
      return std::unexpected(text("sploop %#x: stale pending due %llu at epilog exit %llu", pc,
                                  static_cast<unsigned long long>(p.due), static_cast<unsigned long long>(k_end)));
  return sites;
}

}  // namespace quimbo::translate
