// Static analysis of pedal firmware code: decoding code segments into instruction records
// without executing them, a symbolic register file that follows constants and base-plus-offset
// values through straight-line code, the span of the function around an address, and the two
// tests the firmware-body loader applies to runs of table stores.
//
// Everything here is a pure computation over values owned by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cpu/isa/insn.hpp"
#include "formats/tipa.hpp"

namespace quimbo::cpu {
class MemoryMap;
}

namespace quimbo::fwreader {

// One decoded instruction slot of firmware code.
struct DecodedInsnRecord {
  std::optional<cpu::InsnOp> op;  // absent when the slot's word does not decode
  std::uint32_t pc = 0;           // runtime address of the instruction
  std::uint32_t word = 0;         // as fetched (a compact instruction zero-extended)
  std::uint8_t size = 4;          // 4, or 2 for a compact instruction
  bool compact_packet = false;    // the holding fetch packet starts with a compact header
};

// Decodes every code segment of SEGMENTS, in the given order, through MEM (which must hold
// them), one execute packet after the other from each segment's load address to its end. A
// fetch fault skips 4 bytes; a word that does not decode gives a record without an operation;
// a packet that does not advance ends its segment. The result is sorted by pc (stable).
std::vector<DecodedInsnRecord> decode_code_segments(const cpu::MemoryMap& mem,
                                                    std::span<const formats::TipaSegment> segments);

// Sorts RECORDS by pc, keeping records with equal pc in their order.
void sort_by_pc(std::vector<DecodedInsnRecord>& records);

// A register as seen by `written_register`: side (0 A, 1 B) and number.
struct RegName {
  std::uint8_t side = 0;
  std::uint8_t reg = 0;
  friend constexpr bool operator==(const RegName&, const RegName&) = default;
  friend constexpr auto operator<=>(const RegName&, const RegName&) = default;
};

// ---- symbolic registers ----------------------------------------------------------------------

enum class TrackState : std::uint8_t {
  Unknown = 0,
  Known = 1,     // value is the register's value
  HighHalf = 2,  // an MVKH wrote the upper half (high) while the lower half was not known
  Based = 3,     // a known value plus an unknown offset; value is the known part
  Loaded = 4,    // loaded from memory through base_reg on base_side
};

struct SymbolicValue {
  TrackState state = TrackState::Unknown;
  std::uint8_t base_reg = 0;   // Loaded: the load's base register
  std::uint8_t base_side = 0;  // Loaded: its side
  std::uint16_t high = 0;      // HighHalf: the MVKH constant
  std::uint32_t value = 0;     // Known: the value; Based: the known part
  friend constexpr bool operator==(const SymbolicValue&, const SymbolicValue&) = default;
};

// A0..A31 then B0..B31; a new file has every entry Unknown with all fields zero.
struct SymbolicRegisters {
  std::array<SymbolicValue, 64> regs{};

  SymbolicValue& at(std::uint8_t side, std::uint8_t reg) { return regs[(side & 1u) * 32 + (reg & 31u)]; }
  const SymbolicValue& at(std::uint8_t side, std::uint8_t reg) const {
    return regs[(side & 1u) * 32 + (reg & 31u)];
  }
  SymbolicValue& at(RegName r) { return at(r.side, r.reg); }
  const SymbolicValue& at(RegName r) const { return at(r.side, r.reg); }
};

// The register OP writes, for the operations the tracker models (MVK, MVKH, ADDK, CALLP's
// return register, the register ALU operations, ADD/SUB with a 5-bit constant, ADDA/SUBA, OR
// with a constant, word and smaller loads, MV, ADDKPC); none for every other operation.
std::optional<RegName> written_register(const cpu::InsnOp& op);

// Applies OP to REGS as straight-line code: the destination's tracked value follows the
// operation where it is modelled and becomes Unknown otherwise.
void track_register_write(SymbolicRegisters& regs, const cpu::InsnOp& op);

// ---- function spans --------------------------------------------------------------------------

struct FunctionSpan {
  std::size_t first = 0;  // index of the function's first instruction record
  std::size_t last = 0;   // index of its return (or the last record of the list)
  std::optional<std::uint32_t> previous_return;  // pc of the return that precedes it
  friend bool operator==(const FunctionSpan&, const FunctionSpan&) = default;
};

// True for a return: B or BNOP through B3 (side B, no cross path).
bool is_return(const DecodedInsnRecord& r);

// The function around ADDRESS in a decoded code list: it begins after the last return before
// the first record at or after ADDRESS (skipping NOP padding) and ends at the next return.
// Absent when no record lies at or after ADDRESS.
std::optional<FunctionSpan> function_span_at(std::span<const DecodedInsnRecord> records,
                                             std::uint32_t address);

// ---- store runs ------------------------------------------------------------------------------

// One word store of a run, as the firmware-body loader collects them.
struct StoreCandidate {
  std::uint64_t index = 0;   // position of the store in the decoded code list
  std::uint32_t offset = 0;  // the store's constant offset (the key)
  std::uint8_t base = 0;
  std::uint8_t src = 0;
  std::uint8_t base_side = 0;
  std::uint8_t src_side = 0;
};

// True when CANDIDATES hold at least eight distinct offsets.
bool has_eight_distinct_keys(std::span<const StoreCandidate> candidates);

struct RunEntry {
  SymbolicValue tracked;     // the stored register's value just before the store
  std::uint32_t offset = 0;
  std::uint32_t pc = 0;
  std::uint8_t reg = 0;      // the stored register
  std::uint8_t side = 0;
};

struct ClosedRun {
  std::vector<RunEntry> entries;
  std::uint32_t found = 0;  // 1: every entry stores the same register and the map knows it
  std::uint32_t value = 0;  // the map's value of that register when found
  std::uint32_t tag = 0;    // the caller's tag
};

using RegisterMap = std::map<RegName, std::uint32_t>;

// Closes RUN (left empty in every case): a run shorter than MIN_LEN, or an empty one, is
// dropped; otherwise a ClosedRun with its entries is appended to OUT, with found and value
// from REGISTERS when all entries store one register.
void close_register_run(std::size_t min_len, std::uint32_t tag, std::vector<RunEntry>& run,
                        const RegisterMap& registers, std::vector<ClosedRun>& out);

}  // namespace quimbo::fwreader
