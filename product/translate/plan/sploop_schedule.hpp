// SPLOOP slot schedules: which body rows a planned SPLOOP issues in a given cycle, and how many
// live slots a walk or a cruise issues in all.
//
// In every cycle the loop issues, for each iteration in flight, body row t - s of the iteration
// launched at s. The emitters lower a plan cycle by cycle with these queries, and the node
// translator checks the slot totals before it builds anything. Each query finds the launches
// that contribute from the launch runs of its plan by division (launch_runs.hpp), in signed
// 64-bit time, so no time wraps and the cost does not grow with the launch count. Row lists
// hold the earlier launch first, run by run in the order each query names.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/pred.hpp"
#include "translate/plan/sploop_body.hpp"
#include "translate/plan/sploop_launch.hpp"

namespace quimbo::translate {

// A reload-fire: the launches of a pass that a reload starts, from fire_start + 1 every ii
// cycles up to (not including) fire_end. Times are the fire's own. A planned fire also holds the
// window the CPU fetches meanwhile: one row per cycle (the SPMASKR's packet at fire_start), the
// window ending at the landing of its branch back to the loop, or earlier (`early`) where the
// pass runs out before the branch lands.
struct SpLoopFire {
  std::vector<SpLoopBodyRow> body;
  uint32_t ii = 0;
  uint32_t fire_start = 0;  // one less than the first launch time
  uint32_t fire_end = 0;    // launches at or after this time are not part of the fire
  std::vector<SpLoopBodyRow> rows;  // the window's own packets, one row per cycle
  uint32_t resume_pc = 0;           // where fetching goes on behind the window
  bool early = false;               // the window was cut before its branch landed
  cpu::Pred guard = cpu::Pred::absent();  // the reload condition the SPMASKR tests
};

// A walk: the first pass of a loop run natively, launch 0 being the fetched iteration.
struct SpLoopWalk {
  std::vector<SpLoopBodyRow> body;
  uint32_t ii = 0;
  uint32_t launches = 0;  // launches walked, the fetched one included
  uint32_t resume_pc = 0; // the packet behind the SPKERNEL packet, where fetching goes on
};

// The fire's launches.
LaunchRun fire_run(const SpLoopFire& fire);

// The body rows issued at a cycle: of the fire's launches; of a park's runs A, B, C at loop
// time origin + cycle (none at or past the park's span); of a cruise's stop, last and extra runs
// at loop time origin + cycle.
std::vector<uint32_t> fire_slots_at(const SpLoopFire& fire, uint32_t cycle);
std::vector<uint32_t> park_slots_at(const SpLoopPark& park, uint32_t cycle);
std::vector<uint32_t> cruise_slots_at(const SpLoopCruise& cruise, uint32_t cycle);

// The live slots a walk replays: those of every launch after the fetched one, up to the end of
// the body (the rows i >= ii x j of launch j).
uint64_t walk_slot_count(const SpLoopWalk& walk);
// The live slots a cruise issues over its cycles 0 .. cycles - 1.
uint64_t cruise_slot_count(const SpLoopCruise& cruise);

// The running sums of a body's live slots: entry i holds the live slots of rows 0 .. i - 1.
std::vector<uint64_t> live_prefix(const std::vector<SpLoopBodyRow>& body);

}  // namespace quimbo::translate
