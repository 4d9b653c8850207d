// What a translation is specialised for at its entry: the kind of boundary it is entered at,
// the in-flight machinery it takes over (the SPLOOP buffer's shape, a queued branch, delayed
// register writes) and the region key built from them. Two boundaries with equal keys can run
// the same translation; the values of the delayed writes are not in the key, they reach the
// code through the context record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "cpu/pipeline/sploop_handoff.hpp"
#include "cpu/pred.hpp"

namespace quimbo::emu {

// How a boundary is entered; each kind has its own translation map.
enum class EntryKind : uint8_t { Plain, Park, Fire, Walk, Cruise };
inline constexpr std::size_t kEntryKinds = 5;

// The kind's code in cache entries and requests. Code 1 labels a plain entry whose translation
// holds a SPLOOP node (transition census only); it shares the plain map.
inline constexpr uint8_t kind_code(EntryKind k) {
  constexpr uint8_t codes[kEntryKinds] = {0, 2, 3, 4, 5};
  return codes[uint8_t(k)];
}
// The map a kind code selects: 0 and 1 share the plain map; an unknown code selects none.
inline constexpr std::optional<std::size_t> map_index(uint8_t code) {
  if (code <= 1) return 0;
  if (code <= 5) return std::size_t(code - 1);
  return std::nullopt;
}

// Three words of a key.
struct KeyItem {
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  friend bool operator==(const KeyItem&, const KeyItem&) = default;
};

inline constexpr uint32_t kShapeMark = 0xFFFFFFFF;  // first word of the first shape item
inline constexpr std::size_t kMaxPending = 16;
inline constexpr std::size_t kMaxKeyItems = 21;

// The delayed register writes taken over at entry: (due - cycle, side * 32 + register,
// issue - cycle as signed 32 bits) per write, with the values they will store.
struct EntryPendingShape {
  std::array<KeyItem, kMaxPending> items{};
  std::array<uint32_t, kMaxPending> values{};
  uint32_t count = 0;
};

// A SPLOOP at a reload pass end, about to re-fire its buffered body.
struct FireEntry {
  uint64_t cycle = 0;
  uint32_t pc = 0;
  uint32_t body_pc = 0;  // pc of the first buffered packet
  uint32_t resume_pc = 0;
  uint32_t t = 0;
  uint32_t ii = 0;
  uint32_t dynlen = 0;
  uint32_t fstgfcyc = 0;
  uint32_t rilc = 0;
  uint8_t negate = 0;    // the reload condition's z flag
  uint8_t cond_reg = 0;  // its creg, 1 to 6
  uint8_t parked = 0;    // 1: not resumed, parked at the resume pc
  friend bool operator==(const FireEntry&, const FireEntry&) = default;
};

// A SPLOOP just issued whose body is not loaded yet.
struct WalkEntry {
  uint64_t cycle = 0;
  uint32_t pc = 0;
  uint32_t ii = 0;
  uint32_t ilc = 0;
  uint32_t rilc = 0;
  cpu::Pred reload_cond = cpu::Pred::absent();
  uint8_t delayed = 0;
  friend bool operator==(const WalkEntry&, const WalkEntry&) = default;
};

// The phase byte of a cruise: the drains, the ordinary phase, or (refined at the last kernel
// boundary) the reload outcome 0 or 1.
inline constexpr uint8_t kCruiseNoReload = 0;
inline constexpr uint8_t kCruiseReload = 1;
inline constexpr uint8_t kCruiseExitDrain = 2;
inline constexpr uint8_t kCruiseReloadDrain = 3;
inline constexpr uint8_t kCruiseOrdinary = 4;

// A SPLOOP running from its buffer between launches.
struct CruiseEntry {
  uint64_t cycle = 0;
  uint32_t body_pc = 0;
  uint32_t pc = 0;
  uint32_t t = 0;
  uint32_t ii = 0;
  uint32_t dynlen = 0;
  uint32_t last_launch = 0;
  uint32_t next_boundary = 0;
  uint32_t ilc = 0;
  uint32_t idle = 0;
  uint32_t due_rel = 0;  // earliest queued branch, 0 and 0 without one
  uint32_t target = 0;
  uint32_t ahead = 0;    // cycles the cruise may run
  uint32_t run_len = 0;
  uint32_t first_active = 0;
  uint32_t before_run = 0;
  uint8_t phase = kCruiseOrdinary;
  uint8_t delayed = 0;
  friend bool operator==(const CruiseEntry&, const CruiseEntry&) = default;
};

struct PlainEntry {
  friend bool operator==(const PlainEntry&, const PlainEntry&) = default;
};

// Shape tags: 0 and 1 a reload descriptor without and with a park, 2 plain, 4 fire, 5 walk,
// 6 cruise.
struct EntryShape {
  std::variant<PlainEntry, cpu::ReloadDescriptor, FireEntry, WalkEntry, CruiseEntry> record;

  uint8_t tag() const;
  EntryKind kind() const;
};

// A queued branch carried into a plain entry.
struct CarriedBranch {
  uint32_t due_rel = 0;
  uint32_t target = 0;
  friend bool operator==(const CarriedBranch&, const CarriedBranch&) = default;
};

// The items of a region key, inline (at most 21).
struct KeyItems {
  std::array<KeyItem, kMaxKeyItems> items{};
  uint32_t count = 0;

  const KeyItem* begin() const { return items.data(); }
  const KeyItem* end() const { return items.data() + count; }
  void push(KeyItem i) { items.at(count++) = i; }
  friend bool operator==(const KeyItems& a, const KeyItems& b);
};

// An entry prepared at a boundary: its shape, carried branch, captured writes and key.
struct PreparedEntry {
  EntryShape shape;
  uint8_t kind_code = 0;
  std::optional<CarriedBranch> branch;  // carried into a plain entry only
  EntryPendingShape pending;
  KeyItems key;
  bool drained = false;          // a plain boundary inside a drained SPLOOP
  bool follows_native = false;   // no step since the last committed native run
  uint32_t steps_found = 0;       // steps since the last committed native run, as found here
  // A quiet plain entry (outside a SPLOOP, nothing in flight, nothing stalling; not in the
  // census), and whether the quiet-entry cache held its translation.
  bool quiet = false;
  bool quiet_hit = false;
  // A plain entry as still as a quiet one but for the writes in flight, which are exactly those
  // the last committed run handed over (its translation is filed in the hand-over entries), and
  // whether the hand-over entries held its translation.
  bool handed_over = false;
  bool handover_hit = false;
};

// The key's items: the shape's items, then the pending triplets in captured order. A carried
// branch gives shape items only for a plain entry.
KeyItems build_key_items(const EntryShape& shape, const std::optional<CarriedBranch>& branch,
                         const EntryPendingShape& pending);
// The same into `k`, whose items past the count are left as they were.
void build_key_items_into(const EntryShape& shape, const std::optional<CarriedBranch>& branch,
                          const EntryPendingShape& pending, KeyItems& k);

// The cruise phase byte as a key word: exit drain 0, reload drain 1, ordinary 2, reload
// outcome 0 or 1 as 3 or 4.
uint32_t cruise_phase_code(uint8_t phase);

// A region key: kind code, entry pc and items; equal when all three are.
struct RegionKey {
  uint8_t kind_code = 0;
  uint32_t pc = 0;
  KeyItems items;
  friend bool operator==(const RegionKey&, const RegionKey&) = default;
};

// The hook's hash of u32 words: h = (h + w) * 0xF1357AEA2E62A9C5 per word, rotated left by 26.
uint64_t hash_words(const uint32_t* words, std::size_t count);
struct PcWordHash {
  std::size_t operator()(uint32_t pc) const noexcept { return hash_words(&pc, 1); }
};

}  // namespace quimbo::emu
