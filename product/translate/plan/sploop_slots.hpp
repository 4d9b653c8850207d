// What the SPLOOP planners share about single slots: the plain-slot form they keep, the
// control-register test, and how a branch they refuse is named. Internal to the planners.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cpu/fetch/fetch.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/sploop_launch.hpp"

namespace quimbo::cpu {
class MemoryMap;
}

namespace quimbo::translate::sploop_slots {

// The control registers the planners watch in MVC instructions.
inline constexpr uint8_t kIlc = 13;
inline constexpr uint8_t kRilc = 14;

// True when the instruction is an MVC to or from control register `creg`.
bool names_control_reg(const cpu::InsnOp& op, uint8_t creg);

// A slot as the planners keep it: its resolved instruction, a Normal exit, its fetch attributes.
PlannedSlot plain_slot(const cpu::ResolvedInsn& insn, const cpu::FetchSlot& fetch);

// The end word of a region scan's end kind: "ender", "in-flight", ..., "exit".
const char* end_word(RegionEnd::Kind kind);

// The end kind of a branch the planners cannot take inside the loop code: a second branch of
// the packet is in flight with the first; a branch the region scanner would let leave is an
// exit; any other (one it cannot plan) ends the scan.
RegionEnd::Kind refused_branch_end(const cpu::MemoryMap& mem, const cpu::ResolvedInsn& insn, bool second,
                                   const TranslateEnv& env);

// The refusal of a branch met in `stage` ("setup", "body"): "branch-in-body:<stage>:<end>".
SploopRefusal branch_in_body(const char* stage, RegionEnd::Kind end, uint32_t pc);
SploopRefusal malformed(const char* tag, uint32_t pc);

}  // namespace quimbo::translate::sploop_slots
