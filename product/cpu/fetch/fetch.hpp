// Fetch packets and execute packets.
//
// C674x code is fetched in 32-byte fetch packets aligned on 32 bytes. A fetch packet holds
// eight 32-bit instructions or, when its last word is a compact header (top nibble 0xE), up to
// fourteen slots mixing 16-bit compact instructions and 32-bit instructions. Slots chained by
// their parallel bits form an execute packet, which may continue into the next fetch packet.
//
// The fetch reads code through any "code source": the guest memory map, a plain byte span
// (firmware analysis and fxinspect read raw section bytes), or a word-reading callback. Each
// source answers read_fetch_word(address) with the same rules as the memory map's instruction
// fetch: a word wholly inside the code is returned, a word starting in the 32 bytes after its
// end reads as 0, anything else is the Mem fault "unmapped read".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "cpu/fault.hpp"

namespace quimbo::cpu {

class MemoryMap;

// The fields of a fetch packet's compact header that change how its 16-bit slots decode.
struct CompactBits {
  uint8_t rs = 0;   // header bit 19: compact register numbers name A16-A23 / B16-B23
  uint8_t sat = 0;  // bit 14: saturating forms of compact arithmetic
  uint8_t br = 0;   // bit 15: the .S forms with bits 3..1 = 101 are branches
  uint8_t prot = 0; // bit 20: loads of the fetch packet are protected
  uint8_t dsz = 0;  // bits 18..16: access size of the compact pointer loads and stores
  friend constexpr bool operator==(const CompactBits&, const CompactBits&) = default;
};

// The compact header word (offset 0x1C of a header-based fetch packet), taken apart.
struct CompactHeader {
  uint8_t layout = 0;  // bit i set: word i holds two 16-bit instructions (i = 0..6)
  CompactBits bits;
  uint16_t pbits = 0;  // bit h: p-bit of half-word slot h (2 x word index + 0 low / 1 high)

  static constexpr uint32_t kHeaderOffset = 0x1C;
  static constexpr bool is_header(uint32_t word) { return (word >> 28) == 0xE; }
  static constexpr CompactHeader parse(uint32_t w) {
    CompactHeader h;
    h.layout = static_cast<uint8_t>((w >> 21) & 0x7F);
    h.bits.prot = static_cast<uint8_t>((w >> 20) & 1);
    h.bits.rs = static_cast<uint8_t>((w >> 19) & 1);
    h.bits.dsz = static_cast<uint8_t>((w >> 16) & 7);
    h.bits.br = static_cast<uint8_t>((w >> 15) & 1);
    h.bits.sat = static_cast<uint8_t>((w >> 14) & 1);
    h.pbits = static_cast<uint16_t>(w & 0x3FFF);
    return h;
  }
  // The header word of these fields (top nibble 1110).
  constexpr uint32_t encode() const {
    return 0xE0000000u | (uint32_t{layout & 0x7Fu} << 21) | (uint32_t{bits.prot & 1u} << 20) |
           (uint32_t{bits.rs & 1u} << 19) | (uint32_t{bits.dsz & 7u} << 16) |
           (uint32_t{bits.br & 1u} << 15) | (uint32_t{bits.sat & 1u} << 14) | (pbits & 0x3FFFu);
  }
};

// One instruction slot.
struct FetchSlot {
  uint32_t pc = 0;    // guest address of the slot's first byte
  uint32_t word = 0;  // the 32-bit word, or the 16-bit compact instruction zero-extended
  uint8_t size = 4;   // 4 or 2 bytes
  std::optional<CompactBits> compact;  // present exactly on 16-bit slots
  uint8_t prot = 0;   // PROT of the fetch packet's header, on every slot of a header packet
  bool pbit = false;  // executes in parallel with the next slot

  bool is_compact() const { return compact.has_value(); }
  friend bool operator==(const FetchSlot&, const FetchSlot&) = default;
};

inline constexpr std::size_t kMaxPacketSlots = 14;

// A list of at most fourteen slots held inline, so fetching allocates nothing.
class SlotList {
 public:
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const FetchSlot& operator[](std::size_t i) const { return items_[i]; }
  const FetchSlot* begin() const { return items_.data(); }
  const FetchSlot* end() const { return items_.data() + n_; }
  const FetchSlot& back() const { return items_[n_ - 1]; }
  std::span<const FetchSlot> span() const { return {items_.data(), n_}; }
  bool full() const { return n_ == kMaxPacketSlots; }
  void push_back(const FetchSlot& s) { items_[n_++] = s; }  // caller keeps size() < 14
  void clear() { n_ = 0; }

  friend bool operator==(const SlotList& a, const SlotList& b) {
    if (a.n_ != b.n_) return false;
    for (std::size_t i = 0; i < a.n_; ++i)
      if (!(a.items_[i] == b.items_[i])) return false;
    return true;
  }

 private:
  std::array<FetchSlot, kMaxPacketSlots> items_{};
  std::size_t n_ = 0;
};

struct ExecutePacket {
  SlotList slots;        // in program order
  uint32_t next_pc = 0;  // where the following execute packet begins
};

// Raw code bytes placed at a guest address: a section of an object file, a firmware image.
struct CodeBytes {
  uint32_t base = 0;
  std::span<const uint8_t> bytes;

  std::expected<uint32_t, CpuFault> read_fetch_word(uint32_t addr) const;
};

// Code read through a callback (for sources that are neither a memory map nor one byte span).
struct WordReader {
  using Fn = std::expected<uint32_t, CpuFault> (*)(const void* ctx, uint32_t addr);
  Fn fn = nullptr;
  const void* ctx = nullptr;

  std::expected<uint32_t, CpuFault> read_fetch_word(uint32_t addr) const { return fn(ctx, addr); }
};

// The slots of the fetch packet at BASE (a multiple of 32), in address order: eight for a plain
// packet, 7 to 14 for a header-based one. A fault of a word read is returned unchanged.
std::expected<SlotList, CpuFault> read_fetch_packet(const MemoryMap& mem, uint32_t base);
std::expected<SlotList, CpuFault> read_fetch_packet(const CodeBytes& code, uint32_t base);
std::expected<SlotList, CpuFault> read_fetch_packet(const WordReader& code, uint32_t base);

// The execute packet starting at PC and the pc of the one after it. No partial packet is
// returned: a fault of any fetch packet read is returned unchanged.
std::expected<ExecutePacket, CpuFault> fetch_execute_packet(const MemoryMap& mem, uint32_t pc);
std::expected<ExecutePacket, CpuFault> fetch_execute_packet(const CodeBytes& code, uint32_t pc);
std::expected<ExecutePacket, CpuFault> fetch_execute_packet(const WordReader& code, uint32_t pc);

}  // namespace quimbo::cpu
