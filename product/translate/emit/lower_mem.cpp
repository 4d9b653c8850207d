// The loads and stores through the memory routines (xl_load, xl_store, xl_load_dw,
// xl_store_dw), and the address arithmetic of the D unit. Each mirrors its interpreter handler
// (memory.cpp, integer.cpp): the same address generation and write-back, loaded values due five
// cycles after issue, stores at once with the source as it was before the packet.
//
// A predicated access calls its routine only where the predicate holds, so an access that does
// not execute cannot fault; the shape tests the fault record after the packet.
//
// Addresses are linear: the circular addressing that AMR selects is not lowered, so code may
// run translated only while AMR is 0 (every register linear).
#include "cpu/isa/addressing.hpp"
#include "translate/emit/lower.hpp"
#include "translate/emit/lowerings.hpp"

namespace quimbo::translate {

namespace op = cpu::op;
using V = llvm::Value*;

namespace {

constexpr uint64_t kLoadDelay = 4;

CallCategory category(const Slot& s) { return s.pred != nullptr ? CallCategory::Guarded : CallCategory::Memory; }

V load_word(Slot& s, uint8_t kind, V addr) {
  Emitter& e = s.e;
  return e.call_helper_guarded(category(s), s.pred, "xl_load",
                               {e.mem_object(), e.mem_fault(), e.iconst32(kind), addr}, e.ir().getInt32Ty());
}

// A store through a routine cannot be rolled back by the NaN deopt exit: leave before it when a
// NaN was seen, and flag no NaN after it.
void before_routine_store(Emitter& e) {
  e.test_nan_flag();
  e.nan_flagging = false;
}

void store_word(Slot& s, uint8_t kind, V addr, V value) {
  Emitter& e = s.e;
  before_routine_store(e);
  e.call_helper_guarded(category(s), s.pred, "xl_store",
                        {e.mem_object(), e.mem_fault(), e.iconst32(kind), addr, value}, nullptr);
}

// Both words of a pair: the low word to reg, the high word to reg + 1.
void load_pair(Slot& s, unsigned side, unsigned reg, bool aligned, V addr) {
  Emitter& e = s.e;
  V v = e.call_helper_guarded(category(s), s.pred, "xl_load_dw",
                              {e.mem_object(), e.mem_fault(), e.iconst32(aligned ? 1 : 0), addr},
                              e.ir().getInt64Ty());
  s.put_pair64(side, reg, v, kLoadDelay);
}

void store_pair(Slot& s, unsigned side, unsigned reg, bool aligned, V addr) {
  Emitter& e = s.e;
  V lo = s.reg(side, reg), hi = s.reg(side, (reg + 1) & 31);
  before_routine_store(e);
  e.call_helper_guarded(category(s), s.pred, "xl_store_dw",
                        {e.mem_object(), e.mem_fault(), e.iconst32(aligned ? 1 : 0), addr, lo, hi}, nullptr);
}

template <class O>
V single_address(Slot& s, const O& o, unsigned base_side) {
  return lower_address(s.e, s.cycle, base_side, o.base & 31u, o.offset, o.r_bit, o.mode, cpu::access_scale(o.op),
                       s.pred);
}

// The double-word forms take the offset as a register only by the mode, scaled by 8 when the
// instruction scales it (LDDW, STDW, LDNDW / STNDW with sc), else by 1.
template <class O>
V double_address(Slot& s, const O& o, bool scaled) {
  return lower_address(s.e, s.cycle, side_no(o.base_side), o.base & 31u, o.offset, false, o.mode, scaled ? 8 : 1,
                       s.pred);
}

}  // namespace

Lowered lower(Slot& s, const op::Load& o) {
  V addr = single_address(s, o, side_no(o.side));
  s.put(side_no(o.side), o.dst, load_word(s, o.op, addr), kLoadDelay);
  return {};
}

Lowered lower(Slot& s, const op::LoadX& o) {
  V addr = single_address(s, o, side_no(o.base_side));
  s.put(side_no(o.dst_side), o.dst, load_word(s, o.op, addr), kLoadDelay);
  return {};
}

Lowered lower(Slot& s, const op::Store& o) {
  V addr = single_address(s, o, side_no(o.side));
  store_word(s, o.op, addr, s.reg(side_no(o.side), o.src));
  return {};
}

Lowered lower(Slot& s, const op::StoreX& o) {
  V addr = single_address(s, o, side_no(o.base_side));
  store_word(s, o.op, addr, s.reg(side_no(o.src_side), o.src));
  return {};
}

Lowered lower(Slot& s, const op::LdDw& o) {
  load_pair(s, side_no(o.data_side), o.dst & 31u, true, double_address(s, o, true));
  return {};
}

Lowered lower(Slot& s, const op::LdNdw& o) {
  load_pair(s, side_no(o.data_side), o.dst & 31u, false, double_address(s, o, o.sc));
  return {};
}

Lowered lower(Slot& s, const op::StDw& o) {
  store_pair(s, side_no(o.data_side), o.src & 31u, true, double_address(s, o, true));
  return {};
}

Lowered lower(Slot& s, const op::StNdw& o) {
  store_pair(s, side_no(o.data_side), o.src & 31u, false, double_address(s, o, o.sc));
  return {};
}

Lowered lower(Slot& s, const op::DwStack& o) {
  // The compact double-word accesses relative to B15, their offset counting words; the pair is
  // always aligned to 8.
  V addr = lower_address(s.e, s.cycle, 1, cpu::kStackBase, o.offset, false, o.mode, cpu::kStackOffsetScale, s.pred);
  const unsigned side = side_no(o.data_side), reg = o.reg & 31u;
  if (o.is_load) {
    load_pair(s, side, reg, true, addr);
  } else {
    store_pair(s, side, reg, true, addr);
  }
  return {};
}

Lowered lower(Slot& s, const op::AddScaled& o) {
  auto& b = s.ir();
  V base = s.reg(side_no(o.base_side), o.src2 & 31u);
  V index = o.index.is_reg() ? s.reg(side_no(o.side), o.index.value & 31u) : s.e.iconst32(o.index.value);
  s.put(side_no(o.side), o.dst, b.CreateAdd(base, b.CreateMul(index, s.e.iconst32(o.scale))));
  return {};
}

Lowered lower(Slot& s, const op::SubScaled& o) {
  auto& b = s.ir();
  const unsigned side = side_no(o.side);
  V base = s.reg(side, o.src2 & 31u);
  V index = o.index.is_reg() ? s.reg(side, o.index.value & 31u) : s.e.iconst32(o.index.value);
  s.put(side, o.dst, b.CreateSub(base, b.CreateMul(index, s.e.iconst32(o.scale))));
  return {};
}

}  // namespace quimbo::translate
