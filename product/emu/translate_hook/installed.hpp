// A translation as the hook holds it: the translator's record and the run bookkeeping that the
// hotness rules keep for it. Shared inside one hook through LocalRef.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "emu/translate_hook/local_ref.hpp"
#include "translate/run/translation.hpp"

namespace quimbo::emu {

struct ExitCount {
  uint32_t pc = 0;
  uint64_t count = 0;
  friend bool operator==(const ExitCount&, const ExitCount&) = default;
};

struct InstalledTranslation {
  translate::Translation translation;
  uint64_t flagged_runs = 0;
  uint64_t self_exit_runs = 0;
  uint64_t unexpected_exit_runs = 0;
  std::vector<ExitCount> unexpected_exits;  // at most 16, first-seen order
  uint64_t distinct_flagged_at_creation = 0;
  uint64_t fault_count = 0;
  uint64_t deopt_count = 0;
  // Emulated cycles of the committed runs (and, in a verifying hook, the static cycles of each
  // verification): the hot tier's count.
  uint64_t hot_cycles = 0;
  // The entry ran hot while hot compiles are deferred: the next boundary that runs this
  // translation starts its hot compile (see start_hot_compile).
  bool hot_wanted = false;
  bool self_exit_done = false;
  bool intercept_done = false;
  bool unexpected_done = false;
  bool dynamic_done = false;
  bool flagged_counted = false;

  InstalledTranslation(translate::Translation t, uint64_t distinct_flagged)
      : translation(std::move(t)), distinct_flagged_at_creation(distinct_flagged) {}
};

using TranslationRef = LocalRef<InstalledTranslation>;

}  // namespace quimbo::emu
