// The first half of a boundary the harness offers the hook: everything up to the region key.
// It derives the entry shape (a reload descriptor, else fire, walk or cruise, else plain), the
// quiescence and carried branch of a plain boundary, and the captured pending writes; declines
// early through the negative caches and the deny and allow lists; makes the translations stale
// when the memory's identity moved; and builds the key. Finding or requesting the translation,
// running it and committing it are the second half.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "cpu/pipeline/sploop_handoff.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/translate_hook/hook.hpp"
#include "emu/translate_hook/key.hpp"
#include "emu/translate_hook/shape.hpp"

namespace quimbo::emu {

// The boundary bookkeeping every prepared boundary starts with: whether it follows a native run
// directly, the interpreted steps since the last one, and the hook's count of boundaries.
struct BoundaryStart {
  bool follows_native = false;
  uint32_t steps_found = 0;
};
inline BoundaryStart start_boundary(TranslateHook& hook) {
  const BoundaryStart b{hook.steps_since_native == 0, hook.steps_since_native};
  if (hook.steps_since_native != 0xFFFFFFFFu) ++hook.steps_since_native;
  ++hook.boundaries;
  return b;
}

// Whether a plain boundary of this state is still: outside any SPLOOP, with nothing that stalls
// the core (no branch queued), and not counted by the census (which takes the general path).
// A still boundary is quiet when nothing is in flight either; only a quiet boundary is served
// from the quiet entries, and only a still one from the hand-over entries.
inline bool still_boundary(const HookSettings& s, const cpu::CpuState& cpu) {
  return !cpu.sploop.active() && !s.census && cpu::stall_blockers(cpu) == 0;
}
inline bool quiet_boundary(const HookSettings& s, const cpu::CpuState& cpu) {
  return still_boundary(s, cpu) && cpu.pending.empty();
}

// The fields every hit of the quiet or the hand-over entries sets alike: a plain shape without a
// carried branch, and the boundary's bookkeeping.
inline void set_plain_hit(PreparedEntry& e, BoundaryStart b) {
  e.follows_native = b.follows_native;
  e.steps_found = b.steps_found;
  if (!std::holds_alternative<PlainEntry>(e.shape.record)) e.shape.record = PlainEntry{};
  e.kind_code = 0;
  e.branch.reset();
  e.drained = false;
}

// Fills `e` as the entry of a quiet plain boundary whose pc the quiet entries hold: no capture,
// the empty key, no carried branch.
inline void set_quiet_hit(PreparedEntry& e, BoundaryStart b) {
  set_plain_hit(e, b);
  e.pending.count = 0;
  e.key.count = 0;
  e.quiet = true;
  e.quiet_hit = true;
  e.handed_over = false;
  e.handover_hit = false;
}

// Fills `e` as the entry of a still plain boundary whose hand-over `k` matches: the hand-over's
// writes in the entry's order, with this hand-over's values, and their key.
inline void set_handover_hit(PreparedEntry& e, BoundaryStart b, const PendingHandover& h,
                             const TranslateHook::HandoverEntry& k) {
  set_plain_hit(e, b);
  const uint32_t n = k.count;
  std::copy_n(k.items.begin(), n, e.pending.items.begin());
  for (uint32_t i = 0; i < n; ++i) e.pending.values[i] = h.slots[k.order[i]].value;
  e.pending.count = n;
  // The key of a plain entry without a carried branch is its writes' items (build_key_items).
  std::copy_n(k.items.begin(), n, e.key.items.begin());
  e.key.count = n;
  e.quiet = false;
  e.quiet_hit = false;
  e.handed_over = true;
  e.handover_hit = true;
}

// What the quiet and the hand-over entries hold for a still boundary of `cpu` (the caller tests
// that, and that the memory is the one the translations were made for): the quiet entry of its
// pc when nothing is in flight, else the hand-over entry that its queue, when it is the last
// commit's hand-over, matches. No translation where neither holds the boundary.
struct FastHit {
  const TranslationRef* translation = nullptr;
  const TranslateHook::HandoverEntry* handover = nullptr;  // the entry, for a hand-over hit
};
inline FastHit fast_hit(TranslateHook& hook, const cpu::CpuState& cpu) {
  if (cpu.pending.empty()) return {quiet_hit(hook, cpu.pc), nullptr};
  if (!handover_current(hook, cpu)) return {};
  const TranslateHook::HandoverEntry* k = handover_hit(hook, cpu.pc);
  return k ? FastHit{&k->translation, k} : FastHit{};
}
// Fills `e` as the entry of the hit `h` (whose translation is set).
inline void set_fast_hit(PreparedEntry& e, BoundaryStart b, const TranslateHook& hook, const FastHit& h) {
  if (h.handover)
    set_handover_hit(e, b, hook.handover, *h.handover);
  else
    set_quiet_hit(e, b);
}

// The capture form of the last commit's hand-over (its writes sorted as a capture sorts them,
// and the slot each came from), made the first time it is asked for; null where handover_shape
// refuses it and the capture of the queue decides.
inline const EntryPendingShape* handover_capture(TranslateHook& hook) {
  using Shape = PendingHandover::Shape;
  PendingHandover& h = hook.handover;
  if (h.made == Shape::NotMade)
    h.made = handover_shape(std::span(h.slots.data(), h.count), h.cycle, h.shape, h.order) ? Shape::Made
                                                                                          : Shape::Refused;
  return h.made == Shape::Made ? &h.shape : nullptr;
}

// Files the translation `t` found at pc for the current hand-over, in its capture form (a
// hand-over entered through the hand-over entries may not have had it made yet).
inline void file_handover_entry(TranslateHook& hook, uint32_t pc, const TranslationRef& t) {
  const EntryPendingShape* shape = handover_capture(hook);
  if (shape == nullptr) return;
  const PendingHandover& h = hook.handover;
  TranslateHook::HandoverEntry& k = handover_slot(hook, pc);
  const uint32_t n = shape->count;
  k.pc = pc;
  k.count = n;
  k.epoch = hook.epoch;
  k.stamp = hook.refusal_stamp;
  k.earliest_issue = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const translate::PendingSlot& p = h.slots[i];
    k.slots[i] = {p.reg, p.due, p.issued};
    k.earliest_issue = i == 0 ? p.issued : std::min(k.earliest_issue, p.issued);
  }
  std::copy_n(shape->items.begin(), n, k.items.begin());
  std::copy_n(h.order.begin(), n, k.order.begin());
  k.translation = t;
}

// Steps the hook's boundary bookkeeping and prepares the entry at the CPU's pc, or declines
// (false) with the CPU untouched. `code_epoch` and `layout_id` are the memory's identity. Every
// field of `out` is set when it returns true; the boundary keeps one in the hook so that the
// entry is neither zeroed nor copied per boundary.
bool prepare_entry(TranslateHook& hook, const cpu::CpuState& cpu, uint64_t code_epoch, uint64_t layout_id,
                   PreparedEntry& out);
// The same with a fresh entry, or none.
std::optional<PreparedEntry> prepare_entry(TranslateHook& hook, const cpu::CpuState& cpu, uint64_t code_epoch,
                                           uint64_t layout_id);

}  // namespace quimbo::emu
