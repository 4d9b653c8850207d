// The central panel: what fills the area below the tabs, and the actions the pages report.
#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "app/pages/pages.hpp"
#include "ui/fonts.hpp"

namespace quimbo::app {

namespace {

// Fills the central area with the page that App.screen selects, or with the welcome screen when
// none is set. The Patch, Add effect and Presets pages return a flag or an index, and the panel
// acts on it only after their child area is closed. Choosing an effect or a preset runs the
// change, starts preparation through App.services, saves the patch and switches to the Patch page.
// The job is kept in App.warm_job, and App.status holds the rack from before the choice.
std::function<void()> repaint_of(const App& app) {
  return app.services.request_repaint ? app.services.request_repaint : [] {};
}

void start_preparation(App& app, std::vector<PrepItem> items) {
  if (!app.services.start_warm) {
    app.status.become_idle();  // nothing can prepare in this build: no rollback is kept
    return;
  }
  app.warm_job = app.services.start_warm(std::move(items), repaint_of(app));
}

// A child area as large as the panel's free space.
bool begin_page_area(const char* id, ImGuiWindowFlags flags = 0) {
  // The caller must call EndChild even when this returns false; ImGui requires the pair either
  // way.
  return ImGui::BeginChild(id, ImGui::GetContentRegionAvail(), false, flags);
}

}  // namespace

float patch_header_width(const App& app) {
  float w = 0;
  if (app.library) {
    ImFont* font = ui::style_font(ui::TextStyle::Body);
    for (const RackRow& r : app.rack) {
      if (r.effect_index >= app.library->catalog.size()) continue;
      const std::string& name = app.library->catalog[r.effect_index].name;
      w = std::max(w, font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, name.data(), name.data() + name.size()).x);
    }
  }
  // The minimum is the four header buttons with three 2-point gaps between them, as patch_row lays
  // them out.
  return std::max(w, 4 * ui::kInteractHeight + 6) + 6;
}

void add_effect_action(App& app, std::uint64_t index) {
  const import::CatalogEntry entry = app.library->catalog[index];
  Rack saved = app.rack;
  (void)rack_insert(app.rack, index, cost_weight_of(entry), knob_initial_values(entry.knobs));
  run_change(app, false);
  // Set before start_preparation, which puts the status back to idle when there is no warm
  // service; the other order would leave it busy with no job.
  app.status = StatusRecord{StatusRecord::Kind::Busy, app.screen, std::move(saved), false, BusyKind::PreparingEffect};
  start_preparation(app, {PrepItem{index, entry}});
  save_app_patch(app);
  app.screen = Page::Patch;
}

void preset_action(App& app) {
  run_change(app, false);
  if (app.library) {
    std::vector<PrepItem> items;
    for (const RackRow& r : app.rack)
      if (r.effect_index < app.library->catalog.size()) items.push_back({r.effect_index, app.library->catalog[r.effect_index]});
    // The same effect twice in the rack is prepared once.
    std::sort(items.begin(), items.end(), [](const PrepItem& a, const PrepItem& b) { return a.index < b.index; });
    // std::unique drops only neighbours, hence the sort: indices 7, 3, 7 become 3, 7, 7 and then
    // 3, 7.
    items.erase(std::unique(items.begin(), items.end(), [](const PrepItem& a, const PrepItem& b) { return a.index == b.index; }),
                items.end());
    // No row is in the catalogue, so no job will start and the busy status set by the Presets page
    // ends here.
    if (items.empty()) app.status.become_idle();
    else start_preparation(app, std::move(items));
  }
  save_app_patch(app);
  app.screen = Page::Patch;
}

void central_panel(App& app) {
  if (!app.screen) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 origin = ImGui::GetCursorPos();
    ImGui::SetCursorPos({origin.x + std::floor((avail.x - 320.0f) / 2) + 12.0f, origin.y + std::floor((avail.y - 370.0f) / 2) + 12.0f});
    ImGui::BeginChild("welcome", {320.0f - 24.0f, 370.0f - 24.0f}, false, ImGuiWindowFlags_NoScrollbar);
    welcome_screen(app);
    ImGui::EndChild();
    return;
  }
  switch (*app.screen) {
    case Page::Patch: {
      if (!app.library) return;
      if (app.rack.empty()) return centred_notice("No effects");
      const float header = patch_header_width(app);
      bool changed = false;
      if (begin_page_area("patch-page", ImGuiWindowFlags_HorizontalScrollbar)) changed = patch_page(app, header);
      ImGui::EndChild();
      if (changed) run_change(app, true);
      return;
    }
    case Page::AddEffect: {
      if (!app.library) return;
      if (app.rack.size() >= kRackCapacity) return centred_notice("Patch full");
      // Runs before the page, since a change of format resets the filters the page reads.
      update_patch_kind(app);
      std::optional<std::uint64_t> picked;
      ImGui::SetCursorPos({ImGui::GetCursorPosX() + 8.0f, ImGui::GetCursorPosY() + 6.0f});
      if (begin_page_area("add-effect-page")) picked = add_effect_page(app);
      ImGui::EndChild();
      if (picked && *picked < app.library->catalog.size()) add_effect_action(app, *picked);
      return;
    }
    case Page::Presets: {
      bool chosen = false;
      ImGui::SetCursorPos({ImGui::GetCursorPosX() + 8.0f, ImGui::GetCursorPosY() + 6.0f});
      if (begin_page_area("presets-page")) chosen = presets_page(app);
      ImGui::EndChild();
      if (chosen) preset_action(app);
      return;
    }
    case Page::Settings: {
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {12.0f, 12.0f});
      // The padding is read when the child begins, so it can be popped at once; a borderless child
      // ignores it without the flag.
      const bool open = ImGui::BeginChild("settings-page", ImGui::GetContentRegionAvail(), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
      ImGui::PopStyleVar();
      if (open) settings_page(app);
      ImGui::EndChild();
      return;
    }
  }
}

}  // namespace quimbo::app
