// The window's areas: the top bar strip, the tab strip and the central area, or a progress
// screen alone. Everything is drawn from App state every frame; nothing is kept here.
#pragma once

#include <string>

#include "app/app.hpp"

namespace quimbo::app {

inline constexpr float kWindowWidth = 608.0f;
inline constexpr float kWindowHeight = 540.0f;

// The ordinary layout: top bar, tabs and page while a page is selected, else the welcome screen.
void draw_layout(App& app);
// The import screen alone; true when its Cancel was clicked.
bool draw_import_screen(App& app);
// The preparation screen alone; true when its Cancel was clicked.
bool draw_preparation_screen(App& app);

// The texts of the progress lines and the top bar's readouts.
std::string import_progress_line(const ImportProgressView& p);
std::string warm_progress_line(const WarmProgressView& p);  // empty while index is 0
std::string render_progress_text(const RenderProgressView& p);
std::string suggested_wav_name(long long unix_seconds);
// The digits before the point of a length shown with one decimal (at least 1).
int length_digits(float seconds);
// A vertical gap of max((available - content) / 2, 20), rounded to 1/32 point.
float centring_gap(float available, float content);

}  // namespace quimbo::app
