/*
 * Emits one LLVM function for a graph of linear regions, keeping the guest registers, the running
 * counts and the next pc in stack variables until a common exit block writes them to the context.
 * The top of node 0 takes a copy of that state on each pass, and the fault and deopt paths reload
 * the copy before they leave. Nodes are emitted in index order, and each ends in a chain of
 * compares of the next pc with its edges' keys. Register writes still in flight at a node's end
 * are queued for a later node, so a node's queue has to be filled before its turn comes.
 */
#include "translate/emit/dispatch_unit.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>

#include "translate/emit/exits.hpp"
#include "translate/emit/lower.hpp"
#include "translate/emit/self_loop.hpp"
#include "translate/run/context.hpp"

namespace quimbo::translate {
namespace {

// For preconditions that the caller has broken. Input that merely cannot be translated goes back
// as std::unexpected instead. The flush comes first because abort need not write out open streams.
[[noreturn]] void stop(const char* sentence) {
  std::fprintf(stderr, "%s\n", sentence);
  std::fflush(stderr);
  std::abort();
}

// Indexes into the flat register file, where side A is 0 to 31 and side B is 32 to 63, so B3 is
// 35. read_reg wants the number within the side, hence the kB3 - 32 where it is used.
constexpr unsigned kA4 = 4;
constexpr unsigned kB3 = 32 + 3;

}  // namespace

// Each node takes one counter for leaving without a match plus one per edge, laid out in node
// order. Nodes with 2, 0 and 1 edges get the bases 4, 7 and 8, and edge ei of a node counts at
// base + 1 + ei.
std::vector<uint64_t> unit_counter_bases(const Unit& unit) {
  std::vector<uint64_t> bases;
  uint64_t next = kUnitLeadingCounters;
  for (const UnitNode& n : unit.nodes) {
    bases.push_back(next);
    next += n.edges.size() + 1;
  }
  return bases;
}

// The end of the last node's range: the same 2, 0 and 1 edges give 4 + 3 + 1 + 2 = 10. The term
// per node has to stay equal to the one in unit_counter_bases, or the bases would run past this
// total.
uint64_t unit_counter_count(const Unit& unit) {
  uint64_t n = kUnitLeadingCounters;
  for (const UnitNode& node : unit.nodes) n += node.edges.size() + 1;
  return n;
}

// Builds the function in one pass over the nodes and fills the outputs of `in` on the way. After
// an error return some blocks have no terminator, so the function is not valid IR and can only be
// discarded.
std::expected<void, std::string> emit_dispatch_unit(DispatchEmitInput& in) {
  llvm::Function& fn = *in.function;
  // The Emitter's constructor takes four arguments without checking that they exist, so this has
  // to come first.
  if (fn.arg_size() < 4) stop("a translated function takes four parameters");
  const Unit& unit = *in.unit;
  const std::size_t count = unit.nodes.size();
  // Longer lists are accepted and their tail is ignored. `preds` is also indexed by edge targets,
  // which are compared with `count` before that read.
  if (in.node_cycles.size() < count || in.node_packets.size() < count || in.node_slots.size() < count ||
      in.counter_bases.size() < count || in.preds.size() < count)
    stop("a node of the unit lies beyond its per-node lists");
  llvm::LLVMContext& c = fn.getContext();
  // The block must exist before the Emitter does: its constructor places variables at the start of
  // the function's entry block and emits their zero stores through `b`.
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(c, "entry", &fn);
  llvm::IRBuilder<> b(entry);
  Emitter e(fn, b, in.helpers);
  llvm::Type* i32 = b.getInt32Ty();
  llvm::Type* i64 = b.getInt64Ty();

  // Read once in the entry block, which dominates every block that bumps a counter.
  llvm::Value* counters = b.CreateIntToPtr(
      b.CreateAlignedLoad(i64, e.context_field(offsetof(JitContext, exit_counters)), llvm::MaybeAlign(8)),
      llvm::PointerType::get(c, 0));
  // All 64 registers get a value here, so the restore point can copy the whole file without
  // knowing which registers the nodes touch.
  for (unsigned r = 0; r < 64; ++r) {
    llvm::Value* v = e.load_context_u32(register_offset(r));
    b.CreateStore(v, e.reg_var(r));
    if (in.entry_loads != nullptr) in.entry_loads->push_back(EntryLoad{llvm::cast<llvm::Instruction>(v), v});
  }
  b.CreateStore(e.iconst32(in.header_exit_pc), e.next_pc());
  // Stays 0 unless a path out stores its writes in flight, so an exit with nothing in flight
  // reports none.
  llvm::AllocaInst* pend_count = e.new_variable(i32, "pend_count");
  llvm::AllocaInst* dyn_packets = e.new_variable(i64, "dyn_packets");
  llvm::AllocaInst* nodes_done = e.new_variable(i32, "nodes_done");
  llvm::AllocaInst* budget = e.new_variable(i64, "budget_left");
  b.CreateStore(e.iconst32(0), pend_count);
  b.CreateStore(e.iconst64(0), dyn_packets);
  b.CreateStore(e.iconst32(0), nodes_done);
  // Signed, because a pass may take it below zero: it is reduced node by node but compared only on
  // an edge back to node 0.
  b.CreateStore(b.CreateAlignedLoad(i64, e.context_field(offsetof(JitContext, packet_budget)), llvm::MaybeAlign(8)),
                budget);

  llvm::BasicBlock* fault_block = llvm::BasicBlock::Create(c, "fault", &fn);
  // Has to be called while the builder is still in the entry block, since it may emit loads that
  // later blocks use. A null result means direct memory is off, and then there is no deopt block
  // to fill at the end.
  llvm::BasicBlock* const deopt = e.arm_direct_memory(in.memraw, in.denied_pcs, in.journal_mode, in.loops_to_header);
  llvm::BasicBlock* rollback = llvm::BasicBlock::Create(c, "rollback", &fn);
  llvm::BasicBlock* common = llvm::BasicBlock::Create(c, "exit", &fn);
  std::vector<llvm::BasicBlock*> blocks;
  for (std::size_t n = 0; n < count; ++n) blocks.push_back(llvm::BasicBlock::Create(c, "node", &fn));
  // Set before any node is emitted, so that the Emitter tests a memory routine's fault right after
  // the call instead of leaving the test to the end of the packet.
  e.fault_block = fault_block;

  // The writes in flight at entry. A unit that goes round with writes in flight enters the
  // header with them at every pass: their values then live in variables that a back edge sets.
  const bool carried = in.loops_to_header && !in.entry_shape.empty();
  std::vector<llvm::AllocaInst*> entry_values;
  // The record has no predicate, so it lands unconditionally. A negative issue cycle wraps when
  // widened, for example -3 to 2^64 - 3, and the later subtraction of k still comes out right
  // modulo 2^64.
  const auto push_entry_pend = [&](std::size_t j, llvm::Value* v) {
    const EntryPend& p = in.entry_shape[j];
    e.pending().push_back(PendingRec{nullptr, p.due, static_cast<uint64_t>(static_cast<int64_t>(p.issued)),
                                     static_cast<uint8_t>(p.reg & 63), v});
  };
  for (std::size_t j = 0; j < in.entry_shape.size(); ++j) {
    llvm::Value* v = e.load_context_u32(static_cast<uint32_t>(offsetof(JitContext, entry_pending) + 4 * j));
    // Without a back edge, node 0 runs once and can use the value loaded in the entry block
    // directly.
    if (!carried) {
      push_entry_pend(j, v);
      continue;
    }
    entry_values.push_back(e.new_variable(i32, "entry_pend"));
    b.CreateStore(v, entry_values.back());
  }
  b.CreateBr(blocks[0]);
  // From here on the code belongs to node 0 and runs again on every pass.
  b.SetInsertPoint(blocks[0]);
  // Loaded inside node 0 rather than in the entry block, so that a back edge which has stored new
  // values gives them to the next pass.
  for (std::size_t j = 0; j < entry_values.size(); ++j) push_entry_pend(j, b.CreateLoad(i32, entry_values[j]));
  // The journal mark and the restore point of a rollback: the state as each pass enters the
  // header.
  e.store_context_u32(offsetof(JitContext, journal_mark), e.journal_used());
  // These copies sit at the top of node 0, so going round refreshes them and a rollback loses the
  // current pass alone.
  std::array<llvm::AllocaInst*, 64> saved_regs{};
  for (unsigned r = 0; r < 64; ++r) {
    saved_regs[r] = e.new_variable(i32, "pass_reg");
    b.CreateStore(b.CreateLoad(i32, e.reg_var(r)), saved_regs[r]);
  }
  std::vector<llvm::AllocaInst*> saved_pends;
  for (std::size_t j = 0; j < entry_values.size(); ++j) {
    saved_pends.push_back(e.new_variable(i32, "pass_pend"));
    b.CreateStore(e.pending()[j].value, saved_pends.back());
  }
  const auto save = [&](llvm::AllocaInst* var, llvm::Type* t) {
    llvm::AllocaInst* s = e.new_variable(t, "pass_var");
    b.CreateStore(b.CreateLoad(t, var), s);
    return s;
  };
  // The counts go back with the registers, so an abandoned pass is not counted. The budget needs
  // no copy, since a rollback leaves the function without comparing it again.
  llvm::AllocaInst* saved_cycles = save(e.dyn_cycles(), i64);
  llvm::AllocaInst* saved_packets = save(dyn_packets, i64);
  llvm::AllocaInst* saved_slots = save(e.dyn_slots(), i64);
  llvm::AllocaInst* saved_nodes = save(nodes_done, i32);

  // The writes in flight that each node starts with, filled by its predecessor and counted from
  // the node's own cycle 0.
  std::vector<std::vector<PendingRec>> queues(count);
  // A negative amount works through two's complement wrapping, which is how the budget is reduced.
  const auto add64 = [&](llvm::AllocaInst* var, int64_t by) {
    b.CreateStore(b.CreateAdd(b.CreateLoad(i64, var), e.iconst64(static_cast<uint64_t>(by))), var);
  };
  char text[256];
  for (std::size_t n = 0; n < count; ++n) {
    const UnitNode& node = unit.nodes[n];
    const auto* plan = std::get_if<RegionPlan>(&node.plan);
    if (plan == nullptr) return std::unexpected(std::string("dispatch CFG unit block must be a linear region"));
    if (n > 0) {
      b.SetInsertPoint(blocks[n]);
      // Replaces whatever the previously emitted node left behind. The queue is empty when no
      // predecessor handed anything on.
      e.pending() = std::move(queues[n]);
    } else if (e.pending().size() != in.entry_shape.size()) {
      stop("dispatch block 0 entered with a pending write that is not the entry shape");
    }
    // Both are reset at the head of the node, so that nothing an earlier node set reaches this
    // node's compares.
    b.CreateStore(e.iconst32(plan->exit_pc), e.next_pc());
    b.CreateStore(e.iconst32(0), e.taken());
    uint64_t k = 0;
    open_region_memory(e, *plan, k);
    // k is the cycle in which the packet issues. A write queued with no delay is due at k + 1, so
    // the slots of one packet do not see each other's results.
    for (const PlannedPacket& pk : plan->packets) {
      e.clear_mem_helper_called();
      for (std::size_t s : packet_slot_order(pk)) {
        const LowerResult r = emit_op(e, k, pk.slots[s]);
        if (!r) return std::unexpected(r.error());
      }
      if (e.mem_helper_called()) e.check_mem_fault();
      // Steps through each cycle, because land_due_writes takes exact matches only: a packet of 3
      // cycles at k = 5 lands the writes due at 6, 7 and 8, in that order.
      for (uint64_t cy = k + 1; cy <= k + pk.cycles; ++cy) e.land_due_writes(cy);
      k += pk.cycles;
    }
    close_region_memory(e);

    // The writes still in flight: handed on to the one successor each edge reaches, or stored.
    std::vector<PendingRec>& q = e.pending();
    const std::size_t m = q.size();
    if (m > kExitPendCapacity) {
      std::snprintf(text, sizeof text, "dispatch block %zu residual pending queue %zu over capacity %llu", n, m,
                    static_cast<unsigned long long>(kExitPendCapacity));
      return std::unexpected(std::string(text));
    }
    // A write due at k or earlier was missed by the landing loop, and the unsigned subtraction of
    // k further down would give it a due cycle of 0 or a huge one.
    for (const PendingRec& r : q)
      if (r.due <= k) return std::unexpected(std::string("dispatch block pending write passed over by its landing"));
    // Built before the queue is cleared, because every way out of this node stores these writes.
    std::vector<ExitPend> exit_list = rebase_pending(q, k);
    // A back edge to the header goes round with the writes in flight that are its entry shape
    // (see match_head_shape), and otherwise leaves with them.
    std::optional<HeadMatch> rejoin;
    const bool back_edge = std::any_of(node.edges.begin(), node.edges.end(), [](const UnitEdge& edge) {
      return edge.target == 0 && edge.kind != UnitEdge::kHelper;
    });
    // Also tried with no writes in flight when the header expects some. An incomplete match leaves
    // `rejoin` empty, and the checks below then refuse the unit.
    if (n > 0 && back_edge && (m > 0 || carried))
      if (HeadMatch match = match_head_shape(e, q, k, in.entry_shape); match.complete()) rejoin = std::move(match);
    if (m > 0 && !node.edges.empty()) {
      for (const UnitEdge& edge : node.edges) {
        const uint64_t t = edge.target;
        // A target with one incoming edge is dominated by this node, so the values and predicates
        // of the writes can be used there without phis. It must also come later, since its queue
        // is read when it is emitted.
        if (t > n && t < count && in.preds[t] == 1) continue;
        if (t == 0 && rejoin) continue;
        std::string dues = "[";
        std::size_t predicated = 0;
        for (std::size_t i = 0; i < m; ++i) {
          dues += (i ? ", " : "") + std::to_string(q[i].due);
          predicated += q[i].pred != nullptr;
        }
        dues += "]";
        char edge_text[96];
        if (t <= n) std::snprintf(edge_text, sizeof edge_text, "REJOINS block %llu, already emitted", static_cast<unsigned long long>(t));
        else
          std::snprintf(edge_text, sizeof edge_text, "reaches block %llu, which has %llu predecessors",
                        static_cast<unsigned long long>(t), static_cast<unsigned long long>(t < count ? in.preds[t] : 0));
        char head[160];
        std::snprintf(head, sizeof head, "dispatch block %zu (0x%08x) leaves %zu write(s) in flight (%zu predicated, due ",
                      n, plan->entry_pc, m, predicated);
        return std::unexpected(std::string(head) + dues + ") (its edge " + edge_text +
                               " -- such a block must carry pending 0 -> 0)");
      }
      // Counts the writes from the successor's start: one due at 9 after a node of 7 cycles is due
      // at 2 there. A copy queued for node 0 is not read, as node 0 is already emitted;
      // entry_values carry those writes instead.
      for (const UnitEdge& edge : node.edges) {
        std::vector<PendingRec> moved = q;
        for (PendingRec& r : moved) {
          r.due -= k;
          r.issued -= k;
        }
        queues[edge.target] = std::move(moved);
      }
    }
    // The header's code lands the entry shape's writes on every pass, so arriving without them
    // would make it land the previous pass's values again.
    if (n > 0 && m == 0 && carried && back_edge && !rejoin)
      return std::unexpected(std::string("dispatch block ") + std::to_string(n) +
                             " rejoins block 0 without the writes the header is entered with");
    // Emits the stores at the current insertion point. The values belong to this node, so they
    // cannot be stored in the common exit, which other nodes reach too.
    const auto store_in_flight = [&] {
      if (!exit_list.empty()) b.CreateStore(emit_store_list(e, exit_list), pend_count);
    };
    if (m > 0 && node.edges.empty()) store_in_flight();
    // Emptied before the edges are emitted, because a helper edge calls land_due_writes(1), which
    // would otherwise land this node's own leftovers as well.
    q.clear();

    // Added before the edges are tested, so the node is counted whichever way it is left.
    add64(e.dyn_cycles(), static_cast<int64_t>(in.node_cycles[n]));
    add64(dyn_packets, static_cast<int64_t>(in.node_packets[n]));
    add64(e.dyn_slots(), static_cast<int64_t>(in.node_slots[n]));
    b.CreateStore(b.CreateAdd(b.CreateLoad(i32, nodes_done), e.iconst32(1)), nodes_done);
    add64(budget, -static_cast<int64_t>(in.node_packets[n]));

    const uint64_t base = in.counter_bases[n];
    // The edges are tried in list order and the first equal key wins. After each one the builder
    // stands in the block of the failed compare, where the next compare goes.
    for (std::size_t ei = 0; ei < node.edges.size(); ++ei) {
      const UnitEdge& edge = node.edges[ei];
      if (edge.target >= count) stop("an edge of the unit lies beyond its nodes");
      const auto* target = std::get_if<RegionPlan>(&unit.nodes[edge.target].plan);
      if (target == nullptr) return std::unexpected(std::string("dispatch CFG unit block must be a linear region"));
      const bool helper = edge.kind == UnitEdge::kHelper;
      const HelperEdgeRef* ref = nullptr;
      if (helper) {
        for (const HelperEdgeRef& h : in.helper_edges)
          if (edge.helper && h.name == *edge.helper) ref = &h;
        if (ref == nullptr) stop("helper edge resolved above");
      }
      // A helper edge is matched on the routine's own pc, an ordinary one on its target's entry.
      const uint32_t key = helper ? ref->pc : target->entry_pc;
      llvm::BasicBlock* yes = llvm::BasicBlock::Create(c, "edge", &fn);
      llvm::BasicBlock* no = llvm::BasicBlock::Create(c, "no_edge", &fn);
      b.CreateCondBr(b.CreateICmpEQ(b.CreateLoad(i32, e.next_pc()), e.iconst32(key)), yes, no);
      b.SetInsertPoint(yes);
      if (helper) {
        llvm::BasicBlock* ok = llvm::BasicBlock::Create(c, "helper_edge", &fn);
        llvm::BasicBlock* mismatch = llvm::BasicBlock::Create(c, "helper_mismatch", &fn);
        // The routine stands in for guest code that would return to the address in B3, so going
        // straight on to the handler is right only if B3 holds its entry. Otherwise the function
        // leaves with the next pc still at the routine.
        b.CreateCondBr(b.CreateICmpEQ(e.read_reg(1, kB3 - 32), e.iconst32(target->entry_pc)), ok, mismatch);
        b.SetInsertPoint(mismatch);
        emit_counter_bump(e, counters, 3);
        store_in_flight();
        b.CreateBr(common);
        b.SetInsertPoint(ok);
        emit_counter_bump(e, counters, base + 1 + ei);
        llvm::Value* a4 = e.read_reg(0, kA4);
        llvm::Value* result = ref->arity == 2 ? e.call_helper(ref->name, {a4, e.read_reg(1, 4)})
                                              : e.call_helper(ref->name, {a4});
        if (result == nullptr) return std::unexpected("helper shim " + ref->name + " returned no value");
        // The routine's result is in A4 at once: a write that lands in the same cycle.
        e.write_reg(0, 0, kA4, 0, result, nullptr);
        // The write above was queued at cycle 0 with no delay, so it is due at 1 and this call
        // lands it before the handler reads A4.
        e.land_due_writes(1);
        // The routine counts as one packet, in the total and against the budget, and adds no
        // cycles.
        add64(dyn_packets, 1);
        add64(budget, -1);
        b.CreateBr(blocks[edge.target]);
      } else {
        emit_counter_bump(e, counters, base + 1 + ei);
        if (edge.target != 0) {
          b.CreateBr(blocks[edge.target]);
        } else {
          if (rejoin) {
            // Stored ahead of the two tests that may still leave. Those exits store exit_list and
            // do not read these variables.
            for (std::size_t j = 0; j < entry_values.size(); ++j) b.CreateStore(rejoin->values[j], entry_values[j]);
            // A pass whose predicated writes were made otherwise than the shape says leaves
            // here with them, as a block without a matching edge does.
            if (!llvm::isa<llvm::Constant>(rejoin->holds)) {
              llvm::BasicBlock* round = llvm::BasicBlock::Create(c, "shape_holds", &fn);
              llvm::BasicBlock* leave = llvm::BasicBlock::Create(c, "shape_differs", &fn);
              b.CreateCondBr(rejoin->holds, round, leave);
              b.SetInsertPoint(leave);
              emit_counter_bump(e, counters, base);
              store_in_flight();
              b.CreateBr(common);
              b.SetInsertPoint(round);
            }
          }
          llvm::BasicBlock* stopped = llvm::BasicBlock::Create(c, "budget_out", &fn);
          // Goes round only if the budget covers a whole worst-case pass: with a bound of 10, a
          // budget of 12 continues and 9 leaves. The next pc equals the header's entry at this
          // point, so the caller can resume there.
          b.CreateCondBr(b.CreateICmpSGE(b.CreateLoad(i64, budget), e.iconst64(in.iteration_bound)), blocks[0], stopped);
          b.SetInsertPoint(stopped);
          // Comes on top of the edge's own counter, which was bumped before the test.
          emit_counter_bump(e, counters, 2);
          store_in_flight();
          b.CreateBr(common);
        }
      }
      b.SetInsertPoint(no);
    }
    // No key matched: the next pc is outside this node's edges and goes to the caller as it
    // stands.
    emit_counter_bump(e, counters, base);
    store_in_flight();
    b.CreateBr(common);
  }
  // A unit has no float deopt exit: its census names the shape as the blocker.
  in.fp_census = journal_block_reason(census_inputs(e, false));
  // Read after the last node, so the calls of all nodes are in it.
  in.helper_call_counts = e.call_counts();

  b.SetInsertPoint(fault_block);
  emit_counter_bump(e, counters, 0);
  b.CreateBr(rollback);
  if (deopt != nullptr) {
    b.SetInsertPoint(deopt);
    emit_counter_bump(e, counters, 1);
    b.CreateBr(rollback);
  }
  // Both failure paths meet here once each has bumped its own counter, and the variables are put
  // back to what they held at the top of the pass.
  b.SetInsertPoint(rollback);
  for (unsigned r = 0; r < 64; ++r) b.CreateStore(b.CreateLoad(i32, saved_regs[r]), e.reg_var(r));
  b.CreateStore(b.CreateLoad(i64, saved_cycles), e.dyn_cycles());
  b.CreateStore(b.CreateLoad(i64, saved_packets), dyn_packets);
  b.CreateStore(b.CreateLoad(i64, saved_slots), e.dyn_slots());
  b.CreateStore(b.CreateLoad(i32, saved_nodes), nodes_done);
  // The caller is sent back to the header, where the abandoned pass began.
  b.CreateStore(e.iconst32(in.header_pc), e.next_pc());
  // The stores of the abandoned pass are undone down to its head's mark (the store routines
  // journal every store). Nothing of the pass survives: no branch is in flight at the head of a
  // pass, so a branch the abandoned pass issued must not be committed either, and the writes in
  // flight there are the entry shape's, with the values the pass was entered with.
  b.CreateStore(e.iconst32(kExitUndoToMark), e.taken());
  b.CreateStore(e.iconst32(0), e.exit_fallthrough());
  if (saved_pends.empty()) {
    b.CreateStore(e.iconst32(0), pend_count);
  } else {
    // Due and issue cycles are taken from the entry shape unchanged, because the head of a pass is
    // its cycle 0.
    std::vector<ExitPend> at_head;
    for (std::size_t j = 0; j < saved_pends.size(); ++j) {
      const EntryPend& p = in.entry_shape[j];
      at_head.push_back(ExitPend{p.reg & 63u, p.due, p.issued, b.CreateLoad(i32, saved_pends[j]), nullptr});
    }
    b.CreateStore(emit_store_list(e, at_head), pend_count);
  }
  b.CreateStore(e.iconst32(0), e.pend_branch_due());
  b.CreateStore(e.iconst32(0), e.pend_branch_target());
  b.CreateStore(e.iconst32(0), e.pend_branch_pc());
  b.CreateBr(common);

  b.SetInsertPoint(common);
  emit_deopt_branch(e, nullptr, nullptr, false);
  // Gathered while the nodes were emitted, so it covers a write on any path. A register outside
  // the mask still holds what was loaded, and the context already has that.
  const uint64_t mask = e.written_mask();
  for (unsigned r = 0; r < 64; ++r)
    if ((mask >> r) & 1) e.store_context_u32(register_offset(r), e.read_reg(r >> 5, r & 31));
  e.store_context_u32(offsetof(JitContext, pending_count), b.CreateLoad(i32, pend_count));
  // Advanced by the cycles run, while the other fields here are overwritten.
  llvm::Value* base_at = e.context_field(offsetof(JitContext, base_cycle));
  b.CreateAlignedStore(b.CreateAdd(b.CreateAlignedLoad(i64, base_at, llvm::MaybeAlign(8)), b.CreateLoad(i64, e.dyn_cycles())),
                       base_at, llvm::MaybeAlign(8));
  e.store_context_u32(offsetof(JitContext, pc), b.CreateLoad(i32, e.next_pc()));
  e.store_context_u32(offsetof(JitContext, fallthrough_pc), b.CreateLoad(i32, e.exit_fallthrough()));
  e.store_context_u32(offsetof(JitContext, exit_flags), b.CreateLoad(i32, e.taken()));
  // The rollback clears the branch words, so they are stored whenever it may have run.
  e.store_context_u32(offsetof(JitContext, branch_due), b.CreateLoad(i32, e.pend_branch_due()));
  e.store_context_u32(offsetof(JitContext, branch_target), b.CreateLoad(i32, e.pend_branch_target()));
  e.store_context_u32(offsetof(JitContext, branch_pc), b.CreateLoad(i32, e.pend_branch_pc()));
  e.store_context_u32(offsetof(JitContext, nodes_run), b.CreateLoad(i32, nodes_done));
  b.CreateAlignedStore(b.CreateLoad(i64, e.dyn_cycles()), e.context_field(offsetof(JitContext, slots_run)),
                       llvm::MaybeAlign(8));
  b.CreateAlignedStore(b.CreateLoad(i64, dyn_packets), e.context_field(offsetof(JitContext, packets_run)),
                       llvm::MaybeAlign(8));
  b.CreateRet(e.iconst32(static_cast<uint32_t>(NativeExit::Finished)));
  // Scans the finished function for calls and returns, so it has to follow the return just
  // emitted.
  e.seal_journal();
  in.census_out = fpcut_census(fn, {});
  return {};
}

}  // namespace quimbo::translate
