// The records that translated code shares with the rest of the process: the context record it
// reads and writes (one per hook), the delayed writes it leaves in flight, the store journal it
// keeps for an undo, the fault record of the memory routines, the exit codes it returns, the
// descriptions of the run-time helpers it may call, and the result record of a translation.
//
// Generated code addresses the context by byte offset, so its layout is fixed: the static_asserts
// below are the contract between the emitters, the hook and the running code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quimbo::translate {

// One delayed register write left in flight by a translated run.
struct PendingSlot {
  uint32_t reg;     // register index 0..63 (A0..A31, then B0..B31)
  uint32_t due;     // cycles after the new base cycle
  uint32_t value;
  int32_t issued;   // issue cycle relative to the new base cycle
};
static_assert(sizeof(PendingSlot) == 16);

// One journalled store: written before each direct store so that a rollback can undo it.
struct JournalEntry {
  uint64_t host_address;
  uint32_t old_value;  // zero-extended from 1, 2 or 4 bytes
  uint32_t width;      // 1, 2 or 4
};
static_assert(sizeof(JournalEntry) == 16);

// Filled by the memory routines when an access faults; generated code tests only `faulted`.
struct MemFault {
  uint32_t faulted;
  uint32_t address;
  uint32_t is_store;
};
static_assert(sizeof(MemFault) == 12);

inline constexpr std::size_t kMaxPendingSlots = 16;

// The packets a translation with a SPLOOP node needs left in its budget beyond its static
// cycles, at entry and (looped) before every further round: its kernels' trip checks then decline
// only counts of about a million cycles and more.
inline constexpr uint64_t kSploopBudgetMargin = 0x100000;
inline constexpr std::size_t kMaxEntryPending = 16;

// Exit flags (word `exit_flags`).
inline constexpr uint32_t kExitTakenBranch = 1u << 0;    // `fallthrough_pc` is valid
inline constexpr uint32_t kExitStageGuard = 1u << 1;     // a stage reload guard held
inline constexpr uint32_t kExitUndoToMark = 1u << 2;     // undo the journal down to `journal_mark`
inline constexpr uint32_t kExitMergedGuard = 1u << 3;    // the merged park's reload guard held

// The context record. Before a run the hook writes the registers, the base cycle, the pc, the
// ILC and RILC, the entry pending values, the budget and the journal, and zeroes the counters;
// after it, the record holds the state the run reached.
struct JitContext {
  uint32_t a[32];                 // 0
  uint32_t b[32];                 // 128
  uint64_t base_cycle;            // 256: the cycle reached after a run
  uint32_t pc;                    // 264: entry pc before, next pc after
  uint32_t fallthrough_pc;        // 268
  uint32_t exit_flags;            // 272
  uint32_t ilc;                   // 276
  uint32_t pending_count;         // 280: delayed writes left in flight
  PendingSlot pending[kMaxPendingSlots];    // 284
  uint32_t entry_pending[kMaxEntryPending]; // 540: values of the captured entry writes
  uint32_t nodes_run;             // 604
  uint64_t slots_run;             // 608
  uint64_t packet_budget;         // 616: remaining packets, read by looped shapes
  uint64_t packets_run;           // 624
  uint32_t fault_pc;              // 632: pc of the slot whose access failed
  uint32_t access;                // 636: width | is_store << 8 | access index << 16
  uint32_t last_access_address;   // 640
  uint32_t branch_due;            // 644: pending branch due, relative to the base cycle; 0 none
  uint32_t branch_target;         // 648
  uint32_t branch_pc;             // 652: its issuing pc
  uint64_t journal;               // 656: address of the JournalEntry array
  uint32_t journal_used;          // 664
  uint32_t journal_capacity;      // 668: entries
  uint32_t journal_mark;          // 672
  uint32_t rilc;                  // 676
  uint64_t exit_counters;         // 680: address of the translation's exit-counter array
  uint64_t launches_run;          // 688: launches made by the SPLOOP nodes the run went through
  uint64_t rounds_run;            // 696: a looped shape's rounds before the one its exit left in
};

static_assert(offsetof(JitContext, a) == 0);
static_assert(offsetof(JitContext, b) == 128);
static_assert(offsetof(JitContext, base_cycle) == 256);
static_assert(offsetof(JitContext, pc) == 264);
static_assert(offsetof(JitContext, fallthrough_pc) == 268);
static_assert(offsetof(JitContext, exit_flags) == 272);
static_assert(offsetof(JitContext, ilc) == 276);
static_assert(offsetof(JitContext, pending_count) == 280);
static_assert(offsetof(JitContext, pending) == 284);
static_assert(offsetof(JitContext, entry_pending) == 540);
static_assert(offsetof(JitContext, nodes_run) == 604);
static_assert(offsetof(JitContext, slots_run) == 608);
static_assert(offsetof(JitContext, packet_budget) == 616);
static_assert(offsetof(JitContext, packets_run) == 624);
static_assert(offsetof(JitContext, fault_pc) == 632);
static_assert(offsetof(JitContext, access) == 636);
static_assert(offsetof(JitContext, last_access_address) == 640);
static_assert(offsetof(JitContext, branch_due) == 644);
static_assert(offsetof(JitContext, branch_target) == 648);
static_assert(offsetof(JitContext, branch_pc) == 652);
static_assert(offsetof(JitContext, journal) == 656);
static_assert(offsetof(JitContext, journal_used) == 664);
static_assert(offsetof(JitContext, journal_capacity) == 668);
static_assert(offsetof(JitContext, journal_mark) == 672);
static_assert(offsetof(JitContext, rilc) == 676);
static_assert(offsetof(JitContext, exit_counters) == 680);
static_assert(offsetof(JitContext, launches_run) == 688);
static_assert(offsetof(JitContext, rounds_run) == 696);
static_assert(sizeof(JitContext) == 704);

// Register index r (0..63) as a byte offset in the context.
constexpr uint32_t register_offset(uint32_t r) { return 4 * r; }

// What a translated function returns.
enum class NativeExit : uint32_t {
  Finished = 0,      // state in the context
  MemFault = 1,      // a memory routine raised the fault record
  SploopDecline = 2, // the first SPLOOP node declined at run time
  DirectMiss = 3,    // a direct host-memory access missed the page table
  FloatDeopt = 4,    // the float deopt flag was set
};

// Every translated function: (context, emulated-memory object, fault record, entry_arg) -> exit.
using NativeEntryFn = uint32_t (*)(JitContext*, void* memory, MemFault*, uint64_t entry_arg);

// The generator's value types, as the helper signatures and the emitters name them.
enum class IrType : uint8_t { I8, I32, I64, F32, F64 };

// One run-time helper routine that translated code may call.
struct HelperShim {
  std::vector<IrType> params;
  std::string name;
  const void* host_function = nullptr;
  std::optional<IrType> ret;
};

}  // namespace quimbo::translate
