// The first half of a boundary the harness offers the hook: everything up to the region key.
// It derives the entry shape (a reload descriptor, else fire, walk or cruise, else plain), the
// quiescence and carried branch of a plain boundary, and the captured pending writes; declines
// early through the negative caches and the deny and allow lists; makes the translations stale
// when the memory's identity moved; and builds the key. Finding or requesting the translation,
// running it and committing it are the second half.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "cpu/pipeline/sploop_handoff.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/translate_hook/hook.hpp"
#include "emu/translate_hook/key.hpp"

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

// Whether a plain boundary of this state is quiet: outside any SPLOOP, with nothing in flight
// and nothing that stalls the core, and not counted by the census (which takes the general
// path). Only a quiet boundary is served from the quiet entries.
inline bool quiet_boundary(const HookSettings& s, const cpu::CpuState& cpu) {
  return !cpu.sploop.active() && !s.census && cpu.pending.empty() && cpu::stall_blockers(cpu) == 0;
}

// Fills `e` as the entry of a quiet plain boundary whose pc the quiet entries hold: no capture,
// the empty key, no carried branch.
inline void set_quiet_hit(PreparedEntry& e, BoundaryStart b) {
  e.quiet = true;
  e.follows_native = b.follows_native;
  e.steps_found = b.steps_found;
  if (!std::holds_alternative<PlainEntry>(e.shape.record)) e.shape.record = PlainEntry{};
  e.kind_code = 0;
  e.branch.reset();
  e.pending.count = 0;
  e.key.count = 0;
  e.drained = false;
  e.quiet_hit = true;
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
