// The Settings page (tempo, import, pedal list, build number, clearing the data) and the
// welcome screen, which shares its import button and pedal list.
#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include <imgui.h>

#include "app/documents.hpp"
#include "app/pages/pages.hpp"
#include "formats/model.hpp"
#include "ui/fonts.hpp"
#include "ui/icon.hpp"
#include "ui/knob.hpp"
#include "ui/logo.hpp"
#include "ui/widgets.hpp"

// Draws the Settings page and the welcome screen and carries out what their buttons ask for. A
// tempo edit is applied and saved in the frame it happens, chosen zip files go to
// start_user_import, and a Download button starts the browser through posix_spawnp, which needs
// the environment declared here. Clearing passes through a modal to clear_app_data, which deletes
// the files, reopens the store and only then resets App, so a failure on the way leaves the state
// in memory as it was. Both clearing buttons depend on any_worker_runs.
extern char** environ;

namespace quimbo::app {

namespace {

namespace fs = std::filesystem;

#ifndef QUIMBO_BUILD_NUMBER
// The build can define this as a string literal; "0" is shown when it does not.
#define QUIMBO_BUILD_NUMBER "0"
#endif

// Has no trailing slash, because each path below begins with one.
constexpr const char* kSupportHost = "https://zoomcorp.com";
// The support page of each model, by model value.
constexpr const char* kSupportPaths[formats::kModelCount] = {
    "/en/us/multi-effects/guitar-effects/g1on/g1on-support/",
    "/en/us/multi-effects/guitar-effects/g1xon/g1xon-support/",
    "/en/us/multi-effects/bass-effects/b1on/b1on-support/",
    "/en/us/multi-effects/bass-effects/b1xon/b1xon-support/",
    "/en/us/multi-effects/multistomp-pedals/ms-50g/ms-50g-support/",
    "/en/us/multi-effects/multistomp-pedals/ms-60b/ms-60-support/",
    "/en/us/multi-effects/multistomp-pedals/ms-70cdr/ms-70cdr-support/",
    "/en/us/multi-effects/bass-effects/b1-four-b1x-four/b1b1x-four-support/",
    "/en/us/multi-effects/bass-effects/b1-four-b1x-four/b1b1x-four-support/",
    "/en/us/multi-effects/bass-effects/b3n/b3n-support/",
    "/en/us/multi-effects/guitar-effects/g1-four-g1x-four/g1g1x-four/",
    "/en/us/multi-effects/guitar-effects/g1-four-g1x-four/g1g1x-four/",
    "/en/us/multi-effects/guitar-effects/g3n-g3xn/g3ng3xn-support/",
    "/en/us/multi-effects/guitar-effects/g3n-g3xn/g3ng3xn-support/",
    "/en/us/multi-effects/guitar-effects/zoom-g5n/g5n-support/",
};

// The item spacing that ImGui adds after the Dummy is part of the distance: with a spacing of 3,
// gap(14) reserves 11. A request smaller than the spacing reserves 0.
void gap(float points) { ImGui::Dummy({0, std::max(points - ImGui::GetStyle().ItemSpacing.y, 0.0f)}); }

void small_heading(const char* text) { ui::text_label(text, ui::TextStyle::Button, 2); }

// One catalogue entry that lists the model is enough. Without a library the answer is false for
// each model, so the pedal list shows only Download buttons.
bool library_covers(const App& app, std::uint8_t model) {
  if (!app.library) return false;
  const auto m = static_cast<formats::Model>(model);
  return std::any_of(app.library->catalog.begin(), app.library->catalog.end(),
                     [&](const import::CatalogEntry& e) { return e.models.contains(m); });
}

void check_mark(float h) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({h, h});
  // The stroke is inset by u on each side: for h = 20, u is 5.6 and the points lie at (5.6, 10),
  // (8.8, 14.4) and (14.4, 5.6), measured from L and the top.
  const float L = at.x - 5.0f, u = 0.28f * h;
  const ImVec2 pts[] = {{L + u, at.y + h / 2}, {L + u + 0.36f * (h - 2 * u), at.y + h - u}, {L + h - u, at.y + u}};
  ImGui::GetWindowDrawList()->AddPolyline(pts, 3, ui::palette_u32(3), 0, 1.6f);
  ui::note_item(ui::ItemKind::Icon, "check", at, {at.x + h, at.y + h});
}

bool download_button() {
  ImGui::PushFont(ui::style_font(ui::TextStyle::Button));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(ui::palette_u32(3)));
  ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(ui::palette_u32(0)));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::ColorConvertU32ToFloat4(ui::palette_u32(1)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImGui::ColorConvertU32ToFloat4(ui::palette_u32(1)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(ui::palette_u32(3)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  const bool clicked = ImGui::Button("Download");
  ImGui::PopStyleVar();
  // The count must match the five colours pushed above, or the style stack is left unbalanced.
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ui::note_item(ui::ItemKind::Button, "Download", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  return clicked;
}

void tempo_section(App& app) {
  ImGui::BeginGroup();
  small_heading("Tempo");
  gap(3.0f);
  ImGui::BeginGroup();
  ImGui::Dummy({26.0f, 2.0f});
  // The knob runs from 0 while the tempo starts at 40, so 120 BPM sits at position 80 and position
  // 200 is 240 BPM.
  float position = static_cast<float>(std::clamp<std::uint32_t>(app.tempo_bpm, 40, 240) - 40);
  ui::knob_widget("Tempo", 200, position);
  ImGui::EndGroup();
  const auto tempo = static_cast<std::uint32_t>(std::round(position)) + 40;
  // Compared with the stored tempo rather than the widget's report, so a stored value outside
  // 40..240 is also corrected: 30 becomes position 0, then 40, and counts as a change.
  const bool changed = tempo != app.tempo_bpm;
  if (changed) app.tempo_bpm = tempo;
  ImGui::SameLine(0, 4.0f);
  ui::knob_caption(std::to_string(app.tempo_bpm) + " BPM", 0.0f);
  ImGui::EndGroup();
  // EndGroup made the whole section the last item, so the tooltip covers the heading, knob and
  // caption.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("The host tempo every render is built at");
  if (changed) {
    run_change(app, false);
    (void)save_settings(app.data_dir, app.tempo_bpm);
  }
}

// The button, and the small modal that asks before anything is removed; Cancel is the default.
void clear_data_button(App& app) {
  const bool enabled = !any_worker_runs(app);
  // OpenPopup and BeginPopupModal find each other by this string within the same ID scope, so the
  // two must stay alike.
  if (ui::outline_button(enabled, "Clear app data").clicked && enabled) ImGui::OpenPopup("Clear app data?");
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // The pivot of one half places the window's centre, not its corner, at the middle of the
  // display.
  ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Always, {0.5f, 0.5f});
  ImGui::SetNextWindowSize({360.0f, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {12.0f, 12.0f});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  const bool open = ImGui::BeginPopupModal("Clear app data?", nullptr,
                                           ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoTitleBar);
  // Popped before the early return, so the style stack is balanced whether or not the modal is
  // open.
  ImGui::PopStyleVar(2);
  // EndPopup may be called only when BeginPopupModal returned true.
  if (!open) return;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 340.0f);
  ui::text_label("Clear app data?", ui::TextStyle::Button, 3);
  const std::string question = clear_app_data_question(app);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(ui::palette_u32(3)));
  ImGui::TextWrapped("%s", question.c_str());
  ImGui::PopStyleColor();
  ui::note_item(ui::ItemKind::Label, question, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImGui::PopTextWrapPos();
  gap(8.0f);
  // Acts on the next item, Cancel, and only in the frame the modal appears; later the user can
  // move the focus freely.
  if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
  bool close = ui::outline_button(true, "Cancel").clicked;
  ImGui::SetItemDefaultFocus();
  ImGui::SameLine(0, 12.0f);
  const bool remove = ui::outline_button(!any_worker_runs(app), "Remove").clicked;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) close = true;
  // Asked again here, because a job may have started after the modal was opened.
  if (remove && !any_worker_runs(app)) {
    (void)clear_app_data(app);
    close = true;
  }
  if (close) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

}  // namespace

const char* build_number() { return QUIMBO_BUILD_NUMBER; }

std::string support_page_url(std::uint8_t model) {
  // The table has no path beyond this range; the empty result makes open_in_browser do nothing.
  if (model >= formats::kModelCount) return {};
  return std::string(kSupportHost) + kSupportPaths[model];
}

void open_in_browser(const std::string& url) {
  if (url.empty()) return;
  // argv takes pointers to mutable characters, so the program name needs a writable buffer. The
  // URL is one argument of its own, and no shell interprets characters such as & in it.
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns an error number directly, with 0 for success; without a
  // child there is nothing to wait for.
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
  // The browser launcher is reaped in the background so it leaves no zombie.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

// A job counts for as long as its handle is set in App.
bool any_worker_runs(const App& app) { return app.import_job || app.warm_job || app.render_job; }

// The names in this text have to match what clear_app_data deletes.
std::string clear_app_data_question(const App& app) {
  const std::string where = app.data_dir ? app.data_dir->string() : std::string("the data folder");
  return "This removes every imported updater (the folder store), the saved patch (patch.json) and the "
         "settings (settings.json, palette.json) from " + where +
         ". The effects have to be imported again. The native-code cache is kept.";
}

std::expected<void, std::string> clear_app_data(App& app) {
  if (!app.data_dir) return std::unexpected(std::string(kNoDataFolder));
  const fs::path& dir = *app.data_dir;
  // Checked before anything is deleted: a folder ending in Quimbo/WIP passes, while one ending in
  // Other/WIP is refused.
  if (dir.filename() != "WIP" || dir.parent_path().filename() != "Quimbo")
    return std::unexpected(std::string("refusing to clear an unexpected application-data directory"));
  std::error_code ec;
  const fs::path store = dir / "store";
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present, and remove_all then removes the link, not its target.
  if (fs::symlink_status(store, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(store, ec);
    if (ec) return std::unexpected("clear " + store.string() + ": " + ec.message());
  }
  for (const char* name : {"patch.json", "settings.json", "palette.json"}) {
    const fs::path p = dir / name;
    if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) continue;
    // A false result without an error means the file was already gone, which is no failure.
    if (!fs::remove(p, ec) && ec) return std::unexpected("clear " + p.string() + ": " + ec.message());
  }
  // Opened only after the old folder is deleted, so the new store does not pick up its contents.
  if (app.services.open_store) app.store = app.services.open_store(store);
  else app.store = std::unexpected(std::string("the content store is not available in this build"));
  if (!app.store) return std::unexpected(app.store.error());

  app.library.reset();
  Rack().swap(app.rack);
  app.preset_list.clear();
  app.picker_text.clear();
  app.picker_matches_text.clear();
  // The cached matches came from the library just dropped, so they must not be used again.
  app.picker_matches_valid = false;
  app.picker_kind = app.patch_kind;
  app.picker_model = 15;
  app.picker_category = 16;
  app.presets_text.clear();
  // 2 and 15 are the values presets_page stores when all formats are picked.
  app.presets_kind = 2;
  app.presets_model = 15;
  app.volume_percent = 100;
  app.tempo_bpm = 100;
  // With no screen set, central_panel shows the welcome screen from the next frame.
  app.screen.reset();
  app.hover_guard.reset();
  app.input_clip.reset();
  app.playing_clip.reset();
  app.render_job.reset();
  app.warm_job.reset();
  app.render_in_flight.reset();
  app.failed_revision.reset();
  app.revision = 0;
  app.needs_render = false;
  app.resume_playing = false;
  app.status.become_idle();
  app.playback->set_playing(false);
  return {};
}

void import_button(App& app) {
  // The file dialog is called only after a click, and a click does nothing when the service is not
  // set.
  if (ui::outline_button(true, "Import updater zips (Windows/Mac)").clicked && app.services.choose_zip_files)
    start_user_import(app, app.services.choose_zip_files());
}

void library_list(App& app) {
  ImFont* body = ui::style_font(ui::TextStyle::Body);
  // Measured over the models of both formats, so the marks and buttons line up at the same offset
  // in each column.
  float name_w = 0;
  for (const formats::ModelInfo& m : formats::model_table())
    name_w = std::max(name_w, body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, m.display_name.data(),
                                                  m.display_name.data() + m.display_name.size()).x);
  const float h = ui::kInteractHeight;
  // Only remembered while the list is drawn; the browser is started once the groups and IDs are
  // closed.
  std::string chosen;
  ImGui::PushID("library");
  for (std::uint8_t column = 0; column < 2; ++column) {
    if (column == 1) ImGui::SameLine(0, 28.0f);
    ImGui::BeginGroup();
    small_heading(column == 0 ? "ZDL" : "ZD2");
    gap(3.0f);
    for (const formats::ModelInfo& m : formats::model_table()) {
      // The flag compares as 0 or 1, so column 0 takes the ZDL models and column 1 the ZD2 models.
      if (m.zd2 != column) continue;
      // The Download buttons share one label, so the model index has to tell their IDs apart.
      ImGui::PushID(m.index);
      const ImVec2 row = ImGui::GetCursorPos();
      ImGui::SetCursorPosY(row.y + std::floor((h - body->FontSize) / 2));
      ui::text_label(m.display_name);
      ImGui::SetCursorPos({row.x + name_w + ImGui::GetStyle().ItemSpacing.x, row.y});
      if (library_covers(app, m.index)) check_mark(h);
      else if (download_button()) chosen = support_page_url(m.index);
      // The next row starts a fixed height below this one, whether a check mark or a button was
      // drawn. The empty Dummy makes the group grow to that point, and since it moves the cursor
      // itself, the position is set again after it.
      ImGui::SetCursorPos({row.x, row.y + h + ImGui::GetStyle().ItemSpacing.y});
      ImGui::Dummy({0, 0});
      ImGui::SetCursorPos({row.x, row.y + h + ImGui::GetStyle().ItemSpacing.y});
      ImGui::PopID();
    }
    ImGui::Dummy({0, 0});
    ImGui::EndGroup();
  }
  ImGui::PopID();
  if (!chosen.empty()) open_in_browser(chosen);
}

void settings_page(App& app) {
  // Header: the wordmark and the build number.
  ImGui::BeginGroup();
  ui::draw_wordmark();
  ImGui::SameLine(0, 8.0f);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2.0f);
  ui::text_label(std::string("Build: ") + build_number(), ui::TextStyle::Body, 2);
  ImGui::EndGroup();
  gap(14.0f);
  tempo_section(app);
  gap(14.0f);
  import_button(app);
  gap(14.0f);
  library_list(app);
  gap(14.0f);
  // Comes last, so nothing else on the page is drawn from state that clearing has just reset.
  clear_data_button(app);
}

void welcome_screen(App& app) {
  ui::draw_wordmark();
  gap(6.0f);
  ui::text_label("Welcome to Quimbo", ui::TextStyle::Button, 3);
  gap(6.0f);
  ui::text_label("To begin, import one or more updater zips:");
  gap(10.0f);
  import_button(app);
  gap(14.0f);
  library_list(app);
}

}  // namespace quimbo::app
