// The descriptor table that every effect module carries in its initialised data: entry 0
// "OnOff", entry 1 the effect record, then one entry per knob. find_dll_table reads it from
// the inner object without running anything. Also the knob rules that several readers share:
// roles, placeholder trimming and the per-knob summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/elf.hpp"
#include "formats/error.hpp"

namespace quimbo::formats {

// Flag word bits of a knob entry.
inline constexpr std::uint32_t kKnobFootswitchState = 0x1;
inline constexpr std::uint32_t kKnobLast = 0x4;
inline constexpr std::uint32_t kKnobTempoBits = 0x28;  // both bits: a tempo knob
inline constexpr std::uint32_t kKnobPedal = 0x40;
inline constexpr std::uint32_t kKnobBankA = 0x1000;
inline constexpr std::uint32_t kKnobBankB = 0x2000;
inline constexpr std::uint32_t kKnobFootswitchAction = 0x10000;

// The most knob entries a table is read for. A count derived from a damaged symbol size is
// cut to this (real effects have a dozen or so), so that the reader's work and memory follow
// the data rather than a claimed length.
inline constexpr std::uint32_t kMaxDllKnobs = 256;

struct DllKnob {
  std::string name;
  std::uint32_t max_word = 0;
  std::uint32_t default_word = 0;
  std::uint32_t pedal_max_word = 0;
  std::uint32_t numeric_max_word = 0;  // largest raw value shown as a plain number
  std::uint32_t word28 = 0;            // zero in placeholder knobs
  std::uint32_t getstr = 0;            // runtime address of the display routine, 0 for none
  std::uint32_t flags = 0;
};

struct DllTable {
  std::string name;  // the effect record's name
  std::vector<DllKnob> knobs;
  std::uint32_t table_word28 = 0;
  std::uint32_t record_word28 = 0;
  std::uint32_t record_word32 = 0;
  std::uint32_t record_word20 = 0;
  std::uint32_t record_flags = 0;
  std::uint32_t record_word40 = 0;
  bool wide = false;  // 56-byte entries; 48-byte entries otherwise
  // Where the table was found: its symbol's name, runtime address and size.
  std::string symbol;
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  // What the reader left out of a damaged table (a knob count it had to cap).
  std::vector<std::string> problems;
};

enum class KnobRole : std::uint8_t { normal, bankA, bankB, footswitchAction, footswitchState };

// "normal", "bankA", "bankB", "footswitchAction", "footswitchState".
std::string_view knob_role_text(KnobRole role);
KnobRole knob_role(std::uint32_t flags);

// The per-knob summary that the ZDL census produces and the display derivation consumes.
struct KnobSummary {
  std::string name;
  std::vector<std::string> enum_texts;  // display texts for raw values 0, 1, ...
  std::uint16_t max = 0;
  std::uint16_t default_value = 0;
  std::uint16_t pedal_max = 0;
  std::uint16_t numeric_max = 0;
  bool pedal = false;
  bool tempo = false;
  bool firmware_rendered = false;  // the module has a display routine for this knob
  bool operator==(const KnobSummary&) const = default;
};

// A summary of a descriptor knob: words above 0xffff become 0.
KnobSummary knob_summary(const DllKnob& knob);

FormatResult<DllTable> find_dll_table(const ElfFile& elf);

// The number of knobs to use: in the wide era, trailing "Dummy" knobs whose word28 is 0 are
// dropped; in the narrow era every knob stays.
std::size_t trim_dummy_knobs(const DllTable& table);

// A processing cost as stored (a 32-bit float), or absent when the value cannot be a cost:
// NaN, infinite or negative.
std::optional<float> cpu_cost_value(float stored);
std::optional<float> cpu_cost_from_bits(std::uint32_t bits);

}  // namespace quimbo::formats
