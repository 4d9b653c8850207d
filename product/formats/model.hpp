// The fifteen Zoom pedals this program knows, their built-in table, the patch geometry of the
// ZDL-era pedals, and the effect categories. Everything here is a pure function over built-in
// constants; nothing reads a file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quimbo::formats {

// A pedal model: the row index of the model table. None (15) is what every lookup that finds
// nothing returns.
enum class Model : std::uint8_t {
  G1on = 0,
  G1Xon = 1,
  B1on = 2,
  B1Xon = 3,
  Ms50G = 4,
  Ms60B = 5,
  Ms70Cdr = 6,
  B1Four = 7,
  B1XFour = 8,
  B3n = 9,
  G1Four = 10,
  G1XFour = 11,
  G3n = 12,
  G3Xn = 13,
  G5n = 14,
  None = 15,
};

inline constexpr std::size_t kModelCount = 15;

// A set of models, kept in model-value order.
using ModelSet = std::set<Model>;

// One row of the model table.
struct ModelInfo {
  std::optional<std::uint64_t> slots;    // effects in one patch chain (carried, not read)
  std::optional<std::uint64_t> patches;  // patch memories (carried, not read)
  std::optional<std::uint32_t> zd2_bit;  // single-bit mask naming the pedal in ZD2-era data
  std::string_view id;                   // lower-case identifier; the text form of the Model
  std::string_view display_name;         // what the user sees
  std::string_view match_name;           // what identify_model looks for in firmware bytes
  std::string_view zip_glob;             // file-name pattern of the maker's updater package
  std::string_view support_page;         // the pedal's support page at the maker
  std::uint8_t zd2;                      // 1: the pedal's effects are ZD2 modules
  std::uint8_t bass;                     // 1: a bass pedal
  std::uint8_t index;                    // the Model value of the row
};

// The factory patch layout of a ZDL-era pedal (models 0 to 6).
struct ZdlPatchGeometry {
  std::optional<std::uint64_t> volume_offset;
  std::uint64_t record_len;
  std::uint64_t slot_count;  // the chain slot count of the pedal
  std::uint64_t name_offset;
  std::uint64_t further_len;  // carried, not read
  std::uint8_t flag;          // carried, not read
  Model model;
};

// Effect categories. None (16) means no category.
enum class Category : std::uint8_t {
  Dyn = 0,
  Flt = 1,
  Drv = 2,
  Amp = 3,
  Cab = 4,
  Mod = 5,
  Sfx = 6,
  Afx = 7,
  Agm = 8,
  Dly = 9,
  Rev = 10,
  Pdl = 11,
  BassAmp = 12,
  BassDrv = 13,
  BassPreamp = 14,
  Common = 15,
  None = 16,
};

inline constexpr std::size_t kCategoryCount = 16;

// All fifteen rows, in Model order.
std::span<const ModelInfo, kModelCount> model_table();
// The row of a model; nullptr for None or any value above 14.
const ModelInfo* model_info(Model m);
// The patch geometry of a ZDL-era model; nullptr for a model above 6.
const ZdlPatchGeometry* zdl_patch_geometry(Model m);

// The id text of a model ("g1on", "ms-50g", ...); empty for None.
std::string_view model_id(Model m);
// The category's name ("DYN", ..., "COMMON"); empty for None.
std::string_view category_name(Category c);

// The pedal whose match_name occurs most often in BYTES (overlapping hits count); None when no
// name occurs or the highest count is shared.
Model identify_model(std::span<const std::uint8_t> bytes);
// The comparison form of a model name: spaces, '-' and '_' dropped, every other character
// lower-cased by its Unicode mapping. Bytes that are not UTF-8 are kept as they are.
std::string normalize_model_name(std::string_view name);
// The first row whose id, display name or match name equals NAME once both are normalised.
Model model_from_name(std::string_view name);
// The ZD2-era pedal named by a single-bit mask (bits 0 to 7); None for anything else.
Model model_from_bit(std::uint32_t mask);
// The category whose name (or alternative name, "DCAMP" for AMP) equals NAME exactly.
Category category_from_name(std::string_view name);
// The models of a set, ordered by their id texts byte by byte.
std::vector<Model> sorted_models(const ModelSet& models);
// True for the file name of one of a pedal's common modules ("CMN_*.ZDL", any letter case).
bool is_common_zdl_name(std::string_view name);

}  // namespace quimbo::formats
