// The data of the SPLOOP loop buffer that a core carries: the recorded schedule, the pending
// loop event of the executing packet, and the storage kept between loops. The engine that fills
// and replays the buffer works on these records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cpu/pred.hpp"

namespace quimbo::cpu {

// One recorded packet: its address and the slots (bit i = slot i in program order) that an
// SPMASK of the packet keeps out of the replays.
struct SpPacket {
  uint32_t pc = 0;
  uint16_t masked = 0;
  friend bool operator==(const SpPacket&, const SpPacket&) = default;
};

// The loop event raised by a SPLOOP-family instruction, applied when its packet ends.
// Begin {delayed, ii, cond, reload_cond} or Kernel {fstgfcyc}; absent predicates are
// Pred::absent().
struct SploopEvent {
  enum class Kind : uint8_t { Begin = 0, Kernel = 1 };

  Kind kind = Kind::Begin;
  bool delayed = false;       // Begin: the SPLOOPD form
  uint32_t ii = 0;            // Begin: initiation interval as encoded
  Pred cond = Pred::absent();         // Begin: the SPLOOPW loop condition
  Pred reload_cond = Pred::absent();  // Begin: the reload condition
  uint32_t fstgfcyc = 0;      // Kernel: the 6-bit fstg/fcyc field

  static SploopEvent begin(bool delayed, uint32_t ii, Pred cond, Pred reload_cond) {
    SploopEvent e;
    e.kind = Kind::Begin;
    e.delayed = delayed;
    e.ii = ii;
    e.cond = cond;
    e.reload_cond = reload_cond;
    return e;
  }
  static SploopEvent kernel(uint32_t fstgfcyc) {
    SploopEvent e;
    e.kind = Kind::Kernel;
    e.fstgfcyc = fstgfcyc;
    return e;
  }
  bool is_begin() const { return kind == Kind::Begin; }
  bool is_kernel() const { return kind == Kind::Kernel; }

  // "Begin { delayed: false, ii: 2, cond: None, reload_cond: None }" / "Kernel { fstgfcyc: 9 }"
  std::string debug() const;

  friend bool operator==(const SploopEvent& a, const SploopEvent& b);
};

// "Pred { creg: 1, z: false }"
std::string pred_debug(Pred p);
// "None" for an absent predicate, else "Some(Pred { creg: 1, z: false })".
std::string optional_pred_debug(Pred p);

// The emptied lists of the last retired loop, kept so that the next install reuses their storage.
struct SploopSpare {
  std::vector<std::optional<SpPacket>> sched;
  std::vector<uint32_t> launch_ts;
};

struct SploopBuffer {
  uint32_t ii = 0;                    // initiation interval (an encoded 0 is stored as 1)
  bool delayed = false;               // SPLOOPD
  Pred cond = Pred::absent();         // SPLOOPW condition
  bool cond_exit_armed = false;       // the SPLOOPW condition failed: the next boundary exits
  uint64_t body_start = 0;            // cycle of the first iteration's first packet
  // The buffer: entry k is what the first iteration executed at loop time k (none: nothing
  // executed in that cycle). Absent when no SPLOOP is active.
  std::optional<std::vector<std::optional<SpPacket>>> sched;
  std::optional<uint32_t> dynlen;     // body length, fixed by the SPKERNEL
  std::optional<uint32_t> resume_pc;  // packet after the SPKERNEL packet
  uint32_t fstgfcyc = 0;              // 0 = none
  uint32_t launched = 0;              // iterations launched, the fetched one included
  std::optional<uint32_t> exit_t;     // loop time at which launching stopped for good
  bool resumed = false;               // fetching resumed after the kernel
  Pred reload_cond = Pred::absent();
  std::optional<uint32_t> pass_end_t;  // loop time at which ILC ran out in this pass
  bool reload_pending = false;         // awaiting an SPMASKR or an outer-branch landing
  uint32_t next_boundary = 0;          // loop time of the next launch boundary
  std::vector<uint32_t> launch_ts;     // loop time of every launch, in launch order
  std::optional<uint32_t> park_until;  // resume time fixed by a landing park
  bool landing_refetch = false;        // a mid-launch landing: resume one cycle later

  bool active() const { return sched.has_value(); }

  // Ends the active loop (the schedule becomes absent) and keeps in `spare`, for each of the two
  // lists, whichever of its storage and the spare one is larger. Other fields keep their values
  // until the next install.
  void clear(std::optional<SploopSpare>& spare);
};

}  // namespace quimbo::cpu
