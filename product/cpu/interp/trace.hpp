// The execution trace and the execution census: diagnostics that a caller asks for. Neither
// changes what the core computes.
//
// A traced run stages the listing of one cycle in an ExecTrace (fetched instructions, instructions
// replayed from the SPLOOP buffer, committed register writes) and turns it into one TraceStep per
// cycle. The census counts executed instructions by mnemonic, packets, cycles and the
// instruction words that have no implementation.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpu/fault.hpp"
#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/insn.hpp"
#include "cpu/mem/probe_log.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/decode_cache.hpp"

namespace quimbo::cpu {

// A pending register write as a trace step records it.
struct TracePending {
  uint64_t issued = 0;
  uint64_t due = 0;
  uint32_t value = 0;
  uint8_t reg = 0;
  uint8_t side = 0;
  friend bool operator==(const TracePending&, const TracePending&) = default;
};

// The staging record of one traced cycle.
struct ExecTrace {
  std::vector<RegChange> changes;          // register writes committed this cycle
  std::vector<const char*> mnemonics;      // static mnemonic texts of the listed instructions
  std::vector<std::string> texts;          // listing lines, parallel to mnemonics
  std::vector<const char*> sp_mnemonics;   // the same for instructions replayed from the
  std::vector<std::string> sp_texts;       // SPLOOP buffer; appended when the step is built
};

// One traced cycle.
struct TraceStep {
  std::vector<uint32_t> words;         // the executed packet's slot words; empty without a packet
  std::vector<const char*> mnemonics;  // fetched instructions first, then replayed ones
  std::vector<std::string> texts;
  std::vector<RegChange> changes;
  std::vector<std::string> notes;      // left empty by the builders below
  std::vector<BranchEvent> branch_events;
  std::vector<TracePending> pending;   // sorted by due, then issued, then register number
  std::vector<WatchCount> watched;     // watched-word hits of a host call (left empty here)
  uint64_t cycle = 0;
  uint32_t pc = 0;
};

// Lists the resolved instructions of a packet (in program order) into the trace: the mnemonic
// and the listing line of each. Stops at the first unimplemented instruction and returns its
// decode fault, keeping what was listed before it.
std::optional<CpuFault> trace_packet(ExecTrace& trace, std::span<const ResolvedInsn> insns, const CpuState& state);
// The same for instructions straight from the decoder (a failed decode is unimplemented).
std::optional<CpuFault> trace_packet(ExecTrace& trace, std::span<const std::expected<Insn, CpuFault>> insns,
                                     const CpuState& state);

// Appends a committed register change when there is one.
void trace_push_step(ExecTrace& trace, const std::optional<RegChange>& change);

// Builds the step of a cycle without an executed packet, emptying the trace's lists.
TraceStep trace_cycle(ExecTrace& trace, const CpuState& state, uint64_t cycle, uint32_t pc);
// The same for a cycle that executed the packet of SLOTS (their words are recorded).
TraceStep trace_cycle_packet(ExecTrace& trace, const CpuState& state, std::span<const FetchSlot> slots,
                             uint64_t cycle, uint32_t pc);

// Counts of executed instructions. Mnemonic keys are the static texts of mnemonic(), so a key
// never owns storage.
struct ExecCensus {
  std::unordered_map<std::string_view, uint64_t> by_mnemonic;
  uint64_t packets = 0;
  uint64_t cycles = 0;
  uint64_t slots = 0;  // instructions executed (CpuState::slots_run), where a caller fills it
  std::map<uint32_t, uint64_t> unimplemented;                         // by instruction word
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> unimplemented_at;  // by (pc, word)
};

// The census of one executed slot: an unimplemented slot (one whose decoding failed) is counted
// by word and by (pc, word); any other slot adds to its mnemonic when COUNT_MNEMONICS is on.
void census_slot(ExecCensus& census, uint32_t pc, uint32_t word, const char* mnemonic_or_null,
                 bool count_mnemonics);

// Adds every count of FROM into INTO (FROM may be INTO itself: every count doubles).
void merge_census(ExecCensus& into, const ExecCensus& from);

}  // namespace quimbo::cpu
