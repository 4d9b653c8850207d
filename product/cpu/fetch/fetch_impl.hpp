// The fetch algorithms over any code source with read_fetch_word(addr) -> expected<u32, fault>.
// Included by the .cpp files that instantiate them for the memory map and the raw-code sources.
#pragma once

#include <array>

#include "cpu/fetch/fetch.hpp"

namespace quimbo::cpu::fetch_detail {

inline constexpr uint32_t kFetchPacketBytes = 0x20;

// The words of one fetch packet and where its slots lie, without building the slot records:
// an execute packet usually takes only a few slots of a fetch packet.
struct RawFetchPacket {
  uint32_t base = 0;
  std::array<uint32_t, 8> words{};
  bool has_header = false;
  CompactHeader header;
  uint8_t count = 0;                          // number of slots
  std::array<uint8_t, kMaxPacketSlots> at{};  // slot i: 2 x word index + 1 for a high half

  uint32_t slot_pc(std::size_t i) const { return base + 2u * at[i]; }
  FetchSlot slot(std::size_t i) const {
    const uint32_t word_index = at[i] >> 1;
    const uint32_t w = words[word_index];
    if (!has_header) return {base + 4 * word_index, w, 4, std::nullopt, 0, (w & 1) != 0};
    if (header.layout & (1u << word_index)) {
      const bool high = (at[i] & 1) != 0;
      return {slot_pc(i), high ? (w >> 16) : (w & 0xFFFF), 2, header.bits, header.bits.prot,
              ((header.pbits >> at[i]) & 1) != 0};
    }
    return {slot_pc(i), w, 4, std::nullopt, header.bits.prot, (w & 1) != 0};
  }
  bool pbit(std::size_t i) const {
    const uint32_t word_index = at[i] >> 1;
    if (has_header && (header.layout & (1u << word_index))) return ((header.pbits >> at[i]) & 1) != 0;
    return (words[word_index] & 1) != 0;
  }
};

template <class Source>
std::expected<RawFetchPacket, CpuFault> read_raw_packet(Source& src, uint32_t base) {
  RawFetchPacket p;
  p.base = base;
  // A header word that cannot be read makes the packet plain; the plain path then meets the
  // fault of the first unreadable word.
  const auto header = src.read_fetch_word(base + CompactHeader::kHeaderOffset);
  p.has_header = header && CompactHeader::is_header(*header);
  const uint32_t n = p.has_header ? 7 : 8;
  for (uint32_t i = 0; i < n; ++i) {
    const auto w = src.read_fetch_word(base + 4 * i);
    if (!w) return std::unexpected(w.error());
    p.words[i] = *w;
  }
  if (!p.has_header) {
    for (uint8_t i = 0; i < 8; ++i) p.at[i] = static_cast<uint8_t>(2 * i);
    p.count = 8;
    return p;
  }
  p.header = CompactHeader::parse(*header);
  p.words[7] = *header;
  for (uint8_t i = 0; i < 7; ++i) {
    p.at[p.count++] = static_cast<uint8_t>(2 * i);
    if (p.header.layout & (1u << i)) p.at[p.count++] = static_cast<uint8_t>(2 * i + 1);
  }
  return p;
}

template <class Source>
std::expected<SlotList, CpuFault> read_fetch_packet(Source& src, uint32_t base) {
  auto raw = read_raw_packet(src, base);
  if (!raw) return std::unexpected(raw.error());
  SlotList out;
  for (std::size_t i = 0; i < raw->count; ++i) out.push_back(raw->slot(i));
  return out;
}

// The fetch packet after the one at BASE. The address space ends at 2^32: there is no packet
// after the last one, and wrapping around to address 0 would splice unrelated code into the
// execute packet.
template <class Source>
std::expected<RawFetchPacket, CpuFault> read_next_raw_packet(Source& src, uint32_t base) {
  if (base > 0xFFFFFFFFu - kFetchPacketBytes) {
    return std::unexpected(CpuFault::mem(0, "unmapped read"));
  }
  return read_raw_packet(src, base + kFetchPacketBytes);
}

template <class Source>
std::expected<ExecutePacket, CpuFault> fetch_execute_packet(Source& src, uint32_t pc) {
  const uint32_t base = pc & ~(kFetchPacketBytes - 1);
  auto fp = read_raw_packet(src, base);
  if (!fp) return std::unexpected(fp.error());

  ExecutePacket out;
  // The slot at pc; else, for the header word of a header packet, nothing; else the slot that
  // contains pc (the last one starting below it).
  std::size_t i = 0;
  {
    std::size_t below = 0;
    bool found = false;
    for (std::size_t k = 0; k < fp->count; ++k) {
      const uint32_t a = fp->slot_pc(k);
      if (a == pc) {
        i = k;
        found = true;
        break;
      }
      if (a < pc) below = k;
    }
    if (!found) {
      if (fp->has_header && pc == base + CompactHeader::kHeaderOffset) {
        out.next_pc = base + kFetchPacketBytes;
        return out;
      }
      i = below;
    }
  }

  for (;;) {
    const bool pbit = fp->pbit(i);
    out.slots.push_back(fp->slot(i));
    const bool last_of_fetch_packet = i + 1 == fp->count;
    if (!pbit || out.slots.full()) {
      if (!last_of_fetch_packet) {
        out.next_pc = fp->slot_pc(i + 1);
      } else {
        // A packet cut at fourteen slots whose last p-bit is set still reads the following
        // fetch packet, so a fault there is reported the same way as for an uncut packet.
        if (pbit) {
          auto next = read_next_raw_packet(src, fp->base);
          if (!next) return std::unexpected(next.error());
        }
        out.next_pc = fp->base + kFetchPacketBytes;
      }
      return out;
    }
    if (!last_of_fetch_packet) {
      ++i;
      continue;
    }
    auto next = read_next_raw_packet(src, fp->base);
    if (!next) return std::unexpected(next.error());
    *fp = *next;
    i = 0;
  }
}

}  // namespace quimbo::cpu::fetch_detail
