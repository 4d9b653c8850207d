// Loop passes for translated code that runs across SPLOOP boundaries.
//
// Before a native run the planner needs the loop state at the boundaries the run will reach:
// after a reload fires (pass_fire), behind a park (after_park), at a landed branch
// (park_at_landing). These derivations work on descriptors and records only. After the run the
// publishing operations check that the CpuState is the one the plan expected and then write the
// loop fields exactly as the interpreter would have left them; false means the state is not
// what the plan expected (nothing is changed, and the hook undoes the native run).
//
// All arithmetic is 32-bit; an operation fails as soon as a sum or product it forms overflows.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cpu/pipeline/sploop_handoff.hpp"
#include "cpu/pred.hpp"
#include "cpu/state/cpu_state.hpp"

namespace quimbo::cpu {

// The loop state at the moment a reload fires.
struct FireRecord {
  uint64_t at = 0;  // the cycle from which the fire's times count
  uint32_t fire_pc = 0;
  uint32_t body_pc = 0;
  uint32_t resume_pc = 0;
  uint32_t origin = 0;  // loop time the fired pass is anchored at
  uint32_t ii = 0;
  uint32_t dynlen = 0;
  uint32_t fstgfcyc = 0;
  uint32_t launches = 0;  // launches of the fired pass (the RILC value)
  Pred reload_cond{};
  bool resumes = false;   // fetching counts as resumed while the fired pass runs
  friend bool operator==(const FireRecord&, const FireRecord&) = default;
};

// A landing from the hook's park plan.
struct LandingRecord {
  uint64_t at = 0;
  uint32_t origin = 0;
  uint32_t ii = 0;
  uint32_t dynlen = 0;
  uint32_t first = 0;    // t of the first launch still replaying at the landing
  uint32_t count = 0;    // launches of the landed pass
  uint32_t base = 0;     // t of the first launch already settled before the pass
  uint32_t settled = 0;  // launches already settled
  uint8_t kind = 0;      // 0 or 1
  bool early = false;
};

// A loop body recorded by native code (its first walk).
struct WalkRecord {
  uint64_t at = 0;  // the loop's body_start
  uint32_t ii = 0;
  uint32_t ilc0 = 0;  // ILC when the loop began
  uint32_t rilc = 0;  // expected RILC
  Pred reload_cond = Pred::absent();
  bool delayed = false;
};

// A stretch of a resumed loop run natively.
struct CruiseRecord {
  uint64_t at = 0;
  uint32_t end = 0;  // t at which the cruise stops (the pass end for kinds 0, 1, 5)
  uint32_t ii = 0;
  uint32_t dynlen = 0;
  uint32_t last = 0;           // expected last launch time
  uint32_t next_boundary = 0;
  uint32_t ilc = 0;            // expected ILC
  uint32_t idle = 0;           // expected idle_cycles
  uint32_t due = 0;            // an expected queued branch: due offset from `at` (0 = none)
  uint32_t target = 0;         // and its target
  uint32_t span = 0;           // longest run the cruise covers
  uint8_t kind = 0;  // 0 pass ends and exits; 1, 5 pass ends, reload pending; 2 exited;
                     // 3 reload already pending; 4 still launching
  bool delayed = false;
  // The cruise may go on past the drain of the pass that ends at its start (the code behind a
  // loop's window runs on to its branch back while the buffer is empty); else it ends by then.
  bool past_drain = false;
};

// An expected queued branch: due offset from the current cycle and target.
struct ExpectedBranch {
  uint32_t due = 0;
  uint32_t target = 0;
};

// ---- derivations ----------------------------------------------------------------------------

std::optional<FireRecord> after_park(const FireRecord& f, const ReloadDescriptor& d, bool parked_fire);
std::optional<ReloadDescriptor> pass_fire(const FireRecord& f, uint32_t a, uint32_t b);
std::optional<ReloadDescriptor> park_at_landing(const FireRecord& f, const LandingRecord& p, uint32_t a, bool final);

// ---- publishing -------------------------------------------------------------------------------

bool publish_fire(CpuState& s, const FireRecord& f, uint32_t a, uint32_t b, uint32_t expected_pc, bool wait,
                  uint32_t extra);
bool publish_park(CpuState& s, const ReloadDescriptor& d, bool reload, uint32_t extra);
bool install_walk_schedule(CpuState& s, const WalkRecord& w, const std::vector<std::optional<SpPacket>>& sched,
                           uint32_t fstgfcyc, uint32_t resume_pc);
bool publish_cruise(CpuState& s, const CruiseRecord& c, uint32_t a, uint32_t expected_pc,
                    std::optional<ExpectedBranch> x, bool land, uint32_t extra);

// Appends base + k x ii for k = 0 .. n - 1 to launch_ts.
void append_launch_run(SploopBuffer& b, uint32_t base, uint32_t n, uint32_t ii);
// launch_ts ends with the descriptor's before_run launches from first_active and then its
// run_len launches from run_start, each ii apart.
bool launch_tail_matches(const SploopBuffer& b, const ReloadDescriptor& d);

// One cruise of `a` cycles: (launches, new ILC, new next boundary), or none.
struct CruiseStep {
  uint32_t launches = 0;
  uint32_t ilc = 0;
  uint32_t next_boundary = 0;
  friend bool operator==(const CruiseStep&, const CruiseStep&) = default;
};
std::optional<CruiseStep> cruise_step(uint8_t kind, uint32_t ii, uint32_t ilc, uint32_t nb, uint32_t end, uint32_t a);

}  // namespace quimbo::cpu
