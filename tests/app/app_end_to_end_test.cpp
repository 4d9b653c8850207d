// As a user would, through the real App, the real content store and the real import of the
// committed synthetic updater: an empty data folder shows the welcome screen; importing the
// updater lists its effects on the Add effect page; three are added and a knob is turned; the
// tempo is set; a second start restores the patch and the tempo. That test drives the
// preparation and render workers by hand. The second runs the import, preparation, render,
// decoding and Save WAV for real over the same updater (its effects prepare over the package's
// own firmware image): it renders a committed audio file, saves it, and renders it again after a
// restart. The third renders the same rack with translation on and, after a restart with
// QUIMBO_JIT=off, with the interpreter alone: the samples are the same bit for bit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/clip/wav.hpp"
#include "app/documents.hpp"
#include "app/store_import.hpp"
#include "app/worker_services.hpp"
#include "app_fakes.hpp"
#include "shared_data.hpp"
#include "ui/headless.hpp"

namespace {

using namespace quimbo::app;
using quimbo::ui::DrawnItem;
using quimbo::ui::Headless;
using quimbo::ui::ItemKind;
namespace fs = std::filesystem;

struct Session {
  fake::World world;
  Headless ui;
  std::unique_ptr<App> app;
  explicit Session(const fs::path& zip) {
    Services s = world.services();
    s.open_store = open_content_store;
    s.start_import = worker_services().start_import;
    s.choose_zip_files = [zip] { return std::vector<fs::path>{zip}; };
    app = app_new(std::move(s), std::nullopt);
  }
  std::function<void()> body() {
    return [this] { app_update(*app); };
  }
  void frame() { ui.frame(body()); }
  // Runs frames until the import job has delivered (the real worker runs on its own thread).
  void finish_import() {
    for (int i = 0; i < 500 && app->import_job; ++i) {
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(app->import_job) << "the import did not finish";
    frame();
  }
  void click_at(ImVec2 at) { ui.click(at, body()); }
  void click(const std::string& text) {
    const DrawnItem* i = ui.find(text);
    ASSERT_NE(i, nullptr) << text;
    click_at({(i->min.x + i->max.x) / 2, (i->min.y + i->max.y) / 2});
  }
  void finish_preparation() {
    world.warm->message = WarmReport{};
    frame();
    frame();
    ASSERT_TRUE(app->status.idle());
  }
};

TEST(AppEndToEnd, WelcomeImportAddThreeTurnAKnobAndStartAgain) {
  fake::DataHome home;
  const fs::path zip = home.root / "G1on_v1.20_Win.zip";
  fs::copy_file(quimbo::test::repo_fixtures_dir() / "updaters" / "zdl_era_updater.zip", zip);
  Rack rack;
  {
    Session run(zip);
    ASSERT_TRUE(run.app->store.has_value());
    run.finish_import();
    EXPECT_FALSE(run.app->screen);
    EXPECT_NE(run.ui.find("Welcome to Quimbo"), nullptr);

    run.click("Import updater zips (Windows/Mac)");
    run.finish_import();
    ASSERT_TRUE(run.app->library.has_value());
    ASSERT_EQ(run.app->library->catalog.size(), 3u);
    EXPECT_EQ(run.app->screen, Page::Presets);  // nothing in the patch yet
    ASSERT_EQ(run.world.warm_items.back().size(), 3u);  // a user import prepares the catalogue
    run.finish_preparation();

    for (int n = 0; n < 3; ++n) {
      run.click("Add effect");
      const auto& catalog = run.app->library->catalog;
      // One pedal in the library: the model column holds it selected, so no model names follow.
      EXPECT_TRUE(run.ui.find("G1on")->selected);
      for (const auto& e : catalog) ASSERT_NE(run.ui.find(e.name), nullptr) << e.name;
      run.click(catalog[static_cast<std::size_t>(n)].name);
      ASSERT_EQ(run.app->rack.size(), static_cast<std::size_t>(n + 1));
      EXPECT_EQ(run.app->screen, Page::Patch);
      run.finish_preparation();
    }
    // Turn the first knob of the first effect up by 16 points.
    const DrawnItem* k = nullptr;
    for (const auto& i : run.ui.items())
      if (i.kind == ItemKind::Knob && i.text != "Volume" && !k) k = &i;
    ASSERT_NE(k, nullptr);
    const float before = run.app->rack[0].knobs[0];
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 at = {(k->min.x + k->max.x) / 2, (k->min.y + k->max.y) / 2};
    io.MousePos = at;
    run.frame();
    io.MouseDown[0] = true;
    run.frame();
    io.MousePos = {at.x, at.y - 16};
    run.frame();
    io.MouseDown[0] = false;
    run.frame();
    EXPECT_NE(run.app->rack[0].knobs[0], before);

    run.click("Settings");
    const DrawnItem* tempo = nullptr;
    for (const auto& i : run.ui.items())
      if (i.kind == ItemKind::Knob && i.text == "Tempo") tempo = &i;
    ASSERT_NE(tempo, nullptr);
    const ImVec2 t = {(tempo->min.x + tempo->max.x) / 2, (tempo->min.y + tempo->max.y) / 2};
    io.MousePos = t;
    run.frame();
    io.MouseDown[0] = true;
    run.frame();
    io.MousePos = {t.x, t.y - 8};
    run.frame();
    io.MouseDown[0] = false;
    run.frame();
    EXPECT_EQ(run.app->tempo_bpm, 110u);
    rack = run.app->rack;
  }

  Session again(zip);
  again.finish_import();
  EXPECT_EQ(again.app->screen, Page::Patch);
  EXPECT_EQ(again.app->tempo_bpm, 110u);
  EXPECT_EQ(again.app->rack, rack);
  EXPECT_NE(again.ui.find("Volume"), nullptr);
}

// The real content store, import, preparation and render workers, decoding and Save WAV; no
// audio device.
struct RealSession {
  fake::World world;
  Headless ui;
  std::unique_ptr<App> app;
  RealSession(const fs::path& zip, const fs::path& audio, const fs::path& wav_out) {
    Services s = worker_services();
    s.open_store = open_content_store;
    s.open_audio = builtin_services().open_audio;  // no device here
    s.choose_zip_files = [zip] { return std::vector<fs::path>{zip}; };
    s.choose_audio_file = [audio] { return std::optional<fs::path>(audio); };
    s.choose_wav_path = [wav_out](const std::string&) { return std::optional<fs::path>(wav_out); };
    app = app_new(std::move(s), std::nullopt);
    frame();
  }
  std::function<void()> body() {
    return [this] { app_update(*app); };
  }
  void frame() { ui.frame(body()); }
  // Frames until no worker runs and nothing waits to be rendered.
  void settle() {
    // Up to two minutes: the real workers run the emulator, which is many times slower in
    // sanitizer builds; a finished run leaves at once.
    for (int i = 0; i < 24000; ++i) {
      frame();
      const bool render_waits = app->render_job || (app->needs_render && app->input_clip);
      if (!app->import_job && app->status.idle() && !render_waits) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(app->status.idle());
    ASSERT_FALSE(app->render_job) << "the render did not finish";
    frame();
  }
  void click(const std::string& text) {
    const DrawnItem* i = ui.find(text);
    ASSERT_NE(i, nullptr) << text;
    ui.click({(i->min.x + i->max.x) / 2, (i->min.y + i->max.y) / 2}, body());
  }
  void drag(const DrawnItem& k, float dy) {
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 at = {(k.min.x + k.max.x) / 2, (k.min.y + k.max.y) / 2};
    io.MousePos = at;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MousePos = {at.x, at.y - dy};
    frame();
    io.MouseDown[0] = false;
    frame();
  }
};

TEST(AppEndToEnd, RealWorkersRenderTheFileSaveItAndRenderItAgainAfterARestart) {
  fake::DataHome home;
  const fs::path zip = home.root / "G1on_v1.20_Win.zip";
  fs::copy_file(quimbo::test::repo_fixtures_dir() / "updaters" / "zdl_era_updater.zip", zip);
  const fs::path audio = quimbo::test::repo_fixtures_dir() / "audio" / "stereo_s16.wav";
  const fs::path wav = home.root / "saved.wav";
  Rack rack;
  Clip first;
  {
    RealSession run(zip, audio, wav);
    run.settle();
    run.click("Import updater zips (Windows/Mac)");
    run.settle();
    ASSERT_TRUE(run.app->library.has_value());
    const auto catalog = run.app->library->catalog;
    ASSERT_EQ(catalog.size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) {
      run.click("Add effect");
      run.click(catalog[n].name);
      run.settle();
      ASSERT_EQ(run.app->rack.size(), n + 1) << "the real preparation rolled the patch back";
    }
    const DrawnItem* k = nullptr;
    for (const auto& i : run.ui.items())
      if (i.kind == ItemKind::Knob && i.text != "Volume" && !k) k = &i;
    ASSERT_NE(k, nullptr);
    const float before = run.app->rack[0].knobs[0];
    run.drag(*k, 16);
    EXPECT_NE(run.app->rack[0].knobs[0], before);
    run.click("Settings");
    for (const auto& i : run.ui.items())
      if (i.kind == ItemKind::Knob && i.text == "Tempo") k = &i;
    run.drag(*k, 8);
    ASSERT_EQ(run.app->tempo_bpm, 110u);

    run.click("Load audio file");
    run.settle();
    ASSERT_TRUE(run.app->input_clip.has_value());
    ASSERT_TRUE(run.app->playing_clip) << "the render did not end in a playing clip";
    first = run.app->playing_clip;
    EXPECT_EQ(first->size(), run.app->input_clip->size());
    EXPECT_NE(*first, *run.app->input_clip);

    run.click("Save WAV");
    auto saved = decode_for_app(wav, 44100);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->size(), first->size());
    // 24-bit samples: each within one quantisation step of the clip (clamped to full scale).
    for (std::size_t i = 0; i < first->size(); ++i)
      ASSERT_NEAR((*saved)[i], std::clamp((*first)[i], -1.0f, 1.0f), 1.5f / 8388608) << i;
    rack = run.app->rack;
  }

  RealSession again(zip, audio, wav);
  again.settle();
  EXPECT_EQ(again.app->tempo_bpm, 110u);
  EXPECT_EQ(again.app->rack, rack);
  again.click("Load audio file");
  again.settle();
  ASSERT_TRUE(again.app->playing_clip);
  EXPECT_EQ(*again.app->playing_clip, *first);  // bit for bit
}


TEST(AppEndToEnd, TheRenderIsTheSameWithTranslationOff) {
  fake::DataHome home;
  const fs::path zip = home.root / "G1on_v1.20_Win.zip";
  fs::copy_file(quimbo::test::repo_fixtures_dir() / "updaters" / "zdl_era_updater.zip", zip);
  const fs::path audio = quimbo::test::repo_fixtures_dir() / "audio" / "stereo_s16.wav";
  const fs::path wav = home.root / "saved.wav";
  Clip translated;
  {
    RealSession run(zip, audio, wav);
    ASSERT_TRUE(run.app->translate);
    run.settle();
    run.click("Import updater zips (Windows/Mac)");
    run.settle();
    ASSERT_TRUE(run.app->library.has_value());
    const auto catalog = run.app->library->catalog;
    ASSERT_EQ(catalog.size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) {
      run.click("Add effect");
      run.click(catalog[n].name);
      run.settle();
      ASSERT_EQ(run.app->rack.size(), n + 1);
    }
    run.click("Load audio file");
    run.settle();
    ASSERT_TRUE(run.app->playing_clip);
    translated = run.app->playing_clip;
    EXPECT_NE(*translated, *run.app->input_clip);
  }
  ::setenv("QUIMBO_JIT", "off", 1);
  RealSession interpreted(zip, audio, wav);
  ::unsetenv("QUIMBO_JIT");
  EXPECT_FALSE(interpreted.app->translate);
  interpreted.settle();
  ASSERT_EQ(interpreted.app->rack.size(), 3u);
  interpreted.click("Load audio file");
  interpreted.settle();
  ASSERT_TRUE(interpreted.app->playing_clip);
  EXPECT_EQ(*interpreted.app->playing_clip, *translated);  // bit for bit
}

}  // namespace
