// The narrow list columns of the Add effect and Presets pages: the pedal-model column with its
// "All", "ZDL" and "ZD2" choices, and the "Filter" box with its clear cross above a list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quimbo::ui {

inline constexpr float kColumnWidth = 100.5f;

// A format byte: 0 ZDL, 1 ZD2, 2 any. A model byte: a model 0..14, 15 all models.
using ModelPair = std::pair<std::uint8_t, std::uint8_t>;  // (format, model)

struct ColumnPick {
  enum class Kind : std::uint8_t { AllFormats, AllOfFormat, OneModel } kind = Kind::AllFormats;
  std::uint8_t format = 2;
  std::uint8_t model = 15;
  bool operator==(const ColumnPick&) const = default;
};

// The pairs as the column lists them: ordered by the model's id text (stably), neighbours equal
// in both bytes dropped.
std::vector<ModelPair> column_pairs(std::vector<ModelPair> pairs);

// The model column under the heading "Model", its scroll position kept under ID. A column of one
// format and one model reports that model in every frame, clicked or not.
std::optional<ColumnPick> list_column(const char* id, const std::vector<std::uint8_t>& formats,
                                      const std::vector<ModelPair>& pairs, std::uint8_t selected_format,
                                      std::uint8_t selected_model, std::optional<std::string_view> note);

// The filter row: 8 points in, the "Filter" box 150 points wide, then the clear cross (enabled
// while TEXT is not empty). Edits TEXT in place.
void filter_row(std::string& text);

// The text box alone, its frame in FRAME_COLOUR and its hint "Filter" in HINT_COLOUR (palette
// indices). True when the text changed.
bool filter_box(std::string& text, int frame_colour, int hint_colour, float width);

// Text without leading and trailing white space; and a lower-case copy (ASCII letters and the
// Latin-1, Greek and Cyrillic capitals of two-byte UTF-8; other bytes kept).
std::string_view trim_white_space(std::string_view text);
std::string lower_text(std::string_view text);

}  // namespace quimbo::ui
