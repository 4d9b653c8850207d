/*
 * Counts accesses to watched words and records the first touch of a tripwire range. The read and
 * write notes share one hit slot, so whichever access trips first holds it, while the per-word
 * counters keep growing.
 */
#include "cpu/mem/probe_log.hpp"

#include <algorithm>

namespace quimbo::cpu {

namespace {

// Word c = [c, c + 4) and the access [a, a + w) share a byte; ends in 64 bits.
bool word_overlaps(uint32_t c, uint32_t a, uint32_t w) {
  return uint64_t(c) < uint64_t(a) + w && uint64_t(a) < uint64_t(c) + 4;
}

void trip(std::optional<TripwireHit>& hit, const std::vector<AddrRange>& wires, uint32_t a,
          uint32_t w, AccessKind kind) {
  if (hit) return;  // the first hit stays until the tripwires are cleared
  for (const AddrRange& r : wires) {
    // The access end is taken in 64 bits, so an access at the top of the address space does not
    // wrap. For a range [0x100, 0x110), a 4-byte access at 0xFE reports 0x100, the first shared
    // byte.
    if (r.lo < uint64_t(a) + w && a < r.hi) {
      hit = TripwireHit{std::max(a, r.lo), kind};
      return;
    }
  }
}

}  // namespace

void ProbeLog::count_capped(std::map<ProbeKey, uint64_t>& m, ProbeKey key) {
  auto it = m.find(key);
  if (it != m.end())
    ++it->second;
  else if (m.size() < kMaxKeys)
    m.emplace(key, 1);
}

void ProbeLog::note_watched_read(uint32_t a, uint32_t w) {
  for (uint32_t c : read_watch)
    if (word_overlaps(c, a, w)) ++read_hits[c];
  trip(tripwire_hit, read_tripwires, a, w, AccessKind::Read);
}

void ProbeLog::note_watched_write(uint32_t a, uint32_t w) {
  for (uint32_t c : write_watch)
    if (word_overlaps(c, a, w)) ++write_hits[c];
  trip(tripwire_hit, write_tripwires, a, w, AccessKind::Write);
}

bool probes_quiet(const ProbeLog* log) {
  if (!log) return true;
  return log->read_watch.empty() && log->write_watch.empty() && log->read_tripwires.empty() &&
         log->write_tripwires.empty() && !log->zero_reads_armed && !log->store_log &&
         !log->journal;
}

}  // namespace quimbo::cpu
