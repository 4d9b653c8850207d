// Direct host memory for translated code: which guest ranges are plain host bytes (the bake),
// and the run-time page table through which generated code finds them.
//
// Generated code never holds a host address as a constant: it reads the page table that the
// translation's entry_arg points to, so the same code runs against any memory with the same
// guest layout (and may be cached). Byte layout of the table:
//   32 * (address >> 16)        one entry per 64 KiB page of guest space, 65536 entries
//   0x200000 + 32 * i           spill entry i (ranges that share a page with an earlier range)
//   0x200000 + 32 * spill count the address (u64) of the store sink
// The pages are small enough that the effect world's small regions (the context, the audio
// buffers and the rate table, 64 KiB apart) each own a page: an access found through the spill
// entries tests every one of them.
// An entry: +0 host delta (u64; host = delta + guest address, wrapping), +8 guest base (u32),
// +12 load limit, +16 store limit (u32: bytes accessible from the base; 0 none), +20 and +24
// the load and store aligned-word limits (u32: the aligned words wholly inside the range; 0
// when the base is not aligned to 4). An access of width w at a is a hit when
// (a - base) + (w - 1) < limit, in 64 bits; a byte when a - base < limit, and an aligned word
// when (a - base) rotated right by 2 < its aligned-word limit, in 32 bits (a below the base
// wraps past every limit, since no range runs past 2^32, and a misaligned offset rotates to
// 2^30 or more).
//
// A range is writable in the bake only when its mapping is writable and holds no decoded code:
// a store over code must go through the memory map so that the code epoch moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace quimbo::cpu {
class MemoryMap;
}

namespace quimbo::translate {

inline constexpr uint32_t kMemrawPageShift = 16;
inline constexpr uint32_t kMemrawPages = 1u << (32 - kMemrawPageShift);
inline constexpr uint32_t kMemrawEntryBytes = 32;
inline constexpr uint32_t kMemrawSpillOffset = kMemrawPages * kMemrawEntryBytes;  // 0x200000
inline constexpr uint32_t kMemrawMaxSpill = 32;

struct MemrawRegion {
  uint64_t host = 0;       // host address of guest_base
  uint32_t guest_base = 0;
  uint64_t guest_end = 0;  // exclusive; may be 2^32
  bool writable = false;
  friend bool operator==(const MemrawRegion&, const MemrawRegion&) = default;
};

// Memory for the table straight from the kernel: zero-filled, and resident only where written.
// Elements are default-initialised (left as the kernel's zeros), so a table of 2 MiB in which
// a bake writes the entries of a few dozen pages costs those pages alone.
void* map_zero_pages(std::size_t bytes);
void unmap_zero_pages(void* p, std::size_t bytes) noexcept;
template <class T>
struct ZeroPageAllocator {
  using value_type = T;
  ZeroPageAllocator() = default;
  template <class U>
  ZeroPageAllocator(const ZeroPageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(map_zero_pages(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { unmap_zero_pages(p, n * sizeof(T)); }
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const ZeroPageAllocator&, const ZeroPageAllocator&) = default;
};

using MemrawWords = std::vector<uint64_t, ZeroPageAllocator<uint64_t>>;

// The run-time table, with the sink that predicated-off direct stores write into.
struct MemrawPages {
  MemrawWords words;  // the table, page-aligned
  alignas(16) uint8_t sink[64]{};
  uint64_t address() const { return reinterpret_cast<uint64_t>(words.data()); }
};

struct MemrawBake {
  std::vector<MemrawRegion> regions;  // every raw range, ascending guest base
  std::vector<MemrawRegion> spill;    // those found through the spill entries, in order
  std::shared_ptr<const MemrawPages> pages;
};

// True when generated code may touch the memory's bytes without going through the map: no
// overlays or read intercepts, and a probe log (if any) that watches and logs nothing.
bool memory_raw_safe(const cpu::MemoryMap& memory);

// The raw ranges of `memory` (every mapping, and the fixed alias as a range of its own) and
// their page table; none when the memory is not raw-safe or has no mapping. When `previous`
// describes the same ranges at the same host addresses, its table is reused.
std::optional<MemrawBake> bake_memraw(const cpu::MemoryMap& memory, const MemrawBake* previous);

// The page table for `regions` (ascending, non-overlapping); `spill` receives the ranges that
// share their first page with an earlier one (at most kMemrawMaxSpill; further ones are left
// out and always miss).
std::shared_ptr<const MemrawPages> build_memraw_pages(const std::vector<MemrawRegion>& regions,
                                                      std::vector<MemrawRegion>& spill);

// The region a predicated-off direct load may read instead (at least 8 bytes, base aligned to 8,
// found through its page entry); none when the bake has no such region.
std::optional<uint32_t> memraw_safe_load_base(const MemrawBake& bake);

}  // namespace quimbo::translate
