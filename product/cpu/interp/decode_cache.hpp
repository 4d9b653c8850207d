// The per-core decode cache: execute packets decoded once per code epoch.
//
// For each pc, stepping asks for a DecodedPacket: the execute packet's slots, each decoded and
// resolved to its handler, the order in which the slots run, and the slots masked by an SPMASK
// of the packet. Packets live in the CpuState's hash map keyed by pc, which is emptied whenever
// the memory map's code epoch moves; decoding a packet marks its fetch packets as code, so a
// later write to them moves the epoch. In front of the map, a table per code page
// (cpu/state/decode_front.hpp) finds the packets of the pages in use without hashing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "cpu/fault.hpp"
#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/decode.hpp"
#include "cpu/isa/insn.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/handler_table.hpp"
#include "cpu/state/shared_packet.hpp"

namespace quimbo::cpu {

class MemoryMap;

// Operands taken out of the operation in advance for the hot handler families (NOP, moves,
// loads, stores, double words, the single-precision float binaries) and for stepping's false-predicate path, register numbers
// already masked to 5 bits. Only the fields of the instruction's family are meaningful; the rest
// stay 0.
struct OperandLayout {
  uint32_t offset = 0;    // loads / stores: the constant offset or the offset register number
  uint16_t cst = 0;       // move-immediate: the 16-bit constant
  uint8_t idle = 0;       // NOP: the idle cycles after this one (cycles - 1)
  uint8_t kind = 0;       // loads / stores: the access kind (double words: 8 scaled, 0 bytes)
  uint8_t reg = 0;        // the destination or source register (the low one of a pair)
  uint8_t reg_side = 0;   // its side (0 A, 1 B)
  uint8_t base = 0;       // the base register
  uint8_t base_side = 0;
  uint8_t mode = 0;       // the addressing mode
  bool r_bit = false;     // the offset is a register
  bool aligned = false;   // double words: LDDW / STDW (aligned to 8), not LDNDW / STNDW
  uint8_t src1 = 0;       // float binaries: the sources and whether src2 crosses
  uint8_t src2 = 0;
  bool cross = false;
  uint8_t false_idle = 0;      // BNOP: the NOP cycles it still counts when its predicate is false
  bool own_condition = false;  // SPLOOPW: runs under a false predicate (it tests its own condition)
};

// The executable form of one slot.
struct ResolvedInsn {
  Handler handler = nullptr;
  InsnOp op;                        // the decoded operation (Nop { 0 } for an unimplemented slot)
  const char* text = "";            // the mnemonic, the census key
  OperandLayout layout;
  uint8_t pred_z = 2;               // 2: no predicate
  uint8_t pred_creg = 0;
  InsnClass cls = InsnClass::Ordinary;
  HandlerId handler_id = HandlerId::NoEffect;
  uint32_t pc = 0;                  // the slot's address and word
  uint32_t word = 0;
  const char* fault_detail = nullptr;  // Unimplemented: the detail of its Decode fault

  bool unimplemented() const { return cls == InsnClass::Unimplemented; }
  // The Decode fault of an unimplemented slot.
  CpuFault fault() const { return CpuFault::decode(pc, word, fault_detail); }
};

// A decoded execute packet, shared by counted references (SharedPacket). What stepping reads of
// every packet comes first, so that a fetch touches one cache line before the slots it runs.
struct DecodedPacket {
  std::optional<std::array<uint8_t, kMaxPacketSlots>> order;  // absent: program order
  uint32_t next_pc = 0;
  uint16_t masked = 0;       // bit i: slot i's unit is masked by an SPMASK of this packet
  uint16_t replay_skip = 0;  // bit i: a replay from the loop buffer does not run slot i (NOP,
                             // SPLOOP, SPKERNEL, SPMASK, unimplemented)
  uint8_t count = 0;         // slots.size()
  uint8_t work = 0;          // slots counted as executed: those a replay would run
  bool prot_load = false;    // a load lies in a protected fetch packet (the packet stalls)
  std::array<ResolvedInsn, kMaxPacketSlots> insns{};  // one per slot, same index
  SlotList slots;                                     // program order

  std::size_t size() const { return count; }
  std::span<const ResolvedInsn> resolved() const { return {insns.data(), slots.size()}; }
  // The slot index that runs at position k of the packet's execution.
  std::size_t exec_index(std::size_t k) const { return order ? (*order)[k] : k; }

  uint32_t refs = 0;  // references held; the packet is freed when the last goes
};

// The unit and side the packet order and SPMASK go by: the decoder's slot_unit.
inline std::optional<UnitSide> slot_order_class(uint32_t word, const std::optional<CompactBits>& compact) noexcept {
  return slot_unit(word, compact);
}

// The execution order of a packet's slots: every slot that is not a store first, then the
// stores on .D1, then those on .D2, each group in program order; absent when that is the
// program order. Loads and other reads of a packet thus see memory as it was before its stores.
std::optional<std::array<uint8_t, kMaxPacketSlots>> packet_exec_order(std::span<const FetchSlot> slots);

// The executable form of a decoded instruction.
ResolvedInsn resolve_insn(const Insn& insn, uint32_t pc = 0, uint32_t word = 0);

struct CachedPacket {
  SharedPacket packet;
  bool cached = false;  // the packet is held by the cache (hit or inserted)
};

// The decoded packet at pc, from the cache or decoded and inserted. A packet that does not lie
// wholly inside mapped memory is decoded on every call, returned with `cached` false and marks
// no code. Fetch faults are returned; undecodable instructions become unimplemented slots.
std::expected<CachedPacket, CpuFault> decode_packet_cached(CpuState& st, MemoryMap& mem, uint32_t pc);

// The packet at pc if the cache's front table holds it for the current code epoch, else null;
// used by stepping before it asks decode_packet_cached. The packet stays valid until the next
// call of decode_packet_cached on this state. The table is valid while decode_cache has the
// size it had when the table was last filled, so code that drops packets from the map makes it
// miss (and be emptied) without further care.
inline DecodedPacket* decode_front_lookup(const CpuState& st, uint64_t code_epoch, uint32_t pc) {
  if (st.decode_epoch != code_epoch || st.decode_front.map_size != st.decode_cache.size()) [[unlikely]]
    return nullptr;
  return st.decode_front.find(pc);
}

// decode_packet_cached without the flag; used by stepping.
std::expected<SharedPacket, CpuFault> decoded_packet_at(CpuState& st, MemoryMap& mem, uint32_t pc);

// Decodes the execute packet at pc without the cache and without marking code (analysis of code
// that is not executed, and the cold path of the cache).
std::expected<SharedPacket, CpuFault> decode_packet(const MemoryMap& mem, uint32_t pc);
// The same over raw code bytes.
std::expected<SharedPacket, CpuFault> decode_packet(const CodeBytes& code, uint32_t pc);

}  // namespace quimbo::cpu
