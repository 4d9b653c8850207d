// The rotary knob, the one continuous control, and the caption that stands beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/widgets.hpp"

namespace quimbo::ui {

// The knob's range: its largest value, 100 without one.
inline float knob_range(std::optional<std::uint16_t> max) { return max ? static_cast<float>(*max) : 100.0f; }

// A 26 x 26 knob editing VALUE (a whole number in 0 .. range after any change). Dragging up or
// right raises it; a full sweep takes 160 points, ten times more with Shift held. Clicks,
// double clicks and the wheel do nothing. LABEL names it inside the current ID scope (callers
// that draw several knobs give each a scope of its own). CLICKED in the response means changed.
Response knob_widget(std::string_view label, std::optional<std::uint16_t> max, float& value);

// One line of text in a box (text width) x 30 points, the ink of digits centred on the row,
// X_OFFSET points in from the box's left edge, in Palette colour 3.
Response knob_caption(std::string_view text, float x_offset);

// The drag step: from START, movement (DX, DY) with or without Shift, clamped to 0 .. RANGE.
// Returns the new accumulator; knob_step_value rounds it to the knob's whole value.
float knob_drag_accumulate(float start, float range, float dx, float dy, bool fine);
float knob_step_value(float accumulator, float range);

}  // namespace quimbo::ui
