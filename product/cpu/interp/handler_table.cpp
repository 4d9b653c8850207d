#include "cpu/interp/handler_table.hpp"

#include <array>

#include "cpu/interp/handlers/handlers.hpp"
#include "cpu/interp/handlers/unit_ops.hpp"
#include "cpu/interp/decode_cache.hpp"

namespace quimbo::cpu {
namespace {

// ---- handlers ------------------------------------------------------------------------------------
// Every handler family is a stub until its execution code arrives: it refuses the instruction
// with a Decode fault naming its slot, so a program that reaches it stops with a precise message.

ExecResult unimplemented(CpuState&, MemoryMap&, const ResolvedInsn& insn) {
  return std::unexpected(CpuFault::decode(insn.pc, insn.word, kExecutionNotImplemented));
}

// Families whose execution code exists (cpu/interp/handlers) use it; the rest stay stubs.
#define QUIMBO_HANDLER_FN_(Name, Text) \
  unit_handler(HandlerId::Name, resolved_handler(HandlerId::Name, &unimplemented)),
constexpr Handler kHandlers[kHandlerCount] = {QUIMBO_HANDLER_IDS(QUIMBO_HANDLER_FN_)};
#undef QUIMBO_HANDLER_FN_

#define QUIMBO_HANDLER_TEXT_(Name, Text) Text,
constexpr const char* kHandlerNames[kHandlerCount] = {QUIMBO_HANDLER_IDS(QUIMBO_HANDLER_TEXT_)};
#undef QUIMBO_HANDLER_TEXT_

// ---- the rule of every operation, from the Handler and Class columns of insn_ops.def ------------

// Only the Load class counts for protected loads; the compact B15 stack access (StackPair) is
// Ordinary even when it loads.
constexpr InsnClass class_of(OpClass c) { return c == OpClass::Load ? InsnClass::Load : InsnClass::Ordinary; }

// The Handler column's values: every HandlerId by name, and the two unit-dependent rules.
namespace handler_column {
#define QUIMBO_HANDLER_COLUMN_(Name, Text) \
  constexpr HandlerRule Name{HandlerRule::Kind::Fixed, HandlerId::Name, InsnClass::Ordinary};
QUIMBO_HANDLER_IDS(QUIMBO_HANDLER_COLUMN_)
#undef QUIMBO_HANDLER_COLUMN_
constexpr HandlerRule ByUnit{HandlerRule::Kind::ByUnit, HandlerId::NoEffect, InsnClass::Ordinary};
constexpr HandlerRule FloatByUnit{HandlerRule::Kind::FloatByUnit, HandlerId::NoEffect, InsnClass::Ordinary};
}  // namespace handler_column

constexpr HandlerRule with_class(HandlerRule r, OpClass c) {
  r.cls = class_of(c);
  return r;
}

#define QUIMBO_RULE_(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields) \
  with_class(handler_column::Handler, OpClass::Class),
constexpr HandlerRule kRules[] = {QUIMBO_FOR_EACH_INSN_OP(QUIMBO_RULE_)};
#undef QUIMBO_RULE_
static_assert(std::size(kRules) == kOpCount, "one handler rule per operation");

// The unit of the operations whose handler depends on it.
template <class T>
FuncUnit unit_of(const T& o) {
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
  return i < kHandlerCount ? kHandlerNames[i] : "?";
}

Handler handler_of(HandlerId id) noexcept {
  const auto i = static_cast<std::size_t>(id);
  return i < kHandlerCount ? kHandlers[i] : &unimplemented;
}

const HandlerRule& handler_rule(OpTag tag) noexcept { return kRules[static_cast<std::size_t>(tag)]; }

HandlerId handler_for(const InsnOp& op) noexcept {
  const HandlerRule& rule = handler_rule(op.tag());
  switch (rule.kind) {
    case HandlerRule::Kind::Fixed:
      return rule.fixed;
    case HandlerRule::Kind::ByUnit: {
      constexpr HandlerId kByUnitIds[4] = {HandlerId::SUnit, HandlerId::LUnit, HandlerId::DUnit,
                                           HandlerId::NoEffect};
      return kByUnitIds[static_cast<uint8_t>(op.visit([](const auto& o) { return unit_of(o); })) & 3];
    }
    case HandlerRule::Kind::FloatByUnit: {
      if (const auto* f = op.get_if<op::FloatBin>(); f && f->kind == FloatBinKind::MpySp)
        return HandlerId::MpySp;
      constexpr HandlerId kFloatIds[4] = {HandlerId::SUnit, HandlerId::LUnit, HandlerId::NoEffect,
                                          HandlerId::MUnit};
      return kFloatIds[static_cast<uint8_t>(op.visit([](const auto& o) { return unit_of(o); })) & 3];
    }
  }
  return HandlerId::NoEffect;
}

}  // namespace quimbo::cpu
