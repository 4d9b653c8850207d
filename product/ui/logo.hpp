// The wordmark: the product name over a bar, coloured with a diagonal gradient and painted
// 50 x 16 points at the top of the settings page and the welcome screen.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ui/widgets.hpp"

namespace quimbo::ui {

struct WordmarkImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // premultiplied
};

// The texture height for PIXELS_PER_POINT: 16 points rounded, clamped to 1..64 (NaN gives 1).
int wordmark_pixel_height(float pixels_per_point);

// The wordmark at pixel height H (1..64) and width round(3.125 H): a box filter over the
// 200 x 64 coverage bytes of QWM1 (header not read), coloured by the gradient.
WordmarkImage wordmark_image(std::span<const unsigned char> qwm1, int h);

// Allocates 50 x 16 points (hover only) and paints the wordmark, keeping its texture in the
// context's memory until the display scale changes its pixel height.
Response draw_wordmark();

}  // namespace quimbo::ui
