#include "translate/emit/node_shape.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>

#include "translate/emit/exits.hpp"
#include "translate/emit/lower.hpp"
#include "translate/emit/self_loop.hpp"
#include "translate/run/context.hpp"

namespace quimbo::translate {
namespace {

[[noreturn]] void broken_invariant(const char* sentence) {
  std::fprintf(stderr, "%s\n", sentence);
  std::fflush(stderr);
  std::abort();
}

void ret(llvm::IRBuilder<>& b, llvm::BasicBlock* block, NativeExit code) {
  b.SetInsertPoint(block);
  b.CreateRet(b.getInt32(static_cast<uint32_t>(code)));
}

// Lowers a linear region's packets from cycle k: each packet's slots in the core's order at its
// cycle (a memory routine tests its fault at its call; a packet that called one before the
// fault block was set tests after it), then the writes due at each of the packet's cycles.
std::expected<void, std::string> emit_linear(Emitter& e, const RegionPlan& plan, uint64_t k) {
  open_region_memory(e, plan, k);
  for (const PlannedPacket& pk : plan.packets) {
    e.clear_mem_helper_called();
    for (std::size_t s : packet_slot_order(pk)) {
      const LowerResult r = emit_op(e, k, pk.slots[s]);
      if (!r) return std::unexpected(r.error());
    }
    if (e.mem_helper_called()) e.check_mem_fault();
    for (uint64_t c = k + 1; c <= k + pk.cycles; ++c) e.land_due_writes(c);
    k += pk.cycles;
  }
  close_region_memory(e);
  return {};
}

}  // namespace

std::expected<void, std::string> emit_node_shape(ShapeEmitInput& in) {
  llvm::Function& fn = *in.function;
  if (fn.arg_size() < 4) broken_invariant("a translated function takes four parameters");
  llvm::LLVMContext& c = fn.getContext();
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(c, "entry", &fn);
  llvm::IRBuilder<> b(entry);
  Emitter e(fn, b, in.helpers);

  for (unsigned r = 0; r < 64; ++r) {
    llvm::Value* v = e.load_context_u32(register_offset(r));
    b.CreateStore(v, e.reg_var(r));
    if (in.entry_loads != nullptr) in.entry_loads->push_back(EntryLoad{llvm::cast<llvm::Instruction>(v), v});
  }
  llvm::BasicBlock* fault_block = llvm::BasicBlock::Create(c, "fault", &fn);
  llvm::BasicBlock* decline = llvm::BasicBlock::Create(c, "decline", &fn);
  e.fault_block = fault_block;
  if (in.nan_deopt) {
    e.nan_flag = e.new_variable(b.getInt32Ty(), "nan_flag");
    b.CreateStore(e.iconst32(0), e.nan_flag);
    e.nan_exit = llvm::BasicBlock::Create(c, "nan_exit", &fn);
  }
  // A direct access that misses, or a full journal, leaves through the deopt exit: nothing of
  // the run is kept (the hook undoes the journal) and the interpreter makes the access.
  llvm::BasicBlock* const deopt = e.arm_direct_memory(in.memraw, in.denied_pcs, in.journal_mode, in.looped);
  b.CreateStore(e.iconst32(in.exit_pc), e.next_pc());

  // The writes in flight at entry, queued ahead of everything the shape issues.
  std::vector<llvm::AllocaInst*> pend_vars;
  for (std::size_t j = 0; j < in.entry_shape.size(); ++j) {
    const EntryPend& p = in.entry_shape[j];
    llvm::Value* v =
        e.load_context_u32(static_cast<uint32_t>(offsetof(JitContext, entry_pending) + 4 * j));
    if (in.looped) {
      llvm::AllocaInst* var = e.new_variable(b.getInt32Ty(), "entry_pend");
      b.CreateStore(v, var);
      pend_vars.push_back(var);
    }
    e.pending().push_back(PendingRec{nullptr, p.due, static_cast<uint64_t>(static_cast<int64_t>(p.issued)),
                                     static_cast<uint8_t>(p.reg & 63), v});
  }

  // A stage shape: a stretch of a loop the core is running, lowered from cycle 0 of the
  // translation. A park records whether its reload predicate held at the reload point (the
  // hook's publication decides the pass behind it from that mark), a fire whether its SPMASKR
  // reloads; a cruise records nothing.
  const bool stage_shape = in.park || in.fire || in.walk || in.cruise;
  if (stage_shape) {
    if ((in.merged || in.looped) && !in.fire) broken_invariant("only a reload-fire is merged or looped as a stage shape");
    if (in.looped) return std::unexpected(std::string("looped merged reload-fire regions are not emitted by this build"));
    std::expected<void, std::string> stage;
    if (in.fire) {
      // The fire's window, then its merged tail: the interval beside the code behind the window
      // up to its branch's landing, and the park at that landing, whose reload guard has a mark
      // of its own.
      stage = emit_fire_window(e, *in.fire, 0);
      uint64_t k = in.fire->rows.size();
      if (stage && in.merged && in.merged->interval) {
        stage = emit_cruise_cycle(e, *in.merged->interval, k, cpu::Pred::absent());
        k += in.merged->interval->cycles;
      }
      if (stage && in.merged && in.merged->merged_park) {
        const SpLoopPark& park = *in.merged->merged_park;
        stage = emit_park_stage(e, park, k, kExitMergedGuard, park.descriptor.reload_cond);
      }
    } else if (in.park) {
      stage = emit_park_stage(e, *in.park, 0, kExitStageGuard, in.park->descriptor.reload_cond);
    } else if (in.walk) {
      const uint32_t ii = in.walk->ii;
      const uint64_t stages = ii == 0 ? 0 : (in.walk->body.size() + ii - 1) / ii;
      stage = emit_walk(e, *in.walk, static_cast<uint32_t>(stages), 0);
    } else {
      stage = emit_cruise_cycle(e, *in.cruise, 0, cpu::Pred::absent());
    }
    if (!stage) return std::unexpected(stage.error());
  } else if (in.nodes.empty()) {
    broken_invariant("non-empty chain");
  }

  std::optional<SelfLoop> loop;
  if (in.looped) {
    if (in.nodes[0].kind != NodeRef::Kind::Linear || in.nodes[0].region == nullptr)
      broken_invariant("a looped chain starts with a region, as the shape check asserts");
    loop = open_self_loop(e, std::move(pend_vars),
                          SelfLoopSetup{.entry_shape = in.entry_shape,
                                        .packets = in.static_packets,
                                        .cycles = in.static_cycles,
                                        .entry_pc = in.entry_pc,
                                        .exit_pc = in.exit_pc,
                                        .dynamic_rounds = in.any_sploop_node,
                                        .budget_margin = kSploopBudgetMargin});
  }

  std::vector<ExitSite> sites;
  for (std::size_t n = 0; n < in.nodes.size(); ++n) {
    const NodeRef& node = in.nodes[n];
    const uint64_t k = n < in.node_cycles.size() ? in.node_cycles[n] : 0;
    if (node.kind == NodeRef::Kind::Sploop) {
      // A loop whose count it cannot run leaves at its launch: the first node through the
      // decline exit (nothing has run), a later one through an exit site at its start. That site
      // stores the writes in flight there, a predicated one only where its predicate held, so
      // code that issues a predicated load just before the loop runs on into it.
      llvm::BasicBlock* target = decline;
      if (n != 0) {
        auto at = check_unit_boundary(e, static_cast<uint32_t>(n), node.sploop->launch_pc, k);
        if (!at) return std::unexpected(at.error());
        target = at->block;
        sites.push_back(std::move(*at));
      }
      auto sub = emit_sploop(e, *node.sploop, SploopNode{target, k, static_cast<uint32_t>(n + 1), n == 0, in.substeady});
      if (!sub) return std::unexpected(sub.error());
      for (ExitSite& s : *sub) sites.push_back(std::move(s));
      continue;
    }
    if (auto r = emit_linear(e, *node.region, k); !r) return r;
  }

  if (loop) {
    llvm::Value* cont = b.CreateICmpNE(b.CreateLoad(b.getInt32Ty(), e.taken()), e.iconst32(0));
    if (auto r = close_self_loop(e, *loop, cont, sites); !r) return r;
  }

  // The region-end exit.
  if (e.pending().size() > kExitPendCapacity) {
    char text[128];
    std::snprintf(text, sizeof text, "residual pending queue %zu over capacity %llu (entry injection + region tail)",
                  e.pending().size(), static_cast<unsigned long long>(kExitPendCapacity));
    return std::unexpected(std::string(text));
  }
  if (auto left = e.pending_at_exit(in.static_cycles); !left) return std::unexpected(left.error());
  const std::vector<ExitPend> pends = rebase_pending(e.pending(), in.static_cycles);
  emit_deopt_branch(e, e.nan_flag, e.nan_exit, e.nan_check_emitted);
  in.fp_census = journal_block_reason(census_inputs(e, true));
  in.helper_call_counts = e.call_counts();

  const uint64_t mask = e.written_mask();
  ExitWords w;
  for (unsigned r = 0; r < 64; ++r)
    if ((mask >> r) & 1) w.regs.emplace_back(r, e.read_reg(r >> 5, r & 31));
  w.pends = pends;
  w.cycles = b.CreateAdd(e.iconst64(in.static_cycles), b.CreateLoad(b.getInt64Ty(), e.dyn_cycles()));
  w.next_pc = b.CreateLoad(b.getInt32Ty(), e.next_pc());
  w.fallthrough = b.CreateLoad(b.getInt32Ty(), e.exit_fallthrough());
  w.flags = b.CreateOr(b.CreateLoad(b.getInt32Ty(), e.taken()), b.CreateLoad(b.getInt32Ty(), e.stage_marks()));
  std::array<llvm::Value*, 3> branch{};
  if (in.has_branch_state) {
    branch = {b.CreateLoad(b.getInt32Ty(), e.pend_branch_due()), b.CreateLoad(b.getInt32Ty(), e.pend_branch_target()),
              b.CreateLoad(b.getInt32Ty(), e.pend_branch_pc())};
    w.branch = &branch;
  }
  if (in.any_sploop_node) {
    w.nodes_run = e.iconst32(static_cast<uint32_t>(in.nodes.size()));
    w.dyn_count = b.CreateLoad(b.getInt64Ty(), e.dyn_cycles());
  }
  emit_exit_words(e, w);
  b.CreateRet(e.iconst32(static_cast<uint32_t>(NativeExit::Finished)));

  // The exit blocks.
  ret(b, fault_block, NativeExit::MemFault);
  ret(b, decline, NativeExit::SploopDecline);
  if (deopt != nullptr) ret(b, deopt, NativeExit::DirectMiss);
  for (const ExitSite& s : sites) {
    b.SetInsertPoint(s.block);
    emit_deopt_branch(e, e.nan_flag, e.nan_exit, e.nan_check_emitted);
    ExitWords sw;
    sw.regs = s.saved_regs;
    sw.pends = s.pends;
    sw.cycles = b.CreateAdd(e.iconst64(s.base), s.dyn_cycles);
    if (s.pc_from_vars != 0) {
      sw.next_pc = b.CreateLoad(b.getInt32Ty(), e.next_pc());
      sw.fallthrough = b.CreateLoad(b.getInt32Ty(), e.exit_fallthrough());
      sw.flags = b.CreateOr(b.CreateLoad(b.getInt32Ty(), e.taken()), b.CreateLoad(b.getInt32Ty(), e.stage_marks()));
    } else {
      sw.next_pc = e.iconst32(s.exit_pc);
      sw.fallthrough = e.iconst32(0);
      sw.flags = b.CreateLoad(b.getInt32Ty(), e.stage_marks());
    }
    std::array<llvm::Value*, 3> sb{};
    if (in.has_branch_state) {
      sb = {b.CreateLoad(b.getInt32Ty(), e.pend_branch_due()), b.CreateLoad(b.getInt32Ty(), e.pend_branch_target()),
            b.CreateLoad(b.getInt32Ty(), e.pend_branch_pc())};
      sw.branch = &sb;
    }
    sw.nodes_run = e.iconst32(s.nodes_run);
    sw.dyn_count = s.short_of_tables == 0 ? s.dyn_cycles : b.CreateSub(s.dyn_cycles, e.iconst64(s.short_of_tables));
    emit_exit_words(e, sw);
    b.CreateRet(e.iconst32(static_cast<uint32_t>(NativeExit::Finished)));
  }
  if (e.nan_exit != nullptr) ret(b, e.nan_exit, NativeExit::FloatDeopt);
  e.seal_journal();
  in.census_out = fpcut_census(fn, e.nan_checks);
  return {};
}

}  // namespace quimbo::translate
