// The whole state of the running application and its per-frame update.
//
// App lives on the UI thread from app_new (before the first frame) until the window closes;
// app_update is called once per frame inside an ImGui frame and is the only code that reads or
// changes it. Background work is reached through the Services record (app/services.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/library.hpp"
#include "app/services.hpp"

namespace quimbo::app {

enum class Page : std::uint8_t { Patch = 0, AddEffect = 1, Presets = 2, Settings = 3 };

enum class BusyKind : std::uint8_t { LoadingAudio = 0, PreparingEffect = 1, PreparingPreset = 2, NoLabel = 3 };
const char* busy_title(BusyKind kind);  // "Loading audio", "Preparing effect...", ...

// What the application is busy with. Busy, Rendering and Failed carry the payload, which is
// kept when one of them turns into another; Idle carries none.
struct StatusRecord {
  enum class Kind : std::uint8_t { Idle, Busy, Rendering, Failed } kind = Kind::Idle;
  std::optional<Page> return_to;
  std::optional<Rack> saved_rack;
  bool shown = false;
  BusyKind busy_kind = BusyKind::NoLabel;

  bool idle() const { return kind == Kind::Idle; }
  void become_idle() { *this = StatusRecord{}; }
  void mark_failed();
  void mark_rendering();
};

// One factory preset of the library, as the Presets page offers it.
struct Preset {
  std::string name;
  std::vector<RackRow> rows;
  std::uint8_t model = 15;
  std::uint8_t volume = 100;
};

// The most a dropped loose effect file may hold; real modules are far smaller.
inline constexpr std::uintmax_t kLooseEffectMaxBytes = 4u << 20;

struct App {
  Services services;

  // Released in this order when the App goes.
  std::optional<Library> library;
  Rack rack;
  std::vector<Preset> preset_list;
  std::string picker_matches_text;
  std::vector<std::uint64_t> picker_matches;  // catalogue indices the Add effect page lists
  bool picker_matches_valid = false;
  std::uint8_t picker_kind = 2, patch_kind = 2, picker_model = 15, picker_category = 16;
  std::string picker_text, presets_text;
  std::uint8_t presets_kind = 2, presets_model = 15;
  std::optional<std::vector<float>> input_clip;
  Clip playing_clip;
  std::unique_ptr<RenderJob> render_job;
  std::unique_ptr<WarmJob> warm_job;
  StatusRecord status;
  std::unique_ptr<ImportJob> import_job;
  std::vector<std::filesystem::path> queued_imports;
  std::unique_ptr<AudioOutput> playback;
  std::optional<std::filesystem::path> data_dir;
  std::expected<StoreHandle, std::string> store = std::unexpected(std::string());

  std::optional<Page> screen;  // none: the welcome screen
  std::optional<std::uint64_t> render_in_flight;
  std::optional<std::uint64_t> failed_revision;
  std::uint64_t revision = 0;
  bool needs_render = false;
  bool resume_playing = false;
  std::optional<std::array<float, 2>> hover_guard;
  std::uint32_t tempo_bpm = 100;
  std::uint8_t volume_percent = 100;
  // Renders run the effects translated; QUIMBO_JIT=off in the environment turns it off (the
  // interpreter alone gives the same samples, only slower).
  bool translate = true;

  // Files dropped on the window since the last frame, in drop order (filled by the window).
  std::vector<std::filesystem::path> dropped;

  ~App();
};

// The data folder: $XDG_DATA_HOME when set and absolute, else $HOME/.local/share, then
// Quimbo/WIP; none when neither gives a folder.
std::optional<std::filesystem::path> data_folder();
inline constexpr const char* kNoDataFolder = "this OS offers no application data directory";

// Builds the App before the first frame: fonts, data folder, native-code folder, store, the
// start-up import, settings, audio output, and the command-line audio file. Never fails.
std::unique_ptr<App> app_new(Services services, std::optional<std::string> argument);

// One frame, inside an ImGui frame (between NewFrame and Render).
void app_update(App& app);

// The change sequence every change of the patch runs; WITH_SAVE ends it with save_patch.
void run_change(App& app, bool with_save = true);

// Puts the rack saved before a change back (once); true when it did.
bool restore_saved_rack(App& app);

// A factory preset as the Presets page offers it: its rows with knob values above a knob's
// largest value brought down to it.
Preset preset_of(const import::FactoryPreset& preset, const std::vector<import::CatalogEntry>& catalog);

// Makes a new library the installed one. Everything that held positions into the old
// catalogue (the Add effect page's matches) is derived again.
void install_library(App& app, Library library);

// Writes patch.json from the rack and the volume (discarding a failure).
void save_app_patch(App& app);

// Sorts and handles the files in app.dropped (audio, archives, loose effect modules).
void handle_dropped_files(App& app);

bool is_audio_file(const std::filesystem::path& path);

// Starts an import of ARCHIVES unless an import job exists (the import buttons).
void start_user_import(App& app, std::vector<std::filesystem::path> archives);

// Loads an audio file as the input clip (the top bar's "Load audio file" and the command line).
void decode_clip(App& app, const std::filesystem::path& path);

}  // namespace quimbo::app
