/*
 * Resolves guest loads, stores and instruction fetches to host bytes held in a list of mappings
 * sorted by base. An access first tries four-way caches, one each for fetches, reads and writes.
 * On a miss, the slow path applies intercepts, aliases, overlays and logging as the access kind
 * needs, then refills way 0. The ways hold raw pointers and mapping indices, so a change to what
 * must be checked ends in refresh_fast_paths, and a change that shifts indices ends in
 * reset_caches. The code epoch moves when bytes marked as code may have changed, and the layout id
 * when a mapping is added.
 */
#include "cpu/mem/memory_map.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace quimbo::cpu {

namespace {

std::atomic<uint64_t> g_next_layout_id{1};

[[noreturn]] void internal_error(const char* text) {
  std::fprintf(stderr, "quimbo: internal error: %s\n", text);
  std::abort();
}

constexpr uint32_t width_mask(uint32_t w) {
  // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. For w = 2 the
  // result is (1 << 16) - 1 = 0xFFFF.
  return w >= 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1;
}

// [a, a + n) and [lo, hi) share a byte; ends in 64 bits.
constexpr bool overlaps(uint64_t a, uint64_t n, uint64_t lo, uint64_t hi) {
  // An empty range (n = 0) strictly inside [lo, hi) still counts as overlapping, so callers for
  // whom that matters test the size first.
  return a < hi && a + n > lo;
}

}  // namespace

uint64_t take_layout_id() { return g_next_layout_id.fetch_add(1, std::memory_order_seq_cst); }

std::vector<MappingSnapshot> snapshot_mappings(std::span<const Mapping> mappings) {
  std::vector<MappingSnapshot> out;
  out.reserve(mappings.size());
  for (const Mapping& m : mappings) out.push_back({m.data, m.base, m.writable});
  return out;
}

// --- construction ---------------------------------------------------------------------------

MemoryMap::MemoryMap() : layout_id_(take_layout_id()) {}

MemoryMap::~MemoryMap() = default;

MemoryMap::MemoryMap(MemoryMap&& o) noexcept
    : read_cache_(o.read_cache_),
      write_cache_(o.write_cache_),
      fetch_cache_(o.fetch_cache_),
      code_epoch_(o.code_epoch_),
      reads_fast_(o.reads_fast_),
      writes_fast_(o.writes_fast_),
      lenient_(o.lenient_),
      mappings_(std::move(o.mappings_)),
      overlays_(std::move(o.overlays_)),
      aliases_(std::move(o.aliases_)),
      ones_ranges_(std::move(o.ones_ranges_)),
      fixed_reads_(std::move(o.fixed_reads_)),
      read_sequences_(std::move(o.read_sequences_)),
      layout_id_(o.layout_id_),
      last_hit_(o.last_hit_),
      probes_(std::move(o.probes_)),
      window_(o.window_) {
  // The caches point into mapping buffers, which moved with the vector.
  o.mappings_.clear();
  // The source's ways would otherwise still point at buffers this map now owns.
  o.reset_caches();
}

MemoryMap& MemoryMap::operator=(MemoryMap&& o) noexcept {
  // Self-assignment must be skipped: the destructor would free the very contents the move is about
  // to take. Since the move constructor is noexcept, the object is never left destroyed.
  if (this != &o) {
    this->~MemoryMap();
    new (this) MemoryMap(std::move(o));
  }
  return *this;
}

// The three caches are left out of the copy because their pointers lead into the source's buffers;
// the clone starts with empty ways. The fast flags are worked out again at the end, so a source
// whose flags were forced off by probe_log() can still give a clone with open fast paths.
MemoryMap::MemoryMap(CopyTag, const MemoryMap& src)
    : code_epoch_(src.code_epoch_),
      reads_fast_(src.reads_fast_),
      writes_fast_(src.writes_fast_),
      lenient_(src.lenient_),
      mappings_(src.mappings_),
      overlays_(src.overlays_),
      aliases_(src.aliases_),
      ones_ranges_(src.ones_ranges_),
      fixed_reads_(src.fixed_reads_),
      read_sequences_(src.read_sequences_),
      layout_id_(take_layout_id()),
      last_hit_(src.last_hit_),
      probes_(src.probes_ ? std::make_unique<ProbeLog>(*src.probes_) : nullptr),
      window_(src.window_) {
  refresh_fast_paths();
}

MemoryMap clone_memory(const MemoryMap& src) { return MemoryMap(MemoryMap::CopyTag{}, src); }

// --- lookup and caches ----------------------------------------------------------------------

size_t MemoryMap::locate(uint32_t a, uint64_t w) const {
  const size_t n = mappings_.size();
  // last_hit_ is only a hint and may be stale after an insertion, so both its bound and the
  // mapping's range are tested before it is used.
  if (last_hit_ < n && mappings_[last_hit_].contains(a, w)) return last_hit_;
  // The last mapping whose base is <= a.
  auto it = std::upper_bound(mappings_.begin(), mappings_.end(), a,
                             [](uint32_t addr, const Mapping& m) { return addr < m.base; });
  if (it == mappings_.begin()) return SIZE_MAX;
  --it;
  // The whole access must fit in one mapping. With a mapping that ends at 0x1000, a 4-byte access
  // at 0x0FFE ends at 0x1002 and misses, even if another mapping starts at 0x1000.
  if (!it->contains(a, w)) return SIZE_MAX;
  last_hit_ = size_t(it - mappings_.begin());
  return last_hit_;
}

// Bytes changed through the returned pointer move no code epoch and reach no log or journal; that
// is left to the caller.
uint8_t* MemoryMap::writable_bytes(uint32_t a, uint64_t len) {
  const uint32_t d = translate(a, len);
  const size_t i = locate(d, len);
  if (i == SIZE_MAX || !mappings_[i].writable) return nullptr;
  return mappings_[i].data.data() + (d - mappings_[i].base);
}

// Keeps the offset within the alias: 0xC0100010 becomes 0x20100010. An access only partly inside
// the source is not translated, so 4 bytes at 0xC01FFFFE keep their address.
uint32_t MemoryMap::translate(uint32_t a, uint64_t w) const {
  const uint32_t k = alias_index(a, w);
  return k == kNoIndex ? a : aliases_[k].to + (a - aliases_[k].from);
}

uint32_t MemoryMap::alias_index(uint32_t a, uint64_t w) const {
  for (size_t k = 0; k < aliases_.size(); ++k) {
    const MemAlias& al = aliases_[k];
    if (al.from <= a && uint64_t(a) + w <= uint64_t(al.from) + al.len) return uint32_t(k);
  }
  return kNoIndex;
}

MemoryMap::HitSet& MemoryMap::cache(CacheKind kind) const {
  return kind == CacheKind::Fetch ? fetch_cache_
         : kind == CacheKind::Read ? read_cache_
                                   : write_cache_;
}

// The index is stored even when the way ends up closed (fast_size 0), so that refresh_fast_paths
// can open the same way again once nothing needs checking.
void MemoryMap::fill_way(CacheKind kind, HitSet& set, int way, size_t index) const {
  HitCache& c = set.way[way];
  set.index[way] = uint32_t(index);
  if (index & kAliasWay) {
    fill_alias_way(kind, c, uint32_t(index) & ~kAliasWay);
    return;
  }
  const Mapping& m = mappings_[index];
  // Read and write ways share one struct, hence the cast. Stores go only through write ways, and
  // those stay closed for a read-only mapping.
  c.data = const_cast<uint8_t*>(m.data.data());
  c.base = m.base;
  // Without code the range is [0, 0), which no write can overlap, so note_cached_write needs no
  // separate flag.
  c.code_lo = m.has_code ? m.code_lo : 0;
  c.code_hi = m.has_code ? m.code_hi : 0;
  bool fast = true;
  // Fetches are not translated, intercepted or logged, so a fetch way stays open whatever is
  // armed.
  if (kind != CacheKind::Fetch) {
    // An address inside an alias source would be translated, so such a mapping is never served
    // from the cache.
    for (const MemAlias& al : aliases_)
      if (overlaps(m.base, m.size(), al.from, uint64_t(al.from) + al.len)) fast = false;
    if (kind == CacheKind::Read) fast = fast && reads_fast_;
    if (kind == CacheKind::Write) fast = fast && writes_fast_ && m.writable;
  }
  c.fast_size = fast ? m.size() : 0;
}

// Builds a way addressed by the alias source but backed by the target's bytes, so a hit needs no
// translation. The way is cleared first and stays closed if the target cannot be located.
void MemoryMap::fill_alias_way(CacheKind kind, HitCache& c, uint32_t k) const {
  c = HitCache{};
  const MemAlias& al = aliases_[k];
  // The target lies inside one mapping (add_fixed_alias checks it; mappings never shrink). An
  // access the way serves lies wholly inside the source, so the checked path would translate
  // all of it to the target.
  const size_t t = k < aliases_.size() && kind != CacheKind::Fetch ? locate(al.to, al.len) : SIZE_MAX;
  if (t == SIZE_MAX) return;
  const Mapping& m = mappings_[t];
  c.data = const_cast<uint8_t*>(m.data.data()) + (al.to - m.base);
  c.base = al.from;
  // The mapping's code range as source addresses, clipped to the alias.
  if (m.has_code) {
    const uint64_t lo = std::max<uint64_t>(m.code_lo, al.to);
    const uint64_t hi = std::min<uint64_t>(m.code_hi, uint64_t(al.to) + al.len);
    // Code marked at [0x20100100, 0x20100120) becomes [0xC0100100, 0xC0100120), because cached
    // writes compare untranslated addresses. A code range wholly outside the alias target leaves
    // lo >= hi and the way's range empty.
    if (lo < hi) {
      c.code_lo = uint32_t(lo - al.to + al.from);
      c.code_hi = hi - al.to + al.from;
    }
  }
  bool fast = kind == CacheKind::Read ? reads_fast_ : writes_fast_ && m.writable;
  for (const MemAlias& other : aliases_)
    if (overlaps(m.base, m.size(), other.from, uint64_t(other.from) + other.len)) fast = false;
  c.fast_size = fast ? al.len : 0;
}

// Keeps the ways in order of recent use. If the index already sits in way 2, ways 0 and 1 move
// down to 1 and 2 and way 3 is untouched; if it is in no way, way 3 is dropped. Reusing its own
// way keeps one mapping from occupying two.
void MemoryMap::fill_cache(CacheKind kind, size_t index) const {
  HitSet& set = cache(kind);
  int i = 0;
  while (i < kWays - 1 && set.index[i] != index) ++i;  // its own way, else the oldest
  for (; i > 0; --i) {
    set.way[i] = set.way[i - 1];
    set.index[i] = set.index[i - 1];
  }
  fill_way(kind, set, 0, index);
}

// Forgets the indices as well as the pointers. After mappings are inserted this is required:
// refresh_fast_paths would refill each way from its old index, which may now name a different
// mapping.
void MemoryMap::reset_caches() {
  read_cache_ = {};
  write_cache_ = {};
  fetch_cache_ = {};
}

void MemoryMap::refresh_fast_paths() {
  // Both flags must be settled before the loop below, since fill_way and fill_alias_way read them
  // to decide whether a way may open.
  reads_fast_ = overlays_.empty() && !has_read_intercepts() &&
                (!probes_ || !probes_->reads_instrumented());
  writes_fast_ = !probes_ || !probes_->writes_instrumented();
  for (CacheKind k : {CacheKind::Fetch, CacheKind::Read, CacheKind::Write}) {
    HitSet& set = cache(k);
    for (int i = 0; i < kWays; ++i) {
      const uint32_t index = set.index[i];
      // The way is emptied before the index is tested, so one whose index no longer names a
      // mapping or alias stays closed and unassigned.
      set.way[i] = {};
      set.index[i] = kNoIndex;
      // kNoIndex has the alias bit set too, so it is ruled out explicitly.
      const bool alias = (index & kAliasWay) && index != kNoIndex && (index & ~kAliasWay) < aliases_.size();
      if (index < mappings_.size() || alias) fill_way(k, set, i, index);
    }
  }
}

ProbeLog& MemoryMap::ensure_probes() const {
  if (!probes_) probes_ = std::make_unique<ProbeLog>();
  return *probes_;
}

ProbeLog& MemoryMap::lenient_probes() const {
  // set_lenient creates the log before it raises the flag, so lenient mode without a log means
  // broken state, and the process aborts.
  if (!probes_) internal_error("lenient mode arms probes");
  return *probes_;
}

// --- layout ---------------------------------------------------------------------------------

MemResult<void> MemoryMap::map_region(uint32_t base, std::vector<uint8_t> data, bool writable) {
  const uint64_t size = data.size();
  // The size tests let an empty range lie anywhere, since `overlaps` alone would report one
  // strictly inside another mapping as a clash.
  for (const Mapping& m : mappings_)
    if (size != 0 && m.size() != 0 && overlaps(base, size, m.base, m.end()))
      return std::unexpected(CpuFault::mem(base, kRegionOverlaps));
  Mapping m;
  m.data = std::move(data);
  m.base = base;
  m.writable = writable;
  // Insert after every mapping with a base <= this one: the list stays sorted, stably.
  auto at = std::upper_bound(mappings_.begin(), mappings_.end(), base,
                             [](uint32_t b, const Mapping& x) { return b < x.base; });
  mappings_.insert(at, std::move(m));
  layout_id_ = take_layout_id();
  // The window is not clipped to mappings, so new bytes can land on addresses already marked as
  // code, such as the zeros fetch_slow supplies just past a mapping's end. Moving the epoch tells
  // users of that code that it may have changed.
  if (window_ && overlaps(base, size, window_->lo, window_->hi)) ++code_epoch_;
  // Indices shifted: the caches find their mappings again on the next miss.
  reset_caches();
  return {};
}

MemResult<void> MemoryMap::map_zeroed(uint32_t base, uint64_t size) {
  return map_region(base, std::vector<uint8_t>(size, 0), true);
}

// Every check comes before the alias is stored, so a failure adds nothing. A second call always
// fails once the first has succeeded, because the source range would overlap itself.
MemResult<void> MemoryMap::add_fixed_alias() {
  const uint64_t src_end = uint64_t(kFixedAliasFrom) + kFixedAliasLen;
  const uint64_t dst_end = uint64_t(kFixedAliasTo) + kFixedAliasLen;
  const size_t t = locate(kFixedAliasTo, 1);
  // The first lookup asks for a single byte, to find the mapping at the target's start; the whole
  // 1 MiB must then fit in it. A mapping that ends exactly at 0x20200000 is long enough.
  if (t == SIZE_MAX || !mappings_[t].contains(kFixedAliasTo, kFixedAliasLen))
    return std::unexpected(CpuFault::mem(kFixedAliasTo, kAliasTargetUnmapped));
  last_hit_ = t;
  for (const Mapping& m : mappings_) {
    if (overlaps(m.base, m.size(), kFixedAliasFrom, src_end))
      return std::unexpected(CpuFault::mem(kFixedAliasFrom, kAliasOverlapsMapping));
    if (overlaps(m.base, m.size(), kFixedAliasTo, dst_end) &&
        !m.contains(kFixedAliasTo, kFixedAliasLen))
      return std::unexpected(CpuFault::mem(kFixedAliasTo, kAliasTargetSpans));
  }
  for (const MemAlias& al : aliases_)
    if (overlaps(al.from, al.len, kFixedAliasFrom, src_end))
      return std::unexpected(CpuFault::mem(kFixedAliasFrom, kAliasOverlapsAlias));
  aliases_.push_back({kFixedAliasLen, kFixedAliasFrom, kFixedAliasTo});
  std::stable_sort(aliases_.begin(), aliases_.end(),
                   [](const MemAlias& x, const MemAlias& y) { return x.from < y.from; });
  // Mapping indices have not moved, so rebuilding the ways is enough. It closes read and write
  // ways whose mapping overlaps the new alias source.
  refresh_fast_paths();
  return {};
}

// Writes do not reach an overlay; they change the mapping beneath, which reads covered by the
// overlay do not see. While the map holds an overlay, every data read takes the checked path.
void MemoryMap::add_overlay(uint32_t base, std::vector<uint8_t> bytes) {
  overlays_.push_back({std::move(bytes), base});
  refresh_fast_paths();
}

bool MemoryMap::range_mapped(uint32_t a, uint64_t len) const { return locate(a, len) != SIZE_MAX; }

void MemoryMap::mark_code_range(uint32_t lo, uint64_t hi) {
  if (hi <= lo) return;
  for (Mapping& m : mappings_) {
    // A range may cross several mappings; each one records only the part that lies inside it.
    if (!overlaps(lo, hi - lo, m.base, m.end())) continue;
    const uint32_t clo = std::max<uint32_t>(lo, m.base);
    const uint64_t chi = std::min<uint64_t>(hi, m.end());
    if (!m.has_code) {
      ++code_epoch_;
      m.has_code = 1;
      m.code_lo = clo;
      m.code_hi = chi;
    } else {
      // Each mapping keeps a single span, so gaps count as code. Marking [0x100, 0x120) and then
      // [0x200, 0x220) leaves [0x100, 0x220), and a write at 0x180 moves the epoch although
      // nothing there was marked.
      m.code_lo = std::min(m.code_lo, clo);
      m.code_hi = std::max(m.code_hi, chi);
    }
  }
  if (window_) {
    window_->lo = std::min(window_->lo, lo);
    window_->hi = std::max(window_->hi, hi);
  } else {
    window_ = CodeWindow{lo, hi};
  }
  // The write cache carries its mapping's code range.
  refresh_fast_paths();
}

void MemoryMap::set_lenient(bool on) {
  // The log must exist before the flag is set, because the lenient paths abort without one.
  // Switching lenient mode off keeps the log and its counts.
  if (on) ensure_probes();
  lenient_ = on;
}

// --- reads ----------------------------------------------------------------------------------

MemResult<uint32_t> MemoryMap::fetch_slow(uint32_t a) const {
  // The inline path tests only way 0 for fetches, so the search starts at way 1; reads and writes
  // test two ways inline and start at way 2.
  if (promote(fetch_cache_, a, 4, 1)) {
    const HitCache& c = fetch_cache_.way[0];
    return load_le(c.data + (a - c.base), 4);
  }
  const size_t i = locate(a, 4);
  if (i != SIZE_MAX) {
    fill_cache(CacheKind::Fetch, i);
    const Mapping& m = mappings_[i];
    return load_le(m.data.data() + (a - m.base), 4);
  }
  // Tried after the mappings, so real bytes win where another mapping follows directly. For a
  // mapping that ends at 0x1000, fetches at 0x1000 to 0x101F give 0 and one at 0x1020 does not.
  // These zeros are neither cached nor recorded as probes.
  for (const Mapping& m : mappings_)
    if (a >= m.end() && a < m.end() + kFetchSlack) return 0u;
  if (!lenient_) return std::unexpected(CpuFault::mem(a, kUnmappedRead));
  ProbeLog& p = lenient_probes();
  p.last_lenient = a;
  p.record_probe(a, false);
  ++p.lenient_reads;
  return 0u;
}

MemResult<uint32_t> MemoryMap::read_miss(uint32_t a, uint32_t w) const {
  // Another recently used mapping (its ways are open only while nothing needs checking).
  if (promote(read_cache_, a, w, 2)) {
    const HitCache& c = read_cache_.way[0];
    return load_le(c.data + (a - c.base), w);
  }
  return read_slow(a, w);
}

// The order of the steps decides the answer. Watches are noted first, so an intercepted read still
// counts; intercepts see the untranslated address; overlays and mappings see the translated one.
// Faults and probes report the address the guest used.
MemResult<uint32_t> MemoryMap::read_slow(uint32_t a, uint32_t w) const {
  ProbeLog* p = probes_.get();
  if (p) p->note_watched_read(a, w);
  if (has_read_intercepts())
    if (std::optional<uint32_t> v = intercepted_read(a, w)) return *v;

  const uint32_t e = translate(a, w);
  if (p && e != a) p->note_watched_read(e, w);

  uint32_t value = 0;
  bool found = false;
  for (const Overlay& o : overlays_) {
    // An overlay answers only if it holds the whole access; a read that straddles its edge takes
    // all its bytes from the mapping.
    if (e >= o.base && uint64_t(e) + w <= uint64_t(o.base) + o.bytes.size()) {
      value = load_le(o.bytes.data() + (e - o.base), w);
      found = true;
      break;
    }
  }
  if (!found) {
    const size_t i = locate(e, w);
    if (i != SIZE_MAX) {
      // An aliased read is cached under the alias, found from the original address, because later
      // reads will again arrive with source addresses.
      fill_cache(CacheKind::Read, e != a ? (kAliasWay | alias_index(a, w)) : i);
      const Mapping& m = mappings_[i];
      value = load_le(m.data.data() + (e - m.base), w);
    } else if (!lenient_) {
      return std::unexpected(CpuFault::mem(a, kUnmappedRead));
    } else {
      ProbeLog& lp = lenient_probes();
      lp.last_lenient = a;
      lp.record_probe(a, false);
      ++lp.lenient_reads;
      p = &lp;
    }
  }
  // Reads let through by lenient mode also give 0, so they are logged here as well. Intercepted
  // reads returned earlier and are not.
  if (value == 0 && p && p->zero_reads_armed) p->zero_reads.push_back({a, uint8_t(w)});
  return value;
}

// Sequences are asked first, then fixed reads, then ones ranges, and the first that shares a byte
// with the access wins. The value is masked to the width but not shifted: with 0x12345678 set at
// 0x100, a byte read at 0x101 gives 0x78.
std::optional<uint32_t> MemoryMap::intercepted_read(uint32_t a, uint32_t w) const {
  const uint32_t mask = width_mask(w);
  for (ReadSequence& s : read_sequences_) {
    if (!overlaps(s.addr, 4, a, uint64_t(a) + w) || s.values.empty()) continue;
    const uint64_t count = s.values.size();
    const uint64_t i = std::min<uint64_t>(s.index, count - 1);
    // Values {5, 6, 7} read as 5, 6, 7, 5 with wrap, and as 5, 6, 7, 7 without, since the index
    // then stops at the last value.
    if (s.wrap)
      s.index = (i + 1) % count;
    else if (i + 1 < count)
      s.index = i + 1;
    return s.values[i] & mask;
  }
  for (const FixedRead& f : fixed_reads_)
    if (overlaps(a, w, f.lo, f.hi)) return f.value & mask;
  for (const AddrRange& r : ones_ranges_)
    if (overlaps(a, w, r.lo, r.hi)) return mask;
  return std::nullopt;
}

// --- writes ---------------------------------------------------------------------------------

void MemoryMap::note_write_hits(uint32_t a, uint32_t d, uint32_t w) {
  // Callers test probes_ before coming here. An aliased write is noted under both addresses, so a
  // watch on either the source or the target sees it.
  ProbeLog& p = *probes_;
  p.note_watched_write(a, w);
  if (d != a) p.note_watched_write(d, w);
}

MemResult<void> MemoryMap::write_miss(uint32_t a, uint32_t v, uint32_t w) {
  if (promote(write_cache_, a, w, 2)) {
    store_cached(write_cache_.way[0], a, v, w);
    return {};
  }
  return write_slow(a, v, w);
}

MemResult<void> MemoryMap::write_slow(uint32_t a, uint32_t v, uint32_t w) {
  // Must come before the store, while the old bytes are still there. It saves nothing for a write
  // that will be refused.
  journal_before_write(a, w);
  const uint32_t d = translate(a, w);
  const size_t i = locate(d, w);
  const char* fault = nullptr;
  if (i == SIZE_MAX) {
    fault = kUnmappedWrite;
  } else {
    Mapping& m = mappings_[i];
    // A write over decoded code invalidates it, even when the write is then refused.
    if (m.has_code && overlaps(d, w, m.code_lo, m.code_hi)) ++code_epoch_;
    if (!m.writable) {
      fault = kWriteReadOnly;
    } else {
      fill_cache(CacheKind::Write, d != a ? (kAliasWay | alias_index(a, w)) : i);
      store_le(m.data.data() + (d - m.base), v, w);
      if (probes_) {
        // The log keeps the guest's address and the value cut to the width. Refused writes do not
        // get here.
        if (probes_->store_log) probes_->store_log->push_back({a, v & width_mask(w), uint8_t(w)});
        note_write_hits(a, d, w);
      }
      return {};
    }
  }
  if (!lenient_) return std::unexpected(CpuFault::mem(a, fault));
  // The write is dropped and counted under the guest's address; unlike a lenient read, it leaves
  // last_lenient alone.
  ProbeLog& p = lenient_probes();
  p.record_probe(a, true);
  ++p.lenient_writes;
  return {};
}

namespace {

void store_words_le(uint8_t* dst, std::span<const uint32_t> words) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, words.data(), words.size_bytes());
  } else {
    for (size_t k = 0; k < words.size(); ++k) {
      const uint32_t v = std::byteswap(words[k]);
      std::memcpy(dst + 4 * k, &v, 4);
    }
  }
}

}  // namespace

MemResult<void> MemoryMap::write_words(uint32_t a, std::span<const uint32_t> words) {
  // An unused way has base 0, fast_size 0 and null data, so an empty block at address 0 would pass
  // the test below.
  if (words.empty()) return {};
  const uint64_t len = uint64_t(words.size()) * 4;
  // A way of the write cache that covers the whole block serves it as it serves single writes:
  // its mapping is writable and nothing watches, logs or journals its writes.
  for (const HitCache& c : write_cache_.way) {
    const uint32_t off = a - c.base;
    if (uint64_t(off) + len > c.fast_size) continue;
    note_cached_write(c, a, len);
    store_words_le(c.data + off, words);
    return {};
  }
  // Saves the block as one entry if it lies in one writable mapping. Otherwise nothing is saved
  // here, and the word-by-word path journals each word itself.
  journal_before_write(a, len);
  const uint32_t d = translate(a, len);
  const size_t i = locate(d, len);
  if (i != SIZE_MAX) {
    Mapping& m = mappings_[i];
    if (m.has_code && overlaps(d, len, m.code_lo, m.code_hi)) ++code_epoch_;
    if (m.writable) {
      store_words_le(m.data.data() + (d - m.base), words);
      fill_cache(CacheKind::Write, d != a ? (kAliasWay | alias_index(a, len)) : i);
      if (probes_ && probes_->writes_instrumented()) {
        // The block is logged one word at a time, as separate write_u32 calls would have been.
        for (size_t k = 0; k < words.size(); ++k) {
          const uint32_t wa = a + uint32_t(4 * k);
          if (probes_->store_log) probes_->store_log->push_back({wa, words[k], 4});
          note_write_hits(wa, d + uint32_t(4 * k), 4);
        }
      }
      return {};
    }
  }
  // Word by word: the first fault stops the block. A word that would start at or past 2^32 does
  // not exist; it faults (or, in lenient mode, is dropped) at its wrapped address rather than
  // being written there.
  for (size_t k = 0; k < words.size(); ++k) {
    const uint64_t wa = uint64_t(a) + 4 * k;
    // Three words at 0xFFFFFFF8 fill the last 8 bytes of the address space; the third would start
    // at 0x100000000 and faults at address 0.
    if (wa > 0xFFFFFFFFull) {
      if (!lenient_) return std::unexpected(CpuFault::mem(uint32_t(wa), kUnmappedWrite));
      ProbeLog& p = lenient_probes();
      p.record_probe(uint32_t(wa), true);
      ++p.lenient_writes;
      continue;
    }
    if (auto r = write_u32(uint32_t(wa), words[k]); !r) return r;
  }
  return {};
}

// --- instrumentation ------------------------------------------------------------------------

ProbeLog& MemoryMap::probe_log() {
  ProbeLog& p = ensure_probes();
  // The caller may arm or watch something through this reference: check every access until
  // the fast paths are recomputed.
  reads_fast_ = false;
  // Clearing the flags keeps ways filled from now on closed, and zeroing fast_size closes those
  // already open. Their indices stay, so a refresh can reopen them. Fetch ways are untouched
  // because fetches are not checked.
  writes_fast_ = false;
  for (HitCache& c : read_cache_.way) c.fast_size = 0;
  for (HitCache& c : write_cache_.way) c.fast_size = 0;
  return p;
}

void MemoryMap::note_misaligned(uint32_t addr, bool is_store) const {
  ProbeLog::count_capped(ensure_probes().misaligned, {addr, is_store});
}

// As in the other arming methods, the log is changed first and the refresh comes last, because the
// refresh reads the log to decide which ways may stay open.
void MemoryMap::watch_read(uint32_t word_addr) {
  ensure_probes().read_watch.push_back(word_addr);
  refresh_fast_paths();
}
void MemoryMap::watch_write(uint32_t word_addr) {
  ensure_probes().write_watch.push_back(word_addr);
  refresh_fast_paths();
}
void MemoryMap::add_read_tripwire(uint32_t lo, uint32_t hi) {
  ensure_probes().read_tripwires.push_back({lo, hi});
  refresh_fast_paths();
}
void MemoryMap::add_write_tripwire(uint32_t lo, uint32_t hi) {
  ensure_probes().write_tripwires.push_back({lo, hi});
  refresh_fast_paths();
}
void MemoryMap::clear_tripwires() {
  // Every call clears them at its end; with none set nothing changes, and the fast paths need no
  // refresh (it refills every cache way).
  if (!probes_ || (probes_->read_tripwires.empty() && probes_->write_tripwires.empty() && !probes_->tripwire_hit))
    return;
  ProbeLog& p = *probes_;
  p.read_tripwires.clear();
  p.write_tripwires.clear();
  p.tripwire_hit.reset();
  refresh_fast_paths();
}

// Gives one row per read_watch entry, in the order added, with both its read and write hits. An
// address watched only for writes has no row.
std::vector<WatchCount> MemoryMap::watch_report() const {
  std::vector<WatchCount> out;
  if (!probes_) return out;
  const ProbeLog& p = *probes_;
  auto count = [](const std::map<uint32_t, uint64_t>& m, uint32_t addr) {
    auto it = m.find(addr);
    return it == m.end() ? uint64_t(0) : it->second;
  };
  for (uint32_t w : p.read_watch) out.push_back({w, count(p.read_hits, w), count(p.write_hits, w)});
  return out;
}

std::vector<WatchDelta> MemoryMap::watch_counts(std::span<const WatchCount> baseline) const {
  std::vector<WatchDelta> out;
  if (!probes_) return out;
  const ProbeLog& p = *probes_;
  auto count = [](const std::map<uint32_t, uint64_t>& m, uint32_t addr) {
    auto it = m.find(addr);
    return it == m.end() ? uint64_t(0) : it->second;
  };
  for (const WatchCount& b : baseline) {
    const uint64_t r = count(p.read_hits, b.addr);
    const uint64_t w = count(p.write_hits, b.addr);
    // Addresses with no new hits are left out. A baseline of 5 reads and 2 writes against 8 and 2
    // now gives a row of 3 and 0. A count below its baseline gives 0 instead of wrapping around.
    if (r <= b.reads && w <= b.writes) continue;
    out.push_back({b.addr, r > b.reads ? r - b.reads : 0, w > b.writes ? w - b.writes : 0});
  }
  return out;
}

void MemoryMap::arm_store_log() {
  ensure_probes().store_log.emplace();
  refresh_fast_paths();
}
std::optional<std::vector<StoreRecord>> MemoryMap::take_store_log() {
  if (!probes_) return std::nullopt;
  std::optional<std::vector<StoreRecord>> out = std::move(probes_->store_log);
  // Moving from an optional leaves it engaged, so without the reset the log would remain armed
  // with a moved-from vector.
  probes_->store_log.reset();
  refresh_fast_paths();
  return out;
}
MemoryMap::LenientRecord MemoryMap::lenient_record() const {
  if (!probes_) return {};
  const ProbeLog& p = *probes_;
  return {p.lenient_reads, p.lenient_writes, p.last_lenient, p.probe_counts, p.misaligned};
}

// Puts back only the lenient counters; what is armed or watched does not change, so no refresh is
// needed. Without a log the record is discarded.
void MemoryMap::restore_lenient_record(LenientRecord r) {
  if (!probes_) return;
  ProbeLog& p = *probes_;
  p.lenient_reads = r.reads;
  p.lenient_writes = r.writes;
  p.last_lenient = r.last;
  p.probe_counts = std::move(r.probes);
  p.misaligned = std::move(r.misaligned);
}

void MemoryMap::arm_journal() {
  ensure_probes().journal.emplace();
  refresh_fast_paths();
}
std::optional<UndoJournal> MemoryMap::take_journal() {
  if (!probes_) return std::nullopt;
  std::optional<UndoJournal> out = std::move(probes_->journal);
  probes_->journal.reset();
  refresh_fast_paths();
  return out;
}

void MemoryMap::journal_before_write(uint32_t a, uint64_t n) {
  if (!probes_ || !probes_->journal) return;
  const uint32_t d = translate(a, n);
  const size_t i = locate(d, n);
  if (i == SIZE_MAX || !mappings_[i].writable) return;
  const Mapping& m = mappings_[i];
  UndoJournal& j = *probes_->journal;
  const uint8_t* src = m.data.data() + (d - m.base);
  // The offset is taken before the bytes are appended. A 4-byte write followed by an 8-byte block
  // gives entries at offsets 0 and 4 over 12 shared bytes. The untranslated address is kept, and
  // undo_journal translates it again.
  j.entries.push_back({a, uint32_t(j.bytes.size()), uint32_t(n)});
  j.bytes.insert(j.bytes.end(), src, src + n);
}

void MemoryMap::undo_journal() {
  // Taking the journal also disarms it. The bytes then go straight into the mappings, so the undo
  // is neither logged nor counted as a watched write.
  std::optional<UndoJournal> j = take_journal();
  if (!j) return;
  // Newest first matters when one address was written twice. If a word went from 1 to 2 to 3, the
  // entries hold 1 and then 2; going backwards restores 2 and finally 1.
  for (auto e = j->entries.rbegin(); e != j->entries.rend(); ++e) {
    const uint32_t d = translate(e->addr, e->len);
    const size_t i = locate(d, e->len);
    if (i == SIZE_MAX) continue;
    Mapping& m = mappings_[i];
    // Restoring old bytes changes code just as a write does, so decoded copies must be invalidated
    // again.
    if (m.has_code && overlaps(d, e->len, m.code_lo, m.code_hi)) ++code_epoch_;
    if (!m.writable) continue;
    std::memcpy(m.data.data() + (d - m.base), j->bytes.data() + e->offset, e->len);
  }
}

void MemoryMap::set_zero_read_log(bool armed) {
  ProbeLog& p = ensure_probes();
  p.zero_reads_armed = armed;
  // The log is emptied on disarming too, so it has to be read before this call.
  p.zero_reads.clear();
  refresh_fast_paths();
}

void MemoryMap::add_read_sequence(uint32_t addr, std::vector<uint32_t> values, bool wrap) {
  if (values.empty()) return;  // a sequence answers with at least one value
  read_sequences_.push_back({std::move(values), 0, addr, wrap});
  refresh_fast_paths();
}
// The end `hi` is exclusive. Where fixed ranges overlap, the one added first answers.
void MemoryMap::add_fixed_read(uint32_t lo, uint32_t hi, uint32_t value) {
  fixed_reads_.push_back({lo, hi, value});
  refresh_fast_paths();
}
// Reads that touch the range give all ones for their width, 0xFFFF for a 16-bit read, unless a
// sequence or fixed read answers first.
void MemoryMap::add_ones_range(uint32_t lo, uint32_t hi) {
  ones_ranges_.push_back({lo, hi});
  refresh_fast_paths();
}

}  // namespace quimbo::cpu
