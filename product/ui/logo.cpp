/*
 * Scales a 200 x 64 coverage mask to the display's pixel density, colours it with a diagonal
 * gradient and draws it as a texture in a box of 50 x 16 points. draw_wordmark picks the pixel
 * height; wordmark_image runs and a new texture is made only when the cache is empty or holds
 * another height. The cache lives in the context's Memory, whose shutdown hook frees the last
 * texture.
 */
#include "ui/logo.hpp"

#include <algorithm>
#include <cmath>

#include "ui/assets.hpp"

namespace quimbo::ui {

namespace {

constexpr int kSrcW = 200, kSrcH = 64;

// A range of u, then each channel's start value and its change across that range. Red in the first
// band ends at 8 + 116 = 124, where the second band starts, so the colours join without a step.
struct Stop {
  float lo, hi, r0, dr, g0, dg, b0, db;
};
// Bands are tested in order; a later band wins on a shared boundary.
constexpr Stop kBands[] = {
    {0.0f, 0.48f, 8, 116, 145, -87, 178, 59},
    {0.48f, 0.72f, 124, 95, 58, -19, 237, -118},
    {0.72f, 1.0f, 219, 15, 39, 49, 119, -107},
};

void gradient(float u, float rgb[3]) {
  bool found = false;
  for (const Stop& s : kBands) {
    if (u >= s.lo && u <= s.hi) {
      const float t = (u - s.lo) / (s.hi - s.lo);
      rgb[0] = s.r0 + s.dr * t;
      rgb[1] = s.g0 + s.dg * t;
      rgb[2] = s.b0 + s.db * t;
      found = true;
    }
  }
  // Outside 0 .. 1 the end colours hold.
  if (!found) {
    const bool below = u < 0;
    rgb[0] = below ? 8 : 234;
    rgb[1] = below ? 145 : 88;
    rgb[2] = below ? 178 : 12;
  }
}

int round_clamped(float v, int hi) {
  if (!(v >= 1.0f)) return 1;  // negative, below 1 or NaN
  return std::min(static_cast<int>(std::round(v)), hi);
}

}  // namespace

int wordmark_pixel_height(float pixels_per_point) { return round_clamped(pixels_per_point * 16.0f, kSrcH); }

WordmarkImage wordmark_image(std::span<const unsigned char> qwm1, int h) {
  WordmarkImage img;
  h = std::clamp(h, 1, kSrcH);
  // 3.125 is 200 / 64, so height 16 gives width 50.
  const int w = round_clamped(3.125f * static_cast<float>(h), kSrcW);
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<std::size_t>(w * h * 4), 0);
  if (qwm1.size() < 8 + kSrcW * kSrcH) return img;
  const unsigned char* cover = qwm1.data() + 8;
  for (int n = 0; n < h; ++n) {
    // Each target pixel averages the source rows and columns it touches, start rounded down and
    // end rounded up, so neighbours may share one: at h = 24, n = 0 takes rows 0 to 2 and n = 1
    // rows 2 to 5. The r0 + 1 bound keeps the divisor above zero.
    const int r0 = n * kSrcH / h;
    const int r1 = std::max(std::min(((n + 1) * kSrcH + h - 1) / h, kSrcH), r0 + 1);
    for (int q = 0; q < w; ++q) {
      const int c0 = q * kSrcW / w;
      const int c1 = std::max(std::min(((q + 1) * kSrcW + w - 1) / w, kSrcW), c0 + 1);
      unsigned sum = 0;
      for (int r = r0; r < r1; ++r)
        for (int c = c0; c < c1; ++c) sum += cover[r * kSrcW + c];
      const unsigned a = sum / static_cast<unsigned>((r1 - r0) * (c1 - c0));
      std::uint8_t* px = &img.rgba[static_cast<std::size_t>((n * w + q) * 4)];
      if (a == 0) continue;
      // Position along the diagonal in source units: 200 * 200 + 64 * 64 = 44096, so the top left
      // corner is 0 and the bottom right one would be 1.
      const float u = ((static_cast<float>(q) / static_cast<float>(w)) * 200.0f * 200.0f +
                       (static_cast<float>(n) / static_cast<float>(h)) * 64.0f * 64.0f) / 44096.0f;
      float rgb[3];
      gradient(u, rgb);
      for (int k = 0; k < 3; ++k) {
        const unsigned ch = static_cast<unsigned>(std::clamp(rgb[k], 0.0f, 255.0f));  // truncated
        // Premultiplies by coverage: 219 at coverage 128 gives (56064 + 255) / 510 = 110.
        px[k] = static_cast<std::uint8_t>(a == 255 ? ch : (ch * a * 2 + 255) / 510);  // halves up
      }
      px[3] = static_cast<std::uint8_t>(a);
    }
  }
  return img;
}

Response draw_wordmark() {
  Response r;
  ImGui::Dummy({50.0f, 16.0f});
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  r.hovered = ImGui::IsItemHovered();
  if (!ImGui::IsRectVisible(r.min, r.max)) return r;
  Memory& mem = memory();
  const std::size_t h = static_cast<std::size_t>(wordmark_pixel_height(ImGui::GetIO().DisplayFramebufferScale.y));
  WordmarkCache& cache = mem.wordmark;
  if (!cache.present || cache.pixel_height != h) {
    // The old texture goes first, because its handle is overwritten below.
    if (cache.texture && mem.textures.destroy) mem.textures.destroy(cache.texture);
    const WordmarkImage img = wordmark_image(qwm1(), static_cast<int>(h));
    cache.texture = mem.textures.create ? mem.textures.create(img.rgba.data(), img.width, img.height) : nullptr;
    cache.pixel_height = h;
    // Set even when no texture was made, so headless use does not rescale the mask in every frame.
    cache.present = true;
  }
  if (cache.texture) ImGui::GetWindowDrawList()->AddImage(cache.texture, r.min, r.max, {0, 0}, {1, 1}, IM_COL32_WHITE);
  note_item(ItemKind::Image, "wordmark", r.min, r.max, false);
  return r;
}

}  // namespace quimbo::ui
