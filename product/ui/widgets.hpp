// The small text widgets the pages share: list rows, column headings, notes, titles, spinner.
#pragma once

#include <cstdint>
#include <string_view>

#include <imgui.h>

#include "ui/fonts.hpp"

namespace quimbo::ui {

// What a widget reports back to its caller for the frame.
struct Response {
  ImVec2 min, max;
  bool hovered = false;
  bool clicked = false;
};

enum class RowStyle : std::uint8_t { Item = 0, Strong = 1, GroupTitle = 2 };

// In a vertical list a row spans the column; in a horizontal row (tabs) it is as wide as its text.
enum class RowFlow : std::uint8_t { Vertical, Horizontal };

// One row of a list, tab strip or column: TEXT then SECONDARY directly after it. Item rows are
// always clickable, Strong rows only when ACTIVE, GroupTitle rows never.
Response row_label(std::string_view text, std::string_view secondary, RowStyle style, bool selected,
                   bool active, RowFlow flow = RowFlow::Vertical);

// A column header WIDTH points wide: DINish-Bold 13, colour 2, 12 points from the left edge.
Response section_heading(std::string_view text, float width);

// An explanatory paragraph under a list: colour 2, wrapped, indented 12 points.
Response note_label(std::string_view text);

// A plain label in a text style and palette colour.
Response text_label(std::string_view text, TextStyle style = TextStyle::Body, int colour = 3);

// A label in the Heading style (DINish-Bold 16).
Response heading_label(std::string_view text);

// A turning arc SIZE points across, in colour 3.
void spinner(float size);

// Moves the cursor so that an item WIDTH wide is centred in the available width.
void centre_next(float width);

}  // namespace quimbo::ui
