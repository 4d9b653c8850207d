/*
 * Emits the LLVM IR that writes a translated function's state into the JitContext when it leaves,
 * and gathers what such an exit needs. check_unit_boundary captures registers, writes in flight
 * and dynamic counters at the current insert point as an ExitSite with an empty block to be filled
 * later. emit_exit_words publishes an exit's values and relies on emit_store_list for the pending
 * slots. The census pair is separate and emits nothing: census_inputs copies the Emitter's state,
 * from which journal_block_reason derives a verdict.
 */
#include "translate/emit/exits.hpp"

#include <cstddef>
#include <cstdio>

#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>

#include "translate/emit/emitter.hpp"
#include "translate/run/context.hpp"

namespace quimbo::translate {
namespace {

constexpr uint32_t kPendingSlots = offsetof(JitContext, pending);
constexpr uint32_t kSlotSize = sizeof(PendingSlot);

// The format must take pc first as a 32-bit conversion, then one %llu per further value, because
// those are all widened to unsigned long long. Text past 159 characters is cut off.
template <class... A>
std::string format_boundary(const char* fmt, uint32_t pc, A... values) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, pc, static_cast<unsigned long long>(values)...);
  return text;
}

void store_u64(Emitter& e, uint32_t offset, llvm::Value* v) {
  e.ir().CreateAlignedStore(v, e.context_field(offset), llvm::MaybeAlign(8));
}

}  // namespace

llvm::Value* predicate_held(Emitter& e, llvm::Value* pred) {
  return pred->getType()->isIntegerTy(1) ? pred : e.ir().CreateICmpNE(pred, e.iconst32(0));
}

llvm::Value* emit_store_list(Emitter& e, std::span<const ExitPend> pends) {
  auto& b = e.ir();
  if (pends.empty()) return e.iconst32(0);
  bool any_pred = false;
  for (const ExitPend& p : pends) any_pred = any_pred || p.pred != nullptr;
  const auto store_at = [&](llvm::Value* slot_base, const ExitPend& p) {
    // The word order must match PendingSlot's layout: reg, due, value and issued at bytes 0, 4, 8
    // and 12. Cycles are cut to 32 bits, so an issue cycle of -3 is stored as 0xFFFFFFFD.
    llvm::Value* words[4] = {e.iconst32(static_cast<uint32_t>(p.reg)), e.iconst32(static_cast<uint32_t>(p.due)),
                             p.value, e.iconst32(static_cast<uint32_t>(p.issued))};
    for (uint32_t w = 0; w < 4; ++w)
      b.CreateAlignedStore(words[w], b.CreateConstInBoundsGEP1_32(b.getInt8Ty(), slot_base, kPendingSlots + 4 * w),
                           llvm::MaybeAlign(4));
  };
  if (!any_pred) {
    for (std::size_t i = 0; i < pends.size(); ++i)
      store_at(b.CreateConstInBoundsGEP1_32(b.getInt8Ty(), e.ctx_ptr(), static_cast<uint32_t>(i * kSlotSize)),
               pends[i]);
    return e.iconst32(static_cast<uint32_t>(pends.size()));
  }
  llvm::Value* count = e.iconst32(0);
  // Each write is stored unconditionally at the current count, and its predicate decides only
  // whether the count advances. For A, B, C with B's predicate zero, A takes slot 0, B and then C
  // take slot 1, and the count ends at 2. A list of n writes can touch n slots whatever the
  // predicates, so n must fit the context; that is not checked here.
  for (const ExitPend& p : pends) {
    llvm::Value* offset = b.CreateZExt(b.CreateMul(count, e.iconst32(kSlotSize)), b.getInt64Ty());
    store_at(b.CreateInBoundsGEP(b.getInt8Ty(), e.ctx_ptr(), offset), p);
    llvm::Value* next = b.CreateAdd(count, e.iconst32(1));
    if (p.pred == nullptr) {
      count = next;
    } else {
      count = b.CreateSelect(predicate_held(e, p.pred), next, count);
    }
  }
  return count;
}

std::vector<ExitPend> rebase_pending(std::span<const PendingRec> queue, uint64_t base) {
  std::vector<ExitPend> out;
  out.reserve(queue.size());
  // The subtraction wraps in unsigned arithmetic and the cast restores the sign: issued 5 with
  // base 8 gives -3.
  for (const PendingRec& r : queue)
    out.push_back(ExitPend{r.reg, static_cast<int64_t>(r.due - base), static_cast<int64_t>(r.issued - base), r.value,
                           r.pred});
  return out;
}

std::expected<ExitSite, std::string> check_unit_boundary(Emitter& e, uint32_t nodes_run, uint32_t exit_pc,
                                                         uint64_t base) {
  const std::vector<PendingRec>& q = e.pending();
  // Both refusals come before the register reads, loads and block creation below, so a refused
  // boundary leaves no stray block in the function.
  if (q.size() > kExitPendCapacity)
    return std::unexpected(format_boundary("unit boundary 0x%08x pend %llu over exit capacity %llu", exit_pc, q.size(),
                                           kExitPendCapacity));
  ExitSite site;
  for (const PendingRec& r : q) {
    // With base 10, a write due at 10 is refused and one due at 11 is kept with a relative due of
    // 1.
    if (r.due <= base)
      return std::unexpected(
          format_boundary("unit boundary 0x%08x pend due %llu not after base %llu", exit_pc, r.due, base));
    site.pends.push_back(ExitPend{r.reg, static_cast<int64_t>(r.due - base),
                                  static_cast<int64_t>(r.issued) - static_cast<int64_t>(base), r.value, r.pred});
  }
  const uint64_t mask = e.written_mask();
  // Bit r stands for side r >> 5, register r & 31, so bit 37 is register 5 of side 1.
  for (unsigned r = 0; r < 64; ++r)
    if ((mask >> r) & 1) site.saved_regs.emplace_back(r, e.read_reg(r >> 5, r & 31));
  auto& b = e.ir();
  site.base = base;
  site.mask = mask;
  site.nodes_run = nodes_run;
  site.exit_pc = exit_pc;
  // Loaded here rather than in the exit block, so the site keeps the counters as they stand at the
  // boundary even if the code after it changes them.
  site.dyn_cycles = b.CreateLoad(b.getInt64Ty(), e.dyn_cycles());
  site.dyn_slots = b.CreateLoad(b.getInt64Ty(), e.dyn_slots());
  // The insert point stays where it was; the block still needs its code and a terminator before
  // the function is valid IR.
  site.block = llvm::BasicBlock::Create(e.context(), "exit_site", &e.function());
  site.pc_from_vars = 0;
  return site;
}

void emit_counter_bump(Emitter& e, llvm::Value* counters, uint64_t index) {
  auto& b = e.ir();
  // The offset is in bytes, so index 3 addresses byte 24.
  llvm::Value* at = index == 0 ? counters : b.CreateInBoundsGEP(b.getInt8Ty(), counters, e.iconst64(index * 8));
  llvm::Value* v = b.CreateAlignedLoad(b.getInt64Ty(), at, llvm::MaybeAlign(8));
  b.CreateAlignedStore(b.CreateAdd(v, e.iconst64(1)), at, llvm::MaybeAlign(8));
}

void emit_deopt_branch(Emitter& e, llvm::Value* nan_flag, llvm::BasicBlock* nan_exit, bool nan_checks_emitted) {
  if (nan_flag == nullptr || nan_exit == nullptr || !nan_checks_emitted) return;
  auto& b = e.ir();
  llvm::Value* flag = b.CreateLoad(b.getInt32Ty(), nan_flag);
  llvm::BasicBlock* next = llvm::BasicBlock::Create(e.context(), "no_deopt", &e.function());
  // This ends the current block, so the caller's later code lands in the new one. The branch also
  // makes the old block a predecessor of nan_exit, which any phi there must account for.
  b.CreateCondBr(b.CreateICmpNE(flag, e.iconst32(0)), nan_exit, next);
  b.SetInsertPoint(next);
}

CensusInputs census_inputs(const Emitter& e, bool shape_ok) {
  CensusInputs in;
  in.taint_on = e.taint_on;
  in.deopt_shape_ok = shape_ok;
  // Counts as on only when the emitter has a deopt exit too.
  in.memraw = e.memraw != nullptr && e.deopt_exit != nullptr;
  in.journal_mode_full = e.journal_mode == 3;
  in.journal_stores = e.journal_stores;
  in.shim_store = e.shim_store;
  in.taint_mask = e.taint_mask();
  in.float_binops = e.float_binops();
  in.taint_value_uses = e.taint_value_uses();
  in.taint_reg_reads = e.taint_reg_reads();
  return in;
}

FpCensus journal_block_reason(const CensusInputs& in) {
  FpCensus c;
  if (!in.taint_on) return c;
  c.present = true;
  // The first obstacle wins: a bad shape hides the journal state, and a shim store is reported
  // only once the journal conditions hold. A blocker left unset is what print_deopt_census prints
  // as deopt-ok.
  if (!in.deopt_shape_ok) {
    c.blocker = "shape";
  } else if (in.memraw && in.journal_mode_full && in.journal_stores) {
    if (in.shim_store) c.blocker = "shim-store";
  } else {
    c.blocker = "no-journal";
  }
  c.tainted = in.taint_mask;
  c.float_binops = in.float_binops;
  c.uses_low = in.taint_value_uses;
  c.uses_high = in.taint_reg_reads;
  return c;
}

void emit_exit_words(Emitter& e, const ExitWords& w) {
  auto& b = e.ir();
  for (const auto& [r, v] : w.regs) e.store_context_u32(register_offset(static_cast<uint32_t>(r)), v);
  e.store_context_u32(offsetof(JitContext, pending_count), emit_store_list(e, w.pends));
  llvm::Value* base_at = e.context_field(offsetof(JitContext, base_cycle));
  llvm::Value* base = b.CreateAlignedLoad(b.getInt64Ty(), base_at, llvm::MaybeAlign(8));
  // Adds to the stored base, so this code must run once per exit: 1000 with 12 cycles becomes
  // 1012, and a second run would add the 12 again.
  b.CreateAlignedStore(b.CreateAdd(base, w.cycles), base_at, llvm::MaybeAlign(8));
  e.store_context_u32(offsetof(JitContext, pc), w.next_pc);
  e.store_context_u32(offsetof(JitContext, fallthrough_pc), w.fallthrough);
  e.store_context_u32(offsetof(JitContext, exit_flags), w.flags);
  // A null branch leaves the three branch words in the context as they were; nodes_run and
  // dyn_count below are likewise skipped when null, each on its own.
  if (w.branch != nullptr) {
    e.store_context_u32(offsetof(JitContext, branch_due), (*w.branch)[0]);
    e.store_context_u32(offsetof(JitContext, branch_target), (*w.branch)[1]);
    e.store_context_u32(offsetof(JitContext, branch_pc), (*w.branch)[2]);
  }
  if (w.nodes_run != nullptr) e.store_context_u32(offsetof(JitContext, nodes_run), w.nodes_run);
  if (w.dyn_count != nullptr) store_u64(e, offsetof(JitContext, slots_run), w.dyn_count);
}

}  // namespace quimbo::translate
