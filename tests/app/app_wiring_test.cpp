// The App with the real services: the import worker over the content store, the decoder, the
// WAV writer and the audio output, driven frame by frame in a headless context. There is no
// audio device here; a device double running at 48 kHz stands in where the rate matters.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "app/clip/wav.hpp"
#include "app/documents.hpp"
#include "app/worker_services.hpp"
#include "app_fakes.hpp"
#include "import/store/content_store.hpp"
#include "shared_data.hpp"
#include "emu/translate_hook/native_cache.hpp"
#include "translate/cache/native_cache.hpp"
#include "translate/cache/pack_files.hpp"
#include "ui/headless.hpp"

extern char** environ;

namespace {

using namespace quimbo::app;
using quimbo::ui::Headless;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The application's services, with the store opened as at start-up.
Services real_services() {
  Services s = worker_services();
  s.open_store = [](const fs::path& folder) -> std::expected<StoreHandle, std::string> {
    auto opened = quimbo::import::open_or_recover_store(folder);
    if (!opened) return std::unexpected(std::move(opened.error()).take_text());
    return StoreHandle{opened->store.path, nullptr};
  };
  return s;
}

fs::path updater_copy(const fake::DataHome& home, const char* fixture, const char* name) {
  const fs::path to = home.root / name;
  fs::copy_file(quimbo::test::repo_fixtures_dir() / "updaters" / fixture, to, fs::copy_options::overwrite_existing);
  return to;
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The headless context comes first: app_new installs its fonts into it.
struct Driver {
  Headless ui;
  App* app = nullptr;
  void frame() { ui.frame([&] { app_update(*app); }); }
  // Frames until CONDITION holds; false after ten seconds without it.
  bool until(const std::function<bool()>& condition) {
    // Generous: the real workers run the emulator, which is many times slower in sanitizer builds.
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      frame();
      if (condition()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  bool drew(const std::string& text) const { return ui.find(text) != nullptr; }
  void click(const std::string& text) {
    const auto* item = ui.find(text);
    ASSERT_NE(item, nullptr) << text;
    ui.click({(item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2}, [&] { app_update(*app); });
  }
};

TEST(AppWiring, RealImportInstallsTheLibraryAndTheNextStartRestoresThePatch) {
  fake::DataHome home;
  auto services = [] {
    Services s = real_services();
    s.open_audio = [] { return std::make_unique<SilentOutput>(); };
    return s;
  };
  {
    Driver d;
    auto app = app_new(services(), std::nullopt);
    d.app = app.get();
    // The native-code cache lives in the data folder's "native".
    EXPECT_EQ(quimbo::translate::native_cache_root(), home.wip / "native");
    ASSERT_TRUE(app->import_job);  // the start-up import of the empty store
    ASSERT_TRUE(d.until([&] { return !app->import_job; }));
    ASSERT_TRUE(app->library);
    EXPECT_TRUE(app->library->catalog.empty());
    EXPECT_FALSE(app->screen);  // an empty store keeps the welcome screen

    app->dropped = {updater_copy(home, "zd2_era_updater.zip", "G1_FOUR_v2.00.zip")};
    d.frame();  // queued, then started in the same frame: only the import screen is drawn
    ASSERT_TRUE(app->import_job);
    EXPECT_TRUE(d.drew("Importing updaters..."));
    EXPECT_FALSE(d.drew("Load audio file"));
    ASSERT_TRUE(d.until([&] { return !app->import_job; }));
    ASSERT_GE(app->library->catalog.size(), 3u);
    EXPECT_EQ(app->screen, Page::Presets);  // nothing to restore yet
    EXPECT_TRUE(fs::exists(home.wip / "store" / "pool.json"));

    // A patch of the second effect with one knob moved, saved as every change saves it.
    const auto& entry = app->library->catalog[1];
    std::vector<float> knobs = knob_initial_values(entry.knobs);
    knobs[0] = 1.0f;
    ASSERT_TRUE(rack_insert(app->rack, 1, cost_weight_of(entry), knobs));
    app->volume_percent = 80;
    run_change(*app);
    ASSERT_TRUE(fs::exists(home.wip / "patch.json"));
  }

  Driver d;
  auto app = app_new(services(), std::nullopt);
  d.app = app.get();
  ASSERT_TRUE(d.until([&] { return !app->import_job; }));
  ASSERT_TRUE(app->library);
  EXPECT_GE(app->library->catalog.size(), 3u);
  ASSERT_EQ(app->rack.size(), 1u);
  EXPECT_EQ(app->rack[0].effect_index, 1u);
  EXPECT_EQ(app->rack[0].knobs[0], 1.0f);
  EXPECT_EQ(app->volume_percent, 80);
  EXPECT_EQ(app->screen, Page::Patch);  // a stored package and restored rows
  d.frame();
  EXPECT_TRUE(d.drew(app->library->catalog[1].name));
}

TEST(AppWiring, DroppedFilesWithTheRealServicesAndNoDevice) {
  const fs::path known = quimbo::test::fixtures_dir() / "zd2" / "G1_FOUR" / "ACOSIM.ZD2";
  const fs::path loose = quimbo::test::fixtures_dir() / "zd2" / "G1_FOUR" / "ANDLY_3S.ZD2";
  const fs::path zdl = quimbo::test::fixtures_dir() / "zdl" / "AIR.ZDL";
  QUIMBO_REQUIRE_PATH(known);
  QUIMBO_REQUIRE_PATH(loose);
  QUIMBO_REQUIRE_PATH(zdl);
  fake::DataHome home;
  // The real audio output, with the sound server pointed at nothing so that no daemon is
  // started for the test: the device cannot open, and everything else must still work.
  ::setenv("PULSE_SERVER", ("unix:" + (home.root / "no-server").string()).c_str(), 1);
  Services s = real_services();
  const fs::path wav = home.root / "take.wav";
  s.choose_wav_path = [&](const std::string&) { return std::optional<fs::path>(wav); };
  Driver d;
  auto app = app_new(std::move(s), std::nullopt);
  d.app = app.get();
  EXPECT_EQ(app->playback->sample_rate(), 44100u);
  ASSERT_TRUE(d.until([&] { return !app->import_job; }));

  // A folder, an audio file (48 kHz mono, one second) and an updater, dropped together.
  const fs::path audio = quimbo::test::repo_fixtures_dir() / "audio" / "mono_s16.wav";
  app->dropped = {home.root, audio, updater_copy(home, "zd2_era_updater.zip", "G1_FOUR_v2.00.zip")};
  d.frame();
  ASSERT_TRUE(app->input_clip);
  EXPECT_EQ(app->input_clip->size(), 2u * 44100);  // decoded straight to 44,100 Hz
  ASSERT_TRUE(app->import_job);
  EXPECT_TRUE(app->rack.empty());  // the folder changed nothing
  ASSERT_TRUE(d.until([&] { return !app->import_job && app->playing_clip; }));
  EXPECT_EQ(app->playing_clip->size(), 2u * 44100);  // the dry clip
  EXPECT_EQ(app->screen, Page::Presets);

  d.frame();
  d.click("Save WAV");
  const auto bytes = file_bytes(wav);
  ASSERT_EQ(bytes.size(), 68u + 44100 * 2 * 3);
  EXPECT_EQ(le32(bytes, 24), 44100u);

  // Single effect files: one the updater brought is known already, a new one of the same family
  // joins the patch, and then a ZDL effect never joins that ZD2 patch.
  const std::size_t entries = app->library->catalog.size();
  app->dropped = {known};
  d.frame();
  EXPECT_EQ(app->library->catalog.size(), entries);
  EXPECT_TRUE(app->rack.empty());
  app->dropped = {loose};
  d.frame();
  ASSERT_EQ(app->library->catalog.size(), entries + 1);
  ASSERT_EQ(app->rack.size(), 1u);
  EXPECT_EQ(app->rack[0].effect_index, entries);
  EXPECT_EQ(app->library->catalog[entries].world, app->library->catalog[0].world);
  EXPECT_EQ(app->screen, Page::Patch);
  EXPECT_TRUE(fs::exists(home.wip / "patch.json"));
  app->dropped = {zdl};
  d.frame();
  EXPECT_EQ(app->library->catalog.size(), entries + 1);
  EXPECT_EQ(app->rack.size(), 1u);
  // The loose effect prepares over the updater's firmware image: the real preparation keeps it.
  ASSERT_TRUE(d.until([&] { return app->status.idle(); }));
  EXPECT_EQ(app->rack.size(), 1u);
}

// An output double whose device runs at one rate only; the callback state is kept for the test.
struct FixedStream : OutputStream {
  explicit FixedStream(std::unique_ptr<CallbackState> s) : state(std::move(s)) {}
  std::expected<void, std::string> play() override { return {}; }
  std::unique_ptr<CallbackState> state;
};
struct FixedRateDevice : OutputService {
  explicit FixedRateDevice(std::uint32_t r) : rate(r) {}
  std::uint32_t rate;
  FixedStream* built = nullptr;
  bool has_default_device() override { return true; }
  std::expected<std::vector<OutputConfigRange>, std::string> output_configs() override {
    return std::vector<OutputConfigRange>{{2, SampleFormat::F32, rate, rate}};
  }
  std::expected<std::unique_ptr<OutputStream>, std::string> build_stream(std::uint32_t chosen,
                                                                          std::unique_ptr<CallbackState> state) override {
    EXPECT_EQ(chosen, rate);
    auto s = std::make_unique<FixedStream>(std::move(state));
    built = s.get();
    return s;
  }
};

TEST(AppWiring, OnA44100HzDeviceTheClipGoesOutAsItIs) {
  fake::DataHome home;
  FixedRateDevice device(44100);
  auto link = std::make_shared<PlaybackLink>(open_output(device));
  std::unique_ptr<AudioOutput> out = playback_output(std::move(*link));
  const Clip clip = make_clip(Samples(2 * 300, 0.25f));
  ASSERT_TRUE(out->send(clip));
  std::vector<float> buffer(2 * 100);
  out->set_playing(true);
  output_callback(*device.built->state, buffer);
  EXPECT_EQ(device.built->state->current, clip);  // the same samples, not a copy
  EXPECT_EQ(out->length(), 300u);
  EXPECT_EQ(out->playhead(), 100u);
  EXPECT_EQ(buffer[0], 0.25f);
}

// A chain that halves every sample.
struct HalfChain : RenderChain {
  std::size_t ring_capacity() const override { return 16; }
  void run_wave(std::span<RenderLane> lanes) override {
    for (RenderLane& l : lanes)
      for (float& x : l.v) x *= 0.5f;
  }
};

TEST(AppWiring, OnA48kHzDeviceTheEffectsRenderAndSaveAt44100) {
  fake::DataHome home;
  FixedRateDevice device(48000);
  auto link = std::make_shared<PlaybackLink>(open_output(device));
  ASSERT_TRUE(link->stream);
  Services s = worker_services();  // no store: the library is installed by the test
  s.open_audio = [link] { return playback_output(std::move(*link)); };
  std::vector<std::size_t> render_inputs;
  s.start_render = render_service([&](const RenderStart& start) -> std::expected<std::unique_ptr<RenderChain>, std::string> {
    render_inputs.push_back(start.input.size());
    return std::make_unique<HalfChain>();
  });
  const fs::path wav = home.root / "take.wav";
  s.choose_wav_path = [&](const std::string&) { return std::optional<fs::path>(wav); };
  Driver d;
  auto app = app_new(std::move(s), std::nullopt);
  d.app = app.get();
  ASSERT_TRUE(app->playback->has_stream());
  EXPECT_EQ(app->playback->sample_rate(), 44100u);

  install_library(*app, fake::library({fake::entry("aaaaaaaaaaaa")}));
  ASSERT_TRUE(rack_insert(app->rack, 0, 1.0, {50}));
  app->screen = Page::Patch;
  decode_clip(*app, quimbo::test::repo_fixtures_dir() / "audio" / "mono_s16.wav");  // a 48 kHz file
  ASSERT_TRUE(app->input_clip);
  ASSERT_EQ(app->input_clip->size(), 2u * 44100);
  ASSERT_TRUE(d.until([&] { return app->playing_clip != nullptr; }));
  EXPECT_EQ(render_inputs, std::vector<std::size_t>{2u * 44100});
  ASSERT_EQ(app->playing_clip->size(), 2u * 44100);  // rendered at 44,100 Hz
  for (std::size_t i = 0; i < app->playing_clip->size(); i += 997)
    EXPECT_EQ((*app->playing_clip)[i], (*app->input_clip)[i] * 0.5f) << i;

  // The device gets the clip resampled to its own rate; the position is told at 44,100 Hz.
  CallbackState& state = *device.built->state;
  std::vector<float> buffer(2 * 480);
  app->playback->set_playing(true);
  output_callback(state, buffer);
  ASSERT_TRUE(state.current);
  EXPECT_EQ(state.current->size(), 2u * 48000);
  EXPECT_EQ(app->playback->length(), 44100u);
  EXPECT_EQ(app->playback->playhead(), 441u);  // 480 device frames

  d.frame();
  d.click("Save WAV");
  const auto bytes = file_bytes(wav);
  ASSERT_EQ(bytes.size(), 68u + 44100 * 2 * 3);
  EXPECT_EQ(le32(bytes, 24), 44100u);

  // After the next render the device's old clip comes back and is released on the UI thread.
  const std::weak_ptr<const Samples> first = state.current;
  run_change(*app);
  ASSERT_TRUE(d.until([&] { return app->playing_clip != nullptr; }));
  output_callback(state, buffer);
  EXPECT_NE(state.current, first.lock());
  EXPECT_FALSE(first.expired());  // waiting on the return queue
  d.frame();
  EXPECT_TRUE(first.expired());
}

// A preparation adapter that holds each load until the test lets it go; "cccccccccccc" fails.
struct HeldWarm : WarmServices {
  std::atomic<bool> go{false};
  std::vector<std::vector<float>> knobs;  // written on the worker, read after its report
  bool prepare(const PrepItem& item, std::span<const float> values, std::span<const RenderLane, 8>) override {
    knobs.emplace_back(values.begin(), values.end());
    for (int i = 0; i < 5000 && !go.load(); ++i) std::this_thread::sleep_for(1ms);
    return item.entry.hash != "cccccccccccc";
  }
  void prune_native_cache() override {}
};

TEST(AppWiring, PreparationAndRenderThroughTheWorkersEndWithAPlayingClipThatSaveWavWrites) {
  fake::DataHome home;
  fake::World world;  // the store, the import and the effect loader stand in
  Services s = world.services();
  auto warm = std::make_shared<HeldWarm>();
  s.start_warm = warm_service(warm);
  s.start_render = render_service([](const RenderStart&) -> std::expected<std::unique_ptr<RenderChain>, std::string> {
    return std::make_unique<HalfChain>();
  });
  s.decode_audio = decode_for_app;
  s.write_wav = worker_services().write_wav;
  const fs::path wav = home.root / "take.wav";
  s.choose_wav_path = [&](const std::string&) { return std::optional<fs::path>(wav); };
  Driver d;
  auto app = app_new(std::move(s), std::nullopt);
  d.app = app.get();
  ImportOutcome o;
  o.library = fake::library({fake::entry("aaaaaaaaaaaa")});
  o.count = 1;
  world.import->message = std::move(o);
  d.frame();
  decode_clip(*app, quimbo::test::repo_fixtures_dir() / "audio" / "stereo_s16.wav");
  ASSERT_TRUE(app->input_clip);
  ASSERT_TRUE(d.until([&] { return app->playing_clip != nullptr; }));  // dry: the rack is empty

  const fs::path file = home.root / "Chorus.ZDL";
  std::ofstream(file) << "FX bbbbbbbbbbbb ZDL";
  app->dropped = {file};
  d.frame();
  ASSERT_TRUE(app->warm_job);
  EXPECT_EQ(app->status.busy_kind, BusyKind::PreparingEffect);
  ASSERT_TRUE(d.until([&] { return d.drew("Preparing effect loose bbbbbbbbbbbb..."); }));
  EXPECT_FALSE(app->playing_clip);
  warm->go = true;
  ASSERT_TRUE(d.until([&] { return app->status.idle() && app->playing_clip != nullptr; }));
  EXPECT_EQ(app->rack.size(), 1u);
  EXPECT_EQ(warm->knobs, (std::vector<std::vector<float>>{{4, 4}}));  // the library's start values
  ASSERT_EQ(app->playing_clip->size(), app->input_clip->size());
  for (std::size_t i = 0; i < app->playing_clip->size(); i += 101)
    ASSERT_EQ((*app->playing_clip)[i], (*app->input_clip)[i] * 0.5f) << i;

  d.frame();
  d.click("Save WAV");
  const auto bytes = file_bytes(wav);
  ASSERT_EQ(bytes.size(), 68u + app->playing_clip->size() * 3);
  for (std::size_t i : {std::size_t{0}, std::size_t{1001}, app->playing_clip->size() - 1}) {
    const auto want = wav_sample_bytes((*app->playing_clip)[i]);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin() + 68 + 3 * i)) << i;
  }

  // A preparation whose load fails puts the rack back; the restored patch renders again.
  std::ofstream(home.root / "Bad.ZDL") << "FX cccccccccccc ZDL";
  app->dropped = {home.root / "Bad.ZDL"};
  d.frame();
  ASSERT_EQ(app->rack.size(), 2u);
  ASSERT_TRUE(d.until([&] { return app->status.idle() && app->playing_clip != nullptr; }));
  EXPECT_EQ(app->rack.size(), 1u);
  EXPECT_EQ(app->screen, Page::Patch);
}

// One start of the application in a process of its own, for the test below: the data folder is
// $QUIMBO_START_DATA (every test process starts with a scratch one of its own); the first start imports the updater and puts its three effects in the rack, a
// later one finds them restored. Each renders a clip through the rack and writes what it
// compiled, what it installed from the native-code cache and a digest of the rendered samples to
// the file $QUIMBO_START_REPORT.
TEST(AppWiring, DISABLED_OneStartOfTheSecondStartTest) {
  const char* report = std::getenv("QUIMBO_START_REPORT");
  const char* data = std::getenv("QUIMBO_START_DATA");
  if (report == nullptr || data == nullptr) GTEST_SKIP() << "started by the test below";
  ::setenv("XDG_DATA_HOME", data, 1);
  Services s = real_services();
  s.open_audio = [] { return std::make_unique<SilentOutput>(); };
  Driver d;
  auto app = app_new(std::move(s), std::nullopt);
  d.app = app.get();
  ASSERT_TRUE(d.until([&] { return !app->import_job; }));
  ASSERT_TRUE(app->library);
  if (app->library->catalog.empty()) {
    const fs::path zip = fs::path(data) / "G1_FOUR_v2.00.zip";
    fs::copy_file(quimbo::test::repo_fixtures_dir() / "updaters" / "zd2_era_updater.zip", zip,
                  fs::copy_options::overwrite_existing);
    app->dropped = {zip};
    d.frame();
    ASSERT_TRUE(d.until([&] { return !app->import_job && app->status.idle() && !app->warm_job; }));
    ASSERT_EQ(app->library->catalog.size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) {
      const auto& entry = app->library->catalog[n];
      ASSERT_TRUE(rack_insert(app->rack, n, cost_weight_of(entry), knob_initial_values(entry.knobs)));
    }
    run_change(*app);
  }
  ASSERT_EQ(app->rack.size(), 3u);
  decode_clip(*app, quimbo::test::repo_fixtures_dir() / "audio" / "stereo_s16.wav");
  ASSERT_TRUE(d.until([&] {
    return app->status.idle() && !app->warm_job && !app->render_job && !app->needs_render && app->playing_clip;
  }));
  const auto figures = quimbo::emu::native_code_figures();
  std::uint64_t digest = 1469598103934665603ull;
  for (float v : *app->playing_clip) {
    std::uint32_t w;
    std::memcpy(&w, &v, 4);
    digest = (digest ^ w) * 1099511628211ull;
  }
  std::ofstream(report) << figures.compiled << " " << figures.installed << " " << digest << "\n";
}

struct StartReport {
  std::uint64_t compiled = 0, installed = 0, digest = 0;
};

// Runs the start above in a child process over the data folder `data`.
std::optional<StartReport> start_once(const fs::path& data) {
  const fs::path report = data / "start-report.txt";
  fs::remove(report);
  ::setenv("QUIMBO_START_DATA", data.c_str(), 1);
  ::setenv("QUIMBO_START_REPORT", report.c_str(), 1);
  // The hot tier's second compiles run beside the render and may still be running when a start
  // ends, to be made again by the next one: the starts compare the first compiles alone.
  ::setenv("QUIMBO_JIT_HOT_TIER", "off", 1);
  std::vector<std::string> argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=AppWiring.DISABLED_OneStartOfTheSecondStartTest"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  ::unsetenv("QUIMBO_START_REPORT");
  ::unsetenv("QUIMBO_START_DATA");
  ::unsetenv("QUIMBO_JIT_HOT_TIER");
  if (rc != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  StartReport r;
  std::ifstream in(report);
  if (!(in >> r.compiled >> r.installed >> r.digest)) return std::nullopt;
  return r;
}

// The App's last prune runs on a worker after the App is gone: it prunes the cache root of that
// App even when another root is set before it runs.
TEST(AppWiring, TheLastPruneTidiesTheRootOfItsOwnApp) {
  fake::DataHome home;
  fake::World world;
  const fs::path own = home.wip / "native", other = home.root / "other" / "native";
  for (const fs::path& root : {own, other}) fs::create_directories(root / "1" / "pack");
  std::promise<void> go, done;
  std::shared_future<void> gate = go.get_future().share();
  std::future<void> finished = done.get_future();
  Services s = world.services();
  s.set_native_cache_root = quimbo::emu::set_native_code_cache_root;
  s.native_cache_pruner = [gate, &done] {
    auto prune = quimbo::emu::native_code_cache_pruner();
    return std::function<void()>([gate, prune, &done] {
      gate.wait();
      prune();
      done.set_value();
    });
  };
  {
    Headless ui;
    auto app = app_new(std::move(s), std::nullopt);
  }
  quimbo::emu::set_native_code_cache_root(other);
  go.set_value();
  ASSERT_EQ(finished.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(fs::exists(own / "1"));
  EXPECT_TRUE(fs::exists(other / "1"));
}

// The native-code cache across starts: the first start of the application compiles its rack's
// code and keeps it in the data folder's "native"; the second start with the same rack compiles
// nothing, installs that code from the folder and renders the same samples.
TEST(AppWiring, ASecondStartWithTheSameRackCompilesNothing) {
  fake::DataHome home;
  const auto first = start_once(home.root);
  ASSERT_TRUE(first) << "the first start failed";
  EXPECT_GT(first->compiled, 0u);
  EXPECT_FALSE(quimbo::translate::list_pack_indexes(home.wip / "native" / "2" / "pack").empty());
  const auto second = start_once(home.root);
  ASSERT_TRUE(second) << "the second start failed";
  EXPECT_EQ(second->compiled, 0u);
  EXPECT_GT(second->installed, 0u);
  EXPECT_EQ(second->digest, first->digest);
}

}  // namespace
