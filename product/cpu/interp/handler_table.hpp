// Execution handlers: the routine each decoded instruction runs through.
//
// Resolution picks a handler once per decode (resolve_insn in decode_cache.hpp); stepping then
// calls it through the stored pointer without looking at the operation's variant again. Which
// handler an operation gets is data: the Handler column of its row in insn_ops.def, naming
// either a fixed handler or the rule "by the operation's unit"; its Class column gives the
// execution class.
// The handlers themselves live in kHandlers, one entry per HandlerId.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "cpu/fault.hpp"
#include "cpu/isa/insn.hpp"

namespace quimbo::cpu {

struct CpuState;
class MemoryMap;
struct ResolvedInsn;

// Success, or the fault that stops the step.
using ExecResult = std::expected<void, CpuFault>;

// A handler receives the state, the memory map and the resolved instruction (its operation,
// predicate, pre-extracted operands, slot pc and word).
using Handler = ExecResult (*)(CpuState&, MemoryMap&, const ResolvedInsn&);

#define QUIMBO_HANDLER_IDS(H)                                                                \
  H(Nop, "NOP handler")                                                                      \
  H(MoveImm, "move-immediate handler")                                                       \
  H(Load, "load handler")                                                                    \
  H(DoubleLoad, "double-load handler")                                                       \
  H(Store, "store handler")                                                                  \
  H(DoubleStore, "double-store handler")                                                     \
  H(MpySp, "MPYSP handler")                                                                  \
  H(SUnit, "S-unit handler")                                                                 \
  H(LUnit, "L-unit handler")                                                                 \
  H(DUnit, "D-unit handler")                                                                 \
  H(MUnit, "M-unit handler")                                                                 \
  H(NoEffect, "no-effect handler")                                                           \
  H(Branch, "branch handler")                                                                \
  H(Mv, "MV handler")                                                                        \
  H(SpLoop, "SPLOOP handler")                                                                \
  H(SpKernel, "SPKERNEL handler")                                                            \
  H(SpMask, "SPMASK handler")

#define QUIMBO_HANDLER_ENUM_(Name, Text) Name,
enum class HandlerId : uint8_t { QUIMBO_HANDLER_IDS(QUIMBO_HANDLER_ENUM_) };
#undef QUIMBO_HANDLER_ENUM_

#define QUIMBO_HANDLER_COUNT_(Name, Text) +1
inline constexpr std::size_t kHandlerCount = 0 QUIMBO_HANDLER_IDS(QUIMBO_HANDLER_COUNT_);
#undef QUIMBO_HANDLER_COUNT_

// "load handler", ...
const char* handler_name(HandlerId id) noexcept;

// The handler routine of an id.
Handler handler_of(HandlerId id) noexcept;

// Execution class of a resolved instruction.
enum class InsnClass : uint8_t {
  Ordinary = 0,
  Load = 1,           // Load, LoadX, LdNdw, LdDw: counted for protected loads
  Unimplemented = 2,  // the slot did not decode; it carries the decode fault
};

// How an operation finds its handler.
struct HandlerRule {
  enum class Kind : uint8_t {
    Fixed,        // always `fixed`
    ByUnit,       // integer forms: S, L, D unit handlers; an M unit does nothing
    FloatByUnit,  // floating point: S, L, M unit handlers; a D unit does nothing (MPYSP apart)
  };
  Kind kind = Kind::Fixed;
  HandlerId fixed = HandlerId::NoEffect;
  InsnClass cls = InsnClass::Ordinary;
};

// The rule of each operation, indexed by OpTag.
const HandlerRule& handler_rule(OpTag tag) noexcept;

// The handler an operation resolves to (its rule applied to its unit and kind).
HandlerId handler_for(const InsnOp& op) noexcept;

// The most cycles the NOP count of a BNOP or an ADDKPC idles.
inline constexpr uint32_t kMaxNopCount = 5;

// The fault a handler returns for an operation whose execution is not built yet.
inline constexpr const char* kExecutionNotImplemented = "execution not implemented";

}  // namespace quimbo::cpu
