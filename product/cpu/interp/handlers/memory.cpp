// Loads, stores and address generation.
//
// Loaded values land five cycles after issue and base write-backs one cycle after issue, through
// the pending-write queue; stores reach memory at once, while their packet executes (the step
// runs a packet's stores after its other slots, so the packet's loads see memory as it was).
// Misaligned half-word, word and aligned double-word accesses never fault: they are recorded in
// the memory map's probes and aligned down. Byte accesses and the non-aligned forms (LDNW, STNW,
// LDNDW, STNDW) use the address as it is.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "cpu/interp/handlers/handlers.hpp"
#include "cpu/interp/handlers/unit_ops.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/decode_cache.hpp"

namespace quimbo::cpu {
namespace {

constexpr uint32_t kLoadLatency = 5;
constexpr uint32_t kWriteBackLatency = 1;
constexpr unsigned kSideB = 1;
constexpr unsigned kStackPointer = kStackBase;

// Aligns a double-word address down to 8, recording it when it was not.
uint32_t align_double(const MemoryMap& mem, uint32_t addr, bool is_store) {
  if (addr & 7) {
    mem.note_misaligned(addr, is_store);
    addr &= ~7u;
  }
  return addr;
}

// Reads the pair at addr (low word first) and queues both words into (side, reg), (side, reg+1).
ExecResult load_pair(CpuState& s, const MemoryMap& mem, uint32_t addr, unsigned side, unsigned reg) {
  const auto lo = mem.read_u32(addr);
  if (!lo) return std::unexpected(lo.error());
  const auto hi = mem.read_u32(addr + 4);
  if (!hi) return std::unexpected(hi.error());
  s.queue_write(side, reg, *lo, kLoadLatency);
  s.queue_write(side, (reg + 1) & 31, *hi, kLoadLatency);
  return {};
}

// Writes (side, reg) at addr and then (side, reg+1) at addr + 4; the second write only after
// the first succeeded.
ExecResult store_pair(const CpuState& s, MemoryMap& mem, uint32_t addr, unsigned side, unsigned reg) {
  const uint32_t lo = s.read_reg(side, reg);
  const uint32_t hi = s.read_reg(side, (reg + 1) & 31);
  if (auto r = mem.write_u32(addr, lo); !r) return r;
  return mem.write_u32(addr + 4, hi);
}

// The bodies of address_gen, load_value and store_value, inlined into the hot handlers.
[[gnu::always_inline]] inline uint32_t address_of(CpuState& s, unsigned base_side, unsigned base, uint32_t offset,
                                                  bool r_bit, uint8_t mode, uint8_t kind) {
  const uint32_t b = s.read_reg(base_side, base);
  const uint32_t o = offset_is_register(mode, r_bit) ? s.read_reg(base_side, offset & 31) : offset;
  const uint32_t a = modified_address(s.amr, base_side, base, b, o, mode, access_scale(kind));
  if (writes_back(mode)) {
    s.queue_write(base_side, base, a, kWriteBackLatency);
    return accesses_old_base(mode) ? b : a;
  }
  return a;
}

[[gnu::always_inline]] inline MemResult<uint32_t> load_of(const MemoryMap& mem, uint8_t kind, uint32_t addr) {
  switch (kind) {
    case 0: {
      const auto v = mem.read_u8(addr);
      if (!v) return std::unexpected(v.error());
      return uint32_t(int32_t(int8_t(*v)));
    }
    case 1: {
      const auto v = mem.read_u8(addr);
      if (!v) return std::unexpected(v.error());
      return uint32_t{*v};
    }
    case 2:
    case 3: {
      if (addr & 1) {
        mem.note_misaligned(addr, false);
        addr &= ~1u;
      }
      const auto v = mem.read_u16(addr);
      if (!v) return std::unexpected(v.error());
      return kind == 2 ? uint32_t(int32_t(int16_t(*v))) : uint32_t{*v};
    }
    case 4:
      if (addr & 3) {
        mem.note_misaligned(addr, false);
        addr &= ~3u;
      }
      return mem.read_u32(addr);
    case 12:
      return mem.read_u32(addr);
    default:
      return 0u;
  }
}

[[gnu::always_inline]] inline MemResult<void> store_of(MemoryMap& mem, uint8_t kind, uint32_t addr, uint32_t value) {
  switch (kind) {
    case 5:
      return mem.write_u8(addr, value);
    case 6:
      if (addr & 1) {
        mem.note_misaligned(addr, true);
        addr &= ~1u;
      }
      return mem.write_u16(addr, value);
    case 7:
      if (addr & 3) {
        mem.note_misaligned(addr, true);
        addr &= ~3u;
      }
      return mem.write_u32(addr, value);
    case 13:
      return mem.write_u32(addr, value);
    default:
      return {};
  }
}

// ---- the forms chosen at resolution ------------------------------------------------------------
// A single load or store whose access kind, offset form (constant or register) and write-back
// are fixed when its slot is resolved: the address needs no test of the mode's offset and
// write-back bits and the access no switch on its kind. They do what exec_load and exec_store do.
template <uint8_t Kind, bool RegOffset, bool WriteBack>
[[gnu::always_inline]] inline uint32_t address_as(CpuState& s, const OperandLayout& l) {
  const uint32_t b = s.read_reg(l.base_side, l.base);
  const uint32_t o = RegOffset ? s.read_reg(l.base_side, l.offset & 31) : l.offset;
  const uint32_t a = modified_address(s.amr, l.base_side, l.base, b, o, l.mode, access_scale(Kind));
  if constexpr (WriteBack) {
    s.queue_write(l.base_side, l.base, a, kWriteBackLatency);
    return accesses_old_base(l.mode) ? b : a;
  } else {
    return a;
  }
}

template <uint8_t Kind, bool RegOffset, bool WriteBack>
ExecResult load_as(CpuState& s, MemoryMap& mem, const ResolvedInsn& in) {
  const OperandLayout& l = in.layout;
  const uint32_t addr = address_as<Kind, RegOffset, WriteBack>(s, l);
  const auto v = load_of(mem, Kind, addr);
  if (!v) [[unlikely]]
    return std::unexpected(v.error());
  s.queue_write(l.reg_side, l.reg, *v, kLoadLatency);
  return {};
}

template <uint8_t Kind, bool RegOffset, bool WriteBack>
ExecResult store_as(CpuState& s, MemoryMap& mem, const ResolvedInsn& in) {
  const OperandLayout& l = in.layout;
  const uint32_t addr = address_as<Kind, RegOffset, WriteBack>(s, l);
  return store_of(mem, Kind, addr, s.read_reg(l.reg_side, l.reg));
}

// LDDW / LDNDW: kind 8 (scaled) or 0 (LDNDW in bytes); the r bit plays no part.
template <uint8_t Kind, bool RegOffset, bool WriteBack>
ExecResult double_load_as(CpuState& s, MemoryMap& mem, const ResolvedInsn& in) {
  const OperandLayout& l = in.layout;
  uint32_t addr = address_as<Kind, RegOffset, WriteBack>(s, l);
  if (l.aligned) addr = align_double(mem, addr, false);
  return load_pair(s, mem, addr, l.reg_side, l.reg);
}

// The four forms of one kind, indexed by 2 * register offset + write-back.
using Forms = std::array<Handler, 4>;
template <template <uint8_t, bool, bool> class F, uint8_t Kind>
constexpr Forms forms_of() {
  return {F<Kind, false, false>::run, F<Kind, false, true>::run, F<Kind, true, false>::run,
          F<Kind, true, true>::run};
}
template <uint8_t K, bool R, bool W>
struct LoadForm {
  static constexpr Handler run = &load_as<K, R, W>;
};
template <uint8_t K, bool R, bool W>
struct StoreForm {
  static constexpr Handler run = &store_as<K, R, W>;
};
template <uint8_t K, bool R, bool W>
struct DoubleLoadForm {
  static constexpr Handler run = &double_load_as<K, R, W>;
};

// By access kind (kAccessScale's codes); empty rows keep the general handler.
constexpr std::array<Forms, 14> kLoadForms = {forms_of<LoadForm, 0>(), forms_of<LoadForm, 1>(),
                                              forms_of<LoadForm, 2>(), forms_of<LoadForm, 3>(),
                                              forms_of<LoadForm, 4>(), Forms{}, Forms{}, Forms{}, Forms{},
                                              Forms{}, Forms{}, Forms{}, forms_of<LoadForm, 12>(), Forms{}};
constexpr std::array<Forms, 14> kStoreForms = {Forms{}, Forms{}, Forms{}, Forms{}, Forms{},
                                               forms_of<StoreForm, 5>(), forms_of<StoreForm, 6>(),
                                               forms_of<StoreForm, 7>(), Forms{}, Forms{}, Forms{}, Forms{},
                                               Forms{}, forms_of<StoreForm, 13>()};
constexpr std::array<Forms, 14> kDoubleLoadForms = {forms_of<DoubleLoadForm, 0>(), Forms{}, Forms{}, Forms{},
                                                    Forms{}, Forms{}, Forms{}, Forms{},
                                                    forms_of<DoubleLoadForm, kDoubleWordKind>(), Forms{},
                                                    Forms{}, Forms{}, Forms{}, Forms{}};

}  // namespace

uint32_t address_gen(CpuState& s, unsigned base_side, unsigned base, uint32_t offset, bool r_bit,
                     uint8_t mode, uint8_t kind) {
  return address_of(s, base_side, base, offset, r_bit, mode, kind);
}

MemResult<uint32_t> load_value(const MemoryMap& mem, uint8_t kind, uint32_t addr) { return load_of(mem, kind, addr); }

MemResult<void> store_value(MemoryMap& mem, uint8_t kind, uint32_t addr, uint32_t value) {
  return store_of(mem, kind, addr, value);
}

ExecResult exec_load(CpuState& s, MemoryMap& mem, const ResolvedInsn& in) {
  const OperandLayout& l = in.layout;
  if (!in.op.is<op::Load>() && !in.op.is<op::LoadX>())
    unreachable_handler("load handler called for non-load op");
  const uint32_t addr = address_of(s, l.base_side, l.base, l.offset, l.r_bit, l.mode, l.kind);
  const auto v = load_of(mem, l.kind, addr);
  if (!v) return std::unexpected(v.error());
  s.queue_write(l.reg_side, l.reg, *v, kLoadLatency);
  return {};
}

ExecResult exec_store(CpuState& s, MemoryMap& mem, const ResolvedInsn& in) {
  const OperandLayout& l = in.layout;
  if (!in.op.is<op::Store>() && !in.op.is<op::StoreX>())
    unreachable_handler("store handler called for non-store op");
  const uint32_t addr = address_of(s, l.base_side, l.base, l.offset, l.r_bit, l.mode, l.kind);
  // The write-back is only queued: the source still reads its value from before this packet.
  return store_of(mem, l.kind, addr, s.read_reg(l.reg_side, l.reg));
}

ExecResult exec_double_load(CpuState& s, MemoryMap& mem, const ResolvedInsn& in) {
  const OperandLayout& l = in.layout;
  if (!in.op.is<op::LdDw>() && !in.op.is<op::LdNdw>())
    unreachable_handler("double-load handler called for non-double-load op");
  uint32_t addr = address_of(s, l.base_side, l.base, l.offset, false, l.mode, l.kind);
  if (l.aligned) addr = align_double(mem, addr, false);
  return load_pair(s, mem, addr, l.reg_side, l.reg);
}

ExecResult exec_double_store(CpuState& s, MemoryMap& mem, const ResolvedInsn& in) {
  const OperandLayout& l = in.layout;
  if (!in.op.is<op::StDw>() && !in.op.is<op::StNdw>())
    unreachable_handler("double-store handler called for non-double-store op");
  uint32_t addr = address_of(s, l.base_side, l.base, l.offset, false, l.mode, l.kind);
  if (l.aligned) addr = align_double(mem, addr, true);
  return store_pair(s, mem, addr, l.reg_side, l.reg);
}

ExecResult exec_d_unit(CpuState& s, MemoryMap& mem, const ResolvedInsn& in) {
  const auto* d = in.op.get_if<op::DwStack>();
  if (d == nullptr) return exec_d_unit_ops(s, mem, in);  // the computing operations of the unit
  // The compact double-word accesses relative to B15, offset in words.
  const uint32_t sp = s.read_reg(kSideB, kStackPointer);
  const uint32_t offset = d->offset;
  const uint32_t o = offset_is_register(d->mode, false) ? s.read_reg(kSideB, offset & 31) : offset;
  const uint32_t a = modified_address(s.amr, kSideB, kStackPointer, sp, o, d->mode, kStackOffsetScale);
  uint32_t addr = a;
  if (writes_back(d->mode)) {
    s.queue_write(kSideB, kStackPointer, a, kWriteBackLatency);
    if (accesses_old_base(d->mode)) addr = sp;
  }
  addr = align_double(mem, addr, !d->is_load);
  const unsigned side = static_cast<unsigned>(d->data_side) & 1;
  if (d->is_load) return load_pair(s, mem, addr, side, d->reg & 31);
  return store_pair(s, mem, addr, side, d->reg & 31);
}

Handler memory_form(HandlerId id, const OperandLayout& l) {
  const std::array<Forms, 14>* table = nullptr;
  bool r_bit = l.r_bit;
  switch (id) {
    case HandlerId::Load: table = &kLoadForms; break;
    case HandlerId::Store: table = &kStoreForms; break;
    case HandlerId::DoubleLoad: table = &kDoubleLoadForms, r_bit = false; break;
    default: return nullptr;
  }
  if (l.kind >= table->size()) return nullptr;
  const unsigned form = 2 * unsigned(offset_is_register(l.mode, r_bit)) + unsigned(writes_back(l.mode));
  return (*table)[l.kind][form];
}

ExecResult exec_not_implemented(const ResolvedInsn& in) {
  return std::unexpected(CpuFault::decode(in.pc, in.word, kExecutionNotImplemented));
}

void unreachable_handler(const char* what) {
  std::fprintf(stderr, "internal error: entered unreachable code: %s\n", what);
  std::abort();
}

}  // namespace quimbo::cpu
