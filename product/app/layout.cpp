/*
 * Draws one frame of the window with Dear ImGui. draw_layout stacks its areas downwards: a strip's
 * height is computed before its window opens and then added to y, which places the next area. The
 * import and preparation screens fill the window by themselves and only return the Cancel click,
 * so acting on it is the caller's part. The functions that make texts, digit counts and gaps call
 * no ImGui and depend on their arguments alone.
 */
#include "app/layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/pages/pages.hpp"
#include "ui/fonts.hpp"
#include "ui/icon.hpp"
#include "ui/logo.hpp"
#include "ui/widgets.hpp"

namespace quimbo::app {

namespace {

using ui::palette_u32;

// Areas stay where they are put, leave nothing in ImGui's settings file and keep their stacking
// order when clicked.
constexpr ImGuiWindowFlags kAreaFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// Space around a strip's content in points: top and bottom enter its height, left and top place
// its first item.
struct Margin {
  float left, right, top, bottom;
};

// The horizontal margin that, with the button padding, makes 12 points: 8 with this style.
float margin_m() { return std::max(12.0f - ui::kButtonPadX, 0.0f); }

// Opens an area window at Y spanning the width; HEIGHT 0 means "the rest of the window".
void begin_area(const char* id, float y, float height, int fill) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos({0, y});
  // At least 1 point high even when y is at or below the window's bottom, because ImGui takes a
  // size of 0 as a request to fit the content.
  ImGui::SetNextWindowSize({display.x, height > 0 ? height : std::max(display.y - y, 1.0f)});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(palette_u32(fill)));
  ImGui::Begin(id, nullptr, kAreaFlags | (height > 0 ? ImGuiWindowFlags_NoScrollbar : 0));
  // Begin has already used the padding, border and background, so they are popped here and do not
  // reach the area's content. The caller must still call ImGui::End.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

// A strip: an area whose height is its content's (one row of the interaction height) plus its
// top and bottom margins, at least 20 points. Returns the strip's height.
float strip_height(const Margin& m) { return std::max(m.top + ui::kInteractHeight + m.bottom, 20.0f); }

std::string fmt1(float v) {
  // The largest float prints 39 digits before the point, which with sign, point, decimal and
  // terminator makes 43 bytes.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(v));
  return buf;
}

// Right-aligns the position in a box wide enough for the length, so the " / length s" part stands
// still while the position counts up. With a length of 123.4 the box holds three digits, a point
// and one decimal, and a position of 7.0 leaves the first two places blank.
void position_readout(float position, float length) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, ui::kItemGapY});
  ImFont* body = ui::style_font(ui::TextStyle::Body);
  // Digits may differ in width, so the widest one sizes the box.
  float digit_w = 0;
  for (char d = '0'; d <= '9'; ++d) {
    const char s[2] = {d, 0};
    digit_w = std::max(digit_w, body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, s).x);
  }
  const float point_w = body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, ".").x;
  const float box = static_cast<float>(length_digits(length)) * digit_w + point_w + digit_w;
  const std::string pos = fmt1(std::clamp(position, 0.0f, length));
  const float pos_w = body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, pos.c_str()).x;
  const float x0 = ImGui::GetCursorPosX();
  const float y0 = ImGui::GetCursorPosY();
  ImGui::SetCursorPos({x0 + box - pos_w, y0 + std::floor((ui::kInteractHeight - body->FontSize) / 2)});
  ui::text_label(pos);
  ImGui::SameLine(x0 + box, 0);
  ImGui::SetCursorPosY(y0 + std::floor((ui::kInteractHeight - body->FontSize) / 2));
  ui::text_label(" / " + fmt1(length) + " s");
  ImGui::PopStyleVar();
}

// The play/stop square: a pause glyph while playing, a play glyph otherwise.
void play_toggle(App& app) {
  const bool p = app.playback->playing();
  // Playback needs an open stream and a clip, with no render due or running.
  const bool enabled = app.playback->has_stream() && app.playing_clip && !app.needs_render && !app.render_job;
  const float h = ui::kInteractHeight;
  bool clicked = false;
  if (enabled) clicked = ImGui::InvisibleButton("##play", {h, h});
  else ImGui::Dummy({h, h});
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const int fill = enabled && p ? 3 : 0;
  const int border = enabled && hovered ? 3 : 2;
  const int glyph = !enabled ? 2 : (p ? 0 : 3);
  dl->AddRectFilled(a, b, palette_u32(fill));
  // Half a point inwards, the one-point border lies wholly inside the square.
  dl->AddRect({a.x + 0.5f, a.y + 0.5f}, {b.x - 0.5f, b.y - 0.5f}, palette_u32(border), 0, 0, 1.0f);
  const ImVec2 c = {(a.x + b.x) / 2, (a.y + b.y) / 2};
  if (p) {
    // Two bars of 0.12h and a gap of 0.1h span 0.34h, so starting 0.17h left of the centre centres
    // the pair.
    const float w = 0.12f * h, tall = 0.4f * h, gap = 0.1f * h, left = c.x - 0.17f * h;
    dl->AddRectFilled({left, c.y - tall / 2}, {left + w, c.y + tall / 2}, palette_u32(glyph));
    dl->AddRectFilled({left + w + gap, c.y - tall / 2}, {left + 2 * w + gap, c.y + tall / 2}, palette_u32(glyph));
  } else {
    const float r = 0.22f * h;
    dl->AddTriangleFilled({c.x - 0.65f * r, c.y - r}, {c.x + r, c.y}, {c.x - 0.65f * r, c.y + r}, palette_u32(glyph));
  }
  if (enabled && hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ui::note_item(ui::ItemKind::Toggle, p ? "pause" : "play", a, b, enabled);
  if (clicked) app.playback->set_playing(!p);
}

void top_bar(App& app) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {18.0f, ui::kItemGapY});
  // Nothing happens when the service is not set or the chooser returns no path.
  if (ui::outline_button(true, "Load audio file").clicked && app.services.choose_audio_file) {
    if (auto path = app.services.choose_audio_file()) decode_clip(app, *path);
  }
  ImGui::SameLine();
  if (ui::outline_button(static_cast<bool>(app.playing_clip), "Save WAV").clicked && app.playing_clip &&
      app.services.choose_wav_path) {
    // std::time returns -1 on failure, which would put a minus sign in the name; 0 is used
    // instead.
    const long long now = std::max<long long>(static_cast<long long>(std::time(nullptr)), 0);
    if (auto path = app.services.choose_wav_path(suggested_wav_name(now)); path && app.services.write_wav)
      (void)app.services.write_wav(*path, *app.playing_clip, app.playback->sample_rate());
  }
  ImGui::SameLine();
  const bool p = app.playback->playing();
  play_toggle(app);
  if (app.render_job) {
    ImGui::SameLine();
    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(y + std::floor((ui::kInteractHeight - ui::kTextSize) / 2));
    ui::text_label(render_progress_text(app.render_job->progress()));
  } else if (app.playing_clip) {
    // A sample rate of 0 counts as 1, which keeps the divisions below defined.
    const float rate = static_cast<float>(std::max<std::uint32_t>(app.playback->sample_rate(), 1));
    const float length = static_cast<float>(app.playback->length()) / rate;
    const float position = static_cast<float>(app.playback->playhead()) / rate;
    if (length > 0) {
      ImGui::SameLine();
      position_readout(position, length);
      // While playing, each frame asks for the next, so the readout follows the playhead without
      // any input.
      if (p && app.services.request_repaint) app.services.request_repaint();
    }
  }
  ImGui::PopStyleVar();
}

void page_tabs(App& app) {
  // The order must match the values of Page, because the index is compared with the screen and
  // cast to a Page on a click.
  static const char* const kTabs[] = {"Patch", "Add effect", "Presets", "Settings"};
  const float row_top = ImGui::GetCursorScreenPos().y;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) ImGui::SameLine(0, 18.0f);
    const bool selected = app.screen && static_cast<int>(*app.screen) == i;
    // Add effect is closed while the rack is full, since rack_insert would refuse the row.
    const bool enabled = !(i == 1 && app.rack.size() >= kRackCapacity);
    if (ui::row_label(kTabs[i], "", ui::RowStyle::Strong, selected, enabled, ui::RowFlow::Horizontal).clicked && enabled)
      app.screen = static_cast<Page>(i);
  }
  const float y = row_top + ui::kInteractHeight + 1.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The window's clip rectangle, not the cursor, gives the line its ends, so it runs past the
  // strip's margins.
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  dl->AddLine({clip.Min.x, y + 0.5f}, {clip.Max.x, y + 0.5f}, palette_u32(3), 1.0f);
}

void spinner_title_block(const char* title) {
  ui::centre_next(28.0f);
  ui::spinner(28.0f);
  // ImGui adds the item gap before and after the dummy, so taking off two gaps leaves 12 points in
  // all between spinner and title.
  ImGui::Dummy({0, 12.0f - ui::kItemGapY * 2});
  ImFont* heading = ui::style_font(ui::TextStyle::Heading);
  ui::centre_next(heading->CalcTextSizeA(heading->FontSize, FLT_MAX, 0, title).x);
  ui::heading_label(title);
}

void centred_label(const std::string& text) {
  ImFont* body = ui::style_font(ui::TextStyle::Body);
  ui::centre_next(body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, text.c_str()).x);
  ui::text_label(text);
}

bool centred_cancel(bool enabled) {
  ImFont* bold = ui::style_font(ui::TextStyle::Button);
  // Measured in the button font with the padding of both sides, as the width must be known before
  // the button is drawn.
  ui::centre_next(bold->CalcTextSizeA(bold->FontSize, FLT_MAX, 0, "Cancel").x + 2 * ui::kButtonPadX);
  return ui::outline_button(enabled, "Cancel").clicked;
}

}  // namespace

std::string import_progress_line(const ImportProgressView& p) {
  switch (p.stage) {
    case ImportProgressView::Stage::Checking: return "Checking updater archives\u2026";
    case ImportProgressView::Stage::Importing: return "Importing " + p.name + "\u2026";
    case ImportProgressView::Stage::Updating: return "Updating the effect and preset lists\u2026";
  }
  return {};
}

std::string warm_progress_line(const WarmProgressView& p) {
  if (p.index == 0) return {};
  // A single effect needs no count; the second of five adds "(2 of 5)".
  if (p.total == 1) return "Preparing effect " + p.name + "...";
  return "Preparing effect " + p.name + " (" + std::to_string(p.index) + " of " + std::to_string(p.total) + ")...";
}

std::string render_progress_text(const RenderProgressView& p) {
  // A total of 0 shows 0%, and 512 of 2048 frames shows 25%. The cap keeps the text from passing
  // 100%.
  const float pct = p.total == 0 ? 0.0f : std::min(static_cast<float>(p.done) / static_cast<float>(p.total), 1.0f) * 100.0f;
  char buf[48];
  std::snprintf(buf, sizeof buf, "Rendering... %.0f%%", static_cast<double>(pct));
  return buf;
}

std::string suggested_wav_name(long long unix_seconds) { return "quimbo_" + std::to_string(unix_seconds) + ".wav"; }

int length_digits(float seconds) {
  // Counts in rounded tenths so that the digits agree with the printed text: 9.96 becomes 100
  // tenths, three digits less the decimal, hence 2 as in "10.0". Below 100 tenths the answer is 1,
  // because 0.5 is 5 tenths and would otherwise give 0.
  const auto t = static_cast<unsigned long long>(std::round(std::max(seconds, 0.0f) * 10.0f));
  if (t < 100) return 1;
  return static_cast<int>(std::to_string(t).size()) - 1;
}

float centring_gap(float available, float content) {
  // 540 available and 160 of content give 190; 180 available would give 10, so the minimum of 20
  // applies.
  const float gap = std::max((available - content) / 2.0f, 20.0f);
  return std::round(gap * 32.0f) / 32.0f;
}

bool draw_import_screen(App& app) {
  begin_area("##central", 0, 0, 0);
  // 160 stands for the height of the content below. One item gap comes off because ImGui adds it
  // after the dummy.
  ImGui::Dummy({0, centring_gap(ImGui::GetContentRegionAvail().y, 160.0f) - ui::kItemGapY});
  spinner_title_block("Importing updaters...");
  ImGui::Dummy({0, 6.0f - ui::kItemGapY * 2});
  bool cancel = false;
  if (app.import_job) {
    centred_label(import_progress_line(app.import_job->progress()));
    ImGui::Dummy({0, 14.0f - ui::kItemGapY * 2});
    // Cancel is disabled once a cancel was requested, so it cannot be clicked twice for one job.
    cancel = centred_cancel(!app.import_job->cancel_requested());
  }
  ImGui::End();
  return cancel;
}

bool draw_preparation_screen(App& app) {
  begin_area("##central", 0, 0, 0);
  ImGui::Dummy({0, centring_gap(ImGui::GetContentRegionAvail().y, 120.0f) - ui::kItemGapY});
  spinner_title_block(busy_title(app.status.busy_kind));
  if (app.warm_job) {
    const std::string line = warm_progress_line(app.warm_job->progress());
    // With no text yet, the gap above the line is left out too.
    if (!line.empty()) {
      ImGui::Dummy({0, 6.0f - ui::kItemGapY * 2});
      centred_label(line);
    }
  }
  ImGui::Dummy({0, 14.0f - ui::kItemGapY * 2});
  const bool cancel = centred_cancel(true);
  ImGui::End();
  return cancel;
}

void draw_layout(App& app) {
  float y = 0;
  if (app.screen) {
    const float m = margin_m();
    const Margin top{6, m, 6, 6};
    const float h = strip_height(top);
    begin_area("##top_bar", y, h, 1);
    ImGui::SetCursorPos({top.left, top.top});
    top_bar(app);
    ImGui::End();
    y += h;
    // top_bar can change App, so the screen is tested again before the tabs are drawn.
    if (app.screen) {
      const Margin tabs{m + 4, m, 8, 6};
      const float th = strip_height(tabs);
      begin_area("##tab_strip", y, th, 0);
      ImGui::SetCursorPos({tabs.left, tabs.top});
      page_tabs(app);
      ImGui::End();
      y += th;
    }
  }
  begin_area("##central", y, 0, 0);
  // Comes after page_tabs, so a tab clicked in this frame is already the selected screen here.
  central_panel(app);
  ImGui::End();
}

}  // namespace quimbo::app
