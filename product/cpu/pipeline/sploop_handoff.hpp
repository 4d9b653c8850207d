// What the core offers the translation hook for deciding whether native code may take over at
// a packet boundary while a SPLOOP is active: the blocker mask (the kinds of in-flight state a
// core holds), the reload descriptor (a snapshot of the active loop in the form native code can
// continue from) or the refusal code that says why there is none, the call harness's gate
// sploop_blocks_hook, the diagnostic account of a refusal, and the comparison and rendering
// helpers of the hook's verify mode. Nothing here changes the CpuState.
//
// Loop times are t = cycle - body_start (32 bits); "last" is the last launch time (0 without
// launches) and R the loop's resume time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/pred.hpp"
#include "cpu/state/cpu_state.hpp"

namespace quimbo::cpu {

// ---- blocker mask -----------------------------------------------------------------------------

using BlockerMask = uint32_t;

enum BlockerBit : BlockerMask {
  kBlockPend = 0x1,          // delayed writes still in flight
  kBlockBranch = 0x2,        // branch in flight
  kBlockSploop = 0x4,        // sploop still draining
  kBlockSploopDone = 0x8,    // sploop retired but not cleared
  kBlockSploopEvent = 0x10,  // sploop event queued
  kBlockNop = 0x20,          // nop packets outstanding
  kBlockIdle = 0x40,         // idle cycles outstanding
  kBlockProtIdle = 0x80,     // protected idle outstanding
  kBlockCallp = 0x100,       // callp link pending
  kBlockAmr = 0x200,         // amr nonzero
  kBlockPendNow = 0x400,     // delayed writes due this cycle (not yet committed)
};

struct BlockerInfo {
  BlockerMask bit;
  const char* tag;          // "pend", "branch", ...
  const char* description;  // for humans
};
// The eleven bits in order.
const std::array<BlockerInfo, 11>& blocker_table();

// Every kind of in-flight state the core holds now.
BlockerMask quiescence_blockers(const CpuState& s);
// The mask restricted to the branch, the loop event, the countdowns, CALLP and AMR (bits 1, 4-9).
BlockerMask stall_blockers(const CpuState& s);

// ---- reload descriptor ------------------------------------------------------------------------

struct ReloadDescriptor {
  uint32_t parked = 0;       // 1: park_until is present
  uint32_t park_until = 0;
  uint32_t pass_ended = 0;   // 1: the end of the current pass is known
  uint32_t pass_end = 0;     // t of the pass end (projected while the pass still launches)
  uint64_t cycle = 0;
  uint32_t body_pc = 0;
  uint32_t resume_pc = 0;
  uint32_t t = 0;
  uint32_t run_start = 0;
  uint32_t resume_in = 0;    // R - t, at least 1
  uint32_t ii = 0;
  uint32_t dynlen = 0;
  uint32_t last_launch = 0;
  uint32_t run_len = 0;
  uint32_t first_active = 0;
  uint32_t before_run = 0;
  uint32_t ahead = 0;        // launches still to come in this pass
  uint32_t next_boundary = 0;
  uint32_t fstgfcyc = 0;
  uint32_t rilc = 0;
  Pred reload_cond{};
  bool landing_refetch = false;
  bool exit_known = false;
  friend bool operator==(const ReloadDescriptor&, const ReloadDescriptor&) = default;
};

struct ReloadRefusal {
  uint8_t code = 0;
  uint8_t detail = 0;          // code 22 only
  uint32_t value = 0;          // where the code defines one
  const char* phase = nullptr; // code 17: "pass-start", "before-last-launch", "past-boundary", "empty",
                               // "delayed-start"
  int64_t difference = 0;      // code 20
};

std::expected<ReloadDescriptor, ReloadRefusal> reload_descriptor(const CpuState& s);

// True when an active SPLOOP forbids offering this boundary to the translation hook.
bool sploop_blocks_hook(const CpuState& s);

// ---- reason lists -----------------------------------------------------------------------------

// At most 32 entries with a count and a flag; an insert into a full list is dropped.
template <class Entry>
struct ReasonList {
  static constexpr std::size_t kCapacity = 32;
  std::array<Entry, kCapacity> entries{};
  uint8_t count = 0;
  bool flag = false;
};

// Code entries (code, value) of the hook's census.
struct ReasonCode {
  uint32_t code = 0;
  uint32_t value = 0;
};
void reasons_insert_pair(ReasonList<ReasonCode>& list, uint32_t code, uint32_t value);
void reasons_insert(ReasonList<ReasonCode>& list, uint32_t code);  // also sets the flag
void note_overflow(ReasonList<ReasonCode>& list);                  // code 10

// Detail records: any record type whose first field is its 8-bit `kind`. A record is appended
// unless one of its kind is present; kind 28 is always appended.
template <class Record>
void reasons_push_detail(ReasonList<Record>& list, const Record& r) {
  if (r.kind != 28)
    for (uint8_t i = 0; i < list.count; ++i)
      if (list.entries[i].kind == r.kind) return;
  if (list.count < list.entries.size()) list.entries[list.count++] = r;
}
template <class Record>
void reasons_push_detail_flagged(ReasonList<Record>& list, const Record& r) {
  reasons_push_detail(list, r);
  list.flag = true;
}

// The entries of explain_reload_refusal. Empty slots hold kind 17.
struct ReasonEntry {
  uint32_t kind = 17;
  uint32_t a = 0;
  uint32_t b = 0;
  friend bool operator==(const ReasonEntry&, const ReasonEntry&) = default;
};
// Adds unless an entry of the same class is present (kinds 0-4 are one class).
void reasons_add(ReasonList<ReasonEntry>& list, ReasonEntry e);
void reasons_add_flagged(ReasonList<ReasonEntry>& list, ReasonEntry e);

// Why the core offers no reload descriptor now (diagnostics of the hook's census).
ReasonList<ReasonEntry> explain_reload_refusal(const CpuState& s);

// ---- verify-mode helpers ----------------------------------------------------------------------

using Schedule = std::vector<std::optional<SpPacket>>;
// Two schedules of equal length with the same packets (absent where the other is absent).
bool sched_equal(const Schedule& a, const Schedule& b);
// Appends "{name}: interp {interp} != native {native}" when the two texts differ.
void fmt_field_diff(std::vector<std::string>& lines, std::string_view name, std::string_view interp,
                    std::string_view native);
// "[None, Some(SpPacket { pc: 4096, masked: 0 })]"; `alternate`: one element per line.
std::string debug_sched(const Schedule& sched, bool alternate = false);
// "[1, 2, 3]"; `alternate`: one element per line.
std::string fmt_u32_list(const std::vector<uint32_t>& list, bool alternate = false);

}  // namespace quimbo::cpu
