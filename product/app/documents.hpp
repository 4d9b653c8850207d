// patch.json and settings.json: the patch (rows, knob values, switches, volume) and the host
// tempo, carried from one run to the next. Both are written whole on every change through an
// atomic replace, pretty-printed with two-space indents and no line break at the end.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library.hpp"

namespace quimbo::app {

inline constexpr std::string_view kPatchSchema = "quimbo-wip-patch-2";
inline constexpr std::string_view kSettingsSchema = "quimbo-wip-settings-1";
inline constexpr std::uint32_t kDefaultTempo = 100;

struct SavedRow {
  std::string effect_hash;  // 12 characters 0-9 a-f
  std::vector<float> knobs;
  bool enabled = true;
  bool operator==(const SavedRow&) const = default;
};

struct SavedPatch {
  std::string schema{kPatchSchema};
  std::uint8_t volume = 100;
  std::vector<SavedRow> rows;
  bool operator==(const SavedPatch&) const = default;
};

struct SavedSettings {
  std::string schema{kSettingsSchema};
  std::uint32_t tempo_bpm = kDefaultTempo;
  bool operator==(const SavedSettings&) const = default;
};

// The written forms. A knob value that is not finite cannot be written (JSON has no such
// number and the reader refuses null); encode_patch writes the knob's value from FALLBACK
// (same shape as the rows' knobs) in its place, or 0.0 when FALLBACK has none.
std::string encode_patch(const SavedPatch& patch, const std::vector<std::vector<float>>& fallback = {});
std::string encode_settings(const SavedSettings& settings);

// The shortest text that reads back as the same 32-bit float, always with a fraction part or
// an exponent ("50.0", "0.1", "1e20").
std::string float_text(float v);

// The readers. Any breach of the rules makes the whole document unreadable (an error text).
std::expected<SavedPatch, std::string> decode_patch(std::string_view text);
std::expected<SavedSettings, std::string> decode_settings(std::string_view text);

// The tempo to start with from settings.json in DATA_DIR: the saved tempo when the document
// reads, has the settings schema and a tempo in 1..999; 100 otherwise.
std::uint32_t load_settings(const std::optional<std::filesystem::path>& data_dir);

// Writes settings.json in DATA_DIR (made when missing). Nothing without a data folder.
std::expected<void, std::string> save_settings(const std::optional<std::filesystem::path>& data_dir,
                                               std::uint32_t tempo_bpm);

// The SavedPatch of RACK against CATALOGUE: rows whose index lies outside it are left out.
// FALLBACK receives each written row's initial knob values (for encode_patch).
SavedPatch saved_patch_of(const Rack& rack, std::uint8_t volume, const std::vector<import::CatalogEntry>& catalog,
                          std::vector<std::vector<float>>* fallback);

// Writes patch.json in DATA_DIR. Nothing without a library or a data folder.
std::expected<void, std::string> save_patch(const std::optional<std::filesystem::path>& data_dir,
                                            const Library* library, const Rack& rack, std::uint8_t volume);

// The rows and volume that patch.json in DATA_DIR gives against CATALOGUE: rows matched by
// effect hash (unknown ones dropped), wrong-length knob lists replaced by the initial values,
// at most six rows. Without a readable document of the patch schema: no rows, volume 100.
struct RestoredPatch {
  Rack rack;
  std::uint8_t volume = 100;
};
RestoredPatch restore_patch(const std::optional<std::filesystem::path>& data_dir,
                            const std::vector<import::CatalogEntry>& catalog);
RestoredPatch restore_rows(const SavedPatch& saved, const std::vector<import::CatalogEntry>& catalog);

}  // namespace quimbo::app
