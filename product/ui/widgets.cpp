/*
 * Draws the text widgets in Dear ImGui's immediate mode, so a call measures its text, reserves
 * space at the cursor, paints and reports in one pass. Space goes through allocate(), whose
 * Response carries the item's rectangle and hover state for this frame; only the spinner reserves
 * its own and returns nothing. Painting goes to the current window's draw list with palette
 * colours. The widgets also pass their kind, text and rectangle to note_item. A call therefore
 * needs an open ImGui window, and the order of calls sets the layout.
 */
#include "ui/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <imgui_internal.h>

namespace quimbo::ui {

namespace {

// The default of -1 means no wrapping, as 0 does in draw_text; only a positive width breaks lines.
ImVec2 text_size(ImFont* font, std::string_view text, float wrap = -1.0f) {
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap, text.data(), text.data() + text.size());
}

void draw_text(ImFont* font, ImVec2 at, ImU32 colour, std::string_view text, float wrap = 0.0f) {
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at, colour, text.data(),
                                      text.data() + text.size(), wrap);
}

// Reserves SIZE at the cursor; clickable items become invisible buttons, the rest hover only.
Response allocate(const char* id_text, std::size_t id_len, ImVec2 size, bool clickable) {
  Response r;
  const ImGuiID id = ImGui::GetID(id_text, id_text + id_len);
  // The text's hash becomes the ID scope of the fixed name "##item", so clickable items within one
  // ID scope need different texts to be told apart.
  ImGui::PushID(static_cast<int>(id));
  if (clickable) {
    r.clicked = ImGui::InvisibleButton("##item", size);
  } else {
    ImGui::Dummy(size);
  }
  ImGui::PopID();
  // The item queries refer to the last item submitted, so no other item may come between it and
  // these reads.
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  r.hovered = ImGui::IsItemHovered();
  return r;
}

}  // namespace

Response row_label(std::string_view text, std::string_view secondary, RowStyle style, bool selected,
                   bool active, RowFlow flow) {
  ImFont* font = style_font(style == RowStyle::Strong ? TextStyle::Button : TextStyle::Body);
  const ImVec2 main_size = text_size(font, text);
  const ImVec2 sec_size = secondary.empty() ? ImVec2{0, 0} : text_size(font, secondary);
  const ImVec2 ts = {main_size.x + sec_size.x, std::max(main_size.y, sec_size.y)};
  ImVec2 size = {ts.x + 2 * kButtonPadX, std::max(ts.y + 2 * kButtonPadY, kInteractHeight)};
  // A vertical row takes the whole column unless its padded text plus 12 points is wider.
  if (flow == RowFlow::Vertical) size.x = std::max(ImGui::GetContentRegionAvail().x, size.x + 12.0f);

  const bool clickable = style == RowStyle::Item || (style == RowStyle::Strong && active);
  // The separator keeps rows apart whose joined texts are equal: "ab" + "c" and "a" + "bc" get
  // different IDs.
  const std::string id = std::string(text) + "\x1f" + std::string(secondary);
  Response r = allocate(id.data(), id.size(), size, clickable);

  // Palette indices for this frame, where a fill of -1 paints no background. They are chosen after
  // allocate() because the hover colours depend on its result. Selection wins over hover.
  int fill = -1, main = 3, sec = 2;
  switch (style) {
    case RowStyle::GroupTitle: main = sec = 2; break;
    case RowStyle::Strong:
      if (!active) main = sec = 2;
      else if (selected) fill = 3, main = sec = 0;
      else if (r.hovered) fill = 1, main = sec = 3;
      else main = sec = 3;
      break;
    case RowStyle::Item:
      if (selected) fill = 3, main = 0, sec = 1;
      else if (active && r.hovered) fill = 1, main = sec = 3;
      else main = 3, sec = 2;
      break;
  }
  // Only painting is skipped for a row scrolled out of view; its space stays reserved and it is
  // still noted below.
  if (ImGui::IsRectVisible(r.min, r.max)) {
    if (fill >= 0) ImGui::GetWindowDrawList()->AddRectFilled(r.min, r.max, palette_u32(fill));
    const ImVec2 at = {r.min.x + kButtonPadX, r.min.y + std::floor((size.y - ts.y) / 2)};
    draw_text(font, at, palette_u32(main), text);
    if (!secondary.empty()) draw_text(font, {at.x + main_size.x, at.y}, palette_u32(sec), secondary);
  }
  const bool hand = (style == RowStyle::Item) || (style == RowStyle::Strong && active);
  if (hand && r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  note_item(ItemKind::Row, std::string(text) + std::string(secondary), r.min, r.max, clickable, selected);
  return r;
}

Response section_heading(std::string_view text, float width) {
  Response r = allocate(text.data(), text.size(), {width, kInteractHeight}, false);
  ImFont* font = style_font(TextStyle::Button);
  // An empty heading paints nothing but still takes up its width and height, which keeps columns
  // aligned.
  if (!text.empty()) {
    const ImVec2 ts = text_size(font, text);
    draw_text(font, {r.min.x + 12.0f, r.min.y + std::floor((kInteractHeight - ts.y) / 2)}, palette_u32(2), text);
  }
  note_item(ItemKind::Heading, std::string(text), r.min, r.max, false);
  return r;
}

Response note_label(std::string_view text) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 4.0f);
  const float avail = ImGui::GetContentRegionAvail().x;
  // Read after the 4 point move up and before allocate(), which advances the cursor past the row.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImFont* font = style_font(TextStyle::Body);
  // Kept at 1 or more because ImGui takes a wrap width of 0 as no wrapping: with 10 points
  // available, 10 - 12 would give -2.
  const float wrap = std::max(avail - 12.0f, 1.0f);
  const ImVec2 ts = text_size(font, text, wrap);
  const float row_h = std::max(ts.y, kInteractHeight);
  Response r = allocate(text.data(), text.size(), {avail, row_h}, false);
  const ImVec2 at = {start.x + 12.0f, start.y + std::floor((row_h - ts.y) / 2)};
  draw_text(font, at, palette_u32(2), text, wrap);
  // Notes the rectangle of the text itself, while the returned Response covers the full row.
  note_item(ItemKind::Label, std::string(text), at, {at.x + ts.x, at.y + ts.y}, false);
  return r;
}

Response text_label(std::string_view text, TextStyle style, int colour) {
  ImFont* font = style_font(style);
  const ImVec2 ts = text_size(font, text);
  Response r = allocate(text.data(), text.size(), ts, false);
  draw_text(font, r.min, palette_u32(colour), text);
  note_item(style == TextStyle::Heading ? ItemKind::Heading : ItemKind::Label, std::string(text), r.min, r.max);
  return r;
}

Response heading_label(std::string_view text) { return text_label(text, TextStyle::Heading, 3); }

void spinner(float size) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({size, size});
  const ImVec2 c = {at.x + size / 2, at.y + size / 2};
  const float t = static_cast<float>(ImGui::GetTime());
  // Six radians a second, about one turn every 1.05 seconds, taken from ImGui's clock so that the
  // speed does not depend on the frame rate.
  const float start = t * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Three quarters of a circle. The radius leaves room for the stroke: at size 16 it is 6, and the
  // 2 point line reaches 7 of the 8 points.
  dl->PathArcTo(c, size / 2 - 2.0f, start, start + IM_PI * 1.5f, 24);
  dl->PathStroke(palette_u32(3), 0, 2.0f);
  note_item(ItemKind::Spinner, "", at, {at.x + size, at.y + size});
}

void centre_next(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // An item wider than the space stays at the left edge. With 300 available and a width of 101 the
  // cursor moves floor(99.5) = 99 points.
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::floor((avail - width) / 2));
}

}  // namespace quimbo::ui
