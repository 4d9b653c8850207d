// SPLOOP launch planning: the whole launch of a software-pipelined loop, from the SPLOOP packet
// to the point where control continues, planned ahead of time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "translate/plan/region.hpp"

namespace quimbo::translate {

// A body slot: a planned slot and whether the packet's SPMASK masks its unit.
struct SpLoopBodySlot {
  PlannedSlot slot;
  bool masked = false;
};

// One cycle of the loop body.
struct SpLoopBodyRow {
  std::vector<SpLoopBodySlot> slots;
  uint32_t kind = 0;       // 1 an executed packet, 0 an idle cycle
  uint32_t packet_pc = 0;  // packet rows only
  uint16_t masked = 0;     // packet rows only: bit j, slot j is masked
  uint32_t row_pc = 0;
};

// One launch: set-up, body, the code in the loop's shadow, and where control continues.
struct SpLoopLaunch {
  std::vector<PlannedSlot> setup;
  std::vector<SpLoopBodyRow> body;
  std::vector<PlannedPacket> overlap;
  std::vector<PlannedPacket> tail;
  uint32_t launch_pc = 0;
  uint32_t ii = 0;
  uint32_t dynlen = 0;
  uint32_t stages = 0;
  uint32_t delayed_launches = 0;
  uint32_t overlap_pc = 0;
  uint32_t kernel_offset = 0;
  uint32_t post_kernel = 0;
  uint32_t straddle = 0;
  uint32_t resume_pc = 0;
};

// Why a SPLOOP plan was refused.
struct SploopRefusal {
  std::string tag;
  uint32_t pc = 0;
};

// The refusal's short tag.
std::string refusal_reason(const SploopRefusal& r);

// The launch plan of the SPLOOP packet at pc, or why not.
std::expected<SpLoopLaunch, SploopRefusal> plan_sploop_launch(const cpu::MemoryMap& mem, uint32_t pc,
                                                              const TranslateEnv& env);

// The static cycles of a launch plan, as a unit node counts them.
uint32_t launch_static_cycles(const SpLoopLaunch& launch);

}  // namespace quimbo::translate
