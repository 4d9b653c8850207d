// The program's typeface, its four colours and the per-context memory the widgets share.
//
// install_fonts registers DINish Medium and Bold with the ImGui context (once per context),
// publishes the Palette and rewrites the style so every ImGui widget matches the program's look.
// It runs while the application state is built and again at the start of every frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <imgui.h>

namespace quimbo::ui {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// Colour 0 backgrounds, 1 hover fills and borders, 2 secondary text, 3 main text and strokes.
struct Palette {
  std::array<Rgb, 4> colour;
  bool operator==(const Palette&) const = default;
};

inline constexpr Palette kPalette = {{{{17, 23, 34}, {57, 71, 94}, {124, 142, 170}, {226, 234, 247}}}};

ImU32 to_u32(Rgb c, float alpha = 1.0f);
ImVec4 to_vec4(Rgb c, float alpha = 1.0f);

// Sizes of the look, in points (pixels at a display scale of 1).
inline constexpr float kTextSize = 13.0f;
inline constexpr float kHeadingSize = 16.0f;
inline constexpr float kInteractHeight = 18.0f;
inline constexpr float kButtonPadX = 4.0f;  // button padding, horizontal
inline constexpr float kButtonPadY = 1.0f;  // and vertical
inline constexpr float kItemGapY = 3.0f;

// The text styles. Small and Body use DINish, Button DINish-Bold at 13 points, Heading
// DINish-Bold at 16, Monospace ImGui's own font at 13.
enum class TextStyle : std::uint8_t { Small, Body, Monospace, Button, Heading };

// Registers the fonts (first call per context, or whenever the installed flag is not set),
// stores the Palette and rewrites the style. Fonts are added to the atlas without copying the
// embedded bytes; the platform layer builds the atlas texture before the first frame.
void install_fonts();

// The Palette stored in this context's memory, or the built-in colours when none is stored.
Palette ui_palette();
ImU32 palette_u32(int index);

// The font of a text style; the default font until install_fonts has run in this context.
ImFont* style_font(TextStyle style);

// What the widgets drew in the current frame: each text, button, row and icon with its
// rectangle, so the window can be inspected (tests find buttons by their labels). The list is
// emptied when a new frame starts.
enum class ItemKind : std::uint8_t { Label, Heading, Button, Row, Icon, Toggle, Image, Spinner, Knob, TextBox };
struct DrawnItem {
  ItemKind kind;
  std::string text;
  ImVec2 min, max;
  bool enabled = true;
  bool selected = false;
};
const std::vector<DrawnItem>& drawn_items();
void note_item(ItemKind kind, std::string text, ImVec2 min, ImVec2 max, bool enabled = true,
               bool selected = false);

// Texture creation is the platform layer's: the window installs functions that make an RGBA
// (premultiplied) texture with linear filtering and clamp-to-edge, and free it. Without them
// (headless use) images are drawn with a null texture.
struct TextureBackend {
  ImTextureID (*create)(const std::uint8_t* rgba, int width, int height) = nullptr;
  void (*destroy)(ImTextureID) = nullptr;
};
void set_texture_backend(TextureBackend backend);

// Per-context memory; the widgets' own state lives here, never on disk.
struct WordmarkCache {
  bool present = false;
  std::size_t pixel_height = 0;
  ImTextureID texture = nullptr;
};
struct Memory {
  bool fonts_installed = false;
  bool palette_stored = false;
  Palette palette = kPalette;
  ImFont* fonts[4] = {nullptr, nullptr, nullptr, nullptr};  // body, bold, heading, mono
  int font_installs = 0;  // how many times font definitions were handed to the atlas
  WordmarkCache wordmark;
  TextureBackend textures;
  std::vector<DrawnItem> items;
  std::unordered_map<ImGuiID, float> knob_drag;  // unrounded value of each knob's drag
};
// The memory of the current ImGui context, made on first use and freed with the context.
Memory& memory();

}  // namespace quimbo::ui
