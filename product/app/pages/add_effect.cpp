// The Add effect page: model, type and name columns over the installed catalogue.
#include <algorithm>
#include <array>

#include <imgui.h>

#include "app/pages/pages.hpp"
#include "formats/model.hpp"
#include "formats/text.hpp"
#include "ui/column.hpp"
#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace quimbo::app {

namespace {

constexpr float kTypeWidth = 100.5f;

// The coding shared by picker_kind and patch_kind: 1 for ZD2, 0 for the rest; those two fields
// also use 2 for "no restriction".
std::uint8_t format_of(const import::CatalogEntry& e) { return e.id.format() == import::EffectFormat::Zd2 ? 1 : 0; }

// The entry must suit both the picker's choice and the patch. The values 2 for a format and 15 for
// a model let everything through. Category and text are left out, so the Type column can use this
// test to find which types to offer.
bool passes_format_and_model(const App& app, const import::CatalogEntry& e) {
  const std::uint8_t f = format_of(e);
  if (app.picker_kind != 2 && f != app.picker_kind) return false;
  if (app.patch_kind != 2 && f != app.patch_kind) return false;
  if (app.picker_model != 15 && !e.models.contains(static_cast<formats::Model>(app.picker_model))) return false;
  return true;
}

std::string model_list_text(const import::CatalogEntry& e) {
  std::string out;
  for (const formats::Model m : formats::sorted_models(e.models)) {
    const formats::ModelInfo* info = formats::model_info(m);
    // Models without an info record are skipped. The bracket opens with the first name actually
    // added, so an entry with no known model gives an empty text, not "()".
    if (!info) continue;
    out += out.empty() ? " (" : ", ";
    out += info->display_name;
  }
  if (!out.empty()) out += ")";
  return out;
}

// A vertical scroll area filling the column's height below the cursor.
void begin_list(const char* id, float width, bool wider_bar) {
  // A minimum of 64 points keeps the list usable when the column has little room left.
  const float h = std::max(ImGui::GetContentRegionAvail().y, 64.0f);
  if (wider_bar) ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, ImGui::GetStyle().ScrollbarSize + 2.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  ImGui::BeginChild(id, {std::max(width, 64.0f), h}, false, 0);
  if (wider_bar) ImGui::PopStyleVar(2);
  else ImGui::PopStyleVar();
  // The spacing set before BeginChild was popped in the parent window, and ImGui wants pushes and
  // pops balanced within a window. It is therefore pushed again inside the child, where end_list
  // pops it before EndChild; the two functions must be called as a pair.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
}
void end_list() {
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

}  // namespace

void update_patch_kind(App& app) {
  // The first row decides the patch's format. An empty rack, a missing library or an index outside
  // the catalogue leaves 2, so both formats are allowed.
  std::uint8_t k = 2;
  if (app.library && !app.rack.empty() && app.rack.front().effect_index < app.library->catalog.size())
    k = format_of(app.library->catalog[app.rack.front().effect_index]);
  // Returning here keeps the user's picks while the format stays the same. A change resets model
  // and type to "all", since the old picks may not exist in the new format.
  if (k == app.patch_kind) return;
  app.patch_kind = k;
  app.picker_kind = k;
  app.picker_model = 15;
  app.picker_category = 16;
  app.picker_matches_valid = false;
}

// `t` must already be trimmed and in lower case, as refresh_picker_matches passes it, because only
// the entry's name is lowered here. Category 16 means all types.
bool picker_filter(const App& app, const import::CatalogEntry& e, std::string_view t) {
  if (!passes_format_and_model(app, e)) return false;
  if (app.picker_category != 16 && static_cast<std::uint8_t>(e.category) != app.picker_category) return false;
  if (t.empty()) return true;
  return ui::lower_text(e.name).find(t) != std::string::npos;
}

// Rebuilds the list of matching catalogue indexes only when needed. A changed text is noticed
// here, but code that changes the format, model, type or library must clear picker_matches_valid
// itself, or the old list stays on screen.
void refresh_picker_matches(App& app) {
  if (app.picker_text != app.picker_matches_text) {
    app.picker_matches_text = app.picker_text;
    app.picker_matches_valid = false;
  }
  if (app.picker_matches_valid) return;
  const std::string t = ui::lower_text(ui::trim_white_space(app.picker_matches_text));
  app.picker_matches.clear();
  if (app.library) {
    const auto& catalog = app.library->catalog;
    for (std::size_t i = 0; i < catalog.size(); ++i)
      if (picker_filter(app, catalog[i], t)) app.picker_matches.push_back(i);
  }
  app.picker_matches_valid = true;
}

// Needs a loaded library, which it uses without a test. Returns the catalogue index of a clicked
// name and does not touch the rack. The columns run from left to right, so a model pick already
// narrows the types and names of the same frame.
std::optional<std::uint64_t> add_effect_page(App& app) {
  const auto& catalog = app.library->catalog;
  std::optional<std::uint64_t> result;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, ImGui::GetStyle().ItemSpacing.y});

  // Model column.
  bool has[2] = {false, false};
  for (const auto& e : catalog) has[format_of(e)] = true;
  std::vector<std::uint8_t> formats;
  // Offers a format only if the catalogue has it and the patch allows it: with patch_kind 1, only
  // format 1 can appear.
  for (std::uint8_t f = 0; f < 2; ++f)
    if (has[f] && (app.patch_kind == 2 || app.patch_kind == f)) formats.push_back(f);
  std::vector<ui::ModelPair> pairs;
  for (const std::uint8_t f : formats) {
    formats::ModelSet models;
    for (const auto& e : catalog)
      if (format_of(e) == f) models.insert(e.models.begin(), e.models.end());
    for (const formats::Model m : formats::sorted_models(models)) pairs.emplace_back(f, static_cast<std::uint8_t>(m));
  }
  std::optional<std::string_view> note;
  if (app.patch_kind == 0) note = "(ZD2 effects not available in ZDL patch)";
  if (app.patch_kind == 1) note = "(ZDL effects not available in ZD2 patch)";
  if (auto pick = ui::list_column("picker-model", formats, pairs, app.picker_kind, app.picker_model, note)) {
    switch (pick->kind) {
      // "All" goes back to the patch's own format, not to 2, so the picker never offers more than
      // the patch can take.
      case ui::ColumnPick::Kind::AllFormats: app.picker_kind = app.patch_kind, app.picker_model = 15; break;
      case ui::ColumnPick::Kind::AllOfFormat: app.picker_kind = pick->format, app.picker_model = 15; break;
      case ui::ColumnPick::Kind::OneModel: app.picker_kind = pick->format, app.picker_model = pick->model; break;
    }
    app.picker_matches_valid = false;
  }
  ImGui::SameLine(0, 12.0f);

  // Type column.
  std::array<bool, 16> present{};
  for (const auto& e : catalog)
    if (e.category != import::Category::None && passes_format_and_model(app, e))
      present[static_cast<std::size_t>(e.category)] = true;
  // A model pick can remove the chosen type. Falling back to "All" avoids an empty name list with
  // no selected row to explain it.
  if (app.picker_category != 16 && !present[app.picker_category]) {
    app.picker_category = 16;
    app.picker_matches_valid = false;
  }
  ImGui::BeginGroup();
  ui::section_heading("Type", kTypeWidth);
  begin_list("picker-type", kTypeWidth, false);
  if (ui::row_label("All", "", ui::RowStyle::Item, app.picker_category == 16, true).clicked) {
    app.picker_category = 16;
    app.picker_matches_valid = false;
  }
  for (std::uint8_t c = 0; c < 16; ++c) {
    if (!present[c]) continue;
    const std::string name(formats::category_name(static_cast<formats::Category>(c)));
    if (ui::row_label(name, "", ui::RowStyle::Item, app.picker_category == c, true).clicked) {
      app.picker_category = c;
      app.picker_matches_valid = false;
    }
  }
  end_list();
  ImGui::EndGroup();
  ImGui::SameLine(0, 12.0f);

  // Name column.
  refresh_picker_matches(app);
  const float width = std::max(ImGui::GetContentRegionAvail().x, 64.0f);
  ImGui::BeginGroup();
  ui::section_heading("Name", width);
  ui::filter_row(app.picker_text);
  begin_list("picker-name", width, true);
  // Names do not react while a hover guard is set.
  const bool active = !app.hover_guard.has_value();
  if (app.picker_matches.empty()) {
    ui::row_label("No effect matches the filter", "", ui::RowStyle::GroupTitle, false, false);
  } else {
    ImGuiListClipper clipper;
    // The clipper draws only the visible rows and works out their places from this height, so each
    // row must be exactly that high; the zero spacing from begin_list is part of this.
    clipper.Begin(static_cast<int>(app.picker_matches.size()), ui::kInteractHeight);
    while (clipper.Step()) {
      for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
        const std::uint64_t index = app.picker_matches[static_cast<std::size_t>(r)];
        // Skips an index that a list made from a larger catalogue could still hold.
        if (index >= catalog.size()) continue;
        const auto& e = catalog[index];
        // The row number keeps entries of the same name apart for ImGui.
        ImGui::PushID(r);
        // The models are listed only while none is chosen.
        const std::string secondary = app.picker_model == 15 ? model_list_text(e) : std::string();
        if (ui::row_label(e.name, secondary, ui::RowStyle::Item, false, active).clicked) result = index;
        ImGui::PopID();
      }
    }
  }
  end_list();
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  return result;
}

}  // namespace quimbo::app
