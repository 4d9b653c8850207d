// What the hook records about itself when a diagnostics lever is set: the SPLOOP entry variants
// it met (one record per distinct variant, with the first pc and CPU state), the ban and
// sub-steady counts, the (entry, exit) pairs of unexpected exits, census mode's counts of what
// every boundary came to, profile mode's time-stamp totals, and the transition census (what
// follows one native run: the next boundary and whether it chained straight on).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "cpu/pipeline/sploop_handoff.hpp"
#include "cpu/state/cpu_state.hpp"

namespace quimbo::emu {

// The shape of a SPLOOP at a boundary, without its pc: what distinguishes the code made for it.
struct VariantKey {
  uint8_t phase = 0;  // 0 ordinary, 1 reload-drain, 2 exit-drain
  uint32_t ii = 0;
  uint32_t dyn = 0;
  uint32_t fstg = 0;
  uint32_t ph = 0;
  uint32_t lip = 0;
  uint32_t prev = 0;
  uint32_t ahead = 0;
  uint8_t parked = 0;
  uint8_t refetch = 0;
  friend auto operator<=>(const VariantKey&, const VariantKey&) = default;
};

VariantKey variant_key(const cpu::ReloadDescriptor& d);
// "reload-drain-ii2-dyn6-fstg5-ph0-lip3-prev0-ahead0-parked"
std::string variant_text(const VariantKey& k);

struct VariantRecord {
  std::string key_text;
  std::string pc_text;  // "0x" and the pc in hexadecimal
  uint32_t to_next_event = 0;
  cpu::CpuState state;
};

// The last native exit the transition census saw.
struct LastNativeExit {
  uint32_t entry_pc = 0;
  uint32_t exit_pc = 0;
  uint8_t pending = 0;
  uint8_t kind_code = 0;
  bool flagged = false;
};

// Census mode's counts of what the boundaries came to.
struct CensusCounts {
  uint64_t negative_cache_hits = 0;
  uint64_t capture_failures = 0;
  uint64_t missing_translations = 0;  // no translation for the key (none could be made)
  uint64_t budget_refusals = 0;
  std::array<uint64_t, 8> exit_codes{};  // runs by exit code; the last counts 7 and above
  uint64_t no_progress = 0;              // finished runs that advanced no cycle
  uint64_t commits = 0;
  uint64_t carried_pending = 0;   // captured writes carried into committed runs
  uint64_t carried_branches = 0;  // committed runs entered with a branch in flight
  uint64_t committed_packets = 0;
  uint64_t to_no_nan_deopt = 0;
};

// Profile mode's time-stamp totals (ticks of the processor's time-stamp counter).
struct ProfileTotals {
  uint64_t calls = 0;
  uint64_t call_ticks = 0;
  uint64_t declined = 0;
  uint64_t declined_ticks = 0;
  uint64_t request_ticks = 0;  // lookups that missed and asked the translators
  uint64_t run_ticks = 0;      // native runs
};

// A boundary straight after a native run that ended at its pc.
struct ChainedTransition {
  uint32_t from_entry = 0;
  uint32_t pc = 0;
  uint8_t from_pending = 0;
  uint8_t pending = 0;  // writes this boundary captured
  uint8_t from_kind = 0;
  uint8_t kind = 0;
  bool from_flagged = false;
  friend auto operator<=>(const ChainedTransition&, const ChainedTransition&) = default;
};
// A later boundary, with the interpreted steps between.
struct LooseTransition {
  uint32_t from_entry = 0;
  uint32_t from_exit = 0;
  uint32_t pc = 0;
  uint8_t from_kind = 0;
  uint8_t kind = 0;
  uint32_t steps = 0;
  friend auto operator<=>(const LooseTransition&, const LooseTransition&) = default;
};

struct HookDiagnostics {
  std::map<VariantKey, VariantRecord> variants;
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> unexpected_pairs;
  uint64_t bans = 0;
  uint64_t substeady_pairs = 0;
  std::optional<LastNativeExit> last_exit;
  CensusCounts census;
  std::map<uint32_t, uint64_t> capture_failed_at;  // boundaries whose pending capture failed, by pc
  ProfileTotals profile;
  std::map<ChainedTransition, uint64_t> chained;
  std::map<LooseTransition, uint64_t> loose;
  // Fire, walk and cruise plans refused in census mode, by "shape:reason".
  std::map<std::string, uint64_t> shape_refusals;
};

// What the transition census takes of a committed run.
struct CommittedRun {
  uint32_t entry_pc = 0;
  uint32_t exit_pc = 0;
  uint32_t pending_left = 0;  // writes the run left in flight
  uint8_t pending_captured = 0;
  uint8_t kind_code = 0;      // 1 for a plain entry whose translation holds a SPLOOP node
  bool follows_native = false;
  uint32_t steps_since_native = 0;  // what the boundary found before it ran
  bool branch_free = false;
};
// Counts the run's transition from the last native exit and makes it the last one.
void note_transition(HookDiagnostics& diagnostics, const CommittedRun& run);

// Records the descriptor's variant unless it is known already; nothing without diagnostics.
void record_variant(HookDiagnostics* diagnostics, const cpu::CpuState& cpu, const cpu::ReloadDescriptor& d);

}  // namespace quimbo::emu
