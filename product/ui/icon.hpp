// The window icon's pixels, the square icon boxes of the pages and the framed text button.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ui/widgets.hpp"

namespace quimbo::ui {

inline constexpr int kIconSide = 128;

// The 128 x 128 straight-alpha RGBA pixels of a QIC1 image (header not read): each shade s
// becomes the colour between the darkest and the lightest palette colours, alpha kept.
std::vector<std::uint8_t> icon_rgba(std::span<const unsigned char> qic1);

enum class IconKind : std::uint8_t { Blank = 0, Check = 1, Cross = 2, Up = 3, Down = 4, Trash = 5 };

// A SIZE x SIZE box with one glyph; clickable when ENABLED, hover only otherwise.
Response paint_icon(bool enabled, IconKind kind, float size);

// The program's framed text button (DINish-Bold 13); a disabled one cannot be clicked.
Response outline_button(bool enabled, std::string_view label);

}  // namespace quimbo::ui
