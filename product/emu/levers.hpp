// The translation levers: the process-wide settings of the translator and its hook, built once
// from compiled-in constants and read-only afterwards. Field order is the order in which the
// recipe key digests them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quimbo::emu {

enum class IrDump : std::uint8_t { Off, All, Pc };

struct Levers {
  bool carry_predicated_pending = true;
  bool shadow_cut = true;
  bool shadow_branches = true;
  bool sploop_walk_pass_end = true;
  bool sploop_fire_landing = true;
  bool env_switch_a = true;
  bool env_switch_b = true;
  bool env_switch_c = true;
  bool env_switch_d = true;
  bool float_mode = true;
  bool float_detail = true;
  bool emit_switch_a = true;
  bool emit_switch_b = true;
  bool emit_switch_c = true;
  bool emit_switch_d = true;
  bool memraw_emit = true;
  bool run_fpcut_census = true;
  bool emit_switch_e = false;
  std::optional<std::uint32_t> uncached_pc;
  IrDump ir_dump = IrDump::Off;
  std::uint32_t ir_dump_pc = 0;  // the pc of IrDump::Pc
  bool apply_fpcut = true;
  bool memraw_regions = true;
  bool census = false;
  std::uint8_t journal_mode = 3;
  bool direct_memory = true;
  bool bake_memraw = true;
  bool emit_switch_f = true;
  std::uint8_t opt_level = 0;
  bool enable_verifier = false;
  bool memo_cache = true;
  bool disk_cache = true;
  bool cache_bypass = false;
  bool verify = false;
  bool harness_hook = false;
  bool inert_switch = true;
  bool profile_calls = false;
  bool variant_census = false;
  bool hook_switch_a = false;
  bool transition = false;
  bool lookup_cache = true;
  bool entry_pending_capture = true;
  bool hook_switch_d = true;
  bool ban_on_faults = true;
  std::array<bool, 16> hook_block{true, true, true, true, true, true, true, true,
                                  true, true, true, true, true, true, true, true};
  bool hook_switch_e = true;
  bool harness_switch_a = true;
  bool harness_switch_b = true;
  std::optional<std::uint32_t> retranslate_cap;
  std::optional<std::uint64_t> node_cap;
  std::optional<std::uint64_t> native_run_limit;
  std::optional<std::uint64_t> region_packet_cap;
  std::vector<std::uint32_t> deny_pcs;
  std::optional<std::vector<std::uint32_t>> allow_pcs;

  // The defaults that readers apply to the optional caps.
  std::uint64_t node_cap_or_default() const { return node_cap.value_or(8); }
  std::uint64_t region_packet_cap_or_default() const { return region_packet_cap.value_or(256); }
  std::uint32_t retranslate_cap_or_default() const { return retranslate_cap.value_or(1); }
};

// The process's levers, built on first use from the defaults above and never destroyed: a worker
// that nothing joins may read them while the program exits.
inline const Levers& levers() {
  static const Levers& kLevers = *new Levers{};
  return kLevers;
}

}  // namespace quimbo::emu
