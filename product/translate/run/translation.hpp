// The result record of a translation: the compiled entry and what the hook needs to run it,
// account for it and commit its effect (pcs, static costs, the per-node tables of shapes whose
// length is known only at run time, the counter correction of self-loops entered mid-round, the
// exit counters of dispatch units, the SPLOOP figures of the node shapes, and the shape flags).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cpu/state/sploop.hpp"
#include "translate/run/context.hpp"

namespace quimbo::translate {

struct DeferredCompile;  // a hot compile in flight (translate/jit/publish.hpp)

// The correction of the run counters of a self-loop entered after the start of its round.
struct EntryCorrection {
  uint8_t tag = 0;       // 1: the correction is present
  bool flag = false;     // the packet correction applies too
  uint32_t packets = 0;  // packet correction
  uint32_t cycles = 0;   // cycle correction
};

// Merged tails of a reload-fire (`merged_kind`).
inline constexpr uint8_t kMergedParkOnly = 0;
inline constexpr uint8_t kMergedWithInterval = 1;
inline constexpr uint8_t kMergedNone = 2;

struct Translation {
  NativeEntryFn entry = nullptr;
  uint64_t entry_arg = 0;  // the run-time page table's address, or 0
  std::shared_ptr<const void> memraw_pages;  // keeps that table alive while the translation is
  uint32_t entry_pc = 0;
  uint32_t exit_pc = 0;
  uint32_t static_packets = 0;
  uint32_t static_cycles = 0;
  uint32_t static_slots = 0;
  uint32_t node_count = 0;
  uint32_t code_size = 0;
  uint32_t cycles_per_round = 0;  // self-loops: cycles of one round
  // The emission's helper calls and direct-memory counters (CallCount numbers them).
  std::array<uint32_t, 8> helper_call_counts{};

  // A dispatch unit's exit counters, zeroed at creation; `context_word` is their address (0
  // without), which the running code finds in the context. Copies share the array.
  std::shared_ptr<uint64_t[]> exit_counters;
  uint32_t exit_counter_count = 0;
  uint64_t context_word = 0;

  std::optional<std::vector<uint32_t>> node_path;  // a dispatch unit's node indices
  // Indexed by nodes_run: packets to take off and to add, and cycles to add.
  std::optional<std::array<std::vector<uint64_t>, 3>> node_tables;
  EntryCorrection entry_correction;

  std::optional<uint32_t> fire_rel;
  uint8_t merged_kind = kMergedNone;
  uint32_t interval_cycles = 0;
  bool interval_guarded = false;
  std::optional<uint32_t> merged_park;  // its cycle count
  uint32_t merged_park_slots = 0;
  uint32_t fire_cycles = 0;
  uint32_t fire_exit_pc = 0;
  uint8_t fire_landing = 0;
  // A walk of a loop's first pass: the schedule the core would have recorded, with the
  // SPKERNEL's fstg/fcyc field and the packet behind it, which the hook installs after the run.
  std::optional<std::vector<std::optional<cpu::SpPacket>>> walk_schedule;
  uint32_t walk_fstgfcyc = 0;
  uint32_t walk_resume_pc = 0;

  bool any_sploop_node = false;
  bool branch_free = false;
  bool has_branch_state = false;
  bool cruise_branch = false;
  bool ends_in_sploop = false;
  bool looped = false;
  bool self_loop = false;
  bool dynamic = false;  // a dispatch unit that publishes its own counts
  bool all_linked = false;
  bool float_mode = false;  // runs with denormals-are-zero on and flush-to-zero off
  bool reused = false;      // the code came from a process-wide code map, not a compile
  bool from_disk = false;   // the code was installed from the native-code cache, not compiled
  bool hot_tier = false;     // the code is the hot tier's (optimised, at level none)
  // The compile still in flight on its own thread: `entry` and `code_size` are set once
  // finish_deferred has placed the code.
  std::shared_ptr<DeferredCompile> deferred;
  std::string end_tag;
};

// Gives `t` a zeroed array of `count` exit counters and points `context_word` at it.
inline void allocate_exit_counters(Translation& t, uint32_t count) {
  t.exit_counters = count == 0 ? nullptr : std::make_shared<uint64_t[]>(count);
  t.exit_counter_count = count;
  t.context_word = reinterpret_cast<uint64_t>(t.exit_counters.get());
}

}  // namespace quimbo::translate
