/*
 * Turns the stored window image into RGBA and draws the small glyph boxes and the text buttons.
 * Both widgets follow one path: submit an ImGui item, read back its rectangle and hover state,
 * paint on top, then log it with note_item so it can be found by name. Content is drawn in palette
 * colour 3 when enabled and 2 when disabled, and a hovered enabled widget gets a colour 3 border
 * and the hand cursor.
 */
#include "ui/icon.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <imgui_internal.h>

namespace quimbo::ui {

std::vector<std::uint8_t> icon_rgba(std::span<const unsigned char> qic1) {
  constexpr std::size_t kPixels = kIconSide * kIconSide;
  std::vector<std::uint8_t> out(kPixels * 4, 0);
  // The input is 8 header bytes, then an alpha plane and a shade plane of 16384 bytes each, 32776
  // in all. Shorter input yields a fully transparent image.
  if (qic1.size() < 8 + 2 * kPixels) return out;
  const unsigned char* alpha = qic1.data() + 8;
  const unsigned char* shade = alpha + kPixels;
  // BASE is a channel of palette colour 0 and SPAN its distance to colour 3, such as 17 + 209 =
  // 226 for red. Shade 128 gives 17 + 209 * 0.502 = 121.9, stored as 122. The numbers are written
  // out below, so a change to kPalette does not reach them.
  auto channel = [](float base, float span, float s) {
    const float v = std::round(base + span * s);  // std::round rounds halves away from zero
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  };
  for (std::size_t i = 0; i < kPixels; ++i) {
    const float s = static_cast<float>(shade[i]) / 255.0f;
    out[4 * i + 0] = channel(17, 209, s);
    out[4 * i + 1] = channel(23, 211, s);
    out[4 * i + 2] = channel(34, 213, s);
    out[4 * i + 3] = alpha[i];
  }
  return out;
}

Response paint_icon(bool enabled, IconKind kind, float size) {
  Response r;
  // The kind serves as the ID, so two enabled boxes of one kind need separate ID scopes around the
  // calls.
  ImGui::PushID(static_cast<int>(kind));
  if (enabled) {
    r.clicked = ImGui::InvisibleButton("##icon", {size, size});
  } else {
    // Takes the same space as the button, so the layout does not shift when ENABLED changes.
    ImGui::Dummy({size, size});
  }
  ImGui::PopID();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  r.hovered = ImGui::IsItemHovered();
  if (ImGui::IsRectVisible(r.min, r.max)) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 glyph = palette_u32(enabled ? 3 : 2);
    const ImU32 border = palette_u32(enabled && r.hovered ? 3 : 2);
    dl->AddRectFilled(r.min, r.max, palette_u32(0));
    dl->AddRect({r.min.x + 0.5f, r.min.y + 0.5f}, {r.max.x - 0.5f, r.max.y - 0.5f}, border, 0, 0, 1.0f);
    const float L = r.min.x, T = r.min.y, R = r.max.x, B = r.max.y, W = R - L;
    const float cx = (L + R) / 2, cy = (T + B) / 2;
    switch (kind) {
      case IconKind::Blank: break;
      case IconKind::Check: {
        const float d = 0.28f * W;
        const ImVec2 pts[] = {{L + d, cy}, {L + d + 0.36f * (W - 2 * d), B - d}, {R - d, T + d}};
        dl->AddPolyline(pts, 3, glyph, 0, 1.6f);
        break;
      }
      case IconKind::Cross: {
        const float d = 0.3f * W;
        dl->AddLine({L + d, T + d}, {R - d, B - d}, glyph, 1.5f);
        dl->AddLine({R - d, T + d}, {L + d, B - d}, glyph, 1.5f);
        break;
      }
      case IconKind::Up:
        dl->AddTriangleFilled({cx - 0.25f * W, cy + 0.17f * W}, {cx + 0.25f * W, cy + 0.17f * W}, {cx, cy - 0.17f * W}, glyph);
        break;
      case IconKind::Down:
        dl->AddTriangleFilled({cx - 0.25f * W, cy - 0.17f * W}, {cx, cy + 0.17f * W}, {cx + 0.25f * W, cy - 0.17f * W}, glyph);
        break;
      case IconKind::Trash: {
        const float d = 0.26f * W, l = L + d, rr = R - d, t = T + d, b = B - d;
        // At 18 points the handle's half-width s is 1.73, the lid lies 6.75 below the top edge,
        // and q, which tapers the can, is 0.86.
        const float m = (l + rr) / 2, s = 0.2f * (rr - l), y = t + 0.24f * (b - t), q = 0.1f * (rr - l);
        dl->AddLine({m - s, t}, {m + s, t}, glyph, 1.2f);
        dl->AddLine({l, y}, {rr, y}, glyph, 1.2f);
        const ImVec2 body[] = {{l + q, y}, {l + 2 * q, b}, {rr - 2 * q, b}, {rr - q, y}};
        dl->AddPolyline(body, 4, glyph, 0, 1.2f);
        break;
      }
    }
  }
  if (enabled && r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // Indexed by the numeric value of IconKind, so both must keep the same order.
  static const char* const kNames[] = {"blank", "check", "cross", "up", "down", "trash"};
  note_item(ItemKind::Icon, kNames[static_cast<int>(kind)], r.min, r.max, enabled);
  return r;
}

Response outline_button(bool enabled, std::string_view label) {
  Response r;
  const std::string text(label);
  ImGui::PushFont(style_font(TextStyle::Button));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(palette_u32(enabled ? 3 : 2)));
  ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(palette_u32(0)));
  // Hover and press keep the background fill instead of the style's own hover colour; the brighter
  // border drawn after the button shows the hover.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::ColorConvertU32ToFloat4(palette_u32(0)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImGui::ColorConvertU32ToFloat4(palette_u32(0)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(palette_u32(2)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  if (!enabled) ImGui::BeginDisabled();
  r.clicked = ImGui::Button(text.c_str());
  // Without this flag ImGui reports no hover for a disabled item.
  r.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar();
  // The count must equal the number of colours pushed above, or ImGui's style stack goes out of
  // balance.
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  if (!enabled) r.clicked = false;
  if (enabled && r.hovered) {
    ImGui::GetWindowDrawList()->AddRect({r.min.x + 0.5f, r.min.y + 0.5f}, {r.max.x - 0.5f, r.max.y - 0.5f},
                                        palette_u32(3), 0, 0, 1.0f);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  note_item(ItemKind::Button, text, r.min, r.max, enabled);
  return r;
}

}  // namespace quimbo::ui
