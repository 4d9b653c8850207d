/*
 * Drives the application frame by frame on one App record: it collects finished background jobs,
 * sorts dropped files, starts work that is due and draws one screen. A patch change goes through
 * run_change, which raises the revision and sets needs_render; maybe_start_render turns that into
 * a render job or a dry clip, and poll_render plays a result only if its revision is still
 * current. Preparing a loose effect keeps the old rack and screen in the status record, so a
 * failed or cancelled preparation can put them back. app_new must come first, because the other
 * functions use app.playback without testing it.
 */
#include "app/app.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <thread>

#include <imgui.h>

#include "app/documents.hpp"
#include "app/jobs/worker_job.hpp"
#include "app/layout.hpp"
#include "import/effect_file.hpp"
#include "ui/fonts.hpp"

namespace quimbo::app {

const char* busy_title(BusyKind kind) {
  switch (kind) {
    case BusyKind::LoadingAudio: return "Loading audio";
    case BusyKind::PreparingEffect: return "Preparing effect...";
    case BusyKind::PreparingPreset: return "Preparing preset...";
    case BusyKind::NoLabel: break;
  }
  return "";
}

// From Idle the record is reset first, so no rollback payload appears. From another kind only the
// kind changes, so return_to, saved_rack and busy_kind survive.
void StatusRecord::mark_failed() {
  if (kind == Kind::Idle) {
    *this = StatusRecord{};
    kind = Kind::Failed;
    return;
  }
  kind = Kind::Failed;
}

void StatusRecord::mark_rendering() {
  if (kind == Kind::Idle) {
    *this = StatusRecord{};
    kind = Kind::Rendering;
    return;
  }
  kind = Kind::Rendering;
}

App::~App() {
  // Released in the order of declaration, library first and store last. Dropping a job drops
  // its receiving end; the worker is neither told to stop nor waited for. Dropping the audio
  // output stops its stream.
  library.reset();
  rack.clear();
  preset_list.clear();
  picker_matches.clear();
  input_clip.reset();
  playing_clip.reset();
  render_job.reset();
  warm_job.reset();
  status.become_idle();
  import_job.reset();
  queued_imports.clear();
  playback.reset();
  data_dir.reset();
  // The last prune of the native-code cache runs on a worker, which the process waits for
  // (bounded) at exit: the UI thread never waits on the disk. The root is taken here, so a root
  // set after this App (another App, a test) is not the one pruned.
  std::function<void()> last_prune;
  // Building the prune function may throw, and an exception must not leave a destructor.
  // last_prune then stays empty and no worker starts.
  try {
    if (services.native_cache_pruner) last_prune = services.native_cache_pruner();
  } catch (...) {
  }
  if (last_prune) {
    // Counted before the thread exists, so an exit right after this cannot miss the worker. Each
    // path below gives the count back once: at the end of the thread, or in the catch when no
    // thread could be started.
    note_worker_started();
    try {
      // The thread is detached and outlives this App, so it captures only the prune function and
      // nothing of the App.
      std::thread([prune = std::move(last_prune)] {
        // A failure of the last prune loses nothing but the tidying; it must not end the process.
        try {
          prune();
        } catch (...) {
        }
        note_worker_finished();
      }).detach();
    } catch (const std::system_error&) {
      note_worker_finished();
    }
  }
}

// Fills in two services and leaves the others as Services makes them. The functions here test an
// optional service before calling it and fall back or report when it is empty.
Services builtin_services() {
  Services s;
  s.load_effect_file = [](std::string_view path, std::span<const std::uint8_t> bytes) {
    return import::load_effect_file(path, bytes);
  };
  s.open_audio = [] { return std::make_unique<SilentOutput>(); };
  return s;
}

std::optional<std::filesystem::path> data_folder() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME counts as unset. With "data" there and HOME=/home/u the result is
  // /home/u/.local/share/Quimbo/WIP; with "/x" it is /x/Quimbo/WIP.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / "Quimbo" / "WIP";
}

namespace {

// The result can be called without a test, because a missing service becomes a function that does
// nothing.
std::function<void()> repaint_of(const App& app) {
  return app.services.request_repaint ? app.services.request_repaint : [] {};
}

// Replaces app.import_job, so callers first make sure that none is running. With count_stored, the
// start-up run, a missing store or service is passed over silently; a user's import prints the
// reason.
void start_import(App& app, std::vector<std::filesystem::path> archives, bool count_stored) {
  if (!app.store || !app.services.start_import) {
    const std::string why = app.store ? "updater import is not available in this build" : app.store.error();
    if (!count_stored) std::fprintf(stderr, "quimbo: updater import: %s\n", why.c_str());
    return;
  }
  app.import_job = app.services.start_import(ImportRequest{std::move(archives), app.store->folder, count_stored, repaint_of(app)});
}

void start_warm(App& app, std::vector<PrepItem> items) {
  if (!app.services.start_warm) return;
  app.warm_job = app.services.start_warm(std::move(items), repaint_of(app));
}

// Sends a clip to the audio thread and makes it the playing one.
void play_clip(App& app, std::vector<float> samples) {
  // The clip is shared between app.playing_clip and the audio output, and const, so neither side
  // can change samples the other may be reading.
  auto clip = std::make_shared<const std::vector<float>>(std::move(samples));
  app.playing_clip = clip;
  // Ends the pending change: the next run_change reads the playing state afresh.
  app.needs_render = false;
  app.playback->send(std::move(clip));  // a refused clip is simply released
  app.playback->set_playing(app.resume_playing);
  app.status.become_idle();
}

// Has to run before become_idle, which clears return_to. An empty return_to leaves the screen as
// it is.
void return_to_saved_screen(App& app) {
  if (!app.status.idle() && app.status.return_to) app.screen = app.status.return_to;
}

// Takes at most one message and drops the job before acting on it, which frees maybe_start_render
// to start the next render in the same frame.
void poll_render(App& app) {
  if (!app.render_job) return;
  auto message = app.render_job->try_receive();
  if (!message) return;
  app.render_job.reset();
  const std::optional<std::uint64_t> r = app.render_in_flight;
  app.render_in_flight.reset();
  if (!message->has_value()) {
    app.status.mark_failed();
    // Records the revision that was rendered, not the current one. If revision 5 fails after a
    // change to 6, only 5 is blocked and 6 still gets its render.
    app.failed_revision = r;
    return;
  }
  RenderResult& result = **message;
  if (result.cancelled) {
    // A render cancelled by run_change belongs to a revision already left behind, so the status
    // stays as it is unless that revision is the one marked failed.
    if (r == app.failed_revision) app.status.mark_failed();
    return;
  }
  // A result for an older revision is dropped. needs_render is still set then, so the current
  // revision gets its own render.
  if (r && *r == app.revision) play_clip(app, std::move(result.samples));
}

void poll_warm(App& app) {
  if (!app.warm_job) return;
  // Leaves the message in the job until the preparation screen has been drawn once; app_update
  // sets shown. Without this a quick preparation would end before its screen appeared.
  const bool waits_for_screen = !app.status.idle() &&
                                (app.status.busy_kind == BusyKind::PreparingEffect ||
                                 app.status.busy_kind == BusyKind::PreparingPreset) &&
                                !app.status.shown;
  if (waits_for_screen) return;
  auto message = app.warm_job->try_receive();
  if (!message) return;
  app.warm_job.reset();
  // The order matters: the first two steps read saved_rack and return_to from the status, and
  // become_idle then erases both.
  auto roll_back = [&] {
    restore_saved_rack(app);
    return_to_saved_screen(app);
    app.status.become_idle();
  };
  if (!message->has_value()) return roll_back();
  const WarmReport& report = **message;
  if (report.cancelled) {
    // Blocks a render of the abandoned revision. If a saved rack is put back, run_change clears
    // the mark again and the old rack may render.
    app.failed_revision = app.revision;
    return roll_back();
  }
  if (report.failed > 0) return roll_back();
  // Going idle drops the saved rack, so the change can no longer be rolled back. With the warm job
  // gone, the render it held up can start.
  app.status.become_idle();
}

void poll_import(App& app) {
  if (!app.import_job) return;
  auto message = app.import_job->try_receive();
  if (!message) return;
  app.import_job.reset();
  if (!message->has_value()) {
    std::fprintf(stderr, "quimbo: updater import: %s\n", message->error().c_str());
    return;
  }
  ImportOutcome& outcome = **message;
  if (outcome.cancelled || !outcome.library) return;
  install_library(app, std::move(*outcome.library));
  // Rack rows hold positions in the catalogue, so the rack is read again from the saved patch
  // against the catalogue just installed.
  RestoredPatch restored = restore_patch(app.data_dir, app.library->catalog);
  app.rack = std::move(restored.rack);
  app.volume_percent = restored.volume;
  // Not saved, because the rack and volume have just come from the saved patch.
  run_change(app, false);
  if (outcome.count != 0) app.screen = app.rack.empty() ? Page::Presets : Page::Patch;
  if (outcome.imported) {
    std::vector<PrepItem> items;
    items.reserve(app.library->catalog.size());
    for (std::size_t i = 0; i < app.library->catalog.size(); ++i) items.push_back({i, app.library->catalog[i]});
    start_warm(app, std::move(items));
  }
}

// Starts the render of the current revision when it is due (or plays the input dry).
void maybe_start_render(App& app) {
  // One render at a time: a cancelled job still occupies render_job until poll_render has received
  // its message.
  if (!app.needs_render || !app.input_clip || app.render_job) return;
  const bool has_library = app.library.has_value();
  // A rack with effects waits for the warm job. An empty rack plays dry and needs no preparation.
  if (has_library && app.warm_job && !app.rack.empty()) return;
  // Without this test a failing revision would be tried again on each frame. run_change clears the
  // mark, so the next change gets a new attempt.
  if (app.failed_revision && *app.failed_revision == app.revision) return;
  if (!has_library || app.rack.empty()) {
    // Works on a copy, since input_clip stays the source for later renders. The volume is applied
    // here because no render job does it: at 50 percent the gain is 0.5 and a sample of 0.8
    // becomes 0.4.
    std::vector<float> dry = *app.input_clip;
    const float gain = static_cast<float>(app.volume_percent) / 100.0f;
    for (float& s : dry) s *= gain;
    app.render_in_flight.reset();
    app.failed_revision.reset();
    play_clip(app, std::move(dry));
    return;
  }
  if (!app.services.start_render) {
    app.failed_revision = app.revision;
    app.status.mark_failed();
    return;
  }
  RenderStart start;
  start.rows = app.rack;
  start.catalog = &app.library->catalog;
  start.config = LoadConfig{2'000'000, app.tempo_bpm, app.translate, true};
  start.input = *app.input_clip;
  start.volume_percent = app.volume_percent;
  start.request_repaint = repaint_of(app);
  auto job = app.services.start_render(std::move(start));
  if (!job) {
    app.failed_revision = app.revision;
    app.status.mark_failed();
    return;
  }
  app.playback->set_playing(false);  // the old clip pauses while the new one renders
  // Ties the job to the revision it was started for; poll_render compares this with app.revision,
  // which may have moved on by then.
  app.render_in_flight = app.revision;
  app.status.mark_rendering();
  app.render_job = std::move(*job);
}

// The guard holds the pointer position at which a preparation was cancelled. It lasts while the
// pointer stays on exactly that spot and goes once the pointer moves or has no valid position.
void forget_hover_guard(App& app) {
  if (!app.hover_guard) return;
  const ImVec2 pos = ImGui::GetIO().MousePos;
  const bool absent = !ImGui::IsMousePosValid(&pos);
  if (absent || pos.x != (*app.hover_guard)[0] || pos.y != (*app.hover_guard)[1]) app.hover_guard.reset();
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The text after the last dot of the file name, unless that dot starts the name.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // "a.tar.zip" gives "zip" and ".zip" gives nothing, while "name." gives an empty text rather
  // than nothing.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Adds a single dropped effect file to the catalogue and the rack, then has it prepared. File
// problems are reported on stderr; later refusals, such as a full rack or a known hash, return
// silently. The catalogue and rack stay untouched until all these tests have passed.
void loose_effect(App& app, const std::filesystem::path& path) {
  auto report = [&](const std::string& text) { std::fprintf(stderr, "quimbo: %s\n", text.c_str()); };
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return report("read " + path.string() + ": Is a directory");
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return report("read " + path.string() + ": " + ec.message());
  // Checked before reading, so an oversized file is never loaded into memory. The limit is 4 << 20
  // = 4194304 bytes, and a file of exactly that size is still accepted.
  if (size > kLooseEffectMaxBytes) {
    char buf[160];
    std::snprintf(buf, sizeof buf, " is %ju bytes; an effect module is at most %ju bytes, so it was not read",
                  size, static_cast<std::uintmax_t>(kLooseEffectMaxBytes));
    return report(path.string() + buf);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return report("read " + path.string() + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return report("read " + path.string() + ": read error");
  std::optional<import::CatalogEntry> entry =
      app.services.load_effect_file ? app.services.load_effect_file(path.string(), bytes) : std::nullopt;
  if (!entry)
    return report(path.string() +
                  " is not a loadable effect -- Quimbo reads .ZDL and .ZD2 files out of a Zoom updater .zip, and this is neither");
  if (!app.library || app.rack.size() >= kRackCapacity) return;
  auto& catalog = app.library->catalog;
  for (const auto& e : catalog)
    if (e.hash == entry->hash) return;
  const import::EffectFormat family = entry->id.format();
  // The first row sets the format for the rack, and a file of another format is refused. An empty
  // rack accepts either.
  if (!app.rack.empty() && app.rack.front().effect_index < catalog.size() &&
      catalog[app.rack.front().effect_index].id.format() != family)
    return;
  // A loose file takes its world and library from the first catalogue entry of the same format
  // that has a world. Without such an entry it cannot be added.
  const import::CatalogEntry* donor = nullptr;
  for (const auto& e : catalog)
    if (e.id.format() == family && e.world) {
      donor = &e;
      break;
    }
  if (!donor) return;
  entry->world = donor->world;
  entry->library = donor->library;
  std::vector<float> knobs = knob_initial_values(entry->knobs);
  Rack saved = app.rack;
  // The size before push_back is the new entry's position: with 40 entries it gets index 40. The
  // knob values are worked out above because entry is moved from on the next line.
  const std::uint64_t index = catalog.size();
  catalog.push_back(std::move(*entry));
  app.picker_matches_valid = false;  // the catalogue grew
  const import::CatalogEntry copy = catalog[index];
  (void)rack_insert(app.rack, index, cost_weight_of(copy), std::move(knobs));
  run_change(app, false);
  // Must come before the screen is set to Patch below, since app.screen is stored here as the
  // screen to return to.
  app.status = StatusRecord{StatusRecord::Kind::Busy, app.screen, std::move(saved), false, BusyKind::PreparingEffect};
  start_warm(app, {PrepItem{index, copy}});
  // Writes the new rack before the preparation has finished; a rollback saves the old rack over it
  // through restore_saved_rack.
  save_app_patch(app);
  app.screen = Page::Patch;
}

}  // namespace

// Goes by the extension alone, in either case, so "Take.WAV" counts. The contents are not looked
// at.
bool is_audio_file(const std::filesystem::path& path) {
  static const char* const kAudio[] = {"wav", "mp3", "flac", "ogg", "m4a", "aac"};
  const auto ext = extension_of(path);
  if (!ext) return false;
  const std::string e = lower_ascii(*ext);
  for (const char* a : kAudio)
    if (e == a) return true;
  return false;
}

void save_app_patch(App& app) {
  (void)save_patch(app.data_dir, app.library ? &*app.library : nullptr, app.rack, app.volume_percent);
}

void run_change(App& app, bool with_save) {
  // Only the first change of a series records whether sound was playing. This function stops
  // playback, so a second change before the new clip arrives would otherwise record false and the
  // sound would not resume.
  if (!app.needs_render) app.resume_playing = app.playback->playing();
  ++app.revision;
  app.failed_revision.reset();
  app.needs_render = true;
  app.playing_clip.reset();
  app.playback->set_playing(false);
  // Only asks the worker to stop; the job stays in place until poll_render receives its last
  // message.
  if (app.render_job) app.render_job->cancel();
  if (with_save) save_app_patch(app);
}

// Moves the saved rack out and clears it, so a second call returns false. It leaves the rest of
// the status alone, so callers can still read return_to afterwards.
bool restore_saved_rack(App& app) {
  if (app.status.idle() || !app.status.saved_rack) return false;
  app.rack = std::move(*app.status.saved_rack);
  app.status.saved_rack.reset();
  run_change(app, true);
  return true;
}

Preset preset_of(const import::FactoryPreset& preset, const std::vector<import::CatalogEntry>& catalog) {
  Preset out{preset.name, {}, static_cast<std::uint8_t>(preset.model), preset.volume};
  out.rows.reserve(preset.rack.size());
  for (const import::PresetRow& r : preset.rack) {
    RackRow row{false, {}, r.knobs, r.effect_index, r.cost_weight, r.enabled};
    // A stored setting can decode to more than the knob's largest value; the rack holds only
    // values the knob can show.
    if (r.effect_index < catalog.size()) {
      const auto& knobs = catalog[r.effect_index].knobs;
      // With a largest value of 100, a stored 130 becomes 100. Knobs without a maximum keep their
      // value, as do rows whose effect_index lies outside the catalogue.
      for (std::size_t k = 0; k < row.knobs.size() && k < knobs.size(); ++k)
        if (knobs[k].max && row.knobs[k] > static_cast<float>(*knobs[k].max)) row.knobs[k] = *knobs[k].max;
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// The presets are converted while the library is still whole, before it is moved into the App. The
// rack is not touched, so the caller must replace rows that refer to the old catalogue.
void install_library(App& app, Library library) {
  app.preset_list.clear();
  for (const import::FactoryPreset& p : library.presets)
    app.preset_list.push_back(preset_of(p, library.catalog));
  app.library = std::move(library);
  // The matches were positions into the old catalogue: derive them again on the next frame.
  app.picker_matches.clear();
  app.picker_matches_text.clear();
  app.picker_matches_valid = false;
}

void start_user_import(App& app, std::vector<std::filesystem::path> archives) {
  if (app.import_job || archives.empty()) return;
  start_import(app, std::move(archives), false);
}

void decode_clip(App& app, const std::filesystem::path& path) {
  if (!app.services.decode_audio) {
    std::fprintf(stderr, "quimbo: %s: audio decoding is not available in this build\n", path.string().c_str());
    return;
  }
  // Decodes to the output's sample rate during this call, so app.playback must already exist.
  auto samples = app.services.decode_audio(path, app.playback->sample_rate());
  if (!samples) return;  // the decoder's text is discarded; nothing changes
  app.input_clip = std::move(*samples);
  run_change(app, false);
  app.status = StatusRecord{StatusRecord::Kind::Busy, app.screen, std::nullopt, false, BusyKind::LoadingAudio};
}

// Audio files are decoded first, in drop order, and the last one that decodes stays as the input.
// Archives only join the queue, and the loose effects come last: a.wav, b.ZIP, c.zd2, d.wav runs
// as a, d, queue b, then c.
void handle_dropped_files(App& app) {
  if (app.dropped.empty()) return;
  std::vector<std::filesystem::path> dropped = std::move(app.dropped);
  app.dropped.clear();
  for (const auto& p : dropped)
    if (is_audio_file(p)) decode_clip(app, p);
  std::vector<std::filesystem::path> loose;
  for (const auto& p : dropped) {
    if (is_audio_file(p)) continue;
    const auto ext = extension_of(p);
    if (ext && ext->size() == 3 && lower_ascii(*ext) == "zip") app.queued_imports.push_back(p);
    else loose.push_back(p);
  }
  for (const auto& p : loose) loose_effect(app, p);
}

std::unique_ptr<App> app_new(Services services, std::optional<std::string> argument) {
  ui::install_fonts();
  auto app = std::make_unique<App>();
  app->services = std::move(services);
  app->data_dir = data_folder();
  // Only the exact text "off" turns translation off; "OFF" or "0" leaves it on.
  if (const char* jit = std::getenv("QUIMBO_JIT"); jit && std::string_view(jit) == "off") app->translate = false;
  if (!app->data_dir) {
    app->store = std::unexpected(std::string(kNoDataFolder));
  } else {
    if (app->services.set_native_cache_root) app->services.set_native_cache_root(*app->data_dir / "native");
    if (app->services.open_store) {
      app->store = app->services.open_store(*app->data_dir / "store");
    } else {
      app->store = std::unexpected(std::string("the content store is not available in this build"));
    }
    if (app->store) start_import(*app, {}, true);
    app->tempo_bpm = load_settings(app->data_dir);
  }
  app->playback = app->services.open_audio ? app->services.open_audio() : nullptr;
  // Guarantees an output, if only a silent one, before decode_clip below asks for its sample rate.
  if (!app->playback) app->playback = std::make_unique<SilentOutput>();
  if (argument) decode_clip(*app, *argument);
  return app;
}

void app_update(App& app) {
  ui::install_fonts();
  forget_hover_guard(app);
  app.playback->release_returned();
  poll_render(app);
  poll_warm(app);
  poll_import(app);
  handle_dropped_files(app);

  // Queued archives wait until no render, warm or import job is left, then go together into one
  // import.
  if (!app.render_job && !app.warm_job && !app.import_job && !app.queued_imports.empty()) {
    std::vector<std::filesystem::path> archives = std::move(app.queued_imports);
    app.queued_imports.clear();
    start_import(app, std::move(archives), false);
  }
  // The import screen replaces the rest of the frame, so no render starts meanwhile. Once
  // cancelling has been requested the normal pages return, although the job lives on until
  // poll_import gets its message.
  if (app.import_job && !app.import_job->cancel_requested()) {
    if (draw_import_screen(app) && app.import_job) app.import_job->cancel();
    return;
  }
  maybe_start_render(app);
  if (!app.status.idle() &&
      (app.status.busy_kind == BusyKind::PreparingEffect || app.status.busy_kind == BusyKind::PreparingPreset) &&
      app.warm_job) {
    const bool cancel = draw_preparation_screen(app);
    if (cancel) {
      app.playback->set_playing(false);
      // Set before the rack is restored, because run_change clears it. If there is no saved rack
      // the mark stays and the cancelled revision is not rendered.
      app.failed_revision = app.revision;
      // Dropping a job does not tell its worker to stop, so both are cancelled before they are
      // released.
      if (app.render_job) app.render_job->cancel();
      if (app.warm_job) app.warm_job->cancel();
      app.render_job.reset();
      app.warm_job.reset();
      if (restore_saved_rack(app) && app.status.return_to) app.screen = app.status.return_to;
      const ImVec2 pos = ImGui::GetIO().MousePos;
      if (ImGui::IsMousePosValid(&pos)) app.hover_guard = std::array<float, 2>{pos.x, pos.y};
      else app.hover_guard.reset();
      app.status.become_idle();
    } else {
      // Lets poll_warm take the result from the next frame on.
      app.status.shown = true;
    }
    // Asks for another frame, so the job is polled again even when no input arrives.
    repaint_of(app)();
    return;
  }
  draw_layout(app);
}

}  // namespace quimbo::app
