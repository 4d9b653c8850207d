/*
 * Maps a decoded operation to the function that executes it, in two steps. handler_for looks up
 * the operation's rule by tag and turns it into a HandlerId, reading the operation's unit only
 * where the rule depends on it; handler_of then turns that id into a function pointer. All the
 * tables are constexpr and indexed by enum value, so their order matters: the rule table's is
 * checked at compile time. Nothing here changes at run time.
 */
#include "cpu/state/handler_table.hpp"

#include <array>

#include "cpu/insn/resolved/handlers.hpp"
#include "cpu/insn/resolved/unit_ops.hpp"
#include "cpu/state/decode_cache.hpp"

namespace quimbo::cpu {
namespace {

// ---- handlers ------------------------------------------------------------------------------------
// Every handler family is a stub until its execution code arrives: it refuses the instruction
// with a Decode fault naming its slot, so a program that reaches it stops with a precise message.

ExecResult unimplemented(CpuState&, MemoryMap&, const ResolvedInsn& insn) {
  // The fault carries the pc and the instruction word; neither the state nor memory is touched
  // before it is returned.
  return std::unexpected(CpuFault::decode(insn.pc, insn.word, kExecutionNotImplemented));
}

// Families whose execution code exists (cpu/insn/resolved) use it; the rest stay stubs.
#define QUIMBO_HANDLER_FN_(Name, Text) \
  unit_handler(HandlerId::Name, resolved_handler(HandlerId::Name, &unimplemented)),
// handler_of indexes this by the id's value, so the id list must run in HandlerId order. The stub
// is passed to resolved_handler as the fallback, and unit_handler then has its say on that result.
constexpr Handler kHandlers[kHandlerCount] = {QUIMBO_HANDLER_IDS(QUIMBO_HANDLER_FN_)};
#undef QUIMBO_HANDLER_FN_

#define QUIMBO_HANDLER_TEXT_(Name, Text) Text,
// Expanded from the same id list as kHandlers, so a handler and its name share one index.
constexpr const char* kHandlerNames[kHandlerCount] = {QUIMBO_HANDLER_IDS(QUIMBO_HANDLER_TEXT_)};
#undef QUIMBO_HANDLER_TEXT_

// ---- the rule of every operation, in tag order -----------------------------------------------------

constexpr HandlerRule fixed(HandlerId id) { return {HandlerRule::Kind::Fixed, id, InsnClass::Ordinary}; }
// Still Kind::Fixed, so handler_for treats a load like any other fixed rule; only the class
// differs, for callers that read the rule itself.
constexpr HandlerRule load(HandlerId id) { return {HandlerRule::Kind::Fixed, id, InsnClass::Load}; }
// handler_for does not read the NoEffect id in this rule or the next: for these kinds the id comes
// from its own unit tables.
constexpr HandlerRule kByUnit{HandlerRule::Kind::ByUnit, HandlerId::NoEffect, InsnClass::Ordinary};
constexpr HandlerRule kFloatByUnit{HandlerRule::Kind::FloatByUnit, HandlerId::NoEffect,
                                   InsnClass::Ordinary};
constexpr HandlerRule kS = fixed(HandlerId::SUnit);
constexpr HandlerRule kL = fixed(HandlerId::LUnit);
constexpr HandlerRule kD = fixed(HandlerId::DUnit);
constexpr HandlerRule kM = fixed(HandlerId::MUnit);
constexpr HandlerRule kBranch = fixed(HandlerId::Branch);
constexpr HandlerRule kNoEffect = fixed(HandlerId::NoEffect);

// clang-format off
#define QUIMBO_HANDLER_ROWS(R)                                                                     \
  R(Nop, fixed(HandlerId::Nop)) R(Mvk, fixed(HandlerId::MoveImm)) R(Mvkh, fixed(HandlerId::MoveImm)) \
  R(AddK, kS) R(BDisp, kBranch) R(CallP, kBranch) R(BReg, kBranch) R(BIrp, kBranch)                \
  R(BNopReg, kBranch) R(Alu, kByUnit) R(AddU5, kByUnit) R(AddU5X, kByUnit) R(SubU5, kByUnit)       \
  R(AddScaled, kD) R(SubScaled, kD) R(AluImm, kByUnit) R(Shr2, kS) R(Shru2, kS) R(SatAdd, kL)      \
  R(Load, load(HandlerId::Load)) R(LoadX, load(HandlerId::Load))                                   \
  R(Store, fixed(HandlerId::Store)) R(StoreX, fixed(HandlerId::Store))                             \
  R(LdNdw, load(HandlerId::DoubleLoad)) R(StNdw, fixed(HandlerId::DoubleStore))                    \
  R(LdDw, load(HandlerId::DoubleLoad)) R(StDw, fixed(HandlerId::DoubleStore)) R(DwStack, kD)       \
  R(Mv, fixed(HandlerId::Mv)) R(SpLoop, fixed(HandlerId::SpLoop))                                  \
  R(SpKernel, fixed(HandlerId::SpKernel)) R(SpMask, fixed(HandlerId::SpMask))                      \
  R(Dint, kNoEffect) R(Rint, kNoEffect) R(Swe, kNoEffect) R(Swenr, kNoEffect)                      \
  R(BitField, kS) R(BitFieldRange, kS) R(Mpy, kM) R(Mpyi, kM) R(Mvd, kM) R(Xpnd4, kM)              \
  R(Xpnd2, kM) R(Bitc4, kM) R(Bitr, kM) R(Shuffle, kM) R(Shfl3, kL) R(AddSub, kL) R(AddSub2, kL)   \
  R(DpackX2, kL) R(Dpack2, kL) R(Dmv, kS) R(MpyWide, kM) R(Mpy32, kM) R(MpyLi, kM) R(Mpyhi, kM)    \
  R(Smpy32, kM) R(Mpy32su, kM) R(Mpy32ss, kM) R(Mpy32us, kM) R(Mpyid, kM) R(ShruLong, kS)          \
  R(ShruLongReg, kS) R(ShrLong, kS) R(ShrLongReg, kS) R(ShlLong, kS) R(ShlLongReg, kS)             \
  R(ShlLongPair, kS) R(ShlLongPairReg, kS) R(ExtField, kS) R(Norm, kL) R(CmpLong, kL)              \
  R(CmpLtL, kL) R(FloatBin, kFloatByUnit) R(FloatCvt, kFloatByUnit) R(FloatBinDp, kFloatByUnit)    \
  R(Dotp2, kM) R(Cmpyr1, kM) R(Cmpyr, kM) R(Avg2, kM) R(AvgU4, kM) R(SShvl, kM) R(SShvr, kM)       \
  R(Dotpn2, kM) R(Dotpsu4, kM) R(Dotprsu2, kM) R(Dotpu4, kM) R(Dotpnrsu2, kM) R(Ddotp2, kM)        \
  R(Ddotp2r, kM) R(Ddotp4, kM) R(Mpyhir, kM) R(Mpylir, kM) R(AddKpc, kS) R(BitFieldReg, kS)        \
  R(BNopDisp, kBranch) R(BDec, kBranch) R(BPos, kBranch) R(MvcTo, kS) R(MvcFrom, kS)               \
  R(Rcpdp, kS) R(Rsqrdp, kS) R(Unary, kByUnit) R(AbsDp, kS) R(Mpyu4, kM) R(Mpysu4, kM)             \
  R(Mpy2, kM) R(Mpy2ir, kM) R(Smpy2, kM) R(Gmpy4, kM) R(Gmpy, kM) R(Xormpy, kM) R(Cmpy, kM)        \
  R(SatSub, kL) R(Sat, kL) R(RotL, kM) R(Lmbd, kL) R(SubXSrc1, kS) R(Subu, kL) R(Addu, kL)         \
  R(SubLong, kL) R(AddLong, kL) R(AddS5Long, kL) R(SubS5Long, kL)
// clang-format on

#define QUIMBO_RULE_(Name, Rule) Rule,
// The rows are expanded twice, here for the rules and below for their tags, so entry i of both
// arrays comes from the same row.
constexpr HandlerRule kRules[] = {QUIMBO_HANDLER_ROWS(QUIMBO_RULE_)};
#undef QUIMBO_RULE_
#define QUIMBO_RULE_TAG_(Name, Rule) OpTag::Name,
constexpr OpTag kRuleTags[] = {QUIMBO_HANDLER_ROWS(QUIMBO_RULE_TAG_)};
#undef QUIMBO_RULE_TAG_

// With the length settled, the loop below covers every row.
static_assert(std::size(kRules) == kOpCount, "one handler rule per operation");
constexpr bool rules_in_tag_order() {
  // Position i must hold the tag whose value is i. If the rows of Nop (0) and Mvk (1) were
  // swapped, kRuleTags[0] would be 1 and the build would stop, instead of each operation silently
  // getting the other's rule.
  for (std::size_t i = 0; i < kOpCount; ++i)
    if (static_cast<std::size_t>(kRuleTags[i]) != i) return false;
  return true;
}
static_assert(rules_in_tag_order(), "handler rules must follow the tag order of insn_ops.def");

// The unit of the operations whose handler depends on it.
template <class T>
FuncUnit unit_of(const T& o) {
  // Chosen at compile time per operation type: a direct unit member wins over one nested in ops.
  // The last branch lets the generic lambdas in handler_for compile for types that have neither.
  if constexpr (requires { o.unit; }) {
    return o.unit;
  } else if constexpr (requires { o.ops.unit; }) {
    return o.ops.unit;
  } else {
    return FuncUnit::S;
  }
}

}  // namespace

const char* handler_name(HandlerId id) noexcept {
  const auto i = static_cast<std::size_t>(id);
  // An id outside the table gives "?", so the result can always be printed.
  return i < kHandlerCount ? kHandlerNames[i] : "?";
}

Handler handler_of(HandlerId id) noexcept {
  const auto i = static_cast<std::size_t>(id);
  // An id outside the table gets the refusing stub, so calling the result raises a Decode fault
  // rather than jumping through a bad pointer.
  return i < kHandlerCount ? kHandlers[i] : &unimplemented;
}

// The tag is used as an index without a range check, so it must be that of a real operation, below
// kOpCount.
const HandlerRule& handler_rule(OpTag tag) noexcept { return kRules[static_cast<std::size_t>(tag)]; }

HandlerId handler_for(const InsnOp& op) noexcept {
  const HandlerRule& rule = handler_rule(op.tag());
  switch (rule.kind) {
    case HandlerRule::Kind::Fixed:
      return rule.fixed;
    case HandlerRule::Kind::ByUnit: {
      constexpr HandlerId kByUnitIds[4] = {HandlerId::SUnit, HandlerId::LUnit, HandlerId::DUnit,
                                           HandlerId::NoEffect};
      // The mask keeps the index within the four entries. Unit value 2 selects DUnit, while 3
      // selects NoEffect, as no by-unit operation has an M handler here.
      return kByUnitIds[static_cast<uint8_t>(op.visit([](const auto& o) { return unit_of(o); })) & 3];
    }
    case HandlerRule::Kind::FloatByUnit: {
      // Tested before the unit table, so this kind gets its own handler whatever its unit. For the
      // other float operations get_if yields null and the table decides.
      if (const auto* f = op.get_if<op::FloatBin>(); f && f->kind == FloatBinKind::MpySp)
        return HandlerId::MpySp;
      // Differs from the table above in its last two entries: unit value 2 gives NoEffect and 3
      // gives MUnit.
      constexpr HandlerId kFloatIds[4] = {HandlerId::SUnit, HandlerId::LUnit, HandlerId::NoEffect,
                                          HandlerId::MUnit};
      return kFloatIds[static_cast<uint8_t>(op.visit([](const auto& o) { return unit_of(o); })) & 3];
    }
  }
  // Reached only if the kind is none of the three above.
  return HandlerId::NoEffect;
}

}  // namespace quimbo::cpu
