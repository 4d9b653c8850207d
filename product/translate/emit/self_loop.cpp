#include "translate/emit/self_loop.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include <llvm/IR/Function.h>

#include "translate/run/context.hpp"

namespace quimbo::translate {
namespace {

std::string shape_text(std::span<const EntryPend> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    char item[64];
    std::snprintf(item, sizeof item, "%s(due+%u, slot %u)", i == 0 ? "" : ", ", shape[i].due, shape[i].reg);
    s += item;
  }
  return s + "]";
}

}  // namespace

bool HeadMatch::complete() const {
  return !stray && std::none_of(values.begin(), values.end(), [](llvm::Value* v) { return v == nullptr; });
}

HeadMatch match_head_shape(Emitter& e, std::span<const PendingRec> queue, uint64_t base,
                           std::span<const EntryPend> shape) {
  auto& b = e.ir();
  HeadMatch m{std::vector<llvm::Value*>(shape.size(), nullptr), b.getTrue(), std::nullopt};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const PendingRec& w = queue[i];
    const int64_t due = static_cast<int64_t>(w.due - base);
    const int64_t issued = static_cast<int64_t>(w.issued - base);
    bool matched = false;
    for (std::size_t j = 0; j < shape.size() && !matched; ++j) {
      if (m.values[j] != nullptr || shape[j].due != due || (shape[j].reg & 63) != w.reg || shape[j].issued != issued)
        continue;
      m.values[j] = w.value;
      matched = true;
    }
    if (w.pred != nullptr) {
      llvm::Value* made = predicate_held(e, w.pred);
      m.holds = b.CreateAnd(m.holds, matched ? made : b.CreateNot(made));
    } else if (!matched && !m.stray) {
      m.stray = i;
    }
  }
  return m;
}

SelfLoop open_self_loop(Emitter& e, std::vector<llvm::AllocaInst*> pend_vars, std::span<const EntryPend> entry_shape,
                        uint64_t charge, uint64_t body_cycles, uint32_t entry_pc, uint32_t exit_pc,
                        uint32_t commit_flags) {
  auto& b = e.ir();
  llvm::LLVMContext& c = e.context();
  SelfLoop loop;
  loop.pend_vars = std::move(pend_vars);
  loop.entry_shape.assign(entry_shape.begin(), entry_shape.end());
  loop.charge = charge;
  loop.body_cycles = body_cycles;
  loop.entry_pc = entry_pc;
  loop.exit_pc = exit_pc;
  loop.commit_flags = commit_flags;

  loop.budget = e.new_variable(b.getInt64Ty(), "budget");
  b.CreateStore(b.CreateAlignedLoad(b.getInt64Ty(), e.context_field(offsetof(JitContext, packet_budget)),
                                    llvm::MaybeAlign(8)),
                loop.budget);
  loop.header = llvm::BasicBlock::Create(c, "loop_head", &e.function());
  loop.commit_exit = llvm::BasicBlock::Create(c, "loop_commit", &e.function());
  loop.interceptor = llvm::BasicBlock::Create(c, "loop_fault", &e.function());
  loop.real_fault = e.fault_block;
  e.fault_block = loop.interceptor;
  b.CreateBr(loop.header);
  b.SetInsertPoint(loop.header);
  // The journal mark: a fault in this iteration undoes its stores down to here. The store
  // routines journal every store of a run, so the mark is taken whatever the memory mode.
  e.store_context_u32(offsetof(JitContext, journal_mark), e.journal_used());
  for (unsigned r = 0; r < 64; ++r) loop.header_values[r] = b.CreateLoad(b.getInt32Ty(), e.reg_var(r));
  std::vector<PendingRec>& q = e.pending();
  for (std::size_t j = 0; j < loop.pend_vars.size(); ++j) {
    llvm::Value* v = b.CreateLoad(b.getInt32Ty(), loop.pend_vars[j]);
    loop.pend_at_head.push_back(v);
    if (j < q.size()) q[j].value = v;
  }
  return loop;
}

std::expected<void, std::string> close_self_loop(Emitter& e, SelfLoop& loop, llvm::Value* cont,
                                                 std::span<ExitSite> sites) {
  auto& b = e.ir();
  const uint64_t mask = e.written_mask();
  for (ExitSite& s : sites) {
    for (unsigned r = 0; r < 64; ++r)
      if (((mask >> r) & 1) && !((s.mask >> r) & 1)) s.saved_regs.emplace_back(r, loop.header_values[r]);
    std::sort(s.saved_regs.begin(), s.saved_regs.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    s.mask = mask;
  }
  // The carried writes must be the entry shape (see match_head_shape); a pass whose predicated
  // writes were made otherwise leaves through the region-end exit, which stores those made.
  char text[256];
  for (const PendingRec& w : e.pending())
    if (w.due < loop.body_cycles) {
      std::snprintf(text, sizeof text,
                    "self-loop residual pend (slot %u) is due at cycle %llu inside a %llu-cycle body and was never "
                    "committed",
                    unsigned{w.reg}, static_cast<unsigned long long>(w.due),
                    static_cast<unsigned long long>(loop.body_cycles));
      return std::unexpected(std::string(text));
    }
  const HeadMatch carried = match_head_shape(e, e.pending(), loop.body_cycles, loop.entry_shape);
  if (carried.stray) {
    const PendingRec& w = e.pending()[*carried.stray];
    std::snprintf(text, sizeof text,
                  "self-loop residual pend (due+%llu, slot %u) is not in the entry shape %s; block 0's commit code "
                  "cannot serve both paths",
                  static_cast<unsigned long long>(w.due - loop.body_cycles), unsigned{w.reg},
                  shape_text(loop.entry_shape).c_str());
    return std::unexpected(std::string(text));
  }
  for (std::size_t j = 0; j < carried.values.size(); ++j)
    if (carried.values[j] == nullptr) {
      std::snprintf(text, sizeof text,
                    "self-loop entry pend (due+%u, slot %u) has no residual counterpart; the carried queue shrinks "
                    "across the back-edge",
                    loop.entry_shape[j].due, loop.entry_shape[j].reg);
      return std::unexpected(std::string(text));
    }

  llvm::Value* budget = b.CreateSub(b.CreateLoad(b.getInt64Ty(), loop.budget), e.iconst64(loop.charge));
  b.CreateStore(budget, loop.budget);
  llvm::Value* more = b.CreateICmpSGE(budget, e.iconst64(loop.charge));
  llvm::BasicBlock* back = llvm::BasicBlock::Create(e.context(), "loop_back", &e.function());
  llvm::BasicBlock* out = llvm::BasicBlock::Create(e.context(), "loop_exit", &e.function());
  b.CreateCondBr(b.CreateAnd(b.CreateAnd(cont, carried.holds), more), back, out);
  b.SetInsertPoint(back);
  for (std::size_t j = 0; j < carried.values.size(); ++j) b.CreateStore(carried.values[j], loop.pend_vars[j]);
  llvm::Value* dyn = b.CreateLoad(b.getInt64Ty(), e.dyn_cycles());
  b.CreateStore(b.CreateAdd(dyn, e.iconst64(loop.body_cycles)), e.dyn_cycles());
  b.CreateBr(loop.header);
  b.SetInsertPoint(out);
  return {};
}

void emit_self_loop_exits(Emitter& e, const SelfLoop& loop, uint64_t written_mask) {
  auto& b = e.ir();
  b.SetInsertPoint(loop.interceptor);
  llvm::Value* dyn = b.CreateLoad(b.getInt64Ty(), e.dyn_cycles());
  b.CreateCondBr(b.CreateICmpEQ(dyn, e.iconst64(0)), loop.real_fault, loop.commit_exit);

  b.SetInsertPoint(loop.commit_exit);
  // The iterations it commits may have flagged a NaN.
  emit_deopt_branch(e, e.nan_flag, e.nan_exit, e.nan_check_emitted);
  ExitWords w;
  for (unsigned r = 0; r < 64; ++r)
    if ((written_mask >> r) & 1) w.regs.emplace_back(r, loop.header_values[r]);
  std::vector<ExitPend> pends;
  for (std::size_t j = 0; j < loop.entry_shape.size(); ++j)
    pends.push_back(ExitPend{loop.entry_shape[j].reg, loop.entry_shape[j].due, loop.entry_shape[j].issued,
                             loop.pend_at_head[j], nullptr});
  w.pends = pends;
  llvm::Value* dyn_at = b.CreateLoad(b.getInt64Ty(), e.dyn_cycles());
  w.cycles = dyn_at;
  w.next_pc = e.iconst32(loop.entry_pc);
  w.fallthrough = e.iconst32(loop.exit_pc);
  w.flags = b.CreateSelect(b.CreateICmpNE(dyn_at, e.iconst64(0)), e.iconst32(loop.commit_flags), e.iconst32(0));
  // The head of an iteration is a clean boundary: no branch is in flight there, whatever the
  // iteration that faulted had issued.
  const std::array<llvm::Value*, 3> no_branch{e.iconst32(0), e.iconst32(0), e.iconst32(0)};
  w.branch = &no_branch;
  emit_exit_words(e, w);
  b.CreateRet(e.iconst32(static_cast<uint32_t>(NativeExit::Finished)));
}

}  // namespace quimbo::translate
