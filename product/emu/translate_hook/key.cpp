/*
 * Turns the state at an entry into a short list of three-word items that can be compared, and
 * hashes word arrays. Shape items come first, opened by kShapeMark, and the writes in flight
 * follow. Times go in as differences, so the same situation at another cycle gives the same items.
 */
#include "emu/translate_hook/key.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace quimbo::emu {
namespace {

// Stops at 0 instead of wrapping: 100 and 90 give 10, 90 and 100 give 0.
uint32_t sat_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

uint8_t EntryShape::tag() const {
  switch (record.index()) {
    case 0: return 2;
    // Whether a reload is parked shows only in the tag; the key items leave it out.
    case 1: return std::get<cpu::ReloadDescriptor>(record).parked != 0 ? 1 : 0;
    case 2: return 4;
    case 3: return 5;
    default: return 6;
  }
}

EntryKind EntryShape::kind() const {
  // Indexed by the variant's position, so the order must follow the record's alternatives.
  constexpr EntryKind kinds[] = {EntryKind::Plain, EntryKind::Park, EntryKind::Fire, EntryKind::Walk,
                                 EntryKind::Cruise};
  return kinds[record.index()];
}

bool operator==(const KeyItems& a, const KeyItems& b) {
  return a.count == b.count && std::equal(a.begin(), a.end(), b.begin());
}

uint32_t cruise_phase_code(uint8_t phase) {
  switch (phase) {
    case kCruiseExitDrain: return 0;
    case kCruiseReloadDrain: return 1;
    case kCruiseOrdinary: return 2;
    // Outcomes 0 and 1 become 3 and 4, clear of the codes above.
    default: return uint32_t(phase) + 3;  // the reload outcome 0 or 1
  }
}

KeyItems build_key_items(const EntryShape& shape, const std::optional<CarriedBranch>& branch,
                         const EntryPendingShape& pending) {
  KeyItems k;
  build_key_items_into(shape, branch, pending, k);
  return k;
}

void build_key_items_into(const EntryShape& shape, const std::optional<CarriedBranch>& branch,
                          const EntryPendingShape& pending, KeyItems& k) {
  // Only the count is reset; older items past it stay in the array but outside the key.
  k.count = 0;
  if (const auto* d = std::get_if<cpu::ReloadDescriptor>(&shape.record)) {
    k.push({kShapeMark, sat_sub(d->t, d->last_launch), 0});
    k.push({d->run_len, d->ahead, 0});
    k.push({d->resume_in, d->pass_ended, 0});
    k.push({d->before_run, sat_sub(d->t, d->first_active), 0});
  } else if (const auto* f = std::get_if<FireEntry>(&shape.record)) {
    k.push({kShapeMark, f->rilc, 0});
    // The window's pc alone does not name the loop beside it: code behind two loops may meet.
    k.push({f->body_pc, f->resume_pc, f->ii});
    // The negate flag takes the lowest bit: register 3 negated packs to 7.
    k.push({f->dynlen, f->fstgfcyc, uint32_t(f->cond_reg) << 1 | f->negate});
  } else if (const auto* w = std::get_if<WalkEntry>(&shape.record)) {
    k.push({kShapeMark, w->ilc, 0});
  } else if (const auto* c = std::get_if<CruiseEntry>(&shape.record)) {
    k.push({kShapeMark, c->t - c->last_launch, 0});
    k.push({c->run_len, c->before_run, 0});
    k.push({c->t - c->first_active, c->next_boundary - c->t, 0});
    k.push({c->ilc, cruise_phase_code(c->phase), 0});
    k.push({c->idle, c->due_rel, 0});
  } else if (branch) {
    k.push({kShapeMark, branch->due_rel, 0});
    k.push({branch->target, kShapeMark, 0});
  }
  // At most five shape items: the writes always have room.
  static_assert(kMaxKeyItems >= 5 + kMaxPending);
  // Thrown after the shape items are written, so k is then incomplete.
  if (pending.count > kMaxPending) throw std::out_of_range("a key holds at most 16 writes in flight");
  // The writes keep their order, so the same writes in another order make a different key.
  std::copy_n(pending.items.begin(), pending.count, k.items.begin() + k.count);
  k.count += pending.count;
}

uint64_t hash_words(const uint32_t* words, std::size_t count) {
  uint64_t h = 0;
  for (std::size_t i = 0; i < count; ++i) h = (h + words[i]) * 0xF1357AEA2E62A9C5ull;
  // The multiplication mixes upwards, so the rotation brings the top 26 bits down to the low end.
  return std::rotl(h, 26);
}

}  // namespace quimbo::emu
