// The knob display texts of a package's effects: each knob's display routine run for every raw
// value, gathered into one table keyed by the effect's identity and stored as one compact JSON
// blob.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "import/archive/updater_scan.hpp"
#include "import/load_error.hpp"
#include "import/store/content_id.hpp"
#include "import/store/stored_package.hpp"

namespace quimbo::import {

// Per knob in table order, the texts of raw values 0..max.
using KnobDisplays = std::vector<std::vector<std::string>>;
using DisplayTable = std::map<ContentId, KnobDisplays>;

// One knob as the display run takes it.
struct KnobSpec {
  std::string name;
  std::vector<std::string> labels;  // texts of raw values 0, 1, ... for a knob without a routine
  std::uint16_t max = 0;            // the largest raw value
  std::uint16_t default_value = 0;
  std::uint16_t pedal_max = 0;
  std::uint16_t numeric_max = 0;    // the display offset
  bool bit_flag = false;
  bool offset_applies = false;      // a tempo knob: values past numeric_max count notes
  bool has_getstr = false;
};

// Runs the display routine of knob KNOB (its index in the module's trimmed descriptor table)
// of MODULE once for raw VALUE, and gives the bytes that it wrote before the first zero byte,
// or the engine error's text form ("execution budget exhausted after {} cycles", "elf: ...").
// A run for one module sees the calls in knob order and value order.
using DisplayRoutine =
    std::function<std::expected<std::string, std::string>(ByteView module, std::size_t knob, std::uint32_t value)>;

// The routine that runs display code on the effect engine: one engine per module, with a total
// cycle budget per effect.
DisplayRoutine engine_display_routine();

// The display lists of MODULE's KNOBS: a knob with a routine has it run for 0..max (its bytes
// decoded: printable ASCII kept, 0x16-0x1A mark a note value, 0x1F skipped), one without gets
// its labels, note numbers or plain numbers. Fails with the text form of the engine's error
// ("getstr: ..." for the checks made here).
std::expected<KnobDisplays, std::string> run_getstr_displays(ByteView module, std::span<const KnobSpec> knobs,
                                                             const DisplayRoutine& routine);

// The name that a ZDL module's file name gives when its tables name nothing: EFFECT_<hex
// digits>, with a final ".ZDL" dropped, gives "Effect <digits>".
std::optional<std::string> effect_name_from_file_name(std::string_view file);

// The displays blob: {"sha256:...":[["0","1"],[]],...} without whitespace.
std::string encode_display_table(const DisplayTable& table);

// Derives and stores the display table of EFFECTS (files looked up in BLOCK_FILES by name);
// per-effect failures become "{name}: displays: {text}" in PROBLEMS. Returns the blob's
// identity, none when no effect yielded displays (or ROUTINE is empty), or put_blob's error.
LoadResult<std::optional<ContentId>> derive_getstr_displays(
    const std::filesystem::path& store, const std::vector<StoredEffect>& effects,
    const std::map<std::string, std::vector<std::uint8_t>, ByteOrder>& block_files,
    std::vector<std::string>& problems, const DisplayRoutine& routine);

}  // namespace quimbo::import
