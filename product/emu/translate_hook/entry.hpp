// The first half of a boundary the harness offers the hook: everything up to the region key.
// It derives the entry shape (a reload descriptor, else fire, walk or cruise, else plain), the
// quiescence and carried branch of a plain boundary, and the captured pending writes; declines
// early through the negative caches and the deny and allow lists; makes the translations stale
// when the memory's identity moved; and builds the key. Finding or requesting the translation,
// running it and committing it are the second half.
#pragma once

#include <cstdint>
#include <optional>

#include "cpu/state/cpu_state.hpp"
#include "emu/translate_hook/hook.hpp"
#include "emu/translate_hook/key.hpp"

namespace quimbo::emu {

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
