#include "translate/run/memraw.hpp"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

#include "cpu/mem/memory_map.hpp"

namespace quimbo::translate {
namespace {

void put_entry(MemrawWords& words, uint32_t byte_offset, const MemrawRegion& r) {
  const uint64_t size = r.guest_end - r.guest_base;
  const uint32_t limit = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  uint64_t* e = words.data() + byte_offset / 8;
  e[0] = r.host - r.guest_base;  // wraps: host = delta + guest address
  e[1] = uint64_t{r.guest_base} | (uint64_t{limit} << 32);
  const uint32_t store_limit = r.writable ? limit : 0;
  // The aligned-word limits: how many aligned words lie in the range, so that the commonest
  // test is one 32-bit compare of the offset rotated right by 2. Only a range whose base is
  // aligned has them: elsewhere the offset's alignment is not the address's, and every aligned
  // word misses.
  const auto aligned_words = [&](uint32_t l) { return (r.guest_base & 3) != 0 ? 0u : l / 4; };
  e[2] = uint64_t{store_limit} | (uint64_t{aligned_words(limit)} << 32);
  e[3] = aligned_words(store_limit);
}

}  // namespace

void* map_zero_pages(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_zero_pages(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) munmap(p, bytes);
}

bool memory_raw_safe(const cpu::MemoryMap& memory) {
  return memory.overlays().empty() && !memory.has_read_intercepts() && cpu::probes_quiet(memory.probes());
}

std::shared_ptr<const MemrawPages> build_memraw_pages(const std::vector<MemrawRegion>& regions,
                                                      std::vector<MemrawRegion>& spill) {
  auto pages = std::make_shared<MemrawPages>();
  std::vector<bool> taken(kMemrawPages, false);
  std::vector<MemrawRegion> primary;
  spill.clear();
  for (const MemrawRegion& r : regions) {
    if (r.guest_end <= r.guest_base) continue;
    const uint32_t first = r.guest_base >> kMemrawPageShift;
    if (taken[first]) {
      if (spill.size() < kMemrawMaxSpill) spill.push_back(r);
      continue;
    }
    primary.push_back(r);
    const uint32_t last = static_cast<uint32_t>((r.guest_end - 1) >> kMemrawPageShift);
    for (uint32_t p = first; p <= last; ++p) taken[p] = true;
  }
  const std::size_t bytes = kMemrawSpillOffset + kMemrawEntryBytes * spill.size() + 8;
  pages->words.resize(bytes / 8);
  for (const MemrawRegion& r : primary) {
    const uint32_t last = static_cast<uint32_t>((r.guest_end - 1) >> kMemrawPageShift);
    for (uint32_t p = r.guest_base >> kMemrawPageShift; p <= last; ++p) put_entry(pages->words, p * kMemrawEntryBytes, r);
  }
  for (std::size_t i = 0; i < spill.size(); ++i)
    put_entry(pages->words, kMemrawSpillOffset + static_cast<uint32_t>(kMemrawEntryBytes * i), spill[i]);
  pages->words.back() = reinterpret_cast<uint64_t>(pages->sink);
  return pages;
}

std::optional<MemrawBake> bake_memraw(const cpu::MemoryMap& memory, const MemrawBake* previous) {
  if (!memory_raw_safe(memory)) return std::nullopt;
  MemrawBake bake;
  const std::span<const cpu::Mapping> maps = memory.mappings();
  for (const cpu::Mapping& m : maps) {
    if (m.size() == 0) continue;
    // Mapping bytes are never moved while the mapping exists (the vector is only moved with the
    // map), so the host address stays valid for the memory's layout.
    bake.regions.push_back(MemrawRegion{reinterpret_cast<uint64_t>(m.data.data()), m.base, m.end(),
                                        m.writable && m.has_code == 0});
  }
  for (const cpu::MemAlias& a : memory.aliases()) {
    for (const cpu::Mapping& m : maps) {
      if (!m.contains(a.to, a.len)) continue;
      bake.regions.push_back(MemrawRegion{reinterpret_cast<uint64_t>(m.data.data()) + (a.to - m.base), a.from,
                                          uint64_t{a.from} + a.len, m.writable && m.has_code == 0});
      break;
    }
  }
  if (bake.regions.empty()) return std::nullopt;
  std::sort(bake.regions.begin(), bake.regions.end(),
            [](const MemrawRegion& x, const MemrawRegion& y) { return x.guest_base < y.guest_base; });
  if (previous != nullptr && previous->pages && previous->regions == bake.regions) {
    bake.spill = previous->spill;
    bake.pages = previous->pages;
    return bake;
  }
  bake.pages = build_memraw_pages(bake.regions, bake.spill);
  return bake;
}

std::optional<uint32_t> memraw_safe_load_base(const MemrawBake& bake) {
  for (const MemrawRegion& r : bake.regions) {
    if (r.guest_end - r.guest_base < 8 || (r.guest_base & 7) != 0) continue;
    if (!bake.pages) continue;
    // Only a range that owns the entry of its first page is found without the spill chain.
    const uint64_t* e = bake.pages->words.data() + (r.guest_base >> kMemrawPageShift) * (kMemrawEntryBytes / 8);
    if (static_cast<uint32_t>(e[1]) == r.guest_base && (e[1] >> 32) >= 8) return r.guest_base;
  }
  return std::nullopt;
}

}  // namespace quimbo::translate
