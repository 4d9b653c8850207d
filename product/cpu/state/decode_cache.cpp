#include "cpu/state/decode_cache.hpp"

#include <algorithm>

#include "cpu/insn/decode.hpp"
#include "cpu/insn/addressing.hpp"
#include "cpu/insn/decode32.hpp"
#include "cpu/insn/listing.hpp"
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
      if (o.kind != FloatBinKind::MpySp) return {};
      return {.reg = uint8_t(o.dst & 31), .reg_side = side_bit(o.side), .src1 = uint8_t(o.src1 & 31),
              .src2 = uint8_t(o.src2 & 31), .cross = o.cross};
    }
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

uint8_t store_key(const FetchSlot& slot, const InsnOp& op) {
  if (!is_store(op)) return 0;
  const auto cls = slot_order_class(slot.word, slot.compact);
  if (!cls || cls->unit != FuncUnit::D) return 0;
  return static_cast<uint8_t>(cls->side + 1);
}

// SPMASK bit of a unit and side: L1, L2, S1, S2, D1, D2, M1, M2.
constexpr uint8_t kMaskBase[4] = {/*S*/ 2, /*L*/ 0, /*D*/ 4, /*M*/ 6};

std::expected<DecodedPacket*, CpuFault> build_packet(const ExecutePacket& ep) {
  auto* p = new DecodedPacket;
  p->slots = ep.slots;
  p->next_pc = ep.next_pc;
  const std::size_t n = ep.slots.size();
  uint8_t keys[kMaxPacketSlots] = {};
  uint8_t spmask = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const FetchSlot& slot = ep.slots[i];
    auto insn = decode_slot(slot);
    if (insn) {
      p->insns[i] = resolve_insn(*insn, slot.pc, slot.word);
      keys[i] = store_key(slot, insn->op);
      if (const auto* m = insn->op.get_if<op::SpMask>()) spmask |= m->mask;
    } else if (insn.error().is_decode()) {
      p->insns[i] = unimplemented_slot(insn.error());
    } else {
      delete p;
      return std::unexpected(insn.error());
    }
  }
  p->order = order_from_keys(keys, n);
  if (spmask != 0) {
    for (std::size_t i = 0; i < n && i < 16; ++i) {
      const auto cls = slot_order_class(ep.slots[i].word, ep.slots[i].compact);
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

// ---- unit and side from the encoding ----------------------------------------------------------

std::optional<UnitSide> compact_unit(uint16_t h) {
  const uint8_t s = h & 1;
  if ((h & 0x6) == 0x4) {  // loads and stores: D on the base register's side
    const bool b15_base = (h & 0x8C06) == 0x8C04;
    return UnitSide{FuncUnit::D, b15_base ? uint8_t{1} : s};
  }
  if ((h & 0x1E) == 0x1E) return UnitSide{FuncUnit::M, s};
  switch ((h >> 1) & 7) {
    case 0: case 4: return UnitSide{FuncUnit::L, s};
    case 1: case 5: return UnitSide{FuncUnit::S, s};
    case 3: {  // b3..1 = 011: .L or .D by bit 4, with the loop-buffer forms apart
      if ((h & 0x7F) == 0x77) return UnitSide{FuncUnit::D, 1};  // B15 stack accesses
      if ((h & 0x7E) == 0x66 && (h & 0x0C00) == 0x0C00) return std::nullopt;  // SPLOOP, SPKERNEL, SPMASK
      return UnitSide{(h & 0x10) ? FuncUnit::D : FuncUnit::L, s};
    }
    case 7: {  // b4..1 = 0111 (b4 = 1 is the .M form above)
      if ((h & 0x7E) == 0x6E && (h & 0x0C00) == 0x0C00) return std::nullopt;  // NOP
      return UnitSide{FuncUnit::S, s};
    }
    default:
      return std::nullopt;
  }
}

bool special_32bit(uint32_t w) {
  if ((w & 0xF03FFFFC) == 0x00034000 || (w & 0xFFFFFFFC) == 0x00036000) return true;  // SPKERNEL(R)
  if ((w & 0xFC03DFFC) == 0x00030000) return true;                                    // SPMASK(R)
  if ((w & 0x00021FFC) == 0x00020000) {                                               // SPLOOP family
    const uint32_t k = (w >> 13) & 0xF;
    if (k == 15 || ((k == 13 || k == 12) && (w >> 28) != 1)) return true;
  }
  if ((w & 0xFFFF9FFE) == 0x10000000) return true;                        // SWE, SWENR, DINT, RINT
  if (w <= 1 || ((w & 0xFFFE1FFC) == 0 && ((w >> 13) & 0xF) != 0)) return true;  // NOP, IDLE
  return false;
}

std::optional<UnitSide> word_unit(uint32_t w) {
  if (special_32bit(w)) return std::nullopt;
  const uint8_t s = (w >> 1) & 1;
  if ((w & 0x0C) == 0x04) return UnitSide{FuncUnit::D, uint8_t((w >> 7) & 1)};  // register base
  if ((w & 0x0C) == 0x0C) {
    // B14 / B15 base; in the unconditional space these words are ADDAB / ADDAH / ADDAW, which
    // execute on the side of their destination.
    return UnitSide{FuncUnit::D, (w >> 28) == 1 ? s : uint8_t{1}};
  }
  if ((w & 0x1C) == 0x18) {
    // The .L encoding's opcodes 0x70 to 0x77 are the .S floating-point additions.
    const uint32_t opcode = (w >> 5) & 0x7F;
    return UnitSide{(opcode & 0x78) == 0x70 ? FuncUnit::S : FuncUnit::L, s};
  }
  if ((w & 0x7C) == 0x00 || (w & 0x83C) == 0x030) return UnitSide{FuncUnit::M, s};
  if ((w & 0x7C) == 0x40 || (w & 0xC3C) == 0x830) return UnitSide{FuncUnit::D, s};
  return UnitSide{FuncUnit::S, s};
}

}  // namespace

std::optional<UnitSide> slot_order_class(uint32_t word, const std::optional<CompactBits>& compact) noexcept {
  if (compact) return compact_unit(static_cast<uint16_t>(word & 0xFFFF));
  return word_unit(word);
}

std::optional<std::array<uint8_t, kMaxPacketSlots>> packet_exec_order(std::span<const FetchSlot> slots) {
  if (slots.empty()) return std::nullopt;
  uint8_t keys[kMaxPacketSlots] = {};
  const std::size_t n = std::min(slots.size(), kMaxPacketSlots);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto insn = decode_slot(slots[i])) keys[i] = store_key(slots[i], insn->op);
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
  st.decode_front.fill(DecodeFrontEntry{});
  st.decode_front_map_size = st.decode_cache.size();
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
  if (st.decode_front_map_size != st.decode_cache.size()) clear_decode_front(st);
  if (auto it = st.decode_cache.find(pc); it != st.decode_cache.end()) {
    st.decode_front[decode_front_index(pc)] = DecodeFrontEntry{pc, it->second.get()};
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
  st.decode_front_map_size = st.decode_cache.size();
  st.decode_front[decode_front_index(pc)] = DecodeFrontEntry{pc, packet->get()};
  return CachedPacket{std::move(*packet), true};
}

std::expected<SharedPacket, CpuFault> decoded_packet_at(CpuState& st, MemoryMap& mem, uint32_t pc) {
  auto r = decode_packet_cached(st, mem, pc);
  if (!r) return std::unexpected(r.error());
  return std::move(r->packet);
}

}  // namespace quimbo::cpu
