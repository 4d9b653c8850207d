// Diagnostics that hang off a memory map: accesses let through by lenient mode, misaligned
// accesses, watched words, tripwires, the store log, the undo journal and the zero-read log, plus
// the read intercepts that answer chosen addresses with scripted values.
//
// Nothing here changes what the core computes except the read intercepts (which are there to
// steer module code) and undo_journal (which the owner calls on purpose).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace quimbo::cpu {

// A half-open guest address range [lo, hi).
struct AddrRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
  friend bool operator==(const AddrRange&, const AddrRange&) = default;
};

// One logged store: the address the writer passed (before alias translation), the value masked
// to the store's width, and the width in bytes (1, 2 or 4).
struct StoreRecord {
  uint32_t addr = 0;
  uint32_t value = 0;
  uint8_t size = 0;
  friend bool operator==(const StoreRecord&, const StoreRecord&) = default;
};

// One journalled write: `len` old bytes of the untranslated address `addr`, kept at
// `bytes[offset, offset + len)` of the journal.
struct UndoEntry {
  uint32_t addr = 0;
  uint32_t offset = 0;
  uint32_t len = 0;
};

struct UndoJournal {
  std::vector<UndoEntry> entries;
  std::vector<uint8_t> bytes;  // saved old contents, in entry order
};

enum class AccessKind : uint8_t { Read, Write };

// The first tripwire hit since the last clear: where the range was first touched.
struct TripwireHit {
  uint32_t addr = 0;
  AccessKind kind = AccessKind::Read;
  friend bool operator==(const TripwireHit&, const TripwireHit&) = default;
};

// A data read that returned 0 while the zero-read log was armed.
struct ZeroRead {
  uint32_t addr = 0;
  uint8_t width = 0;
  friend bool operator==(const ZeroRead&, const ZeroRead&) = default;
};

// Hit counts of one watched word (watch_report), and their growth since a report (watch_counts).
struct WatchCount {
  uint32_t addr = 0;
  uint64_t reads = 0;
  uint64_t writes = 0;
  friend bool operator==(const WatchCount&, const WatchCount&) = default;
};
// The growth of a watched word's counts has the same shape as the counts themselves.
using WatchDelta = WatchCount;

// Read intercepts. A sequence answers the word at `addr` with its values in turn; `index` is the
// next position. Without `wrap` the last value repeats once the list is used up.
struct ReadSequence {
  std::vector<uint32_t> values;  // at least one
  uint64_t index = 0;
  uint32_t addr = 0;
  bool wrap = false;
};
struct FixedRead {
  uint32_t lo = 0;
  uint32_t hi = 0;  // half-open
  uint32_t value = 0;
};

// (address, flag) keys order by address, then by the flag with false first.
using ProbeKey = std::pair<uint32_t, bool>;

struct ProbeLog {
  // Maps of accesses keep at most this many distinct keys; further keys are not counted.
  static constexpr size_t kMaxKeys = 64;

  std::vector<uint32_t> read_watch;   // watched word addresses: read hits counted and reported
  std::vector<uint32_t> write_watch;  // watched word addresses: write hits counted
  std::vector<AddrRange> read_tripwires;
  std::vector<AddrRange> write_tripwires;
  std::optional<std::vector<StoreRecord>> store_log;  // armed when present
  std::optional<UndoJournal> journal;                 // armed when present
  uint64_t lenient_reads = 0;            // reads (data and fetch) answered with 0 in lenient mode
  std::optional<uint32_t> last_lenient;  // address of the latest of them
  uint64_t lenient_writes = 0;           // writes dropped in lenient mode
  std::map<ProbeKey, uint64_t> probe_counts;  // (addr, is_write) let through by lenient mode
  std::map<ProbeKey, uint64_t> misaligned;    // (addr, is_store)
  std::map<uint32_t, uint64_t> read_hits;
  std::map<uint32_t, uint64_t> write_hits;
  std::vector<ZeroRead> zero_reads;
  std::optional<TripwireHit> tripwire_hit;
  bool zero_reads_armed = false;

  // Counts one lenient access.
  void record_probe(uint32_t addr, bool is_write) { count_capped(probe_counts, {addr, is_write}); }

  // Read hits of watched words overlapping [a, a + w), then the read-tripwire test.
  void note_watched_read(uint32_t a, uint32_t w);
  // The same for a write of [a, a + w) (write-watch hits and write tripwires).
  void note_watched_write(uint32_t a, uint32_t w);

  // The read path needs this log only when one of these is set.
  bool reads_instrumented() const {
    return !read_watch.empty() || !read_tripwires.empty() || zero_reads_armed;
  }
  // The write path needs this log only when one of these is set.
  bool writes_instrumented() const {
    return store_log.has_value() || journal.has_value() || !write_watch.empty() ||
           !write_tripwires.empty();
  }

  // Adds 1 to the count of `key`; a new key is taken only while the map holds fewer than
  // kMaxKeys keys.
  static void count_capped(std::map<ProbeKey, uint64_t>& m, ProbeKey key);
};

// True when there is no log, or when it watches no word, has no tripwire, and has neither the
// zero-read log, the store log nor the journal armed: then nothing is lost if code touches
// mapping bytes without going through the map.
bool probes_quiet(const ProbeLog* log);

}  // namespace quimbo::cpu
