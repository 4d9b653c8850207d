// SPLOOP launch planning: the whole launch of a software-pipelined loop, from the SPLOOP packet
// to the point where control continues, planned ahead of time.
//
// A packet holding SPLOOP, SPLOOPD or SPLOOPW starts a loop of initiation interval ii; the
// packets after it up to the SPKERNEL packet are the body, which the core's loop buffer records
// during the first iteration and re-issues every ii cycles for each further one, while the CPU
// resumes fetching behind the SPKERNEL packet once launching has stopped. plan_sploop_launch
// reads the launch packet, the body and the code that runs in the loop's shadow and returns the
// plan the emitter lowers, or the SploopRefusal that says why the launch cannot be translated.
// The timing is the core's (cpu/interp/sploop_engine.hpp): launches at loop times k x ii, the
// last at (L - 1) x ii for L launches, fetching resumed at max(L x ii, dynlen) + the SPKERNEL
// delay, the buffer drained at (L - 1) x ii + dynlen; launch_cycles turns that into the cycles
// of one launch for a given ILC.
//
// SploopRefusal is the refusal of every SPLOOP planner (this file, sploop_body.hpp and the
// hook's fire and walk planners); refusal_reason gives its short tag. Planning only reads memory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "translate/plan/region.hpp"

namespace quimbo::cpu {
class MemoryMap;
}

namespace quimbo::translate {

// ---- refusals ------------------------------------------------------------------------------

// Why a cruise ended before it planned anything: a region refusal (fetch fault, decode gap,
// unsupported, branch, ...), a slot that touches ILC, or a packet too long for the ceiling.
struct CruiseWhy {
  enum class Kind : uint8_t { Region, SlotTouchesIlc, Ceiling };
  Kind kind = Kind::Region;
  Refusal region;           // Region
  uint32_t pkt_cycles = 0;  // Ceiling: the cycles of the packet that did not fit

  static CruiseWhy of(Refusal r) { return {Kind::Region, r, 0}; }
  static CruiseWhy touches_ilc() { return {Kind::SlotTouchesIlc, {}, 0}; }
  static CruiseWhy ceiling(uint32_t c) { return {Kind::Ceiling, {}, c}; }
  friend bool operator==(const CruiseWhy&, const CruiseWhy&) = default;
};

// The variants of SploopRefusal, with their fields.
namespace sploop_refusal {
struct While {
  friend bool operator==(const While&, const While&) = default;
};
struct Reload {
  friend bool operator==(const Reload&, const Reload&) = default;
};
struct Delayed {
  friend bool operator==(const Delayed&, const Delayed&) = default;
};
struct MaskR {
  friend bool operator==(const MaskR&, const MaskR&) = default;
};
struct UnsupportedOp {
  std::string mnemonic;
  friend bool operator==(const UnsupportedOp&, const UnsupportedOp&) = default;
};
struct ProtectedLoad {
  friend bool operator==(const ProtectedLoad&, const ProtectedLoad&) = default;
};
struct BranchInBody {
  std::string stage;  // "setup:ender" .. "overlap:exit", or one of the "overlap-plan:..." texts
  uint32_t pc = 0;
  friend bool operator==(const BranchInBody&, const BranchInBody&) = default;
};
struct BodyTooLong {
  friend bool operator==(const BodyTooLong&, const BodyTooLong&) = default;
};
struct Malformed {
  std::string stage;  // the tag of the failed step ("not-launch", "body-fetch", ...)
  uint32_t pc = 0;
  friend bool operator==(const Malformed&, const Malformed&) = default;
};
struct SingleStage {
  uint32_t ii = 0;
  uint32_t dynlen = 0;
  uint32_t off = 0;
  friend bool operator==(const SingleStage&, const SingleStage&) = default;
};
struct FireNoMaskR {
  friend bool operator==(const FireNoMaskR&, const FireNoMaskR&) = default;
};
struct FireExtraControl {
  friend bool operator==(const FireExtraControl&, const FireExtraControl&) = default;
};
struct FirePredDef {
  friend bool operator==(const FirePredDef&, const FirePredDef&) = default;
};
struct FireLanding {
  BranchWhy why;
  uint32_t at = 0;
  friend bool operator==(const FireLanding&, const FireLanding&) = default;
};
struct WalkPassEnd {
  uint32_t ii = 0;
  uint32_t ilc = 0;
  uint32_t dynlen = 0;
  uint32_t ownable = 0;
  friend bool operator==(const WalkPassEnd&, const WalkPassEnd&) = default;
};
struct WalkPredDef {
  friend bool operator==(const WalkPredDef&, const WalkPredDef&) = default;
};
struct CruiseEmpty {
  CruiseWhy why;
  uint32_t ceiling = 0;
  friend bool operator==(const CruiseEmpty&, const CruiseEmpty&) = default;
};
}  // namespace sploop_refusal

using SploopRefusal =
    std::variant<sploop_refusal::While, sploop_refusal::Reload, sploop_refusal::Delayed, sploop_refusal::MaskR,
                 sploop_refusal::UnsupportedOp, sploop_refusal::ProtectedLoad, sploop_refusal::BranchInBody,
                 sploop_refusal::BodyTooLong, sploop_refusal::Malformed, sploop_refusal::SingleStage,
                 sploop_refusal::FireNoMaskR, sploop_refusal::FireExtraControl, sploop_refusal::FirePredDef,
                 sploop_refusal::FireLanding, sploop_refusal::WalkPassEnd, sploop_refusal::WalkPredDef,
                 sploop_refusal::CruiseEmpty>;

// The short tag the hook records against the pc: "while", "reload", ..., "unsupported:MVC",
// "branch-in-body:setup:ender", "malformed:not-launch", "single-stage:ii=2,dynlen=2",
// "fire-landing:straddle-pkt=3,at=9", "walk-pass-end:ii=..,ilc=..,dynlen=..,ownable=..",
// "cruise-empty:fetch-fault,ceiling=128".
std::string refusal_reason(const SploopRefusal& r);
// The text of a BranchWhy inside a fire-landing tag: "missing", "second-branch", "not-static",
// "pred", "target", "straddle-pkt={}", "no-launch", "rilc-spent={}/{}@{}->{}+early={}".
std::string branch_why_text(const BranchWhy& why);
// The text of a CruiseWhy: the region refusal's tag, "touches-ilc" or "ceiling-pkt={}".
std::string cruise_why_text(const CruiseWhy& why);

// ---- body rows -----------------------------------------------------------------------------

// A body slot: a planned slot and whether an SPMASK of its packet keeps it out of the replays.
struct SpLoopBodySlot {
  PlannedSlot slot;
  bool masked = false;
};

// One cycle of the loop body: the row of an executed packet, or an idle cycle (an extra idle
// cycle of the packet before it, or a protection stall).
struct SpLoopBodyRow {
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kPacket = 1;

  std::vector<SpLoopBodySlot> slots;  // packet rows only
  uint32_t kind = kIdle;
  uint32_t packet_pc = 0;  // packet rows only
  uint16_t masked = 0;     // packet rows only: bit j set when slot j of the packet is masked
  uint32_t row_pc = 0;     // the pc of the packet the row belongs to (idle rows too)

  // The slots the buffer re-issues for this row in a later iteration.
  uint32_t live_slots() const;
};

// ---- the launch plan -----------------------------------------------------------------------

struct SpLoopLaunch {
  std::vector<PlannedSlot> setup;       // the launch packet's other instructions, slot order
  std::vector<SpLoopBodyRow> body;      // one row per cycle of the body
  std::vector<PlannedPacket> overlap;   // shadow packets that start inside the overlap window
  std::vector<PlannedPacket> tail;      // shadow packets after it, up to a redirect's landing
  uint32_t launch_pc = 0;
  uint32_t ii = 0;
  uint32_t dynlen = 0;                  // body rows
  uint32_t stages = 0;                  // ceil(dynlen / ii)
  uint32_t delayed_launches = 0;        // ceil(4 / ii) for SPLOOPD, else 0
  uint32_t overlap_pc = 0;              // the packet behind the SPKERNEL packet
  uint32_t kernel_offset = 0;           // the SPKERNEL delay (the core's epilog offset)
  uint32_t post_kernel = 0;             // max(kernel_offset + ii - dynlen, 0)
  uint32_t straddle = 0;                // cycles the last overlap packet reaches past the window
  uint32_t resume_pc = 0;               // where execution continues after the plan
};

// The overlap window: the cycles from the resume of fetching to the drain of the last iteration
// of a loop that launched at least `stages` times, dynlen - (kernel_offset + ii) or 0.
uint32_t overlap_window(const SpLoopLaunch& launch);
// The cycles of the shadow code the plan reads (overlap and tail packets).
uint64_t shadow_cycles(const SpLoopLaunch& launch);
// The launches of the loop when its SPLOOP packet runs with this ILC: the free launches of an
// SPLOOPD and then one per ILC count.
uint64_t launch_count(const SpLoopLaunch& launch, uint32_t ilc);
// The cycles from the start of the launch packet's cycle to the cycle in which the packet at
// resume_pc issues, for a loop entered with this ILC: 1 for the launch packet; then, with no
// launch at all (ILC 0 without SPLOOPD: the core drops the loop and runs the body once as plain
// code), the body's rows; otherwise the resume time max(L x ii, dynlen) + kernel_offset; then
// the shadow code.
uint64_t launch_cycles(const SpLoopLaunch& launch, uint32_t ilc);
// The static cycles of a launch plan, as a unit node counts them: the launch that fills the
// pipeline exactly once (stages launches), saturated to u32.
uint32_t launch_static_cycles(const SpLoopLaunch& launch);

// The launch plan of the SPLOOP packet at pc, or why not. Reads env_switch_a (absorb a shadow
// exit that lands after the plan's end) and env_switch_b (publish one that lands at its end) and
// hands the environment to plan_packet.
std::expected<SpLoopLaunch, SploopRefusal> plan_sploop_launch(const cpu::MemoryMap& mem, uint32_t pc,
                                                              const TranslateEnv& env);

}  // namespace quimbo::translate
