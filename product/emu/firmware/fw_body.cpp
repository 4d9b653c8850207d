/*
 * Prepares a firmware image for use: it loads the segments, decodes their code and recovers two
 * tables of addresses from the instructions that store them. Both searches walk the decoded
 * records in order while tracking which register values are known, so a table is found without
 * running the firmware. The state table is looked for first, and the service table can supply a
 * single state entry when that search finds nothing. Loading by path goes through one process-wide
 * cache behind a mutex, which hands out shared read-only bodies and prepares a file again when its
 * contents change.
 */
#include "emu/firmware/fw_body.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "cpu/mem/memory_map.hpp"
#include "fwreader/tipa_image.hpp"

namespace quimbo::emu {

namespace {

using fwreader::DecodedInsnRecord;
using fwreader::RegName;
using fwreader::SymbolicRegisters;
using fwreader::TrackState;
namespace op = cpu::op;

// Access kinds of the core's store operations: byte, half-word, word, non-aligned word.
constexpr std::uint8_t kStoreByte = 5, kStoreHalf = 6, kStoreWord = 7;
// Addressing modes: bit 0 adds (else subtracts), bit 2 takes a register offset, bit 3 updates
// the base register.
constexpr std::uint8_t kModeAddConst = 1, kModeAddReg = 5;
// Counted in words, not bytes; a state table has to reach from word 0 to exactly this word.
constexpr std::uint32_t kMaxWordOffset = 52;
// How many records before a run are replayed, so that registers loaded ahead of its first store
// are known.
constexpr std::size_t kReplayBefore = 180;
// The largest distance in bytes between the addresses of neighbouring stores in one run.
constexpr std::uint32_t kMaxRunGap = 64;
constexpr int kMaxMisses = 16;
// The offsets 12 to 248 in steps of 4 are 60 slots, less the four at 28, 32, 36 and 40.
constexpr std::size_t kServiceSlots = 56;

// A store as both searches see it.
struct StoreView {
  std::uint8_t kind = 0;
  std::uint8_t mode = 0;
  bool r_bit = false;
  // A constant, or the number of the offset register when mode bit 2 is set.
  std::uint32_t offset = 0;
  RegName base;
  RegName src;
};

std::optional<StoreView> store_view(const DecodedInsnRecord& r) {
  if (!r.op) return std::nullopt;
  if (const auto* s = r.op->get_if<op::Store>()) {
    // This form has one side for both registers, while the cross form below names a side for each.
    const auto side = std::uint8_t(s->side);
    return StoreView{s->op, s->mode, s->r_bit, s->offset, {side, s->base}, {side, s->src}};
  }
  if (const auto* s = r.op->get_if<op::StoreX>()) {
    return StoreView{s->op,
                     s->mode,
                     s->r_bit,
                     s->offset,
                     {std::uint8_t(s->base_side), s->base},
                     {std::uint8_t(s->src_side), s->src}};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> known(const SymbolicRegisters& regs, RegName r) {
  const auto& v = regs.at(r);
  if (v.state != TrackState::Known) return std::nullopt;
  return v.value;
}

void track(SymbolicRegisters& regs, const DecodedInsnRecord& r) {
  if (r.op) fwreader::track_register_write(regs, *r.op);
}

struct Candidate {
  std::size_t index = 0;
  std::uint32_t offset = 0;
  std::uint32_t pc = 0;
  RegName base;
  RegName src;
};

struct Captured {
  // Empty when the source register's value was not known at the store. The entry still counts
  // towards the table's extent.
  std::optional<std::uint32_t> value;
  std::uint32_t offset = 0;
};

// The entries one kept run captures: its own stores, then the register-offset stores through
// its base that follow it.
std::vector<Captured> capture_run(std::span<const DecodedInsnRecord> records, const std::vector<Candidate>& run) {
  std::vector<Captured> out;
  SymbolicRegisters regs;
  const std::size_t first = run.front().index, last = run.back().index;
  std::size_t next = 0;  // the next store of the run to meet
  // A run starting at record 500 is replayed from 320, one starting at record 100 from 0.
  // Registers begin unknown at that point.
  for (std::size_t i = first >= kReplayBefore ? first - kReplayBefore : 0; i <= last; ++i) {
    if (next < run.size() && run[next].index == i) {
      // The source is read before the record itself is tracked, so the value is the one held
      // before this instruction's own register write.
      out.push_back({known(regs, run[next].src), run[next].offset});
      ++next;
    }
    track(regs, records[i]);
  }
  const RegName base = run.front().base;
  int misses = 0;
  for (std::size_t i = last + 1; i < records.size(); ++i) {
    const DecodedInsnRecord& r = records[i];
    // Once the base register is overwritten, later stores through it no longer address this table.
    if (r.op && fwreader::written_register(*r.op) == base) break;
    const auto s = store_view(r);
    std::optional<std::uint32_t> index;
    if (s && s->kind == kStoreWord && s->mode == kModeAddReg && !s->r_bit && s->base == base) {
      // The index is the tracked value of a register on the base's side, chosen by the low five
      // bits of the offset field.
      index = known(regs, RegName{base.side, std::uint8_t(s->offset & 31)});
    }
    if (index && *index < kFwStateCount) {
      out.push_back({known(regs, s->src), *index});
      misses = 0;
    } else if (++misses > kMaxMisses) {
      break;
    }
    track(regs, r);
  }
  return out;
}

// The service table's slots: every multiple of 4 from 12 to 248 except 28..40.
std::set<std::uint32_t> expected_service_slots() {
  std::set<std::uint32_t> s;
  for (std::uint32_t o = 12; o <= 248; o += 4)
    if (o < 28 || o > 40) s.insert(o);
  return s;
}

std::string segment_map_error(std::uint32_t addr, const cpu::CpuFault& f) {
  char head[48];
  std::snprintf(head, sizeof head, "segment map failed at 0x%08x: ", addr);
  return head + f.debug();
}

}  // namespace

std::map<std::uint32_t, std::uint32_t> find_state_table(std::span<const DecodedInsnRecord> records) {
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto s = store_view(records[i]);
    if (s && s->kind == kStoreWord && s->mode == kModeAddConst && !s->r_bit && s->offset <= kMaxWordOffset)
      candidates.push_back({i, s->offset, records[i].pc, s->base, s->src});
  }
  std::vector<std::vector<Candidate>> runs;
  std::vector<Candidate> run;
  // Keeps the current run only if it passes the distinct-key test, then empties it for the next
  // one. It must also be called after the loop, or the last run would be lost.
  const auto close = [&] {
    std::vector<fwreader::StoreCandidate> keys;
    for (const Candidate& c : run) keys.push_back({c.index, c.offset, c.base.reg, c.src.reg, c.base.side, c.src.side});
    if (!run.empty() && fwreader::has_eight_distinct_keys(keys)) runs.push_back(run);
    run.clear();
  };
  for (const Candidate& c : candidates) {
    // Only candidate stores are compared, so other instructions may lie between them. A run ends
    // when the base changes, the address goes backwards or the gap exceeds 64 bytes.
    if (!run.empty() &&
        !(c.base == run.back().base && c.pc >= run.back().pc && c.pc - run.back().pc <= kMaxRunGap))
      close();
    run.push_back(c);
  }
  close();

  for (const auto& kept : runs) {
    const std::vector<Captured> entries = capture_run(records, kept);
    std::uint32_t lo = UINT32_MAX, hi = 0;
    // Entries with unknown values are included here, so a table can qualify by its shape although
    // some of its values are missing.
    for (const Captured& e : entries) lo = std::min(lo, e.offset), hi = std::max(hi, e.offset);
    if (lo != 0 || hi != kMaxWordOffset) continue;
    std::map<std::uint32_t, std::uint32_t> state;
    // For a repeated offset the last known value wins; a later unknown one does not erase it.
    for (const Captured& e : entries)
      if (e.value) state[e.offset] = *e.value;
    return state;  // the first canonical run decides, even when it knows no value
  }
  return {};
}

std::map<std::uint32_t, std::uint32_t> find_service_table(std::span<const DecodedInsnRecord> records) {
  struct Pending {
    bool computable = false;
    std::uint32_t addr = 0;
    std::uint32_t value = 0;
    RegName base;
  };
  struct Table {
    std::vector<Pending> entries;
    std::optional<std::uint32_t> base;
  };
  // Accepts only an address at which a decoded record begins. The binary search needs the records
  // sorted by pc.
  const auto is_code = [&](std::uint32_t a) {
    const auto it = std::partition_point(records.begin(), records.end(),
                                         [a](const DecodedInsnRecord& r) { return r.pc < a; });
    return it != records.end() && it->pc == a;
  };

  SymbolicRegisters regs;
  // The lowest address stored to through each base register since the last return; it becomes the
  // base of the table.
  std::map<RegName, std::uint32_t> lowest;
  std::vector<Pending> pending;
  std::vector<Table> tables;
  const auto close = [&] {
    // A group needs at least 56 stored code addresses, all through one base register. The lowest
    // address is read only here, so stores after the last pointer can still move the base down.
    if (pending.size() >= kServiceSlots &&
        std::all_of(pending.begin(), pending.end(), [&](const Pending& p) { return p.base == pending.front().base; })) {
      const auto it = lowest.find(pending.front().base);
      tables.push_back({pending, it == lowest.end() ? std::nullopt : std::optional(it->second)});
    }
    pending.clear();
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Nothing learned before a return carries over: the open group is closed, and registers and
    // lowest addresses start afresh.
    if (i > 0 && fwreader::is_return(records[i - 1])) {
      close();
      regs = {};
      lowest.clear();
    }
    const DecodedInsnRecord& r = records[i];
    const auto s = store_view(r);
    if (s && s->kind != kStoreByte && s->kind != kStoreHalf) {
      std::optional<std::uint32_t> addr;
      // Modes that update the base register get no computed address. Otherwise the offset counts
      // words: base 0x1000 with offset 3 in an adding mode gives 0x100C.
      if ((s->mode & 8) == 0) {
        const auto base = known(regs, s->base);
        const auto off = (s->mode & 4) ? known(regs, RegName{s->base.side, std::uint8_t(s->offset & 31)})
                                       : std::optional(s->offset);
        if (base && off) addr = (s->mode & 1) ? *base + 4 * *off : *base - 4 * *off;
      }
      if (addr) {
        // Done for stores of any value, not just code addresses. The first expected slot is 12, so
        // the table matches only if some store through the same base reaches 12 bytes below the
        // first pointer.
        auto [it, fresh] = lowest.emplace(s->base, *addr);
        if (!fresh) it->second = std::min(it->second, *addr);
      }
      const auto value = known(regs, s->src);
      // A pointer whose address is unknown still counts towards the group's size, but it adds no
      // slot to the table.
      if (value && *value != 0 && is_code(*value)) pending.push_back({addr.has_value(), addr.value_or(0), *value, s->base});
    }
    track(regs, r);
  }
  close();

  const std::set<std::uint32_t> expected = expected_service_slots();
  for (const Table& t : tables) {
    if (!t.base) continue;
    std::map<std::uint32_t, std::uint32_t> table;
    for (const Pending& p : t.entries)
      if (p.computable && p.addr >= *t.base) table[p.addr - *t.base] = p.value;
    std::set<std::uint32_t> keys;
    for (const auto& [k, v] : table) keys.insert(k);
    // The slots must match exactly; one missing or extra offset rejects the group, and the next
    // one is tried.
    if (keys == expected) return table;
  }
  return {};
}

std::expected<std::shared_ptr<const FwBody>, std::string> prepare_fw_body(formats::Bytes image, std::string path) {
  auto map = fwreader::load_tipa_segment_map(image);
  if (!map) return std::unexpected(map.error());
  auto body = std::make_shared<FwBody>();
  body->path = std::move(path);
  for (const formats::TipaSegment& seg : *map) {
    // A range is kept as two 32-bit addresses, so a segment must end below 2^32.
    if (std::uint64_t{seg.load_address} + seg.bytes.size() > UINT32_MAX) {
      char text[80];
      std::snprintf(text, sizeof text, "segment at 0x%08x runs past the end of the address space", seg.load_address);
      return std::unexpected(std::string(text));
    }
    body->segments.push_back({seg.load_address, seg.bytes});
    // Half-open: the second address is one past the segment's last byte.
    body->ranges.emplace_back(seg.load_address, seg.load_address + std::uint32_t(seg.bytes.size()));
  }
  {
    // This memory and the decoded records serve only the two searches and are released at the end
    // of the block.
    cpu::MemoryMap memory;
    for (const formats::TipaSegment& seg : *map) {
      if (auto r = memory.map_region(seg.load_address, seg.bytes, true); !r)
        return std::unexpected(segment_map_error(seg.load_address, r.error()));
    }
    const std::vector<DecodedInsnRecord> records = fwreader::decode_code_segments(memory, *map);
    body->state = find_state_table(records);
    body->service_table = find_service_table(records);
  }
  // Without a state table, the divide routine from the service table becomes the only state entry.
  // If that slot is absent too, the state stays empty and preparation fails below.
  if (body->state.empty()) {
    if (const auto it = body->service_table.find(kZd2DivideOffset); it != body->service_table.end())
      body->state[kFwDivideIndex] = it->second;
  }
  if (body->state.empty()) return std::unexpected(std::string("has no canonical ZDL state[] or ZD2 service-table writer"));
  return std::shared_ptr<const FwBody>(std::move(body));
}

namespace {

// One cached body and the digest of the file contents it was prepared from, so that a file
// rewritten in place is prepared again instead of serving the old firmware.
struct CacheEntry {
  std::shared_ptr<const FwBody> body;
  // Compared together with the size to tell whether the file has changed; it is never stored
  // beyond the process.
  std::uint64_t digest = 0;
  std::uint64_t size = 0;
};

struct FwBodyCache {
  std::mutex lock;
  std::unordered_map<std::string, CacheEntry> entries;
  // Atomic so that the counts can be read without the lock, which a load holds during a whole
  // preparation.
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
};

// The process's one cache, never destroyed: a preparation worker that nothing joins may still
// be loading a body while the program exits, and must find the cache where it was.
FwBodyCache& cache() {
  static FwBodyCache& c = *new FwBodyCache;
  return c;
}

// Resolving the path lets different spellings of one file share an entry. If it cannot be
// resolved, the path is used as given.
std::string cache_key(const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path.string() : canonical.string();
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::filesystem::path& path) {
  // Cleared first so that an old error is not reported. A directory may open without an error, in
  // which case EISDIR is supplied.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(path, ec)) {
    const int err = errno ? errno : EISDIR;
    return std::unexpected("unreadable (" + std::string(std::strerror(err)) + ")");
  }
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected("unreadable (" + std::string(std::strerror(errno ? errno : EIO)) + ")");
  return bytes;
}

}  // namespace

std::expected<std::shared_ptr<const FwBody>, std::string> load_fw_body(const std::filesystem::path& path) {
  const std::string key = cache_key(path);
  FwBodyCache& c = cache();
  // Held while reading and preparing, so a second caller for the same file waits and then finds
  // the finished body. It also keeps the iterator found below valid until its last use.
  std::lock_guard guard(c.lock);
  const auto found = c.entries.find(key);
  auto bytes = read_whole(path);
  if (!bytes) {
    // A prepared image whose file has gone since is still the image the caller asked for.
    if (found != c.entries.end()) {
      c.hits.fetch_add(1);
      return found->second.body;
    }
    c.misses.fetch_add(1);
    return std::unexpected(bytes.error());
  }
  const std::uint64_t digest =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (found != c.entries.end() && found->second.digest == digest && found->second.size == bytes->size()) {
    c.hits.fetch_add(1);
    return found->second.body;
  }
  c.misses.fetch_add(1);
  auto body = prepare_fw_body(*bytes, path.string());
  // A failure is not cached: the next call tries again, and any earlier entry stays in place.
  if (!body) return std::unexpected(body.error());
  // Replaces an outdated entry; callers still holding the earlier body keep it alive through their
  // shared pointer.
  c.entries[key] = CacheEntry{*body, digest, bytes->size()};
  return *body;
}

FwBodyCacheCounts fw_body_cache_counts() {
  FwBodyCache& c = cache();
  // The two counts are read one after the other, so a load running meanwhile may show in only one
  // of them.
  return {c.hits.load(), c.misses.load()};
}

}  // namespace quimbo::emu
