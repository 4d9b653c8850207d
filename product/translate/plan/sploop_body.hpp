// The SPLOOP loop body, and the plans for a loop that is already running.
//
// scan_sploop_body reads the packets between a SPLOOP packet and its SPKERNEL packet into body
// rows, one per cycle, exactly as the core's loop buffer records them: a row per executed
// packet, then one idle row per extra cycle of that packet (a multi-cycle NOP, ADDKPC's NOP
// count, a protection stall; slot_timing.hpp). On the body build the planners the translation hook calls when it
// meets a loop the core is running: plan_reload_body checks the body against the core's
// reload descriptor (cpu/pipeline/sploop_handoff.hpp) and makes the reload-park plan;
// plan_sploop_cruise plans the steady state in which the buffer keeps issuing while the CPU
// runs the code behind the loop. A few small queries over body rows serve the hook's choice of
// plan. Everything here only reads memory; refusals are SploopRefusal values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "cpu/pipeline/sploop_handoff.hpp"
#include "translate/plan/launch_runs.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/sploop_launch.hpp"

namespace quimbo::cpu {
class MemoryMap;
}

namespace quimbo::translate {

// The most rows a body may have recorded before its next packet; a body whose SPKERNEL has not
// come by then is refused.
inline constexpr std::size_t kMaxBodyRows = 64;

struct SpLoopBody {
  std::vector<SpLoopBodyRow> rows;
  uint32_t fstgfcyc = 0;  // the SPKERNEL's fstg/fcyc field
  uint32_t next_pc = 0;   // the packet behind the SPKERNEL packet
};

// Reads the body that starts at pc (the packet behind a SPLOOP packet). The environment only
// names the end word of a refused branch.
std::expected<SpLoopBody, SploopRefusal> scan_sploop_body(const cpu::MemoryMap& mem, uint32_t pc,
                                                          const TranslateEnv& env = {});

// ---- reload-park ---------------------------------------------------------------------------

// The park of a running loop with a reload condition: its recorded body and the core's
// description of the loop. The park spans `cycles()` cycles from loop time `origin()`; the
// buffer issues, in that span, the rows of three launch runs: A, the launches still replaying
// before the final run; B, the final run, ending at the last launch; C, the launches still to
// come in this pass.
struct SpLoopPark {
  std::vector<SpLoopBodyRow> body;
  cpu::ReloadDescriptor descriptor;

  uint32_t origin() const { return descriptor.t; }
  uint32_t cycles() const { return descriptor.resume_in; }
  uint32_t ii() const { return descriptor.ii; }
  uint32_t dynlen() const { return descriptor.dynlen; }
  bool open() const { return descriptor.pass_ended != 0; }
  LaunchRun run_a() const { return {descriptor.first_active, descriptor.before_run, descriptor.ii}; }
  LaunchRun run_b() const { return LaunchRun::ending_at(descriptor.last_launch, descriptor.run_len, descriptor.ii); }
  LaunchRun run_c() const { return {descriptor.next_boundary, descriptor.ahead, descriptor.ii}; }
};

// A descriptor admits a park when its span is not empty and, unless the pass has ended, the
// launches still to come all start inside the span.
bool park_admissible(const cpu::ReloadDescriptor& d);

std::expected<SpLoopPark, SploopRefusal> plan_reload_body(const cpu::MemoryMap& mem,
                                                          const cpu::ReloadDescriptor& descriptor);

// ---- cruise --------------------------------------------------------------------------------

// The hook's description of a running loop to cruise, in the hook's field order. Launch times
// are loop times; the cruise starts at loop time `origin`.
struct CruiseRequest {
  // What the loop does over the cruise (the core's cruise kinds).
  enum Mode : uint8_t {
    kPassExits = 0,       // the pass ends and the loop exits
    kPassReloads = 1,     // the pass ends and a reload waits
    kExited = 2,          // launching has stopped for good
    kReloadWaiting = 3,   // a reload was already waiting
    kLaunching = 4,       // the pass is still launching: the extra run opens
    kPassReloadsLate = 5, // the pass ends and a reload waits, its boundary already counted
  };

  uint32_t body_pc = 0;
  uint32_t shadow_pc = 0;      // where the CPU fetches during the cruise
  uint32_t origin = 0;
  uint32_t ii = 0;
  uint32_t dynlen = 0;
  uint32_t last_time = 0;      // last run: the time of its last launch
  uint32_t extra_first = 0;    // extra run: the time of its first launch
  uint32_t launch_budget = 0;  // the most extra launches (the ILC left)
  uint32_t idle_count = 0;     // idle cycles the CPU still owes before it fetches
  uint32_t publish_block = 0;  // non-zero: no branch may be published into the cruise
  uint32_t ceiling = 0;        // the most cycles to cruise
  uint32_t last_count = 0;
  uint32_t stop_first = 0;     // stop run: the launches replaying before the last run
  uint32_t stop_count = 0;
  uint8_t mode = kPassExits;
  friend bool operator==(const CruiseRequest&, const CruiseRequest&) = default;
};

// The most cycles one cruise plans.
inline constexpr uint32_t kMaxCruiseCycles = 128;

struct SpLoopCruise {
  std::vector<SpLoopBodyRow> body;
  std::vector<SpLoopBodyRow> rows;  // one per planned cycle of the shadow code
  CruiseRequest request;
  uint32_t cycles = 0;              // rows.size()
  uint32_t resume_pc = 0;           // the first packet not planned

  LaunchRun stop_run() const;
  LaunchRun last_run() const;
  LaunchRun extra_run() const;      // empty unless the mode is kLaunching
};

// The extra run's launch count: 0 unless the mode opens it; else the launches from extra_first
// needed to cover the cruise window, 0 when they exceed the launch budget.
uint64_t extra_launches(const CruiseRequest& r, uint32_t window);

// Plans the cruise of a running loop. Reads env_switch_c (a branch may be published into the
// cruise) and env_switch_d (a published branch may land on the cruise's last cycle).
std::expected<SpLoopCruise, SploopRefusal> plan_sploop_cruise(const cpu::MemoryMap& mem, const CruiseRequest& request,
                                                              const TranslateEnv& env);

// ---- queries over rows ---------------------------------------------------------------------

// A walk over the rows [index, end).
struct RunCursor {
  std::size_t index = 0;
  std::size_t end = 0;
};

// The next packet boundary: the first index i of the cursor's walk whose row pc differs from
// row i - 1's (row 0 is never one), or that lies past the rows; the cursor moves past every row
// it examined. None when the walk ends first.
std::optional<std::size_t> next_run_end(RunCursor& cursor, std::span<const SpLoopBodyRow> rows);
// The same search downward: from the smaller of the two upper bounds down to lower + 2, the
// first index at which the row pc changes (or that lies past the rows).
std::optional<std::size_t> last_run_start(std::span<const SpLoopBodyRow> rows, std::size_t lower, std::size_t upper_a,
                                          std::size_t upper_b);
// Releases a list of rows and its storage.
void drop_run_records(std::vector<SpLoopBodyRow>& rows);
// True when some slot of the rows writes register (side, reg) as its result.
bool region_writes_register(std::span<const SpLoopBodyRow> rows, uint8_t side, uint8_t reg);

}  // namespace quimbo::translate
