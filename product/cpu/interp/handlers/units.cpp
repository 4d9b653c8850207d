// The unit handler families: one table indexed by OpTag, generated from insn_ops.def, gives every
// computing operation its routine and the set of units that carry it. A family handler runs the operation when its unit
// is in that set and otherwise does nothing (an operation a unit has no case for changes
// nothing).
#include <array>

#include "cpu/interp/handlers/handlers.hpp"
#include "cpu/interp/handlers/unit_ops.hpp"
#include "cpu/interp/decode_cache.hpp"

namespace quimbo::cpu {
namespace {

using OpRoutine = void (*)(CpuState&, const InsnOp&);

enum UnitBits : uint8_t { kS = 1, kL = 2, kD = 4, kM = 8 };
constexpr uint8_t kSLD = kS | kL | kD;
constexpr uint8_t kSLM = kS | kL | kM;

struct OpEntry {
  OpRoutine run = nullptr;
  uint8_t units = 0;
};

template <class T>
void run_op(CpuState& s, const InsnOp& op) {
  units::run(s, op.as<T>());
}

// Which units carry which operations: the Units column of insn_ops.def. The integer forms and
// the float Unary kinds run on S, L and D; the float binaries and conversions on S, L and M
// (MPYSP through its own handler). Family marks the operations the S- and D-unit family
// handlers run themselves (move.cpp, memory.cpp); None those no unit table involves.
namespace unit_column {
constexpr uint8_t None = 0, Family = 0x10;
constexpr uint8_t S = kS, L = kL, D = kD, M = kM, SLD = kSLD, SLM = kSLM;
}  // namespace unit_column

// The units a handler family stands for, so that the Handler and Units columns are checked
// against each other: a unit-family handler needs the operation on its unit's table (or run by
// the family itself), and every other handler none.
constexpr uint8_t units_of_handler(HandlerId id) {
  switch (id) {
    case HandlerId::SUnit: return kS;
    case HandlerId::LUnit: return kL;
    case HandlerId::DUnit: return kD;
    case HandlerId::MUnit: return kM;
    default: return 0;
  }
}
namespace handler_units {
#define QUIMBO_HANDLER_UNITS_(Name, Text) constexpr uint8_t Name = units_of_handler(HandlerId::Name);
QUIMBO_HANDLER_IDS(QUIMBO_HANDLER_UNITS_)
#undef QUIMBO_HANDLER_UNITS_
constexpr uint8_t ByUnit = kSLD, FloatByUnit = kSLM;
}  // namespace handler_units

constexpr bool columns_agree(uint8_t handler, uint8_t units) {
  if (units == unit_column::Family) return handler == kS || handler == kD;
  return units == handler;
}

#define QUIMBO_UNITS_AGREE_(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields)              \
  static_assert(columns_agree(handler_units::Handler, unit_column::Units),                    \
                #Name ": its Units column does not match the units of its Handler column");
QUIMBO_FOR_EACH_INSN_OP(QUIMBO_UNITS_AGREE_)
#undef QUIMBO_UNITS_AGREE_

template <class T, uint8_t Units>
constexpr OpEntry entry_of() {
  if constexpr ((Units & 0xF) == 0) {
    return {};
  } else {
    return {&run_op<T>, Units};
  }
}

#define QUIMBO_UNIT_ENTRY_(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields) \
  entry_of<op::Name, unit_column::Units>(),
constexpr OpEntry kOps[] = {QUIMBO_FOR_EACH_INSN_OP(QUIMBO_UNIT_ENTRY_)};
#undef QUIMBO_UNIT_ENTRY_
static_assert(std::size(kOps) == kOpCount);

// The routine of one operation as a handler, for slots whose unit carries it.
template <class T>
ExecResult direct_op(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  units::run(s, in.op.as<T>());
  return {};
}
template <class T, uint8_t Units>
constexpr Handler direct_of() {
  if constexpr ((Units & 0xF) == 0) {
    return nullptr;
  } else {
    return &direct_op<T>;
  }
}
#define QUIMBO_DIRECT_ENTRY_(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields) \
  direct_of<op::Name, unit_column::Units>(),
constexpr Handler kDirect[] = {QUIMBO_FOR_EACH_INSN_OP(QUIMBO_DIRECT_ENTRY_)};
#undef QUIMBO_DIRECT_ENTRY_
static_assert(std::size(kDirect) == kOpCount);

template <uint8_t Unit>
ExecResult run_on_unit(CpuState& s, const ResolvedInsn& in) {
  const OpEntry& e = kOps[static_cast<std::size_t>(in.op.tag())];
  if (e.run != nullptr && (e.units & Unit) != 0) e.run(s, in.op);
  return {};
}

}  // namespace

ExecResult exec_s_unit_ops(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  return run_on_unit<kS>(s, in);
}
ExecResult exec_l_unit(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  return run_on_unit<kL>(s, in);
}
ExecResult exec_d_unit_ops(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  return run_on_unit<kD>(s, in);
}
ExecResult exec_m_unit(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  return run_on_unit<kM>(s, in);
}

Handler unit_form(HandlerId id, const InsnOp& op) {
  if (id == HandlerId::MpySp) return units::float_bin_form(FloatBinKind::MpySp);
  const uint8_t unit = units_of_handler(id);
  if (unit == 0) return nullptr;
  const auto i = static_cast<std::size_t>(op.tag());
  const OpEntry& e = kOps[i];
  if (e.run == nullptr) return nullptr;               // run by the S- or D-unit family itself
  if ((e.units & unit) == 0) return &exec_no_effect;  // the unit has no case for it
  if (const auto* f = op.get_if<op::FloatBin>()) return units::float_bin_form(f->kind);
  return kDirect[i];
}

ExecResult exec_mpysp(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  const auto* f = in.op.get_if<op::FloatBin>();
  if (f == nullptr || f->kind != FloatBinKind::MpySp)
    unreachable_handler("MPYSP handler called for non-MPYSP op");
  units::run(s, *f);
  return {};
}

}  // namespace quimbo::cpu
