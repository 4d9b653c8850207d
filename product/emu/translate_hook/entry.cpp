#include "emu/translate_hook/entry.hpp"

#include <algorithm>

#include "cpu/pipeline/sploop_handoff.hpp"
#include "emu/translate_hook/shape.hpp"

namespace quimbo::emu {
namespace {

// The capture of the CPU's queue, taken from the last commit's hand-over when the queue has not
// changed since (`handed` says so).
bool capture_pending(TranslateHook& hook, const cpu::CpuState& cpu, bool empty_accepted, EntryPendingShape& out,
                     std::span<cpu::PendingWrite> room, bool& handed) {
  handed = false;
  if (handover_current(hook, cpu))
    if (const EntryPendingShape* shape = handover_capture(hook)) {
      const uint32_t n = shape->count;
      std::copy_n(shape->items.begin(), n, out.items.begin());
      std::copy_n(shape->values.begin(), n, out.values.begin());
      out.count = n;
      handed = true;
      return true;
    }
  return capture_entry_pending(hook.settings.pending_capture, cpu, empty_accepted, out, room);
}

}  // namespace

bool prepare_entry(TranslateHook& hook, const cpu::CpuState& cpu, uint64_t code_epoch, uint64_t layout_id,
                   PreparedEntry& e) {
  const BoundaryStart start = start_boundary(hook);
  if (hook.retired) return false;
  const HookSettings& s = hook.settings;
  const bool sploop = cpu.sploop.active();
  // A still plain boundary held by the quiet or the hand-over entries, under the current epoch
  // and refusal stamp: what the path below would find again (the same capture and key, neither
  // declined nor denied, the same translation). The census takes the path below, which counts.
  const bool still = still_boundary(s, cpu);
  e.quiet = still && cpu.pending.empty();
  e.quiet_hit = false;
  e.handed_over = false;
  e.handover_hit = false;
  if (still && !memory_changed(hook, code_epoch, layout_id)) {
    if (const FastHit h = fast_hit(hook, cpu); h.translation) {
      set_fast_hit(e, start, hook, h);
      return true;
    }
  }
  // The common case first: a plain boundary outside any SPLOOP at a pc declined before costs
  // one set lookup. Its quiescence is the entry's: nothing below changes the CPU.
  Quiescence q;
  if (!sploop) {
    q = quiescence(cpu);
    const auto branch = s.branch_carry ? q.branch : std::nullopt;
    // A blocked plain boundary without a carried branch declines at its capture.
    if (q.blocked && !branch) return false;
    if (s.negative_caches && !s.census && !memory_changed(hook, code_epoch, layout_id) &&
        negative_cached(hook, cpu.pc, branch)) {
      if (hook.diagnostics) ++hook.diagnostics->census.negative_cache_hits;
      return false;
    }
  }
  e.follows_native = start.follows_native;
  e.steps_found = start.steps_found;

  // The entry shape.
  e.shape.record = PlainEntry{};
  e.branch.reset();
  e.pending.count = 0;
  if (sploop) {
    const uint8_t flags = pc_flags_of(hook, cpu.pc);
    if (const auto d = cpu::reload_descriptor(cpu)) {
      e.shape.record = *d;
      if (s.variant_census) record_variant(hook.diagnostics.get(), cpu, *d);
    } else if (const auto f = derive_fire(s, cpu, flags)) {
      e.shape.record = *f;
    } else if (const auto w = derive_walk(s, cpu, flags)) {
      e.shape.record = *w;
    } else if (const auto c = derive_cruise(s, cpu, flags)) {
      e.shape.record = *c;
    }
  }
  if (sploop) q = quiescence(cpu);
  const EntryKind kind = e.shape.kind();
  e.kind_code = kind_code(kind);
  e.drained = kind == EntryKind::Plain && q.drained;
  if (kind == EntryKind::Plain && s.branch_carry) e.branch = q.branch;

  // Declined before (a plain boundary outside a SPLOOP was looked up above, with the same pc
  // and carried branch).
  if (sploop && s.negative_caches && kind == EntryKind::Plain && !s.census &&
      !memory_changed(hook, code_epoch, layout_id) && negative_cached(hook, cpu.pc, e.branch)) {
    if (hook.diagnostics) ++hook.diagnostics->census.negative_cache_hits;
    return false;
  }

  // The writes in flight.
  std::span<cpu::PendingWrite> room(hook.capture_scratch);
  const auto capture_failed = [&] {
    if (s.census && hook.diagnostics) {
      ++hook.diagnostics->census.capture_failures;
      ++hook.diagnostics->capture_failed_at[cpu.pc];
    }
    return false;
  };
  if (kind == EntryKind::Plain && !e.branch) {
    const bool quiet = !q.blocked && !sploop && cpu.branches.empty() && cpu.pending.empty();
    if (!quiet) {
      if (q.blocked) return false;
      bool handed = false;
      if (!capture_pending(hook, cpu, q.drained, e.pending, room, handed)) return capture_failed();
      e.handed_over = handed && still;
    }
  } else if (bool handed = false; !capture_pending(hook, cpu, true, e.pending, room, handed)) {
    return capture_failed();
  }

  if (denied(hook, cpu.pc)) return false;
  if (memory_changed(hook, code_epoch, layout_id) && !reset_for_new_memory(hook, code_epoch, layout_id))
    return false;

  build_key_items_into(e.shape, e.branch, e.pending, e.key);
  return true;
}

std::optional<PreparedEntry> prepare_entry(TranslateHook& hook, const cpu::CpuState& cpu, uint64_t code_epoch,
                                           uint64_t layout_id) {
  PreparedEntry e;
  if (!prepare_entry(hook, cpu, code_epoch, layout_id, e)) return std::nullopt;
  return e;
}

}  // namespace quimbo::emu
