// The hook's copies of the translation levers, taken once when the hook is made.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "emu/levers.hpp"

namespace quimbo::emu {

// The hot tier of level "none": once the committed runs of a translation have covered this many
// emulated cycles, its entry is translated again and compiled through the optimiser's quick
// pipeline and the ordinary code generator, whose code takes about a quarter to a half less time
// per call (COMP, CHORUS, HALL; the optimiser's part of that is 5 to 10%) but about eight times
// as long to compile (see promote_to_hot_tier): a fast compile takes about 23 ms of one core, a
// hot one about 95 ms without the optimiser and twice that with it (the large units of a reverb
// over a second). The hot compile runs on a thread of its own while the fast code runs on, so
// the count weighs only the processor time spent on code that is never run much: 2^20 cycles
// (about a quarter second of audio for a unit that covers the whole routine) leaves the start-up
// code and the rarely taken paths fast-compiled and makes every unit of the steady state hot
// within its first seconds. Counted in cycles, not runs: units' runs differ in length by two
// orders of magnitude.
inline constexpr uint64_t kHotTierCycles = uint64_t{1} << 20;

struct HookSettings {
  bool lookup_cache = true;
  bool pending_capture = true;
  bool branch_carry = true;
  bool walk_entries = true;
  bool cruise_entries = true;
  bool cruise_refinement = true;
  bool parked_fire = true;
  // A reload fire is translated with its merged tail: after an early fire the interval (the
  // code behind the window run on beside the loop up to its branch's landing), after a landed
  // one the park behind its window.
  bool fire_interval = true;
  bool negative_caches = true;
  bool substeady_pairs = true;
  bool fault_ban = true;
  bool dynamic_retranslation = true;
  bool recorded_exit_with_pending = true;
  bool unexpected_exit_with_pending = true;
  bool census = false;
  bool profile = false;
  bool variant_census = false;
  bool transition = false;
  uint32_t retranslate_cap = 1;
  uint8_t journal_mode = 3;
  // Translated code may reach guest memory in place (the memraw bake); off, every access goes
  // through the memory routines. QUIMBO_JIT_DIRECT_MEMORY=off in the environment switches it off
  // for comparisons.
  bool direct_memory = true;
  // The hot tier's cycle count (0: no hot tier). QUIMBO_JIT_HOT_TIER in the environment sets it
  // ("off" or a count of cycles) for comparisons.
  uint64_t hot_cycles = kHotTierCycles;
  // A hot compile that misses the caches runs on a thread of its own while the entry's fast code
  // keeps running, and the hot code takes over at a boundary after it is done (see
  // start_hot_compile). Off, the boundary that finds the entry hot compiles it and waits.
  // QUIMBO_JIT_HOT_DEFER=off in the environment switches it off, so that a short render runs
  // the hot code from the boundary that finds it hot on (the census of the hot tier).
  bool defer_hot_compiles = true;
  // A plain entry whose code runs straight on into further nodes is translated as one chain of
  // them (see translate_plain). QUIMBO_JIT_CHAINS=off in the environment switches it off for
  // comparisons.
  bool straight_chains = true;
  std::optional<uint64_t> native_run_limit;
  std::vector<uint32_t> deny_pcs;
  std::optional<std::vector<uint32_t>> allow_pcs;

  bool wants_diagnostics() const { return census || profile || variant_census || transition; }

  // An on/off switch in the environment: on unless set to "off" or "0".
  static bool switched_on(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr || (std::strcmp(v, "off") != 0 && std::strcmp(v, "0") != 0);
  }

  static uint64_t hot_cycles_from_environment() {
    const char* v = std::getenv("QUIMBO_JIT_HOT_TIER");
    if (v == nullptr || *v == '\0') return kHotTierCycles;
    if (std::strcmp(v, "off") == 0) return 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    return *end == '\0' ? n : kHotTierCycles;
  }

  static HookSettings from(const emu::Levers& l) {
    HookSettings s;
    s.lookup_cache = l.lookup_cache;
    s.pending_capture = l.entry_pending_capture;
    s.fault_ban = l.ban_on_faults;
    s.census = l.census;
    s.profile = l.profile_calls;
    s.variant_census = l.variant_census;
    s.transition = l.transition;
    s.retranslate_cap = l.retranslate_cap_or_default();
    s.journal_mode = l.journal_mode;
    s.direct_memory = l.memraw_emit && l.direct_memory && l.bake_memraw && switched_on("QUIMBO_JIT_DIRECT_MEMORY");
    s.hot_cycles = hot_cycles_from_environment();
    s.defer_hot_compiles = switched_on("QUIMBO_JIT_HOT_DEFER");
    s.straight_chains = switched_on("QUIMBO_JIT_CHAINS");
    s.native_run_limit = l.native_run_limit;
    s.deny_pcs = l.deny_pcs;
    s.allow_pcs = l.allow_pcs;
    return s;
  }
};

}  // namespace quimbo::emu
