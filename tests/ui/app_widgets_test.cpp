// The widget set: fonts and styles, the Palette, the built-in images, rows, icons and buttons,
// driven in a headless ImGui context.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/assets.hpp"
#include "ui/fonts.hpp"
#include "ui/headless.hpp"
#include "ui/icon.hpp"
#include "ui/logo.hpp"
#include "ui/widgets.hpp"

namespace {

using namespace quimbo::ui;

TEST(AppWidgets, FontsAreInstalledOncePerContextAndStylesResolve) {
  Headless h;
  EXPECT_EQ(ui_palette(), kPalette);  // before install_fonts: the built-in colours
  install_fonts();
  // The second call finds the flag set and does nothing, so the count stays at 1.
  install_fonts();
  EXPECT_EQ(memory().font_installs, 1);
  h.frame([] {});
  EXPECT_STREQ(style_font(TextStyle::Body)->GetDebugName(), "DINish, 13px");
  EXPECT_EQ(style_font(TextStyle::Small), style_font(TextStyle::Body));
  EXPECT_STREQ(style_font(TextStyle::Button)->GetDebugName(), "DINish-Bold, 13px");
  EXPECT_STREQ(style_font(TextStyle::Heading)->GetDebugName(), "DINish-Bold, 16px");
  EXPECT_EQ(style_font(TextStyle::Monospace)->FontSize, 13.0f);
  // Both are 13 pixels high, so only the font itself tells them apart.
  EXPECT_NE(style_font(TextStyle::Monospace), style_font(TextStyle::Body));
  EXPECT_EQ(ImGui::GetIO().FontDefault, style_font(TextStyle::Body));
  EXPECT_EQ(ImGui::GetStyle().ItemSpacing.y, 3.0f);
  EXPECT_EQ(ImGui::GetFrameHeight(), kInteractHeight);
  // The ellipsis of the progress lines is in the atlas.
  EXPECT_NE(style_font(TextStyle::Body)->FindGlyphNoFallback(0x2026), nullptr);

  memory().fonts_installed = false;  // a cleared flag installs again
  install_fonts();
  EXPECT_EQ(memory().font_installs, 2);

  Headless fresh;  // a new context has its own flag
  install_fonts();
  // The count is 1 and not 3 because memory() now belongs to the new context.
  EXPECT_EQ(memory().font_installs, 1);
}

TEST(AppWidgets, EmbeddedFontsAreTheDINishCuts) {
  EXPECT_EQ(dinish_medium().size(), 70068u);
  EXPECT_EQ(dinish_bold().size(), 71696u);
  const unsigned char sfnt[] = {0, 1, 0, 0};
  EXPECT_TRUE(std::equal(sfnt, sfnt + 4, dinish_medium().begin()));
  EXPECT_TRUE(std::equal(sfnt, sfnt + 4, dinish_bold().begin()));
}

TEST(AppWidgets, IconImageLayoutAndPixels) {
  // 8 header bytes and two planes of 128 * 128 bytes: 8 + 2 * 16384 = 32776.
  ASSERT_EQ(qic1().size(), 32776u);
  EXPECT_EQ(std::string(qic1().begin(), qic1().begin() + 4), "QIC1");
  EXPECT_EQ(qic1()[4] | (qic1()[5] << 8), 128);
  // A synthetic image: shades 0, 128 and 255 with their own alphas.
  std::vector<unsigned char> img(32776, 0);
  const std::size_t plane = 128 * 128;
  // The first plane holds the alpha and the second the shade, so this pixel is opaque at shade 0.
  img[8 + 0] = 255, img[8 + plane + 0] = 0;
  img[8 + 1] = 77, img[8 + plane + 1] = 128;
  img[8 + 2] = 1, img[8 + plane + 2] = 255;
  const std::vector<std::uint8_t> rgba = icon_rgba(img);
  ASSERT_EQ(rgba.size(), 65536u);
  // Shades run between two colours: red at shade 128 is 17 + 209 * 128 / 255, about 122. The alpha
  // is copied and the colour is not multiplied by it, so the last pixel stays bright at alpha 1.
  EXPECT_EQ(std::vector<int>(rgba.begin(), rgba.begin() + 12),
            (std::vector<int>{17, 23, 34, 255, 122, 129, 141, 77, 226, 234, 247, 1}));
  // The built-in icon uses both ends of the shade range and has transparent corners.
  const std::vector<std::uint8_t> real = icon_rgba(qic1());
  EXPECT_EQ(real[3], 0);
  EXPECT_EQ(real[(64 * 128 + 20) * 4 + 3], 255);
}

TEST(AppWidgets, WordmarkImageLayoutScaleAndColours) {
  // 8 header bytes and one coverage byte for each of 200 * 64 pixels: 8 + 12800 = 12808.
  ASSERT_EQ(qwm1().size(), 12808u);
  EXPECT_EQ(std::string(qwm1().begin(), qwm1().begin() + 4), "QWM1");
  const unsigned char* cover = qwm1().data() + 8;
  // Counts the pixels of a row that have any coverage, however faint.
  auto row_ink = [&](int r) {
    int n = 0;
    for (int c = 0; c < 200; ++c) n += cover[r * 200 + c] > 0;
    return n;
  };
  int text_rows = 0;
  for (int r = 0; r < 54; ++r) text_rows += row_ink(r) > 0;
  EXPECT_GT(text_rows, 30);                 // the name fills most of the upper rows
  EXPECT_GT(row_ink(58), 180);              // the bar spans nearly the whole width
  EXPECT_EQ(cover[58 * 200 + 0], 0);

  // The height is 16 pixels per unit of scale, held between 1 and 64: 1.5 gives 24, and 8 would
  // give 128 but stops at 64. Zero, negative and NaN scales fall to 1, so the image is never
  // empty.
  const std::pair<float, int> heights[] = {{1.0f, 16}, {1.5f, 24}, {4.0f, 64}, {8.0f, 64}, {0.0f, 1},
                                           {-2.0f, 1}, {std::numeric_limits<float>::quiet_NaN(), 1}};
  for (const auto& [ppp, h] : heights) EXPECT_EQ(wordmark_pixel_height(ppp), h) << ppp;
  // The width keeps the 200 to 64 proportion: 16 * 200 / 64 = 50.
  EXPECT_EQ(wordmark_image(qwm1(), 16).width, 50);
  EXPECT_EQ(wordmark_image(qwm1(), 24).width, 75);

  // At 64 pixels the source is copied one to one; full coverage is the opaque gradient colour.
  std::vector<unsigned char> full(12808, 255);
  const WordmarkImage big = wordmark_image(full, 64);
  ASSERT_EQ(big.width, 200);
  EXPECT_EQ(std::vector<int>(big.rgba.begin(), big.rgba.begin() + 4), (std::vector<int>{8, 145, 178, 255}));
  std::vector<unsigned char> half(12808, 128);
  const WordmarkImage mid = wordmark_image(half, 16);
  // Unlike the icon, the colours are multiplied by the coverage: 145 * 128 / 255 is about 73, and
  // the alpha is 128 itself.
  EXPECT_EQ(std::vector<int>(mid.rgba.begin(), mid.rgba.begin() + 4), (std::vector<int>{4, 73, 89, 128}));
  std::vector<unsigned char> none(12808, 0);
  const WordmarkImage empty = wordmark_image(none, 16);
  EXPECT_TRUE(std::all_of(empty.rgba.begin(), empty.rgba.end(), [](std::uint8_t b) { return b == 0; }));
  // At 1 pixel per point each pixel averages a 4 x 4 block.
  const WordmarkImage small = wordmark_image(qwm1(), 16);
  unsigned sum = 0;
  for (int r = 56; r < 60; ++r)
    for (int c = 100; c < 104; ++c) sum += cover[r * 200 + c];
  // Row 14 and column 25 of the small image cover source rows 56 to 59 and columns 100 to 103. The
  // division drops the remainder, as the expected alpha does.
  EXPECT_EQ(small.rgba[(14 * 50 + 25) * 4 + 3], sum / 16);
}

TEST(AppWidgets, WordmarkTextureIsRebuiltOnlyWhenThePixelHeightChanges) {
  // Static, so the lambdas below can count without capturing anything.
  static int made = 0, freed = 0;
  // Set again on each run, since statics keep their values when the test is repeated in one
  // process.
  made = freed = 0;
  // Ids start at 1, so no texture gets the null id.
  set_texture_backend({[](const std::uint8_t*, int, int) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++made)); },
                       [](ImTextureID) { ++freed; }});
  {
    Headless h;
    install_fonts();
    h.frame([] { draw_wordmark(); });
    h.frame([] { draw_wordmark(); });
    EXPECT_EQ(made, 1);
    // Twice the scale needs 32 pixels instead of 16, so the next frame makes a new texture and
    // frees the old one.
    ImGui::GetIO().DisplayFramebufferScale = {2, 2};
    h.frame([] { draw_wordmark(); });
    EXPECT_EQ(made, 2);
    EXPECT_EQ(freed, 1);
  }
  EXPECT_EQ(freed, 2);  // the context's end frees the last one
  // Done after the context has ended, because its end still frees a texture through the counting
  // backend.
  set_texture_backend({});
}

TEST(AppWidgets, RowsSenseClicksByStyle) {
  Headless h;
  install_fonts();
  struct Case {
    RowStyle style;
    bool active, clicks;
  };
  // An Item row takes clicks whether active or not, a Strong row only while active, and a group
  // title not even then.
  const Case cases[] = {{RowStyle::Item, true, true},   {RowStyle::Item, false, true},
                        {RowStyle::Strong, true, true}, {RowStyle::Strong, false, false},
                        {RowStyle::GroupTitle, true, false}};
  for (const Case& c : cases) {
    bool clicked = false;
    auto body = [&] {
      ImGui::Begin("list");
      // Gathers over the frames of a click, as only one of them may report it.
      clicked |= row_label("Row", "", c.style, false, c.active).clicked;
      ImGui::End();
    };
    h.frame(body);
    const DrawnItem* row = h.find("Row");
    ASSERT_NE(row, nullptr);
    h.click({row->min.x + 5, row->min.y + 5}, body);
    EXPECT_EQ(clicked, c.clicks) << static_cast<int>(c.style) << " " << c.active;
  }
}

TEST(AppWidgets, DisabledButtonCannotBeClicked) {
  Headless h;
  install_fonts();
  // The enabled pass also proves that the click positions hit the widgets, which gives the
  // disabled pass its meaning.
  for (const bool enabled : {true, false}) {
    bool clicked = false;
    auto body = [&] {
      ImGui::Begin("bar");
      clicked |= outline_button(enabled, "Save WAV").clicked;
      clicked |= paint_icon(enabled, IconKind::Trash, 18).clicked;
      ImGui::End();
    };
    h.frame(body);
    for (const char* item : {"Save WAV", "trash"}) {
      const DrawnItem* b = h.find(item);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->enabled, enabled);
      h.click({b->min.x + 4, b->min.y + 4}, body);
      EXPECT_EQ(clicked, enabled) << item;
      // Both widgets set the same flag, so it is cleared before the next one is clicked.
      clicked = false;
    }
  }
}

}  // namespace
