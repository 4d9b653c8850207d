// The decode cache's front: a direct-mapped table of decoded packets per code page, so that
// finding the packet at a pc is one range compare and one load while the pc stays in the page
// last used.
//
// Each page covers kPageBytes of the address space with one entry per halfword (an execute
// packet may start at any halfword of compact code). An entry points at the packet that starts
// there, held by the decode cache's map (the table adds no count), or is null. The pages of a
// state live as long as the state; invalidate() empties them all at once by moving the table's
// generation, and a page of an older generation is emptied when it is next used, so a flush
// costs nothing for the pages that are not used again.
//
// Copies start empty (the table is a cache of the map, and its entries would point at the
// source's pages); moves take the pages along.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quimbo::cpu {

struct DecodedPacket;  // defined in cpu/interp/decode_cache.hpp

class DecodeFront {
 public:
  static constexpr uint32_t kPageBits = 12;
  static constexpr uint32_t kPageBytes = uint32_t{1} << kPageBits;
  static constexpr uint32_t kEntries = kPageBytes / 2;

  DecodeFront() noexcept = default;
  DecodeFront(const DecodeFront&) noexcept {}
  DecodeFront& operator=(const DecodeFront& o) noexcept {
    if (this != &o) invalidate();
    return *this;
  }
  DecodeFront(DecodeFront&& o) noexcept { take(o); }
  DecodeFront& operator=(DecodeFront&& o) noexcept {
    if (this != &o) take(o);
    return *this;
  }
  ~DecodeFront() = default;

  // The packet recorded at pc, or null. An odd pc never matches (rotating the offset puts its
  // low bit at the top), so the test of the current page is one compare.
  DecodedPacket* find(uint32_t pc) const noexcept {
    const uint32_t slot = std::rotr(uint32_t(pc - base_), 1);
    if (slot < kEntries) [[likely]]
      return cur_[slot];
    return find_other_page(pc);
  }

  // Records the packet starting at pc (an odd pc is not recorded); the page is made on first use.
  void insert(uint32_t pc, DecodedPacket* packet);

  // Empties every entry. The pages are kept for reuse.
  void invalidate() noexcept;

  // The pages held (for tests and the footprint).
  std::size_t pages() const noexcept { return pages_.size(); }

  // The size of the decode cache's map for which the entries are valid: a map that shrank or
  // was emptied behind the table's back may have freed packets the entries point at.
  std::size_t map_size = 0;

 private:
  struct Page {
    uint32_t base = 0;
    uint64_t generation = 0;  // the table's generation in which the entries were last valid
    std::unique_ptr<DecodedPacket*[]> entries;
  };

  DecodedPacket* find_other_page(uint32_t pc) const noexcept;
  // The page of pc of the current generation (emptied if it was older), made when `make`; null
  // when absent.
  Page* page_of(uint32_t pc, bool make) const;
  void take(DecodeFront& o) noexcept;

  // The page of the latest lookup: its base and entries (a shared empty page until one is used).
  mutable uint32_t base_ = 0;
  mutable DecodedPacket* const* cur_ = empty_page();
  uint64_t generation_ = 1;
  mutable std::vector<Page> pages_;

  static DecodedPacket* const* empty_page() noexcept;
};

}  // namespace quimbo::cpu
