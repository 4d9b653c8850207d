// The guest's 32-bit address space: non-overlapping mappings (byte buffers at a base address,
// writable or read-only), read-only overlays, the one fixed address alias, lenient mode (memory
// faults become recorded probes), and two change counters: the code epoch (bytes that were
// decoded as code may have changed) and the layout id (the set of mappings changed).
//
// Every end position (base + size, address + width) is computed in 64 bits: a mapping may end
// exactly at 2^32 and no access wraps around the top of the address space.
//
// Reads are const: they only update the lookup caches and the instrumentation, which are
// `mutable`. A map is used by one thread at a time; the layout-id counter is the only state
// shared between maps and it is atomic.
#pragma once

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cpu/fault.hpp"
#include "cpu/mem/probe_log.hpp"

namespace quimbo::cpu {

template <class T>
using MemResult = std::expected<T, CpuFault>;

// The reason texts of memory faults.
inline constexpr const char* kUnmappedRead = "unmapped read";
inline constexpr const char* kUnmappedWrite = "unmapped write";
inline constexpr const char* kWriteReadOnly = "write to read-only region";
inline constexpr const char* kRegionOverlaps = "region overlaps an existing mapping";
inline constexpr const char* kAliasTargetUnmapped = "alias target is not mapped";
inline constexpr const char* kAliasTargetSpans = "alias target spans multiple mappings";
inline constexpr const char* kAliasOverlapsMapping = "alias overlaps an existing mapping";
inline constexpr const char* kAliasOverlapsAlias = "alias overlaps an existing alias";

// The fixed alias: 0xC0100000..0xC01FFFFF reads and writes 0x20100000..0x201FFFFF.
inline constexpr uint32_t kFixedAliasFrom = 0xC0100000;
inline constexpr uint32_t kFixedAliasTo = 0x20100000;
inline constexpr uint64_t kFixedAliasLen = 0x100000;

// Fetches that run up to this many bytes past the end of a mapping read as zeros (a fetch packet
// may reach past the end of the code it holds).
inline constexpr uint32_t kFetchSlack = 32;

struct Mapping {
  std::vector<uint8_t> data;  // the contents; its length is the mapping's size
  uint32_t has_code = 0;      // set once any part of the mapping was marked as code
  uint32_t code_lo = 0;       // [code_lo, code_hi): bytes marked as code, inside the mapping
  uint64_t code_hi = 0;
  uint32_t base = 0;
  bool writable = false;

  uint64_t size() const { return data.size(); }
  uint64_t end() const { return uint64_t(base) + data.size(); }
  bool contains(uint32_t a, uint64_t w) const { return a >= base && uint64_t(a) + w <= end(); }
};

struct Overlay {
  std::vector<uint8_t> bytes;
  uint32_t base = 0;
};

struct MemAlias {
  uint64_t len = 0;  // size of the source range
  uint32_t from = 0;
  uint32_t to = 0;
  friend bool operator==(const MemAlias&, const MemAlias&) = default;
};

struct MappingSnapshot {
  std::vector<uint8_t> bytes;
  uint32_t base = 0;
  bool writable = false;
};

// The code window: the union of every range ever marked as code, half-open.
struct CodeWindow {
  uint32_t lo = 0;
  uint64_t hi = 0;
  friend bool operator==(const CodeWindow&, const CodeWindow&) = default;
};

// Takes the next id of the process-wide layout-id counter (first id 1; 0 is never an id).
uint64_t take_layout_id();

// Copies of the given mappings' bytes, bases and writability, in order.
std::vector<MappingSnapshot> snapshot_mappings(std::span<const Mapping> mappings);

class MemoryMap {
 public:
  MemoryMap();  // empty map with a fresh layout id
  MemoryMap(MemoryMap&& o) noexcept;
  MemoryMap& operator=(MemoryMap&& o) noexcept;
  MemoryMap(const MemoryMap&) = delete;  // copies go through clone_memory (fresh layout id)
  MemoryMap& operator=(const MemoryMap&) = delete;
  ~MemoryMap();

  // --- layout -------------------------------------------------------------------------------
  // Adds a mapping of `data` at `base`; fails with the base and "region overlaps an existing
  // mapping" when any byte of it is already mapped.
  [[nodiscard]] MemResult<void> map_region(uint32_t base, std::vector<uint8_t> data, bool writable);
  // A writable, zero-filled mapping of `size` bytes.
  [[nodiscard]] MemResult<void> map_zeroed(uint32_t base, uint64_t size);
  // Adds the fixed alias (see kFixedAliasFrom); its target must lie inside one mapping.
  [[nodiscard]] MemResult<void> add_fixed_alias();
  // A read-only shadow consulted by data reads before the mappings (first match wins).
  void add_overlay(uint32_t base, std::vector<uint8_t> bytes);

  // True when [a, a + len) lies inside one mapping (no alias, no instrumentation).
  bool range_mapped(uint32_t a, uint64_t len) const;
  // The host bytes that a write of [a, a + len) would change (the fixed alias applied), or null
  // when the range is not inside one writable mapping. No instrumentation; for code that saves
  // the old bytes of a store so that it can put them back.
  uint8_t* writable_bytes(uint32_t a, uint64_t len);

  // Marks [lo, hi) as code: the decode cache calls it with the fetch packets of each newly
  // decoded execute packet. A mapping's first code range bumps the code epoch.
  void mark_code_range(uint32_t lo, uint64_t hi);

  void set_lenient(bool on);  // switching on creates the probe log first
  bool lenient() const { return lenient_; }

  uint64_t code_epoch() const { return code_epoch_; }
  uint64_t layout_id() const { return layout_id_; }
  const std::optional<CodeWindow>& window() const { return window_; }
  std::span<const Mapping> mappings() const { return mappings_; }
  std::span<const Overlay> overlays() const { return overlays_; }
  std::span<const MemAlias> aliases() const { return aliases_; }
  std::vector<MappingSnapshot> snapshot_mappings() const {
    return cpu::snapshot_mappings(mappings_);
  }
  // Index of the mapping found by the latest successful lookup (may be stale).
  size_t last_hit() const { return last_hit_; }

  // --- accesses -----------------------------------------------------------------------------
  // The instruction-fetch read: no alias, overlay, intercept or instrumentation. Words up to 32
  // bytes past a mapping's end read as 0.
  [[nodiscard]] MemResult<uint32_t> read_fetch_word(uint32_t a) const;

  [[nodiscard]] MemResult<uint8_t> read_u8(uint32_t a) const;
  [[nodiscard]] MemResult<uint16_t> read_u16(uint32_t a) const;
  [[nodiscard]] MemResult<uint32_t> read_u32(uint32_t a) const;
  // Reads consecutive words from `a` when the read cache serves every one of them (they lie in
  // one mapping whose reads need no checking): true with `out` filled, the words read_u32 would
  // give; false with nothing read, for the caller to read word by word.
  bool read_cached_words(uint32_t a, std::span<uint32_t> out) const;

  [[nodiscard]] MemResult<void> write_u8(uint32_t a, uint32_t v);
  [[nodiscard]] MemResult<void> write_u16(uint32_t a, uint32_t v);
  [[nodiscard]] MemResult<void> write_u32(uint32_t a, uint32_t v);
  // Writes consecutive words from `a`; the first fault is returned and the words before it stay
  // written.
  [[nodiscard]] MemResult<void> write_words(uint32_t a, std::span<const uint32_t> words);

  // --- instrumentation ----------------------------------------------------------------------
  // The probe log, created empty when absent. Changes made through this reference to what is
  // armed or watched take effect on the fast paths after instrumentation_changed() (or any of
  // the arming operations below); until then every access takes the checked path.
  ProbeLog& probe_log();
  const ProbeLog* probes() const { return probes_.get(); }
  void instrumentation_changed() { refresh_fast_paths(); }

  void note_misaligned(uint32_t addr, bool is_store) const;
  // The value of a read intercept for [a, a + w), or none. Advances a read sequence it uses.
  std::optional<uint32_t> intercepted_read(uint32_t a, uint32_t w) const;
  bool has_read_intercepts() const {
    return !read_sequences_.empty() || !fixed_reads_.empty() || !ones_ranges_.empty();
  }

  void watch_read(uint32_t word_addr);
  void watch_write(uint32_t word_addr);
  void add_read_tripwire(uint32_t lo, uint32_t hi);
  void add_write_tripwire(uint32_t lo, uint32_t hi);
  void clear_tripwires();
  std::vector<WatchCount> watch_report() const;
  std::vector<WatchDelta> watch_counts(std::span<const WatchCount> baseline) const;

  void arm_store_log();  // an empty store log replaces any previous one
  std::optional<std::vector<StoreRecord>> take_store_log();
  void arm_journal();  // an empty journal replaces any previous one
  std::optional<UndoJournal> take_journal();
  // Saves the old bytes of [a, a + n) when the journal is armed and the range is writable.
  void journal_before_write(uint32_t a, uint64_t n);
  // Takes the journal and writes its saved bytes back, newest entry first.
  void undo_journal();
  void set_zero_read_log(bool armed);  // also empties the log

  void add_read_sequence(uint32_t addr, std::vector<uint32_t> values, bool wrap);
  void add_fixed_read(uint32_t lo, uint32_t hi, uint32_t value);
  void add_ones_range(uint32_t lo, uint32_t hi);
  std::span<const ReadSequence> read_sequences() const { return read_sequences_; }
  std::span<const FixedRead> fixed_reads() const { return fixed_reads_; }
  std::span<const AddrRange> ones_ranges() const { return ones_ranges_; }

  // What lenient mode has recorded of the accesses it let through (counts, keys, misaligned
  // accesses), taken and put back by a caller that runs code whose effect it then undoes.
  struct LenientRecord {
    uint64_t reads = 0, writes = 0;
    std::optional<uint32_t> last;
    std::map<ProbeKey, uint64_t> probes, misaligned;
  };
  LenientRecord lenient_record() const;
  void restore_lenient_record(LenientRecord r);
  // Whether a read can change what later reads return (a read sequence moves on).
  bool reads_have_effects() const { return !read_sequences_.empty(); }

  friend MemoryMap clone_memory(const MemoryMap& src);

 private:
  // The mappings of recent accesses, cached so that an access to one of them is a subtract, a
  // compare and a load. Way 0 is the most recent; ways 0 and 1 are tested inline and the others
  // before the sorted list is searched, so code that moves between a few mappings (a table, a
  // delay line, the stack) stays off the search. `fast_size` is the mapping's size when the
  // cache may serve it and 0 otherwise (instrumentation armed, intercepts or overlays present, an
  // alias source inside the mapping, or a read-only mapping for the write cache), so that the
  // compare fails and the checked path runs.
  struct HitCache {
    uint8_t* data = nullptr;
    uint64_t fast_size = 0;
    uint64_t code_hi = 0;  // the mapping's code range [code_lo, code_hi) (empty without code)
    uint32_t base = 0;
    uint32_t code_lo = 0;
  };
  static constexpr int kWays = 4;
  static constexpr uint32_t kNoIndex = UINT32_MAX;
  // A way's index with this bit names an alias (the rest is its index in aliases_): the way
  // serves the alias source from the target mapping's bytes, as the checked path would after
  // translating.
  static constexpr uint32_t kAliasWay = 0x80000000u;
  struct HitSet {
    HitCache way[kWays];
    uint32_t index[kWays] = {kNoIndex, kNoIndex, kNoIndex, kNoIndex};  // mapping of each way
  };
  enum class CacheKind { Fetch, Read, Write };

  struct CopyTag {};
  MemoryMap(CopyTag, const MemoryMap& src);

  // Index of the mapping containing [a, a + w): last hit first, then binary search (which sets
  // last_hit). SIZE_MAX on a miss.
  size_t locate(uint32_t a, uint64_t w) const;
  // The alias target of [a, a + w), or a itself when no alias covers the whole access.
  uint32_t translate(uint32_t a, uint64_t w) const;
  // The index of the alias that covers the whole of [a, a + w) (the one translate uses), or
  // kNoIndex.
  uint32_t alias_index(uint32_t a, uint64_t w) const;
  HitSet& cache(CacheKind kind) const;
  // Makes mapping `index` (or the alias kAliasWay | k) way 0 of the cache of `kind`.
  void fill_cache(CacheKind kind, size_t index) const;
  void fill_way(CacheKind kind, HitSet& set, int way, size_t index) const;
  void fill_alias_way(CacheKind kind, HitCache& c, uint32_t alias) const;
  // Swaps the first way from `first` on that may serve [a, a + w) into way 0 (the ways before
  // it were tested inline); false when none may.
  static bool promote(HitSet& set, uint32_t a, uint32_t w, int first) {
    for (int i = first; i < kWays; ++i) {
      if (uint64_t(uint32_t(a - set.way[i].base)) + w <= set.way[i].fast_size) {
        std::swap(set.way[0], set.way[i]);
        std::swap(set.index[0], set.index[i]);
        return true;
      }
    }
    return false;
  }
  // Misses of way 0: the other ways, then the checked path.
  MemResult<uint32_t> read_miss(uint32_t a, uint32_t w) const;
  MemResult<void> write_miss(uint32_t a, uint32_t v, uint32_t w);
  void refresh_fast_paths();
  void reset_caches();
  ProbeLog& ensure_probes() const;
  ProbeLog& lenient_probes() const;

  MemResult<uint32_t> fetch_slow(uint32_t a) const;
  MemResult<uint32_t> read_slow(uint32_t a, uint32_t w) const;
  MemResult<void> write_slow(uint32_t a, uint32_t v, uint32_t w);
  void note_write_hits(uint32_t a, uint32_t d, uint32_t w);

  static uint32_t load_le(const uint8_t* p, uint32_t w) {
    uint32_t v;
    switch (w) {
      case 1: return p[0];
      case 2: {
        uint16_t h;
        std::memcpy(&h, p, 2);
        if constexpr (std::endian::native == std::endian::big) h = std::byteswap(h);
        return h;
      }
      default:
        std::memcpy(&v, p, 4);
        if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
        return v;
    }
  }
  static void store_le(uint8_t* p, uint32_t v, uint32_t w) {
    switch (w) {
      case 1: p[0] = uint8_t(v); return;
      case 2: {
        uint16_t h = uint16_t(v);
        if constexpr (std::endian::native == std::endian::big) h = std::byteswap(h);
        std::memcpy(p, &h, 2);
        return;
      }
      default:
        if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
        std::memcpy(p, &v, 4);
    }
  }
  // A write of `len` bytes at `a` that a cache way serves moves the code epoch over its code.
  void note_cached_write(const HitCache& c, uint32_t a, uint64_t len) {
    if (a < c.code_hi && uint64_t(a) + len > c.code_lo) [[unlikely]]
      ++code_epoch_;
  }
  // The store of a write that a cache way may serve (the way's checks passed).
  void store_cached(const HitCache& c, uint32_t a, uint32_t v, uint32_t w) {
    note_cached_write(c, a, w);
    store_le(c.data + (a - c.base), v, w);
  }

  // Ways 0 and 1 are tested inline, so that code alternating between two mappings (a table and
  // a delay line, data and the stack) never leaves the inline path.
  template <uint32_t W>
  MemResult<uint32_t> read_inline(uint32_t a) const {
    const HitCache& c = read_cache_.way[0];
    const uint32_t off = a - c.base;
    if (uint64_t(off) + W <= c.fast_size) [[likely]]
      return load_le(c.data + off, W);
    const HitCache& d = read_cache_.way[1];
    const uint32_t off1 = a - d.base;
    if (uint64_t(off1) + W <= d.fast_size) return load_le(d.data + off1, W);
    return read_miss(a, W);
  }
  template <uint32_t W>
  MemResult<void> write_inline(uint32_t a, uint32_t v) {
    const HitCache& c = write_cache_.way[0];
    const uint32_t off = a - c.base;
    if (uint64_t(off) + W <= c.fast_size) [[likely]] {
      store_cached(c, a, v, W);
      return {};
    }
    const HitCache& d = write_cache_.way[1];
    if (uint64_t(uint32_t(a - d.base)) + W <= d.fast_size) {
      store_cached(d, a, v, W);
      return {};
    }
    return write_miss(a, v, W);
  }

  // Hot caches first, so that the fast paths touch one or two cache lines.
  mutable HitSet read_cache_;
  mutable HitSet write_cache_;
  mutable HitSet fetch_cache_;
  uint64_t code_epoch_ = 0;
  bool reads_fast_ = true;   // no overlay, intercept or read instrumentation
  bool writes_fast_ = true;  // no write instrumentation
  bool lenient_ = false;

  std::vector<Mapping> mappings_;
  std::vector<Overlay> overlays_;
  std::vector<MemAlias> aliases_;
  std::vector<AddrRange> ones_ranges_;
  std::vector<FixedRead> fixed_reads_;
  mutable std::vector<ReadSequence> read_sequences_;
  uint64_t layout_id_ = 0;
  mutable size_t last_hit_ = 0;
  mutable std::unique_ptr<ProbeLog> probes_;
  std::optional<CodeWindow> window_;
};

// An independent deep copy (contents, code ranges, overlays, aliases, intercepts, probe log,
// code epoch, window and lenient flag) with a fresh layout id.
MemoryMap clone_memory(const MemoryMap& src);

inline MemResult<uint32_t> MemoryMap::read_fetch_word(uint32_t a) const {
  const HitCache& c = fetch_cache_.way[0];
  const uint32_t off = a - c.base;
  if (uint64_t(off) + 4 <= c.fast_size) [[likely]]
    return load_le(c.data + off, 4);
  return fetch_slow(a);
}

inline MemResult<uint8_t> MemoryMap::read_u8(uint32_t a) const {
  const MemResult<uint32_t> r = read_inline<1>(a);
  if (!r) [[unlikely]]
    return std::unexpected(r.error());
  return uint8_t(*r);
}
inline MemResult<uint16_t> MemoryMap::read_u16(uint32_t a) const {
  const MemResult<uint32_t> r = read_inline<2>(a);
  if (!r) [[unlikely]]
    return std::unexpected(r.error());
  return uint16_t(*r);
}
inline MemResult<uint32_t> MemoryMap::read_u32(uint32_t a) const { return read_inline<4>(a); }
inline bool MemoryMap::read_cached_words(uint32_t a, std::span<uint32_t> out) const {
  const uint64_t len = uint64_t(out.size()) * 4;
  for (const HitCache& c : read_cache_.way) {
    const uint32_t off = a - c.base;
    if (uint64_t(off) + len > c.fast_size) continue;
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = load_le(c.data + off + 4 * k, 4);
    return true;
  }
  return false;
}

inline MemResult<void> MemoryMap::write_u8(uint32_t a, uint32_t v) {
  return write_inline<1>(a, v & 0xFF);
}
inline MemResult<void> MemoryMap::write_u16(uint32_t a, uint32_t v) {
  return write_inline<2>(a, v & 0xFFFF);
}
inline MemResult<void> MemoryMap::write_u32(uint32_t a, uint32_t v) {
  return write_inline<4>(a, v);
}

}  // namespace quimbo::cpu
