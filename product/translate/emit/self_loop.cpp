/*
 * Emits the frame around a body that branches back to its own entry: one call opens the head
 * before the body, another adds the back edge and exit after it. The SelfLoop carries the head's
 * register values, carried-write variables and budget between the two, so the body must be emitted
 * between them on the same Emitter. Writes still pending at the back edge are paired with the
 * entry shape. A mismatch known at emission comes back as an error string, while one that hangs on
 * a predicate becomes a run-time test.
 */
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
  // An empty shape with no stray write counts as complete. `holds` is not consulted, since it is
  // known only at run time.
  return !stray && std::none_of(values.begin(), values.end(), [](llvm::Value* v) { return v == nullptr; });
}

HeadMatch match_head_shape(Emitter& e, std::span<const PendingRec> queue, uint64_t base,
                           std::span<const EntryPend> shape) {
  auto& b = e.ir();
  HeadMatch m{std::vector<llvm::Value*>(shape.size(), nullptr), b.getTrue(), std::nullopt};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const PendingRec& w = queue[i];
    const int64_t due = static_cast<int64_t>(w.due - base);
    // The cast turns a wrapped unsigned difference into a signed offset: issued at cycle 8 with
    // base 10 gives -2.
    const int64_t issued = static_cast<int64_t>(w.issued - base);
    bool matched = false;
    for (std::size_t j = 0; j < shape.size() && !matched; ++j) {
      // A filled entry is skipped, so two entries alike in all three fields take two writes in
      // queue order.
      if (m.values[j] != nullptr || shape[j].due != due || (shape[j].reg & 63) != w.reg || shape[j].issued != issued)
        continue;
      m.values[j] = w.value;
      matched = true;
    }
    if (w.pred != nullptr) {
      llvm::Value* made = predicate_held(e, w.pred);
      // With one entry and two otherwise equal writes under p and not p, the first matches and the
      // second does not, so `holds` becomes p.
      m.holds = b.CreateAnd(m.holds, matched ? made : b.CreateNot(made));
    } else if (!matched && !m.stray) {
      m.stray = i;
    }
  }
  return m;
}

SelfLoop open_self_loop(Emitter& e, std::vector<llvm::AllocaInst*> pend_vars, const SelfLoopSetup& setup) {
  auto& b = e.ir();
  llvm::LLVMContext& c = e.context();
  SelfLoop loop;
  loop.setup = setup;
  loop.entry_shape.assign(setup.entry_shape.begin(), setup.entry_shape.end());
  loop.setup.entry_shape = {};  // the caller's, which need not outlive the call
  loop.pend_vars = std::move(pend_vars);

  if (!setup.dynamic_rounds) {
    loop.budget = e.new_variable(b.getInt64Ty(), "budget");
    b.CreateStore(b.CreateAlignedLoad(b.getInt64Ty(), e.context_field(offsetof(JitContext, packet_budget)),
                                      llvm::MaybeAlign(8)),
                  loop.budget);
  } else {
    // The rounds of a dynamic loop live in the context, so that every exit of the body, the
    // SPLOOP nodes' own among them, publishes them.
    b.CreateAlignedStore(e.iconst64(0), e.context_field(offsetof(JitContext, rounds_run)), llvm::MaybeAlign(8));
  }
  // The budget load and the round-count reset stay ahead of this block, because the back edge
  // enters here and must not repeat them.
  loop.header = llvm::BasicBlock::Create(c, "loop_head", &e.function());
  b.CreateBr(loop.header);
  b.SetInsertPoint(loop.header);
  for (unsigned r = 0; r < 64; ++r) loop.header_values[r] = b.CreateLoad(b.getInt32Ty(), e.reg_var(r));
  std::vector<PendingRec>& q = e.pending();
  // The body must read carried values through these loads; the values queued before the loop would
  // be right for the first round only.
  for (std::size_t j = 0; j < loop.pend_vars.size() && j < q.size(); ++j)
    q[j].value = b.CreateLoad(b.getInt32Ty(), loop.pend_vars[j]);
  if (setup.dynamic_rounds) {
    loop.dyn_at_head = b.CreateLoad(b.getInt64Ty(), e.dyn_cycles());
    loop.journal_at_head = e.journal_cursor();
  }
  return loop;
}

std::expected<void, std::string> close_self_loop(Emitter& e, SelfLoop& loop, llvm::Value* cont,
                                                 std::span<ExitSite> sites) {
  auto& b = e.ir();
  const uint64_t mask = e.written_mask();
  // An exit emitted early in the body does not know of registers written after it, yet in a later
  // round they already hold changed values. If register 7 is written only after the exit, the site
  // gains 7 with its value at the head, which is still current there.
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
  // This runs before the matching so that `due - cycles` cannot wrap below. A write due exactly at
  // `cycles` passes and becomes due+0.
  for (const PendingRec& w : e.pending())
    if (w.due < loop.setup.cycles) {
      std::snprintf(text, sizeof text,
                    "self-loop residual pend (slot %u) is due at cycle %llu inside a %llu-cycle body and was never "
                    "committed",
                    unsigned{w.reg}, static_cast<unsigned long long>(w.due),
                    static_cast<unsigned long long>(loop.setup.cycles));
      return std::unexpected(std::string(text));
    }
  const HeadMatch carried = match_head_shape(e, e.pending(), loop.setup.cycles, loop.entry_shape);
  if (carried.stray) {
    const PendingRec& w = e.pending()[*carried.stray];
    std::snprintf(text, sizeof text,
                  "self-loop residual pend (due+%llu, slot %u) is not in the entry shape %s; block 0's commit code "
                  "cannot serve both paths",
                  static_cast<unsigned long long>(w.due - loop.setup.cycles), unsigned{w.reg},
                  shape_text(loop.entry_shape).c_str());
    return std::unexpected(std::string(text));
  }
  // Past this loop no carried value is null, which the stores on the back edge rely on.
  for (std::size_t j = 0; j < carried.values.size(); ++j)
    if (carried.values[j] == nullptr) {
      std::snprintf(text, sizeof text,
                    "self-loop entry pend (due+%u, slot %u) has no residual counterpart; the carried queue shrinks "
                    "across the back-edge",
                    loop.entry_shape[j].due, loop.entry_shape[j].reg);
      return std::unexpected(std::string(text));
    }

  // Another round while the branch goes back, the carried writes have the entry shape, and the
  // budget covers it: a static round's packets, or for a dynamic round what the entry asked of
  // the whole run (its static cycles and the margin for its kernels).
  llvm::Value* more = nullptr;
  llvm::Value* left = nullptr;
  llvm::Value* budget_word = e.context_field(offsetof(JitContext, packet_budget));
  const uint64_t packets = loop.setup.packets;
  if (!loop.setup.dynamic_rounds) {
    // With 4 packets a round and a budget of 10, the first round leaves 6 and goes back, the
    // second leaves 2 and exits. The signed compare also ends the loop when `left` is negative.
    left = b.CreateSub(b.CreateLoad(b.getInt64Ty(), loop.budget), e.iconst64(packets));
    b.CreateStore(left, loop.budget);
    more = b.CreateICmpSGE(left, e.iconst64(packets));
  } else {
    llvm::Value* kernels = b.CreateSub(b.CreateLoad(b.getInt64Ty(), e.dyn_cycles()), loop.dyn_at_head);
    llvm::Value* used = b.CreateAdd(kernels, e.iconst64(packets));
    llvm::Value* budget = b.CreateAlignedLoad(b.getInt64Ty(), budget_word, llvm::MaybeAlign(8));
    const uint64_t need = loop.setup.cycles + loop.setup.budget_margin;
    // With budget 40, 20 kernel cycles, 4 packets and a need of 16, `used` is 24 and 40 >= 40
    // allows another round with 16 left. `left` wraps when the budget is below `used`, but it is
    // stored only in the back block, which this test guards.
    more = b.CreateICmpUGE(budget, b.CreateAdd(used, e.iconst64(need)));
    left = b.CreateSub(budget, used);
    // Room in the journal for another round that stores as much as this one did.
    llvm::Value* cursor = e.journal_cursor();
    llvm::Value* room = b.CreateSub(e.journal_capacity_bytes(), cursor);
    more = b.CreateAnd(more, b.CreateICmpUGE(room, b.CreateSub(cursor, loop.journal_at_head)));
  }
  llvm::BasicBlock* back = llvm::BasicBlock::Create(e.context(), "loop_back", &e.function());
  llvm::BasicBlock* out = llvm::BasicBlock::Create(e.context(), "loop_exit", &e.function());
  b.CreateCondBr(b.CreateAnd(b.CreateAnd(cont, carried.holds), more), back, out);
  b.SetInsertPoint(back);
  // Each value was computed before this block, so a store cannot disturb a value that moves from
  // one entry to another.
  for (std::size_t j = 0; j < carried.values.size(); ++j) b.CreateStore(carried.values[j], loop.pend_vars[j]);
  if (loop.setup.dynamic_rounds) {
    b.CreateAlignedStore(left, budget_word, llvm::MaybeAlign(8));
    llvm::Value* rounds = e.context_field(offsetof(JitContext, rounds_run));
    b.CreateAlignedStore(b.CreateAdd(b.CreateAlignedLoad(b.getInt64Ty(), rounds, llvm::MaybeAlign(8)), e.iconst64(1)),
                         rounds, llvm::MaybeAlign(8));
  }
  // The round's static cycles are added after its kernel cycles were measured, and the next head
  // samples the counter afresh, so they are not charged as kernel cycles. The round that exits
  // skips this addition: three rounds of 12 cycles add 24 here.
  llvm::Value* dyn = b.CreateLoad(b.getInt64Ty(), e.dyn_cycles());
  b.CreateStore(b.CreateAdd(dyn, e.iconst64(loop.setup.cycles)), e.dyn_cycles());
  b.CreateBr(loop.header);
  b.SetInsertPoint(out);
  // The pending queue is left as the body ended it, so code emitted next in the exit block still
  // finds those writes, with due cycles counted from the round's head.
  return {};
}

}  // namespace quimbo::translate
