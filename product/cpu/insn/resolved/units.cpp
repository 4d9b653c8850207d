// The unit handler families: one table indexed by OpTag gives every computing operation its
// routine and the set of units that carry it. A family handler runs the operation when its unit
// is in that set and otherwise does nothing (an operation a unit has no case for changes
// nothing).
#include <array>

#include "cpu/insn/resolved/handlers.hpp"
#include "cpu/insn/resolved/unit_ops.hpp"
#include "cpu/state/decode_cache.hpp"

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

// Which units carry which operations. The integer forms and the float Unary kinds run on S, L
// and D; the float binaries and conversions on S, L and M (MPYSP through its own handler).
// clang-format off
#define QUIMBO_UNIT_ROWS(R)                                                                          \
  R(Alu, kSLD) R(AluImm, kSLD) R(AddU5, kSLD) R(AddU5X, kSLD) R(SubU5, kSLD) R(Unary, kSLD)          \
  R(Shr2, kS) R(Shru2, kS) R(BitField, kS) R(BitFieldRange, kS) R(BitFieldReg, kS) R(ExtField, kS)   \
  R(Dmv, kS) R(ShruLong, kS) R(ShruLongReg, kS) R(ShrLong, kS) R(ShrLongReg, kS) R(ShlLong, kS)      \
  R(ShlLongReg, kS) R(ShlLongPair, kS) R(ShlLongPairReg, kS) R(SubXSrc1, kS)                         \
  R(Rcpdp, kS) R(Rsqrdp, kS) R(AbsDp, kS)                                                            \
  R(SatAdd, kL) R(SatSub, kL) R(Sat, kL) R(Norm, kL) R(Lmbd, kL) R(CmpLong, kL) R(CmpLtL, kL)        \
  R(Shfl3, kL) R(AddSub, kL) R(AddSub2, kL) R(DpackX2, kL) R(Dpack2, kL) R(Subu, kL) R(Addu, kL)     \
  R(SubLong, kL) R(AddLong, kL) R(AddS5Long, kL) R(SubS5Long, kL)                                    \
  R(AddScaled, kD) R(SubScaled, kD)                                                                  \
  R(FloatBin, kSLM) R(FloatCvt, kSLM) R(FloatBinDp, kSLM)                                            \
  R(Mpy, kM) R(Mpyi, kM) R(Mpyid, kM) R(Mvd, kM) R(Xpnd4, kM) R(Xpnd2, kM) R(Bitc4, kM) R(Bitr, kM)  \
  R(Shuffle, kM) R(MpyWide, kM) R(Mpy32, kM) R(MpyLi, kM) R(Mpyhi, kM) R(Smpy32, kM)                 \
  R(Mpy32su, kM) R(Mpy32ss, kM) R(Mpy32us, kM) R(Dotp2, kM) R(Cmpyr1, kM) R(Cmpyr, kM) R(Avg2, kM)   \
  R(AvgU4, kM) R(SShvl, kM) R(SShvr, kM) R(Dotpn2, kM) R(Dotpsu4, kM) R(Dotprsu2, kM) R(Dotpu4, kM)  \
  R(Dotpnrsu2, kM) R(Ddotp2, kM) R(Ddotp2r, kM) R(Ddotp4, kM) R(Mpyhir, kM) R(Mpylir, kM)            \
  R(Mpyu4, kM) R(Mpysu4, kM) R(Mpy2, kM) R(Mpy2ir, kM) R(Smpy2, kM) R(Gmpy4, kM) R(Gmpy, kM)         \
  R(Xormpy, kM) R(Cmpy, kM) R(RotL, kM)
// clang-format on

constexpr std::array<OpEntry, kOpCount> kOps = [] {
  std::array<OpEntry, kOpCount> t{};
#define QUIMBO_UNIT_ROW_(Name, Units) \
  t[static_cast<std::size_t>(OpTag::Name)] = OpEntry{&run_op<op::Name>, Units};
  QUIMBO_UNIT_ROWS(QUIMBO_UNIT_ROW_)
#undef QUIMBO_UNIT_ROW_
  return t;
}();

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

ExecResult exec_mpysp(CpuState& s, MemoryMap&, const ResolvedInsn& in) {
  const auto* f = in.op.get_if<op::FloatBin>();
  if (f == nullptr || f->kind != FloatBinKind::MpySp)
    unreachable_handler("MPYSP handler called for non-MPYSP op");
  units::run(s, *f);
  return {};
}

}  // namespace quimbo::cpu
