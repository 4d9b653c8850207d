#include "cpu/interp/decode_cache.hpp"

#include <algorithm>

#include "cpu/interp/handlers/handlers.hpp"
#include "cpu/interp/handlers/unit_ops.hpp"
#include "cpu/isa/decode.hpp"
#include "cpu/isa/addressing.hpp"
#include "cpu/isa/decode32.hpp"
#include "cpu/isa/listing.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"

namespace quimbo::cpu {

namespace {
constexpr std::size_t kInitialCacheBuckets = 1024;
}  // namespace

void packet_add_ref(DecodedPacket* p) noexcept { ++p->refs; }
void packet_release(DecodedPacket* p) noexcept {
  if (--p->refs == 0) delete p;
}

namespace {

// The handler of a slot that did not decode: executing it raises its decode fault.
ExecResult raise_decode_fault(CpuState&, MemoryMap&, const ResolvedInsn& insn) {
  return std::unexpected(insn.fault());
}

constexpr uint8_t side_bit(Side s) { return static_cast<uint8_t>(s) & 1; }

// A single load or store: base and data register, each on its side.
template <class T>
OperandLayout single_access_layout(const T& o, uint8_t data, Side base_side, Side data_side) {
  return {.offset = o.offset, .kind = o.op, .reg = uint8_t(data & 31), .reg_side = side_bit(data_side),
          .base = uint8_t(o.base & 31), .base_side = side_bit(base_side), .mode = o.mode, .r_bit = o.r_bit};
}

// A double word: kind 8 scales the offset by 8 (LDDW, STDW, and LDNDW / STNDW with sc); kind 0
// takes it in bytes (LDNDW / STNDW without sc).
template <class T>
OperandLayout double_access_layout(const T& o, uint8_t data, bool scaled, bool aligned) {
  return {.offset = o.offset, .kind = uint8_t(scaled ? kDoubleWordKind : 0), .reg = uint8_t(data & 31),
          .reg_side = side_bit(o.data_side), .base = uint8_t(o.base & 31), .base_side = side_bit(o.base_side),
          .mode = o.mode, .aligned = aligned};
}

OperandLayout layout_of(const InsnOp& op) {
  switch (op.tag()) {
    case OpTag::Nop: {
      const auto& o = op.as<op::Nop>();
      return {.idle = o.cycles == 0 ? uint8_t{0} : static_cast<uint8_t>(o.cycles - 1)};
    }
    case OpTag::Mvk: {
      const auto& o = op.as<op::Mvk>();
      return {.cst = o.cst, .reg = uint8_t(o.dst & 31), .reg_side = side_bit(o.side)};
    }
    case OpTag::Mvkh: {
      const auto& o = op.as<op::Mvkh>();
      return {.cst = o.cst, .reg = uint8_t(o.dst & 31), .reg_side = side_bit(o.side)};
    }
    case OpTag::Load: {
      const auto& o = op.as<op::Load>();
      return single_access_layout(o, o.dst, o.side, o.side);
    }
    case OpTag::LoadX: {
      const auto& o = op.as<op::LoadX>();
      return single_access_layout(o, o.dst, o.base_side, o.dst_side);
    }
    case OpTag::Store: {
      const auto& o = op.as<op::Store>();
      return single_access_layout(o, o.src, o.side, o.side);
    }
    case OpTag::StoreX: {
      const auto& o = op.as<op::StoreX>();
      return single_access_layout(o, o.src, o.base_side, o.src_side);
    }
    case OpTag::LdNdw: {
      const auto& o = op.as<op::LdNdw>();
      return double_access_layout(o, o.dst, o.sc, false);
    }
    case OpTag::StNdw: {
      const auto& o = op.as<op::StNdw>();
      return double_access_layout(o, o.src, o.sc, false);
    }
    case OpTag::LdDw: {
      const auto& o = op.as<op::LdDw>();
      return double_access_layout(o, o.dst, true, true);
    }
    case OpTag::StDw: {
      const auto& o = op.as<op::StDw>();
      return double_access_layout(o, o.src, true, true);
    }
    case OpTag::FloatBin: {
      const auto& o = op.as<op::FloatBin>();
      return {.reg = uint8_t(o.dst & 31), .reg_side = side_bit(o.side), .src1 = uint8_t(o.src1 & 31),
              .src2 = uint8_t(o.src2 & 31), .cross = o.cross};
    }
    case OpTag::BNopDisp:
      return {.false_idle = uint8_t(std::min<uint32_t>(op.as<op::BNopDisp>().cycles, kMaxNopCount))};
    case OpTag::BNopReg:
      return {.false_idle = uint8_t(std::min<uint32_t>(op.as<op::BNopReg>().n, kMaxNopCount))};
    case OpTag::SpLoop:
      return {.own_condition = op.as<op::SpLoop>().cond.has_value()};
    default:
      return {};
  }
}

ResolvedInsn unimplemented_slot(const CpuFault& fault) {
  ResolvedInsn r;
  r.handler = &raise_decode_fault;
  r.cls = InsnClass::Unimplemented;
  r.pc = fault.pc();
  r.word = fault.word;
  r.fault_detail = fault.detail();
  return r;
}

// Slots keyed 0 (everything but stores), 1 (.D1 stores), 2 (.D2 stores), sorted stably.
std::optional<std::array<uint8_t, kMaxPacketSlots>> order_from_keys(const uint8_t* keys, std::size_t n) {
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) any |= keys[i] != 0;
  if (!any) return std::nullopt;
  std::array<uint8_t, kMaxPacketSlots> order{};
  std::size_t k = 0;
  bool identity = true;
  for (uint8_t key = 0; key <= 2; ++key) {
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i] != key) continue;
      identity &= (i == k);
      order[k++] = static_cast<uint8_t>(i);
    }
  }
  if (identity) return std::nullopt;
  return order;
}

uint8_t store_key(const InsnOp& op, const std::optional<UnitSide>& unit) {
  if (!is_store(op) || !unit || unit->unit != FuncUnit::D) return 0;
  return static_cast<uint8_t>(unit->side + 1);
}

// The operations a replay from the loop buffer passes over: the loop's own control and NOPs
// (their cycles are the buffer's timing).
constexpr bool no_replay(OpTag tag) {
  return tag == OpTag::Nop || tag == OpTag::SpLoop || tag == OpTag::SpKernel || tag == OpTag::SpMask;
}

// SPMASK bit of a unit and side: L1, L2, S1, S2, D1, D2, M1, M2.
constexpr uint8_t kMaskBase[4] = {/*S*/ 2, /*L*/ 0, /*D*/ 4, /*M*/ 6};

std::expected<DecodedPacket*, CpuFault> build_packet(const ExecutePacket& ep) {
  auto* p = new DecodedPacket;
  p->slots = ep.slots;
  p->next_pc = ep.next_pc;
  const std::size_t n = ep.slots.size();
  p->count = static_cast<uint8_t>(n);
  uint8_t keys[kMaxPacketSlots] = {};
  std::optional<UnitSide> units[kMaxPacketSlots];
  uint8_t spmask = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const FetchSlot& slot = ep.slots[i];
    const DecodedSlot d = decode_slot_with_unit(slot);
    const auto& insn = d.insn;
    units[i] = d.unit;
    if (insn) {
      p->insns[i] = resolve_insn(*insn, slot.pc, slot.word);
      keys[i] = store_key(insn->op, d.unit);
      if (const auto* m = insn->op.get_if<op::SpMask>()) spmask |= m->mask;
    } else if (insn.error().is_decode()) {
      p->insns[i] = unimplemented_slot(insn.error());
    } else {
      delete p;
      return std::unexpected(insn.error());
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const ResolvedInsn& in = p->insns[i];
    if (in.cls == InsnClass::Load && ep.slots[i].prot) p->prot_load = true;
    if (in.unimplemented() || no_replay(in.op.tag())) p->replay_skip |= static_cast<uint16_t>(1u << i);
    else ++p->work;
  }
  p->order = order_from_keys(keys, n);
  if (spmask != 0) {
    for (std::size_t i = 0; i < n && i < 16; ++i) {
      const auto& cls = units[i];
      if (!cls) continue;
      const unsigned bit = kMaskBase[static_cast<uint8_t>(cls->unit) & 3] + cls->side;
      if (spmask & (1u << bit)) p->masked |= static_cast<uint16_t>(1u << i);
    }
  }
  p->refs = 1;
  return p;
}

template <class Source>
std::expected<SharedPacket, CpuFault> decode_uncached(const Source& src, uint32_t pc) {
  auto ep = fetch_execute_packet(src, pc);
  if (!ep) return std::unexpected(ep.error());
  auto p = build_packet(*ep);
  if (!p) return std::unexpected(p.error());
  return SharedPacket::adopt(*p);
}

}  // namespace

std::optional<std::array<uint8_t, kMaxPacketSlots>> packet_exec_order(std::span<const FetchSlot> slots) {
  if (slots.empty()) return std::nullopt;
  uint8_t keys[kMaxPacketSlots] = {};
  const std::size_t n = std::min(slots.size(), kMaxPacketSlots);
  for (std::size_t i = 0; i < n; ++i) {
    const DecodedSlot d = decode_slot_with_unit(slots[i]);
    if (d.insn) keys[i] = store_key(d.insn->op, d.unit);
  }
  return order_from_keys(keys, n);
}

ResolvedInsn resolve_insn(const Insn& insn, uint32_t pc, uint32_t word) {
  ResolvedInsn r;
  r.op = insn.op;
  r.pred_z = insn.z;
  r.pred_creg = insn.z == Pred::kAbsentZ ? 0 : insn.creg;
  r.text = mnemonic(insn.op);
  r.handler_id = handler_for(insn.op);
  r.handler = handler_of(r.handler_id);
  r.cls = handler_rule(insn.op.tag()).cls;
  r.layout = layout_of(insn.op);
  // The hot families run a form fixed to the slot's operands where one exists.
  if (const Handler form = memory_form(r.handler_id, r.layout)) r.handler = form;
  else if (const Handler direct = unit_form(r.handler_id, insn.op)) r.handler = direct;
  r.pc = pc;
  r.word = word;
  return r;
}

std::expected<SharedPacket, CpuFault> decode_packet(const MemoryMap& mem, uint32_t pc) {
  return decode_uncached(mem, pc);
}
std::expected<SharedPacket, CpuFault> decode_packet(const CodeBytes& code, uint32_t pc) {
  return decode_uncached(code, pc);
}

namespace {
void clear_decode_front(CpuState& st) {
  st.decode_front.invalidate();
  st.decode_front.map_size = st.decode_cache.size();
}
}  // namespace

std::expected<CachedPacket, CpuFault> decode_packet_cached(CpuState& st, MemoryMap& mem, uint32_t pc) {
  // A moved code epoch means bytes decoded earlier may have changed: start over.
  if (st.decode_epoch != mem.code_epoch()) {
    if (!st.decode_cache.empty()) {
      st.decode_cache.clear();
      ++st.decode_flushes;
    }
    st.decode_epoch = mem.code_epoch();
    clear_decode_front(st);
  }
  // A map whose size moved behind the front table's back may have dropped its packets.
  if (st.decode_front.map_size != st.decode_cache.size()) clear_decode_front(st);
  if (auto it = st.decode_cache.find(pc); it != st.decode_cache.end()) {
    st.decode_front.insert(pc, it->second.get());
    return CachedPacket{it->second, true};
  }

  auto packet = decode_uncached(mem, pc);
  if (!packet) return std::unexpected(packet.error());
  const DecodedPacket& p = **packet;

  // Only packets wholly inside mapped memory are cached (the fetch reads zeros just past the
  // end of a mapping; those bytes may be mapped later).
  for (const FetchSlot& s : p.slots) {
    if (!mem.range_mapped(s.pc, s.size)) return CachedPacket{std::move(*packet), false};
  }

  // Mark the fetch packets that hold the packet as code, so that a write to them moves the
  // epoch.
  uint32_t lo = pc & ~0x1Fu;
  uint64_t hi = uint64_t{pc | 0x1Fu} + 1;
  for (const FetchSlot& s : p.slots) {
    lo = std::min(lo, s.pc & ~0x1Fu);
    hi = std::max(hi, uint64_t{s.pc | 0x1Fu} + 1);
  }
  mem.mark_code_range(lo, hi);
  ++st.decode_misses;

  // Room for a module's worth of packets up front, so that filling the cache does not rehash
  // over and over (a flush keeps the buckets).
  if (st.decode_cache.bucket_count() < kInitialCacheBuckets) st.decode_cache.reserve(kInitialCacheBuckets);
  st.decode_cache.insert_or_assign(pc, *packet);
  st.decode_front.map_size = st.decode_cache.size();
  st.decode_front.insert(pc, packet->get());
  return CachedPacket{std::move(*packet), true};
}

std::expected<SharedPacket, CpuFault> decoded_packet_at(CpuState& st, MemoryMap& mem, uint32_t pc) {
  auto r = decode_packet_cached(st, mem, pc);
  if (!r) return std::unexpected(r.error());
  return std::move(r->packet);
}

}  // namespace quimbo::cpu
