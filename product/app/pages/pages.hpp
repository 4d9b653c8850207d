// The pages of the main window and the central panel that shows them: Patch, Add effect,
// Presets, Settings and the welcome screen. Pages keep nothing between frames; their filters and
// cached lists are fields of App.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "import/catalog.hpp"

namespace quimbo::app {

// ---- the central panel --------------------------------------------------------------------

// Fills the central area from App.screen and applies the action the shown page reported.
void central_panel(App& app);

// The width of the left column of every patch row: the widest catalogue name of the rack's rows
// (body text), at least 4 x the interact height + 6; plus 6.
float patch_header_width(const App& app);

// Adds catalogue entry INDEX as the rack's last row and starts its preparation (the Add effect
// page's action): change sequence, busy record with the rack before, preparation, save, Patch.
void add_effect_action(App& app, std::uint64_t index);
// The rest of a preset choice, after the Presets page made the preset's rows the rack.
void preset_action(App& app);

// ---- Patch page ---------------------------------------------------------------------------

// Draws the volume row and one row per rack effect; true when the patch changed.
bool patch_page(App& app, float header_width);
// A notice centred both ways: "No effects" on the Patch page, "Patch full" on Add effect.
void centred_notice(std::string_view text);

// The value text under a knob for VALUE: its display-map text, its enum text, the tempo and
// note forms, or the number plus the display offset.
std::string knob_value_text(const import::Knob& knob, float value);

// The volume knob's record: "Volume", 0..120, starting at 100.
import::Knob volume_knob();

// ---- Add effect page ----------------------------------------------------------------------

// The patch's format from the rack's first row (2 without one); a switch resets the filters.
void update_patch_kind(App& app);
// The Add effect page; the catalogue index of the effect clicked in this frame, or none.
std::optional<std::uint64_t> add_effect_page(App& app);
// Recomputes the Name column's list when a filter changed (step one of the page's list).
void refresh_picker_matches(App& app);
// One entry against the filters, with T the trimmed lower-case name filter.
bool picker_filter(const App& app, const import::CatalogEntry& entry, std::string_view t);

// ---- Presets page -------------------------------------------------------------------------

// The Presets page; true when a preset was chosen (its rows are then the rack, its volume the
// patch volume and the status is busy preparing it).
bool presets_page(App& app);
bool preset_filter(const App& app, const Preset& preset, std::string_view lower_text);
// The effect format of a pedal model: 0 ZDL, 1 ZD2.
std::uint8_t model_format(std::uint8_t model);

// ---- Settings page and welcome screen -----------------------------------------------------

void settings_page(App& app);
void welcome_screen(App& app);
// The pedal list: ZDL and ZD2 columns, a check mark for each model the library covers, else a
// "Download" button that opens the model's support page.
void library_list(App& app);
// "Import updater zips (Windows/Mac)": the file dialog, then an import when none runs.
void import_button(App& app);

// The support page of a pedal model (0..14).
std::string support_page_url(std::uint8_t model);
// Opens URL in the default browser: xdg-open started without a shell; failures are ignored.
void open_in_browser(const std::string& url);

// The build number shown on the Settings page.
const char* build_number();

// True while a background job runs (the data cannot be cleared then).
bool any_worker_runs(const App& app);
// Removes the store, patch.json, settings.json and palette.json from the data folder (which
// must end in Quimbo/WIP), opens a fresh store and resets the application state. An error text
// when something could not be done; what was done before it stays done.
std::expected<void, std::string> clear_app_data(App& app);
// The lines of the confirmation that asks before clearing.
std::string clear_app_data_question(const App& app);

}  // namespace quimbo::app
