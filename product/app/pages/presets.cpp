// The Presets page: the model column and the list of the library's factory presets.
#include <algorithm>
#include <set>

#include <imgui.h>

#include "app/pages/pages.hpp"
#include "formats/model.hpp"
#include "ui/column.hpp"
#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace quimbo::app {

// Draws a model column and, beside it, the library's presets that pass the filters. The column
// comes first and its pick is stored in App at once, so the list is already filtered by it in the
// same frame. A click on a preset replaces the rack and the volume and sets the busy status here;
// the returned flag leaves the change, the preparation and the save to preset_action.
std::uint8_t model_format(std::uint8_t model) {
  const formats::ModelInfo* info = formats::model_info(static_cast<formats::Model>(model));
  return info && info->zd2 ? 1 : 0;
}

bool preset_filter(const App& app, const Preset& p, std::string_view t) {
  if (!t.empty() && ui::lower_text(p.name).find(t) == std::string::npos) return false;
  // Kind 2 admits both formats, and a filter model of 15 admits every model. A preset whose own
  // model is 15 has no format to match, so it passes only under kind 2.
  if (app.presets_kind != 2 && (p.model == 15 || model_format(p.model) != app.presets_kind)) return false;
  if (app.presets_model != 15 && p.model != app.presets_model) return false;
  return true;
}

bool presets_page(App& app) {
  bool chosen = false;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, ImGui::GetStyle().ItemSpacing.y});

  formats::ModelSet models;
  for (const Preset& p : app.preset_list)
    if (p.model < 15) models.insert(static_cast<formats::Model>(p.model));
  // Only formats that at least one preset belongs to are offered in the column.
  std::vector<std::uint8_t> formats;
  for (std::uint8_t f = 0; f < 2; ++f)
    if (std::any_of(models.begin(), models.end(), [&](formats::Model m) { return model_format(static_cast<std::uint8_t>(m)) == f; }))
      formats.push_back(f);
  std::vector<ui::ModelPair> pairs;
  for (const formats::Model m : formats::sorted_models(models))
    pairs.emplace_back(model_format(static_cast<std::uint8_t>(m)), static_cast<std::uint8_t>(m));
  if (auto pick = ui::list_column("preset-model", formats, pairs, app.presets_kind, app.presets_model, std::nullopt)) {
    switch (pick->kind) {
      case ui::ColumnPick::Kind::AllFormats: app.presets_kind = 2, app.presets_model = 15; break;
      case ui::ColumnPick::Kind::AllOfFormat: app.presets_kind = pick->format, app.presets_model = 15; break;
      case ui::ColumnPick::Kind::OneModel: app.presets_kind = pick->format, app.presets_model = pick->model; break;
    }
  }
  ImGui::SameLine(0, 12.0f);

  const float width = std::max(ImGui::GetContentRegionAvail().x, 64.0f);
  ImGui::BeginGroup();
  ui::section_heading("Name", width);
  ui::filter_row(app.presets_text);
  const std::string t = ui::lower_text(app.presets_text);
  const float h = std::max(ImGui::GetContentRegionAvail().y, 64.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, ImGui::GetStyle().ScrollbarSize + 2.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  ImGui::BeginChild("presets", {width, h}, false, 0);
  const bool active = !app.hover_guard.has_value();
  for (std::size_t i = 0; i < app.preset_list.size(); ++i) {
    const Preset& p = app.preset_list[i];
    if (!preset_filter(app, p, t)) continue;
    std::string secondary;
    // The model is named only while several models can be listed together.
    if (app.presets_model == 15 && p.model != 15)
      if (const formats::ModelInfo* info = formats::model_info(static_cast<formats::Model>(p.model)))
        secondary = " (" + std::string(info->display_name) + ")";
    // The position in the unfiltered list, so the ID stays with its preset when the filter changes
    // and equal names do not clash.
    ImGui::PushID(static_cast<int>(i));
    if (ui::row_label(p.name, secondary, ui::RowStyle::Item, false, active).clicked) {
      // Copied before the rack is replaced, because the busy status must carry the old one.
      Rack saved = app.rack;
      app.rack = p.rows;
      app.volume_percent = p.volume;
      app.status = StatusRecord{StatusRecord::Kind::Busy, app.screen, std::move(saved), false, BusyKind::PreparingPreset};
      chosen = true;
    }
    ImGui::PopID();
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  return chosen;
}

}  // namespace quimbo::app
