/*
 * Draws a rotary knob with its caption and turns mouse drags into whole values. While a drag
 * lasts, knob_widget adds each frame's movement to an unrounded accumulator in memory().knob_drag,
 * and knob_step_value rounds that for the caller. Keeping the fraction is what lets slow drags
 * move at all: one point at range 100 with Shift is 0.0625, which rounding in each frame would
 * lose.
 */
#include "ui/knob.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <imgui_internal.h>

namespace quimbo::ui {

namespace {

constexpr float kSweep = 4.8869219f;  // 280 degrees
constexpr float kKnobSide = 26.0f;

// Angle 0 points up and angles grow clockwise; screen y runs downward, hence the minus before the
// cosine.
ImVec2 at_angle(ImVec2 c, float angle, float d) { return {c.x + d * std::sin(angle), c.y - d * std::cos(angle)}; }

}  // namespace

float knob_drag_accumulate(float start, float range, float dx, float dy, bool fine) {
  const float step = fine ? 0.1f : 1.0f;
  // Range 100 gives 0.625 per point, so 10 points up from 50 reach 56.25. Upward movement has a
  // negative dy, which is why dy is subtracted.
  const float sensitivity = range == 0 ? 0.0f : std::max(range / 160.0f, 0.00625f);
  const float acc = start + step * sensitivity * (dx - dy);
  return std::clamp(acc, 0.0f, range);
}

float knob_step_value(float accumulator, float range) {
  // std::clamp passes NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(accumulator)) return 0.0f;
  const float r = std::clamp(std::round(accumulator), 0.0f, range);
  return static_cast<float>(static_cast<std::uint16_t>(r));
}

Response knob_widget(std::string_view label, std::optional<std::uint16_t> max, float& value) {
  const float range = knob_range(max);
  const std::string id_text(label);
  const ImGuiID id = ImGui::GetID(id_text.c_str());
  Response r;
  ImGui::PushID(id_text.c_str());
  ImGui::InvisibleButton("##knob", {kKnobSide, kKnobSide});
  ImGui::PopID();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  r.hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  if (r.hovered || active) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);

  auto& drag = memory().knob_drag;
  // A new drag starts from the caller's value, replacing whatever an earlier drag left under this
  // ID.
  if (ImGui::IsItemActivated()) drag[id] = value;
  // With keyboard navigation an item can be active without the mouse, hence the button test.
  if (active && ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
    const ImVec2 delta = ImGui::GetIO().MouseDelta;
    const auto stored = drag.find(id);
    const float start = stored != drag.end() ? stored->second : value;
    const float acc = knob_drag_accumulate(start, range, delta.x, delta.y, ImGui::GetIO().KeyShift);
    drag[id] = acc;
    const float v = knob_step_value(acc, range);
    if (v != value) {
      value = v;
      r.clicked = true;
    }
  }

  if (ImGui::IsRectVisible(r.min, r.max)) {
    const float f = range == 0 ? 0.0f : std::clamp(value / range, 0.0f, 1.0f);
    const bool lit = r.hovered || active;
    const ImU32 disc = palette_u32(lit ? 3 : 1);
    const ImU32 arc = palette_u32(lit ? 0 : 3);
    const ImVec2 c = {(r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2};
    const float radius = (r.max.x - r.min.x) / 2 - 1.0f;
    const float R = radius - 1.5f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddCircleFilled(c, radius, disc, 32);
    if (f > 0) {
      ImVec2 pts[25];
      // The arc runs from -140 degrees to the pointer's angle; f = 0.5 ends it straight up.
      for (int i = 0; i < 25; ++i) pts[i] = at_angle(c, (f * static_cast<float>(i) / 24.0f - 0.5f) * kSweep, R);
      dl->AddPolyline(pts, 25, arc, 0, 3.0f);
    }
    const float a = (f - 0.5f) * kSweep;
    dl->AddLine(at_angle(c, a, 0.35f * R), at_angle(c, a, 0.92f * R), arc, 2.0f);
  }
  note_item(ItemKind::Knob, id_text, r.min, r.max, true, active);
  return r;
}

Response knob_caption(std::string_view text, float x_offset) {
  ImFont* font = style_font(TextStyle::Body);
  const char* b = text.data();
  const char* e = b + text.size();
  const ImVec2 ts = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, b, e);
  Response r;
  ImGui::Dummy({ts.x, 30.0f});
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  r.hovered = ImGui::IsItemHovered();
  float offset = 0;
  // Puts the middle of the digit 0, not of the line box, on the row's centre. At 13 points, ink
  // from 3 to 12 has its middle at 7.5 and gives 6.5 - 7.5 = -1, so the text moves one point up.
  if (const ImFontGlyph* g = font->FindGlyph('0')) offset = font->FontSize / 2 - (g->Y0 + g->Y1) / 2;
  const ImVec2 at = {r.min.x + x_offset, (r.min.y + r.max.y) / 2 + offset - font->FontSize / 2};
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at, palette_u32(3), b, e);
  note_item(ItemKind::Label, std::string(text), at, {at.x + ts.x, at.y + ts.y});
  return r;
}

}  // namespace quimbo::ui
