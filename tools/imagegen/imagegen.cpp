// Builds the two built-in images of the application from the DINish Bold font file:
//   QIC1: the window icon, 128 x 128, an alpha plane and a shade plane (0 = darkest palette
//         colour, 255 = lightest); a dark square with rounded corners holding a light knob.
//   QWM1: the wordmark, 200 x 64 coverage bytes: "Quimbo" set in DINish Bold in rows 0-53 and
//         a bar across nearly the whole width in rows 54-63.
// Usage: quimbo_imagegen DINish-Bold.ttf QIC1_OUT QWM1_OUT
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include "imstb_truetype.h"

namespace {

void put_u16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

bool write_file(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Coverage of the name "Quimbo", scaled so that its ink fits a box of MAX_W x MAX_H pixels,
// centred horizontally in a WIDTH-wide canvas with the ink's bottom on row BOTTOM.
std::vector<std::uint8_t> set_name(const stbtt_fontinfo& font, int width, int height, int max_w,
                                   int max_h, int bottom) {
  const std::string name = "Quimbo";
  // Measure the ink at a reference scale, then scale to fit.
  auto measure = [&](float scale, int& x0, int& y0, int& x1, int& y1) {
    float pen = 0;
    x0 = y0 = 1 << 20;
    x1 = y1 = -(1 << 20);
    for (std::size_t i = 0; i < name.size(); ++i) {
      int adv, lsb, gx0, gy0, gx1, gy1;
      stbtt_GetCodepointHMetrics(&font, name[i], &adv, &lsb);
      stbtt_GetCodepointBitmapBoxSubpixel(&font, name[i], scale, scale, pen - std::floor(pen), 0, &gx0,
                                          &gy0, &gx1, &gy1);
      const int ox = static_cast<int>(std::floor(pen));
      x0 = std::min(x0, ox + gx0);
      x1 = std::max(x1, ox + gx1);
      y0 = std::min(y0, gy0);
      y1 = std::max(y1, gy1);
      pen += adv * scale;
      if (i + 1 < name.size()) pen += stbtt_GetCodepointKernAdvance(&font, name[i], name[i + 1]) * scale;
    }
  };
  float scale = stbtt_ScaleForPixelHeight(&font, 64.0f);
  int x0, y0, x1, y1;
  measure(scale, x0, y0, x1, y1);
  scale *= std::min(static_cast<float>(max_w) / static_cast<float>(x1 - x0),
                    static_cast<float>(max_h) / static_cast<float>(y1 - y0));
  measure(scale, x0, y0, x1, y1);
  const int left = (width - (x1 - x0)) / 2 - x0;
  const int top = bottom - y1;

  std::vector<int> sum(static_cast<std::size_t>(width * height), 0);
  float pen = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    int adv = 0, lsb = 0, w = 0, h = 0, gx = 0, gy = 0;
    stbtt_GetCodepointHMetrics(&font, name[i], &adv, &lsb);
    const float frac = pen - std::floor(pen);
    unsigned char* bmp = stbtt_GetCodepointBitmapSubpixel(&font, scale, scale, frac, 0, name[i], &w, &h, &gx, &gy);
    const int ox = left + static_cast<int>(std::floor(pen)) + gx;
    const int oy = top + gy;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int px = ox + x, py = oy + y;
        if (px >= 0 && px < width && py >= 0 && py < height) sum[static_cast<std::size_t>(py * width + px)] += bmp[y * w + x];
      }
    stbtt_FreeBitmap(bmp, nullptr);
    pen += adv * scale;
    if (i + 1 < name.size()) pen += stbtt_GetCodepointKernAdvance(&font, name[i], name[i + 1]) * scale;
  }
  std::vector<std::uint8_t> out(sum.size());
  for (std::size_t i = 0; i < sum.size(); ++i) out[i] = static_cast<std::uint8_t>(std::min(sum[i], 255));
  return out;
}

std::vector<std::uint8_t> make_wordmark(const stbtt_fontinfo& font) {
  constexpr int kW = 200, kH = 64;
  std::vector<std::uint8_t> cover = set_name(font, kW, kH, 192, 50, 51);
  // The bar: rows 56 to 61 from column 4 to 195, with rows 54-55 and 62-63 left empty.
  for (int y = 56; y <= 61; ++y)
    for (int x = 4; x < 196; ++x) cover[static_cast<std::size_t>(y * kW + x)] = 255;
  std::vector<std::uint8_t> out = {'Q', 'W', 'M', '1'};
  put_u16(out, kW);
  put_u16(out, kH);
  out.insert(out.end(), cover.begin(), cover.end());
  return out;
}

// 4 x 4 samples per pixel: the rounded square gives the alpha, the knob the shade.
std::vector<std::uint8_t> make_icon() {
  constexpr int kS = 128, kSub = 4;
  std::vector<std::uint8_t> alpha(kS * kS), shade(kS * kS);
  const double c = 64.0;
  auto inside_square = [](double x, double y) {
    const double lo = 6, hi = 122, r = 22;
    const double cx = std::clamp(x, lo + r, hi - r), cy = std::clamp(y, lo + r, hi - r);
    return x >= lo && x <= hi && y >= lo && y <= hi && std::hypot(x - cx, y - cy) <= r;
  };
  // The knob pointer, from the centre toward the upper right.
  const double ang = -M_PI / 4.0;
  const double px = std::cos(ang), py = std::sin(ang);
  auto light = [&](double x, double y) {
    const double dx = x - c, dy = y - c, d = std::hypot(dx, dy);
    if (d >= 31 && d <= 41) return true;  // the ring
    const double along = dx * px + dy * py, across = std::fabs(-dx * py + dy * px);
    return along >= 0 && along <= 24 && across <= 4.5;  // the pointer
  };
  for (int y = 0; y < kS; ++y)
    for (int x = 0; x < kS; ++x) {
      int in = 0, lit = 0;
      for (int sy = 0; sy < kSub; ++sy)
        for (int sx = 0; sx < kSub; ++sx) {
          const double fx = x + (sx + 0.5) / kSub, fy = y + (sy + 0.5) / kSub;
          if (!inside_square(fx, fy)) continue;
          ++in;
          lit += light(fx, fy);
        }
      const std::size_t i = static_cast<std::size_t>(y * kS + x);
      alpha[i] = static_cast<std::uint8_t>((in * 255 + kSub * kSub / 2) / (kSub * kSub));
      shade[i] = in ? static_cast<std::uint8_t>((lit * 255 + in / 2) / in) : 0;
    }
  std::vector<std::uint8_t> out = {'Q', 'I', 'C', '1'};
  put_u16(out, kS);
  put_u16(out, kS);
  out.insert(out.end(), alpha.begin(), alpha.end());
  out.insert(out.end(), shade.begin(), shade.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quimbo_imagegen DINish-Bold.ttf QIC1_OUT QWM1_OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> ttf{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  stbtt_fontinfo font;
  if (ttf.empty() || !stbtt_InitFont(&font, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0))) {
    std::fprintf(stderr, "quimbo_imagegen: %s is not a TrueType font\n", argv[1]);
    return 1;
  }
  if (!write_file(argv[2], make_icon()) || !write_file(argv[3], make_wordmark(font))) {
    std::fprintf(stderr, "quimbo_imagegen: cannot write the images\n");
    return 1;
  }
  return 0;
}
