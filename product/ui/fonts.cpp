/*
 * Gives each ImGui context its own Memory record and fills it with fonts, palette and the list of
 * drawn items. memory() makes the record on first use and registers two context hooks: one empties
 * the item list as a frame starts, the other drops the record when the context shuts down.
 * install_fonts writes fonts and palette into it and restyles ImGui; style_font, palette_u32 and
 * note_item then use it while widgets draw. These work on the current context, so the right one
 * must be made current first.
 */
#include "ui/fonts.hpp"

#include <cmath>
#include <map>
#include <memory>

#include <imgui_internal.h>

#include "ui/assets.hpp"

namespace quimbo::ui {

namespace {

// Every context gets its own memory, dropped by the context's shutdown hook.
std::map<ImGuiContext*, std::unique_ptr<Memory>>& memories() {
  static std::map<ImGuiContext*, std::unique_ptr<Memory>> all;
  return all;
}

TextureBackend& default_backend() {
  static TextureBackend backend;
  return backend;
}

// Runs while ImGui destroys the context, so the texture backend must still be usable then. The
// texture is freed before the erase, because the record holds both its handle and the function
// that frees it.
void forget_context(ImGuiContext* ctx, ImGuiContextHook*) {
  auto& all = memories();
  auto it = all.find(ctx);
  if (it == all.end()) return;
  if (it->second->wordmark.texture && it->second->textures.destroy) it->second->textures.destroy(it->second->wordmark.texture);
  all.erase(it);
}

void clear_items(ImGuiContext* ctx, ImGuiContextHook*) {
  // Looks the record up by CTX rather than calling memory(), which would act on the current
  // context.
  auto it = memories().find(ctx);
  if (it != memories().end()) it->second->items.clear();
}

// Latin-1 plus the punctuation the texts use (dashes, quotes, ellipsis) and the replacement mark.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2030, 0x203A, 0xFFFD, 0xFFFD, 0};

ImFont* add_font(ImFontAtlas* atlas, std::span<const unsigned char> ttf, float size, const char* name) {
  ImFontConfig cfg;
  // With ownership left on, the atlas would try to free the embedded array when it is cleared or
  // destroyed.
  cfg.FontDataOwnedByAtlas = false;  // registered by reference: the bytes are the program's
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  ImFormatString(cfg.Name, IM_ARRAYSIZE(cfg.Name), "%s, %.0fpx", name, size);
  return atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(ttf.data()), static_cast<int>(ttf.size()),
                                     size, &cfg, kGlyphRanges);
}

void apply_style(const Palette& p) {
  ImGuiStyle& s = ImGui::GetStyle();
  s.ItemSpacing.y = kItemGapY;
  // Half of 18 - 13 gives 2.5 points above and below, so a frame around 13-point text is 18 points
  // high.
  s.FramePadding = {kButtonPadX, (kInteractHeight - kTextSize) / 2};
  s.WindowRounding = s.ChildRounding = s.FrameRounding = s.PopupRounding = 0;
  s.ScrollbarRounding = s.GrabRounding = s.TabRounding = 0;
  s.WindowBorderSize = 1;
  s.FrameBorderSize = 0;
  s.ScrollbarSize = 6;
  s.GrabMinSize = 24;
  // Disabled items keep full opacity; the state is shown by colour instead, as outline_button does
  // with colour 2.
  s.DisabledAlpha = 1.0f;
  s.AntiAliasedLines = s.AntiAliasedFill = true;

  const ImVec4 c0 = to_vec4(p.colour[0]), c1 = to_vec4(p.colour[1]);
  const ImVec4 c2 = to_vec4(p.colour[2]), c3 = to_vec4(p.colour[3]);
  const ImVec4 none = {0, 0, 0, 0};
  ImVec4* c = s.Colors;
  // Every entry starts as the background colour, so this loop has to come before the assignments
  // that single out some of them.
  for (int i = 0; i < ImGuiCol_COUNT; ++i) c[i] = c0;
  c[ImGuiCol_Text] = c3;
  c[ImGuiCol_TextDisabled] = c2;
  c[ImGuiCol_Border] = c1;
  c[ImGuiCol_BorderShadow] = none;
  c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_ButtonHovered] = c[ImGuiCol_HeaderHovered] = c1;
  c[ImGuiCol_Header] = c[ImGuiCol_HeaderActive] = c3;
  c[ImGuiCol_CheckMark] = c[ImGuiCol_SliderGrab] = c[ImGuiCol_SliderGrabActive] = c3;
  c[ImGuiCol_Separator] = c[ImGuiCol_SeparatorHovered] = c[ImGuiCol_SeparatorActive] = c3;
  c[ImGuiCol_ScrollbarBg] = none;
  c[ImGuiCol_ScrollbarGrab] = to_vec4(p.colour[3], 0.6f);
  c[ImGuiCol_ScrollbarGrabHovered] = to_vec4(p.colour[3], 0.6f);
  c[ImGuiCol_ScrollbarGrabActive] = to_vec4(p.colour[3], 1.0f);
  c[ImGuiCol_TextSelectedBg] = to_vec4(p.colour[3], 0.35f);
  c[ImGuiCol_NavHighlight] = c3;
  c[ImGuiCol_ModalWindowDimBg] = none;
  c[ImGuiCol_PlotLines] = c[ImGuiCol_PlotHistogram] = c3;
  c[ImGuiCol_DragDropTarget] = c3;
}

}  // namespace

ImU32 to_u32(Rgb c, float alpha) { return IM_COL32(c.r, c.g, c.b, static_cast<int>(std::lround(alpha * 255))); }
ImVec4 to_vec4(Rgb c, float alpha) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha}; }

Memory& memory() {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  IM_ASSERT(ctx && "no ImGui context");
  auto& slot = memories()[ctx];
  if (!slot) {
    slot = std::make_unique<Memory>();
    slot->textures = default_backend();
    // ImGui stores a copy of each hook, so these locals may go out of scope. They are added only
    // when the record is made; adding them on each call would pile up hooks.
    ImGuiContextHook shutdown;
    shutdown.Type = ImGuiContextHookType_Shutdown;
    shutdown.Callback = forget_context;
    ImGui::AddContextHook(ctx, &shutdown);
    ImGuiContextHook frame;
    frame.Type = ImGuiContextHookType_NewFramePre;
    frame.Callback = clear_items;
    ImGui::AddContextHook(ctx, &frame);
  }
  return *slot;
}

void set_texture_backend(TextureBackend backend) {
  default_backend() = backend;
  for (auto& [ctx, mem] : memories()) mem->textures = backend;
}

void install_fonts() {
  Memory& mem = memory();
  // Clear destroys the atlas's ImFont objects and so invalidates the pointers in mem.fonts, which
  // is why this must not run each frame. ImGui also locks the atlas between NewFrame and EndFrame,
  // so the first call has to come before NewFrame.
  if (!mem.fonts_installed) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    atlas->Clear();
    mem.fonts[0] = add_font(atlas, dinish_medium(), kTextSize, "DINish");
    mem.fonts[1] = add_font(atlas, dinish_bold(), kTextSize, "DINish-Bold");
    mem.fonts[2] = add_font(atlas, dinish_bold(), kHeadingSize, "DINish-Bold");
    ImFontConfig mono;
    mono.SizePixels = kTextSize;
    mem.fonts[3] = atlas->AddFontDefault(&mono);
    ImGui::GetIO().FontDefault = mem.fonts[0];
    ++mem.font_installs;
    mem.fonts_installed = true;
  }
  // Done on every call, even with the fonts in place: changes made elsewhere to the fields
  // apply_style writes last only until the next call.
  mem.palette = kPalette;
  mem.palette_stored = true;
  apply_style(mem.palette);
}

Palette ui_palette() {
  // memory() asserts on a missing context, so this check lets colours be asked for before one
  // exists.
  if (!ImGui::GetCurrentContext()) return kPalette;
  const Memory& mem = memory();
  return mem.palette_stored ? mem.palette : kPalette;
}

ImU32 palette_u32(int index) { return to_u32(ui_palette().colour[static_cast<std::size_t>(index)]); }

ImFont* style_font(TextStyle style) {
  const Memory& mem = memory();
  ImFont* f = nullptr;
  switch (style) {
    case TextStyle::Small:
    case TextStyle::Body: f = mem.fonts[0]; break;
    case TextStyle::Button: f = mem.fonts[1]; break;
    case TextStyle::Heading: f = mem.fonts[2]; break;
    case TextStyle::Monospace: f = mem.fonts[3]; break;
  }
  return f ? f : ImGui::GetFont();
}

const std::vector<DrawnItem>& drawn_items() { return memory().items; }

void note_item(ItemKind kind, std::string text, ImVec2 min, ImVec2 max, bool enabled, bool selected) {
  memory().items.push_back({kind, std::move(text), min, max, enabled, selected});
}

}  // namespace quimbo::ui
