// After each native run the boundary hands the run's outcome to these rules, which decide
// whether the translation should be dropped so that the next request makes a better one: a
// short branch-free chain that others now continue, a region that keeps ending at its own entry
// (a loop), a run that keeps leaving at a bound host service, exits that keep leaving a region
// for the same few pcs, SPLOOP trips shorter than steady state, or a memory access that keeps
// faulting. Each rule counts against a fixed threshold and most fire at most once per pc, so a
// region is re-translated a bounded number of times. evict_translation is the only way a
// translation leaves the maps.
#pragma once

#include <cstdint>

#include "emu/translate_hook/hook.hpp"

namespace quimbo::emu {

inline constexpr uint64_t kFlaggedRunsBeforeEvict = 3;  // runs at or below this count are left alone
inline constexpr uint32_t kFlaggedNodeLimit = 7;
inline constexpr uint64_t kSelfExitRuns = 4;
inline constexpr uint64_t kInterceptRuns = 4;
inline constexpr std::size_t kInterceptRecords = 8;
inline constexpr uint64_t kUnexpectedRuns = 4;
inline constexpr std::size_t kExitListLength = 16;
inline constexpr uint64_t kDynamicRunsBeforeHints = 3;
inline constexpr uint64_t kFaultsToBan = 8;
inline constexpr uint64_t kSubsteadyExits = 24;
inline constexpr std::size_t kSubsteadyPerExit = 3;

// The hot tier, once the translation's cycles reached the hook's hot_cycles: the translation is
// evicted and its pc marked hot, so that the next boundary there translates it again, compiled
// through the optimiser and the ordinary generator (or installed from a cache under the hot key),
// and every later boundary runs that code. Translating again rather than keeping each unit's IR for
// a second compile: a copy of every module as it goes to the generator costs a fifth more compile
// time and memory, while building the IR again costs a fraction of the hot compile, for the few
// units that get hot. With deferred hot compiles (the default) the translation stays and only the
// compile is asked for: the boundary builds the hot function and a thread of its own compiles it
// while the fast code runs on (start_hot_compile); otherwise the compile runs on the boundary's
// thread.
void promote_to_hot_tier(TranslateHook& hook, InstalledTranslation& t, uint8_t kind_code, uint32_t pc);
// Adds `cycles` to the translation's count and promotes it when the count reaches hot_cycles.
inline void note_hot_cycles(TranslateHook& hook, InstalledTranslation& t, uint64_t cycles, uint8_t kind_code,
                            uint32_t pc) {
  const uint64_t limit = hook.settings.hot_cycles;
  const uint64_t before = t.hot_cycles;
  t.hot_cycles += cycles;
  if (limit != 0 && before < limit && t.hot_cycles >= limit) promote_to_hot_tier(hook, t, kind_code, pc);
}

// Removes pc's keys from the map of the kind code and bumps the epoch (even without keys).
void evict_translation(TranslateHook& hook, uint8_t kind_code, uint32_t pc);

// A run of a translation that goes round faulted, in whatever round: the hook undid the whole
// run and the interpreter starts again at the entry, so the loop would run natively up to the
// fault once for every round the interpreter then makes before the next boundary there. The
// translation is evicted and the pc translated without the loop from then on, whose runs each
// stop at the end of one round.
void looped_run_faulted(TranslateHook& hook, uint8_t kind_code, uint32_t pc);

// Counts a faulting access at fault_pc; true when the pc is (now) banned.
bool fault_ban(TranslateHook& hook, uint32_t fault_pc);

// The rules after a committed plain run. Each makes its first test here, inline (a flag it set
// when it had nothing more to do for the translation, or the run's shape), so that the runs of a
// settled translation cost the boundary no call; the rest of the rule is out of line.
namespace hotness_detail {
void flagged_run(TranslateHook& hook, uint32_t pc, InstalledTranslation& t);
void recorded_exit(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, uint32_t pending);
void intercepted_exit(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, uint32_t exit_pc, uint32_t pending,
                      uint32_t b3);
void unexpected_exit(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, uint32_t exit_pc, uint32_t pending);
void dynamic_exit(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, uint32_t exit_pc, bool ran_all_nodes);
}  // namespace hotness_detail

inline void note_flagged_run(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, bool ran_all_nodes) {
  if (ran_all_nodes && t.translation.branch_free) hotness_detail::flagged_run(hook, pc, t);
}
inline void note_recorded_exit(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, uint32_t exit_pc,
                               uint32_t pending) {
  if (exit_pc == t.translation.entry_pc && !t.self_exit_done) hotness_detail::recorded_exit(hook, pc, t, pending);
}
inline void note_intercepted_exit(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, uint32_t exit_pc,
                                  uint32_t pending, uint32_t b3) {
  if (!t.intercept_done) hotness_detail::intercepted_exit(hook, pc, t, exit_pc, pending, b3);
}
inline void note_unexpected_exit(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, uint32_t exit_pc,
                                 uint32_t pending) {
  if (!t.unexpected_done || hook.settings.census) hotness_detail::unexpected_exit(hook, pc, t, exit_pc, pending);
}
inline void note_dynamic_exit(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, uint32_t exit_pc,
                              bool ran_all_nodes) {
  if (!t.dynamic_done) hotness_detail::dynamic_exit(hook, pc, t, exit_pc, ran_all_nodes);
}
void note_sploop_exit(TranslateHook& hook, uint32_t pc, uint32_t exit_pc, uint32_t ilc, uint8_t kind_code);

}  // namespace quimbo::emu
