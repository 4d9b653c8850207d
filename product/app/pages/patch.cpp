// The Patch page: the output volume and one row per rack effect with its switches and knobs.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/pages/pages.hpp"
#include "ui/fonts.hpp"
#include "ui/icon.hpp"
#include "ui/knob.hpp"
#include "ui/widgets.hpp"

namespace quimbo::app {

namespace {

using import::KnobRole;

// Draws the volume row and a row for each rack effect found in the catalogue, with a header of
// four buttons and a strip of knob cells. Knob and footswitch edits are written into the rack row
// while it is drawn. The enable, move and remove buttons only return a RowReport, which patch_page
// applies after its loop, so the rack keeps its size and order while it is walked. All these edits
// feed one returned flag that tells the caller to run the change.
constexpr float kCellWidth = 54.0f;
constexpr float kCellHeight = 59.0f;

enum class RowAction : std::uint8_t { None, ToggleEnabled, Swap, Remove };
struct RowReport {
  RowAction action = RowAction::None;
  std::size_t other = 0;
};

std::vector<std::size_t> knobs_with_role(const import::CatalogEntry& e, KnobRole role) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < e.knobs.size(); ++i)
    if (e.knobs[i].role == role) out.push_back(i);
  return out;
}

// With n = 5, footswitch 4 and excluded {2, 3} the result is 0, 1.
std::vector<std::size_t> shown_knob_indices(std::size_t n, std::optional<std::size_t> footswitch,
                                            const std::vector<std::size_t>& excluded) {
  std::vector<std::size_t> out;
  // An empty optional differs from every index, so without a footswitch this test drops nothing.
  for (std::size_t i = 0; i < n; ++i)
    if (i != footswitch && std::find(excluded.begin(), excluded.end(), i) == excluded.end()) out.push_back(i);
  return out;
}

void separator() {
  const float y = ImGui::GetCursorScreenPos().y + 3.0f;
  // The clip rectangle, not the cursor, gives the ends, so the line spans the visible width even
  // when the page is scrolled sideways.
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  ImGui::GetWindowDrawList()->AddLine({clip.Min.x, y}, {clip.Max.x, y}, ui::palette_u32(1), 1.0f);
  ImGui::Dummy({0, 6.0f});
}

// TEXT centred in a box WIDTH wide at the cursor.
void centred_text(std::string_view text, float width, int colour, float box_height = -1) {
  ImFont* font = ui::style_font(ui::TextStyle::Body);
  const float w = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
  const ImVec2 start = ImGui::GetCursorPos();
  if (box_height >= 0) {
    // The box is reserved first and the text drawn back over its top, so the cursor ends below the
    // box whatever the text's height.
    ImGui::Dummy({width, box_height});
    const ImVec2 after = ImGui::GetCursorPos();
    ImGui::SetCursorPos({start.x + std::floor((width - w) / 2), start.y});
    ui::text_label(text, ui::TextStyle::Body, colour);
    ImGui::SetCursorPos(after);
    return;
  }
  ImGui::SetCursorPosX(start.x + std::floor((width - w) / 2));
  ui::text_label(text, ui::TextStyle::Body, colour);
}

// Fills a cell to at least its height and exactly its width.
void close_cell(float top) {
  const float used = ImGui::GetCursorPosY() - top;
  // A cell that used 50 points gets 9 more, and a taller one gets 0. The measure is exact because
  // patch_row sets the vertical item spacing to 0.
  ImGui::Dummy({kCellWidth, std::max(kCellHeight - used, 0.0f)});
}

bool knob_cell(const import::Knob& knob, float& value, int colour) {
  ImGui::BeginGroup();
  const float top = ImGui::GetCursorPosY();
  const float x = ImGui::GetCursorPosX();
  centred_text(knob.name, kCellWidth, colour);
  ImGui::SetCursorPosX(x + (kCellWidth - 26.0f) / 2);
  const bool changed = ui::knob_widget(knob.name, knob.max, value).clicked;
  ImGui::SetCursorPos({x, ImGui::GetCursorPosY() - 2.0f});
  // Formatted after the widget has edited the value, so the text shows the new setting in the same
  // frame.
  centred_text(knob_value_text(knob, value), kCellWidth, colour, ui::kInteractHeight - 10.0f);
  ImGui::SetCursorPosX(x);
  close_cell(top);
  ImGui::EndGroup();
  return changed;
}

// Returns the state the switch should have now, not whether it was clicked; patch_row compares it
// with the stored value.
bool footswitch_cell(const std::string& label, bool on, int colour) {
  ImGui::BeginGroup();
  const float top = ImGui::GetCursorPosY();
  const float x = ImGui::GetCursorPosX();
  centred_text(label, kCellWidth, colour);
  ImGui::SetCursorPosX(x + (kCellWidth - 46.0f) / 2);
  ImGui::PushFont(ui::style_font(ui::TextStyle::Button));
  ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, {0.5f, 0.5f});
  const bool clicked = ImGui::Selectable(on ? "2" : "1", on, 0, {46.0f, 26.0f});
  ImGui::PopStyleVar();
  ImGui::PopFont();
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  if (on) ImGui::GetWindowDrawList()->AddRect(a, b, ui::palette_u32(3), 0, 0, 1.0f);
  ui::note_item(ui::ItemKind::Toggle, on ? "2" : "1", a, b, true, on);
  ImGui::SetCursorPos({x, ImGui::GetCursorPosY() - 2.0f});
  ImGui::Dummy({kCellWidth, ui::kInteractHeight - 10.0f});
  ImGui::SetCursorPosX(x);
  close_cell(top);
  ImGui::EndGroup();
  return clicked ? !on : on;
}

RowReport patch_row(std::size_t j, std::size_t rack_len, RackRow& row, const import::CatalogEntry& entry,
                    float header_width, bool& changed) {
  RowReport report;
  const int colour = row.enabled ? 3 : 2;
  ImGui::PushID(static_cast<int>(j));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {2.0f, 0.0f});
  ImGui::Dummy({10.0f - 2.0f, 0});
  ImGui::SameLine();

  // The row header: the effect's name above its four buttons.
  ImGui::BeginGroup();
  const float top = ImGui::GetCursorPosY();
  ImGui::Dummy({header_width, 11.0f});
  ui::text_label(entry.name, ui::TextStyle::Button, colour);
  const float h = ui::kInteractHeight;
  if (ui::paint_icon(true, row.enabled ? ui::IconKind::Check : ui::IconKind::Blank, h).clicked)
    report = {RowAction::ToggleEnabled, j};
  ImGui::SameLine();
  // The second test keeps j - 1 from wrapping around at the first row.
  if (ui::paint_icon(j > 0, ui::IconKind::Up, h).clicked && j > 0) report = {RowAction::Swap, j - 1};
  ImGui::SameLine();
  if (ui::paint_icon(j + 1 < rack_len, ui::IconKind::Down, h).clicked && j + 1 < rack_len) report = {RowAction::Swap, j + 1};
  ImGui::SameLine();
  if (ui::paint_icon(true, ui::IconKind::Trash, h).clicked) report = {RowAction::Remove, j};
  const float used = ImGui::GetCursorPosY() - top;
  ImGui::Dummy({header_width, std::max(kCellHeight - used, 0.0f)});
  ImGui::EndGroup();

  // Banks and the footswitch.
  const auto fs_list = knobs_with_role(entry, KnobRole::footswitchState);
  // Only the first footswitch knob becomes the switch; any further one is drawn as an ordinary
  // knob.
  const std::optional<std::size_t> footswitch = fs_list.empty() ? std::nullopt : std::optional(fs_list.front());
  std::vector<std::size_t> bank_a = knobs_with_role(entry, KnobRole::bankA);
  std::vector<std::size_t> bank_b = knobs_with_role(entry, KnobRole::bankB);
  // Banks take part only when both exist with equal sizes; otherwise both lists are emptied and no
  // knob is hidden.
  if (bank_a.empty() || bank_b.empty() || bank_a.size() != bank_b.size()) bank_a.clear(), bank_b.clear();
  const bool on = footswitch && *footswitch < row.knobs.size() && row.knobs[*footswitch] >= 0.5f;
  // Off hides bank B and on hides bank A: with roles A, A, B, B and a footswitch last, off shows
  // knobs 0 and 1, on shows 2 and 3.
  for (const std::size_t k : shown_knob_indices(entry.knobs.size(), footswitch, on ? bank_a : bank_b)) {
    if (k >= entry.knobs.size() || k >= row.knobs.size()) continue;
    ImGui::SameLine();
    ImGui::PushID(static_cast<int>(1000 + k));
    if (knob_cell(entry.knobs[k], row.knobs[k], colour)) changed = true;
    ImGui::PopID();
  }
  if (footswitch) {
    ImGui::SameLine();
    ImGui::PushID(static_cast<int>(5000 + *footswitch));
    const bool now = footswitch_cell(entry.knobs[*footswitch].name, on, colour);
    ImGui::PopID();
    if (*footswitch < row.knobs.size()) {
      const float v = now ? 1.0f : 0.0f;
      // The stored value ends up as exactly 0 or 1, even without a click: 0.7 reads as on, is
      // rewritten as 1 and counts as a change once. NaN reads as off, compares unequal to 0 and is
      // replaced by it.
      if (!(row.knobs[*footswitch] == v)) {
        row.knobs[*footswitch] = v;
        changed = true;
      }
    }
  }
  ImGui::PopStyleVar();
  ImGui::PopID();
  return report;
}

}  // namespace

import::Knob volume_knob() {
  import::Knob k;
  k.name = "Volume";
  k.max = 120;
  k.default_value = 100;
  return k;
}

std::string knob_value_text(const import::Knob& knob, float value) {
  const float top = ui::knob_range(knob.max);
  // NaN is taken out first, since converting it to an integer is undefined; the clamp then keeps
  // the rounded value within the knob's range.
  const std::uint16_t v = std::isnan(value) ? 0 : static_cast<std::uint16_t>(std::clamp(std::round(value), 0.0f, top));
  if (const auto it = knob.display_map.find(v); it != knob.display_map.end()) return it->second;
  if (v < knob.enum_texts.size()) return knob.enum_texts[v];
  if (knob.max) {
    // A tempo value counts from 1 here, so 4 shows as 5.
    if (knob.tempo && knob.numeric_max == 0) return std::to_string(std::min<unsigned>(v + 1u, 65535u));
    // Values above numeric_max restart at 1: with numeric_max 100 and max 110, 103 shows as 3.
    if (knob.numeric_max != 0 && knob.numeric_max < *knob.max && v > knob.numeric_max)
      return std::to_string(v - knob.numeric_max);
  }
  return std::to_string(static_cast<int>(v) + static_cast<int>(knob.display_offset));
}

void centred_notice(std::string_view text) {
  ImFont* font = ui::style_font(ui::TextStyle::Body);
  const float avail = ImGui::GetContentRegionAvail().y;
  const float gap = std::round((avail - font->FontSize) / 2 * 32.0f) / 32.0f;
  // ImGui adds the item spacing after the Dummy, so it is taken off the gap first.
  ImGui::Dummy({0, std::max(gap - ImGui::GetStyle().ItemSpacing.y, 0.0f)});
  ui::centre_next(font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x);
  ui::text_label(text);
}

bool patch_page(App& app, float header_width) {
  bool changed = false;
  const auto& catalog = app.library->catalog;
  ImGui::Dummy({0, 3.0f});

  // The volume row.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0.0f, 0.0f});
  ImGui::BeginGroup();
  ImGui::Dummy({45.0f, 30.0f});
  ImGui::SameLine();
  const float caption_x = ImGui::GetCursorPosX();
  ui::knob_caption("Volume", 13.0f);
  ImGui::SameLine(caption_x + std::max(header_width - 33.0f, 0.0f));
  ImGui::Dummy({16.0f, 30.0f});
  ImGui::SameLine();
  ImGui::BeginGroup();
  ImGui::Dummy({26.0f, 2.0f});
  float volume = app.volume_percent;
  if (ui::knob_widget("Volume", 120, volume).clicked) {
    // The clamp comes before the cast because a float outside the range of uint8 has no defined
    // conversion to it.
    app.volume_percent = static_cast<std::uint8_t>(std::clamp(volume, 0.0f, 255.0f));
    changed = true;
  }
  ImGui::EndGroup();
  ImGui::SameLine();
  ImGui::Dummy({4.0f, 30.0f});
  ImGui::SameLine();
  ui::knob_caption(std::to_string(app.volume_percent), 0.0f);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Patch output volume");
  separator();

  std::optional<std::size_t> toggle, remove;
  std::optional<std::pair<std::size_t, std::size_t>> swap;
  const std::size_t n = app.rack.size();
  for (std::size_t j = 0; j < n; ++j) {
    RackRow& row = app.rack[j];
    // The row stays in the rack undrawn, and j still counts it.
    if (row.effect_index >= catalog.size()) continue;
    const RowReport r = patch_row(j, n, row, catalog[row.effect_index], header_width, changed);
    switch (r.action) {
      case RowAction::ToggleEnabled: toggle = j; break;
      case RowAction::Remove: remove = j; break;
      case RowAction::Swap: swap = std::pair(j, r.other); break;
      case RowAction::None: break;
    }
    if (j + 1 != n) separator();
  }
  ImGui::Dummy({0, 3.0f});

  if (toggle) {
    app.rack[*toggle].enabled = !app.rack[*toggle].enabled;
    changed = true;
  }
  if (remove) {
    // The swap is skipped after a removal, since erasing shifts the indices it would use.
    app.rack.erase(app.rack.begin() + static_cast<std::ptrdiff_t>(*remove));
    changed = true;
  } else if (swap) {
    std::swap(app.rack[swap->first], app.rack[swap->second]);
    changed = true;
  }
  return changed;
}

}  // namespace quimbo::app
