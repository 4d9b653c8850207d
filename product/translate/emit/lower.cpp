// The lowering table, generated from the rows of insn_ops.def, and the slot dispatch.
#include "translate/emit/lower.hpp"

#include <concepts>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "translate/emit/lowerings.hpp"

namespace quimbo::translate {
namespace {

namespace op = cpu::op;
using cpu::InsnOp;

// ---- rows whose lowering family is still to come --------------------------------------------
// A row marked Native names its family here until its lowering exists; emitting it is refused
// with the family's name, so its regions stay with the interpreter.
template <class T>
struct PendingFamily {};
#define QUIMBO_PENDING_(Name, Family)                  \
  template <>                                          \
  struct PendingFamily<op::Name> {                     \
    static constexpr const char* family = Family;      \
  };
// Branches are lowered through the slot's exit role (the region's control flow), never as a
// plain slot.
QUIMBO_PENDING_(BDisp, "branch") QUIMBO_PENDING_(CallP, "branch") QUIMBO_PENDING_(BReg, "branch")
QUIMBO_PENDING_(BNopReg, "branch") QUIMBO_PENDING_(BNopDisp, "branch") QUIMBO_PENDING_(BDec, "branch")
QUIMBO_PENDING_(BPos, "branch")
// The loop buffer's own operations belong to the SPLOOP shapes.
QUIMBO_PENDING_(SpLoop, "SPLOOP") QUIMBO_PENDING_(SpKernel, "SPLOOP") QUIMBO_PENDING_(SpMask, "SPLOOP")

#undef QUIMBO_PENDING_

template <class T>
concept HasLowering = requires(Slot& s, const T& o) {
  { lower(s, o) } -> std::same_as<Lowered>;
};
template <class T>
concept IsPending = requires { PendingFamily<T>::family; };

using RowFn = Lowered (*)(Slot&, const InsnOp&);
struct RowLowering {
  RowFn fn = nullptr;             // set: lowered
  const char* pending = nullptr;  // set: its family is still to come
};

template <class T>
Lowered lower_row(Slot& s, const InsnOp& o) {
  return lower(s, o.as<T>());
}

template <class T>
constexpr RowLowering lowered_row() {
  if constexpr (HasLowering<T>) {
    return {&lower_row<T>, nullptr};
  } else if constexpr (IsPending<T>) {
    return {nullptr, PendingFamily<T>::family};
  } else {
    return {};
  }
}

// Whether a row's Lower column asks for a lowering: every value but Interp (by_kind and ilc_rilc
// lower some of the operation's operands; the lowering itself refuses the others).
#define QUIMBO_LOWER_ASKED_Native true
#define QUIMBO_LOWER_ASKED_by_kind true
#define QUIMBO_LOWER_ASKED_ilc_rilc true
#define QUIMBO_LOWER_ASKED_Interp false

#define QUIMBO_ROW_CHECK_(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields)                      \
  static_assert(!QUIMBO_LOWER_ASKED_##Lower || HasLowering<op::Name> || IsPending<op::Name>,               \
                #Name " is lowered by its row in insn_ops.def but has no lowering");                      \
  static_assert(!(HasLowering<op::Name> && IsPending<op::Name>), #Name " is both lowered and pending");   \
  static_assert(QUIMBO_LOWER_ASKED_##Lower || !(HasLowering<op::Name> || IsPending<op::Name>),             \
                #Name " has a lowering but its row in insn_ops.def leaves it to the interpreter");
QUIMBO_FOR_EACH_INSN_OP(QUIMBO_ROW_CHECK_)
#undef QUIMBO_ROW_CHECK_

#define QUIMBO_ROW_ENTRY_(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields) \
  (QUIMBO_LOWER_ASKED_##Lower ? lowered_row<op::Name>() : RowLowering{}),
constexpr RowLowering kRows[] = {QUIMBO_FOR_EACH_INSN_OP(QUIMBO_ROW_ENTRY_)};
#undef QUIMBO_ROW_ENTRY_
static_assert(std::size(kRows) == cpu::kOpCount);

const RowLowering& row_of(const InsnOp& o) { return kRows[static_cast<std::size_t>(o.tag()) % cpu::kOpCount]; }

LowerResult refused(uint32_t pc, const char* why, const InsnOp& o) {
  char head[96];
  std::snprintf(head, sizeof head, "%s at slot %u: ", why, pc);
  return std::unexpected(head + cpu::to_string(o));
}

}  // namespace

LowerStatus lower_status(const InsnOp& o) noexcept {
  if (cpu::lowering(o) == cpu::Lowering::Interp) return LowerStatus::Interp;
  const RowLowering& r = row_of(o);
  if (r.fn != nullptr) return LowerStatus::Lowered;
  return r.pending != nullptr ? LowerStatus::Pending : LowerStatus::Interp;
}

LowerStatus row_status(cpu::OpTag tag) noexcept {
  const RowLowering& r = kRows[static_cast<std::size_t>(tag) % cpu::kOpCount];
  if (r.fn != nullptr) return LowerStatus::Lowered;
  return r.pending != nullptr ? LowerStatus::Pending : LowerStatus::Interp;
}

const char* pending_lowering(const InsnOp& o) noexcept { return row_of(o).pending; }

LowerResult emit_insn(Emitter& e, uint64_t cycle, const cpu::ResolvedInsn& insn, uint32_t pc) {
  e.slot_pc = pc;
  const RowLowering& r = row_of(insn.op);
  if (r.fn == nullptr) {
    if (r.pending != nullptr) {
      char why[64];
      std::snprintf(why, sizeof why, "%s not lowered yet", r.pending);
      return refused(pc, why, insn.op);
    }
    return refused(pc, "scanner/translator op-set mismatch", insn.op);
  }
  Slot s{e, cycle, e.pred_value(insn.pred_z, insn.pred_creg), pc};
  return r.fn(s, insn.op);
}

LowerResult emit_op(Emitter& e, uint64_t cycle, const PlannedSlot& slot) {
  const uint32_t pc = slot.pc();
  return std::visit(
      [&](const auto& role) -> LowerResult {
        using R = std::decay_t<decltype(role)>;
        if constexpr (std::is_same_v<R, Normal>) {
          return emit_insn(e, cycle, slot.insn, pc);
        } else if constexpr (std::is_same_v<R, AbsorbedBranch>) {
          // The region follows the branch: only a CALLP's return address remains of it, landing
          // in the next cycle ahead of any other write to the link register.
          e.slot_pc = pc;
          if (role.form.is_call()) {
            llvm::Value* pred = e.pred_value(slot.insn.pred_z, slot.insn.pred_creg);
            const cpu::RegRef link = role.form.link;
            e.write_reg_first(cycle, side_no(link.side) * 32 + (link.reg & 31), e.iconst32(role.form.ret_pc), pred);
          }
          return {};
        } else if constexpr (std::is_same_v<R, ExitBranch>) {
          // The branch that leaves the region: where it goes, where it would have fallen through
          // and whether it is taken.
          e.slot_pc = pc;
          auto& b = e.ir();
          llvm::Value* pred = e.pred_value(slot.insn.pred_z, slot.insn.pred_creg);
          const ExitBranchValues v = lower_exit_branch(e, role, cycle, pred);
          llvm::Value* ft = e.iconst32(role.fallthrough_pc);
          b.CreateStore(v.cond ? b.CreateSelect(v.cond, v.target, ft) : v.target, e.next_pc());
          b.CreateStore(ft, e.exit_fallthrough());
          b.CreateStore(v.cond ? e.zext32(v.cond) : e.iconst32(1), e.taken());
          return {};
        } else {
          // A branch still in flight when the region is left: its due cycle relative to the
          // exit (0 when its condition failed), its target and its issuing pc.
          e.slot_pc = pc;
          auto& b = e.ir();
          llvm::Value* pred = e.pred_value(slot.insn.pred_z, slot.insn.pred_creg);
          const ExitBranchValues v = lower_exit_branch(e, role.branch, cycle, pred);
          llvm::Value* due = e.iconst32(role.due_rel);
          b.CreateStore(v.cond ? b.CreateSelect(v.cond, due, e.iconst32(0)) : due, e.pend_branch_due());
          b.CreateStore(v.target, e.pend_branch_target());
          b.CreateStore(e.iconst32(pc), e.pend_branch_pc());
          return {};
        }
      },
      slot.exit);
}

ExitBranchValues lower_exit_branch(Emitter& e, const ExitBranch& branch, uint64_t cycle, llvm::Value* pred) {
  auto& b = e.ir();
  if (branch.form.is_call()) {
    const cpu::RegRef link = branch.form.link;
    e.write_reg_first(cycle, side_no(link.side) * 32 + (link.reg & 31), e.iconst32(branch.form.ret_pc), pred);
  }
  if (branch.decrement) {
    const unsigned side = side_no(branch.decrement->side), reg = branch.decrement->reg;
    e.write_reg(cycle, side, reg, 0, b.CreateSub(e.read_reg(side, reg), e.iconst32(1)), pred);
  }
  ExitBranchValues out;
  out.cond = pred;
  if (branch.cond.kind == BranchCond::Kind::CounterNonNegative) {
    // The counter as it is at issue: a decrement of the same instruction lands next cycle.
    const cpu::RegRef r = branch.cond.reg;
    llvm::Value* nonneg = b.CreateICmpSGE(e.read_reg(side_no(r.side), r.reg), e.iconst32(0));
    out.cond = pred ? b.CreateAnd(pred, nonneg) : nonneg;
  }
  if (branch.target.is_static()) {
    out.target = e.iconst32(branch.target.pc);
  } else {
    const cpu::RegRef r = branch.target.reg;
    out.target = b.CreateAnd(e.read_reg(side_no(r.side), r.reg), e.iconst32(~1u));
  }
  return out;
}

llvm::Value* lower_address(Emitter& e, uint64_t cycle, unsigned base_side, unsigned base, uint32_t offset,
                           bool offset_reg, uint8_t mode, uint32_t scale, llvm::Value* pred) {
  auto& b = e.ir();
  llvm::Value* base_v = e.read_reg(base_side, base);
  llvm::Value* o;
  if (offset_reg || (mode & 4) != 0) {
    o = e.read_reg(base_side, offset & 31);
    if (scale != 1) o = b.CreateMul(o, e.iconst32(scale));
  } else {
    o = e.iconst32(offset * scale);
  }
  llvm::Value* n = (mode & 1) != 0 ? b.CreateAdd(base_v, o) : b.CreateSub(base_v, o);
  if ((mode & 8) == 0) return n;
  e.write_reg(cycle, base_side, base, 0, n, pred);
  return (mode & 2) != 0 ? base_v : n;
}

}  // namespace quimbo::translate
