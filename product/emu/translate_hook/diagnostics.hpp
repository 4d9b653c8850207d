// What the hook records about itself when a diagnostics lever is set: the SPLOOP entry variants
// it met (one record per distinct variant, with the first pc and CPU state), the ban and
// sub-steady counts, the (entry, exit) pairs of unexpected exits and the last native exit of the
// transition census.
#pragma once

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

struct HookDiagnostics {
  std::map<VariantKey, VariantRecord> variants;
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> unexpected_pairs;
  uint64_t bans = 0;
  uint64_t substeady_pairs = 0;
  std::optional<LastNativeExit> last_exit;
};

// Records the descriptor's variant unless it is known already; nothing without diagnostics.
void record_variant(HookDiagnostics* diagnostics, const cpu::CpuState& cpu, const cpu::ReloadDescriptor& d);

}  // namespace quimbo::emu
