// The computing operations of the four functional units: integer (.S .L .D), multiply (.M) and
// floating point (.S .L .M), and the unit handler families that run them.
//
// Each operation is one `run(CpuState&, const op::Name&)` overload (integer.cpp, multiply.cpp,
// float.cpp). units.cpp builds from insn_ops.def one table indexed by OpTag that names, for
// every operation, its routine and the units that carry it; a family handler looks its operation
// up there and does nothing for an operation it has no case for. The kind-carrying operations
// (Alu, AluImm, Unary, CmpLong, FloatBin, FloatCvt, FloatBinDp) dispatch once more through a
// table indexed by their kind.
//
// Operands are read from the register file as it is at execution (pending writes are not seen,
// apart from the late read of the high words of double operands) and every result is queued with
// its latency through CpuState::queue_write.
#pragma once

#include <bit>
#include <cstdint>

#include "cpu/isa/insn.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/handler_table.hpp"

namespace quimbo::cpu {

// ---- the unit families (units.cpp) ----------------------------------------------------------------

ExecResult exec_l_unit(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
ExecResult exec_m_unit(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
ExecResult exec_mpysp(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
// The computing operations of the S and D units; the S- and D-unit families (move.cpp,
// memory.cpp) hand every operation they do not carry themselves to these.
ExecResult exec_s_unit_ops(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);
ExecResult exec_d_unit_ops(CpuState& s, MemoryMap& mem, const ResolvedInsn& in);

// The handler a slot of a unit family (or MPYSP) runs in place of its family's handler, chosen at
// resolution: its operation's routine called directly, or a routine that does nothing when the
// slot's unit has no case for the operation. Null where the family's handler stays (the
// operations the S- and D-unit families run themselves, and the other handlers).
Handler unit_form(HandlerId id, const InsnOp& op);

// The handler of the families built here, or `fallback`.
constexpr Handler unit_handler(HandlerId id, Handler fallback) {
  switch (id) {
    case HandlerId::LUnit: return &exec_l_unit;
    case HandlerId::MUnit: return &exec_m_unit;
    case HandlerId::MpySp: return &exec_mpysp;
    default: return fallback;
  }
}

namespace units {

// The handler of a FloatBin of `kind` that reads its operands from the slot's operand layout.
Handler float_bin_form(FloatBinKind kind);

// ---- operand access -------------------------------------------------------------------------------

inline unsigned side_no(Side s) { return static_cast<unsigned>(s) & 1; }
// The side src2 is read from: the own side, or the other one through the cross path.
inline unsigned xside(Side s, bool cross) { return side_no(s) ^ (cross ? 1u : 0u); }

inline uint32_t reg(const CpuState& s, unsigned side, unsigned n) { return s.read_reg(side, n); }

constexpr uint32_t kSingleCycle = 1;

[[gnu::always_inline]] inline void put(CpuState& s, Side side, unsigned n, uint32_t v, uint32_t delay = kSingleCycle) {
  s.queue_write(side_no(side), n, v, delay);
}
// A pair result: the even (low) register first, both with the same delay.
inline void put_pair(CpuState& s, Side side, unsigned n, uint32_t lo, uint32_t hi,
                     uint32_t delay = kSingleCycle) {
  s.queue_write(side_no(side), n, lo, delay);
  s.queue_write(side_no(side), (n + 1) & 31, hi, delay);
}
inline void put_u64(CpuState& s, Side side, unsigned n, uint64_t v, uint32_t delay) {
  put_pair(s, side, n, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32), delay);
}

// 40-bit long values. Bits 32-39 live in the low byte of the odd register of the pair.
constexpr uint64_t kLongMask = (uint64_t{1} << 40) - 1;
// The register holding the high part of the long named n: n | 1 for most operations, n + 1 for
// the saturating adds and the constant long adds (the two agree on the even n decoders give).
inline unsigned long_hi_or(unsigned n) { return (n | 1) & 31; }
inline unsigned long_hi_next(unsigned n) { return (n + 1) & 31; }

inline uint64_t read_ulong(const CpuState& s, unsigned side, unsigned n, unsigned hi_reg) {
  return (uint64_t{reg(s, side, hi_reg) & 0xFF} << 32) | reg(s, side, n);
}
inline int64_t sext40(uint64_t v) { return static_cast<int64_t>(v << 24) >> 24; }
inline int64_t read_slong(const CpuState& s, unsigned side, unsigned n, unsigned hi_reg) {
  return sext40(read_ulong(s, side, n, hi_reg));
}
// Writes the low 40 bits of v as a long pair (bits 32-39 zero-extended into the odd register).
inline void put_long(CpuState& s, Side side, unsigned n, uint64_t v) {
  put_pair(s, side, n, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32) & 0xFF);
}

// ---- small arithmetic -----------------------------------------------------------------------------

inline int32_t sext5(uint32_t c) { return static_cast<int32_t>(c << 27) >> 27; }
inline int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
inline uint32_t u32(int64_t v) { return static_cast<uint32_t>(v); }
inline int32_t lo16(uint32_t v) { return static_cast<int16_t>(v); }
inline int32_t hi16(uint32_t v) { return static_cast<int16_t>(v >> 16); }
inline uint32_t ulo16(uint32_t v) { return v & 0xFFFF; }
inline uint32_t uhi16(uint32_t v) { return v >> 16; }
inline uint32_t ubyte(uint32_t v, unsigned k) { return (v >> (8 * k)) & 0xFF; }
inline int32_t sbyte(uint32_t v, unsigned k) { return static_cast<int8_t>(v >> (8 * k)); }

template <class T>
constexpr T clamp_to(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}
inline int64_t sat32(int64_t v) { return clamp_to<int64_t>(v, INT32_MIN, INT32_MAX); }
inline int32_t sat16(int32_t v) { return clamp_to<int32_t>(v, -32768, 32767); }
inline uint32_t pack16(int32_t hi, int32_t lo) {
  return (static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF);
}
inline uint32_t sat_add32(uint32_t a, uint32_t b) {
  return u32(sat32(int64_t{s32(a)} + s32(b)));
}
inline uint32_t sat_sub32(uint32_t a, uint32_t b) {
  return u32(sat32(int64_t{s32(a)} - s32(b)));
}

// ---- the operations -------------------------------------------------------------------------------
// Integer (integer.cpp).
void run(CpuState& s, const op::Alu& o);
void run(CpuState& s, const op::AluImm& o);
void run(CpuState& s, const op::AddU5& o);
void run(CpuState& s, const op::AddU5X& o);
void run(CpuState& s, const op::SubU5& o);
void run(CpuState& s, const op::Unary& o);
void run(CpuState& s, const op::ExtField& o);
void run(CpuState& s, const op::CmpLong& o);
void run(CpuState& s, const op::CmpLtL& o);
void run(CpuState& s, const op::Shr2& o);
void run(CpuState& s, const op::Shru2& o);
void run(CpuState& s, const op::BitField& o);
void run(CpuState& s, const op::BitFieldRange& o);
void run(CpuState& s, const op::BitFieldReg& o);
void run(CpuState& s, const op::Dmv& o);
void run(CpuState& s, const op::ShruLong& o);
void run(CpuState& s, const op::ShruLongReg& o);
void run(CpuState& s, const op::ShrLong& o);
void run(CpuState& s, const op::ShrLongReg& o);
void run(CpuState& s, const op::ShlLong& o);
void run(CpuState& s, const op::ShlLongReg& o);
void run(CpuState& s, const op::ShlLongPair& o);
void run(CpuState& s, const op::ShlLongPairReg& o);
void run(CpuState& s, const op::SubXSrc1& o);
void run(CpuState& s, const op::SatAdd& o);
void run(CpuState& s, const op::SatSub& o);
void run(CpuState& s, const op::Sat& o);
void run(CpuState& s, const op::Norm& o);
void run(CpuState& s, const op::Lmbd& o);
void run(CpuState& s, const op::Shfl3& o);
void run(CpuState& s, const op::AddSub& o);
void run(CpuState& s, const op::AddSub2& o);
void run(CpuState& s, const op::DpackX2& o);
void run(CpuState& s, const op::Dpack2& o);
void run(CpuState& s, const op::Subu& o);
void run(CpuState& s, const op::Addu& o);
void run(CpuState& s, const op::SubLong& o);
void run(CpuState& s, const op::AddLong& o);
void run(CpuState& s, const op::AddS5Long& o);
void run(CpuState& s, const op::SubS5Long& o);
void run(CpuState& s, const op::AddScaled& o);
void run(CpuState& s, const op::SubScaled& o);

// Multiply and the other .M operations (multiply.cpp).
void run(CpuState& s, const op::Mpy& o);
void run(CpuState& s, const op::Mpyi& o);
void run(CpuState& s, const op::Mpyid& o);
void run(CpuState& s, const op::Mvd& o);
void run(CpuState& s, const op::Xpnd4& o);
void run(CpuState& s, const op::Xpnd2& o);
void run(CpuState& s, const op::Bitc4& o);
void run(CpuState& s, const op::Bitr& o);
void run(CpuState& s, const op::Shuffle& o);
void run(CpuState& s, const op::MpyWide& o);
void run(CpuState& s, const op::Mpy32& o);
void run(CpuState& s, const op::MpyLi& o);
void run(CpuState& s, const op::Mpyhi& o);
void run(CpuState& s, const op::Smpy32& o);
void run(CpuState& s, const op::Mpy32su& o);
void run(CpuState& s, const op::Mpy32ss& o);
void run(CpuState& s, const op::Mpy32us& o);
void run(CpuState& s, const op::Dotp2& o);
void run(CpuState& s, const op::Cmpyr1& o);
void run(CpuState& s, const op::Cmpyr& o);
void run(CpuState& s, const op::Avg2& o);
void run(CpuState& s, const op::AvgU4& o);
void run(CpuState& s, const op::SShvl& o);
void run(CpuState& s, const op::SShvr& o);
void run(CpuState& s, const op::Dotpn2& o);
void run(CpuState& s, const op::Dotpsu4& o);
void run(CpuState& s, const op::Dotprsu2& o);
void run(CpuState& s, const op::Dotpu4& o);
void run(CpuState& s, const op::Dotpnrsu2& o);
void run(CpuState& s, const op::Ddotp2& o);
void run(CpuState& s, const op::Ddotp2r& o);
void run(CpuState& s, const op::Ddotp4& o);
void run(CpuState& s, const op::Mpyhir& o);
void run(CpuState& s, const op::Mpylir& o);
void run(CpuState& s, const op::Mpyu4& o);
void run(CpuState& s, const op::Mpysu4& o);
void run(CpuState& s, const op::Mpy2& o);
void run(CpuState& s, const op::Mpy2ir& o);
void run(CpuState& s, const op::Smpy2& o);
void run(CpuState& s, const op::Gmpy4& o);
void run(CpuState& s, const op::Gmpy& o);
void run(CpuState& s, const op::Xormpy& o);
void run(CpuState& s, const op::Cmpy& o);
void run(CpuState& s, const op::RotL& o);

// Floating point (float.cpp).
void run(CpuState& s, const op::FloatBin& o);
void run(CpuState& s, const op::FloatCvt& o);
void run(CpuState& s, const op::FloatBinDp& o);
void run(CpuState& s, const op::Rcpdp& o);
void run(CpuState& s, const op::Rsqrdp& o);
void run(CpuState& s, const op::AbsDp& o);
// The float kinds of Unary (RCPSP, RSQRSP, ABSSP) as value functions, for the Unary table.
uint32_t rcpsp(uint32_t x);
uint32_t rsqrsp(uint32_t x);
uint32_t abssp(uint32_t x);

}  // namespace units
}  // namespace quimbo::cpu
