// As a user would, through the real App, the real content store and the real import of the
// committed synthetic updater (the preparation and render workers are stand-ins until they join
// the application): an empty data folder shows the welcome screen; importing the updater lists
// its effects on the Add effect page; three are added and a knob is turned; the tempo is set; a
// second start restores the patch and the tempo.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_fakes.hpp"
#include "shared_data.hpp"
#include "ui/headless.hpp"
#include "wip/documents.hpp"
#include "wip/store_import.hpp"
#include "wip/worker_services.hpp"

namespace {

using namespace quimbo::wip;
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

}  // namespace
