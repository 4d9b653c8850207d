// The real App driven frame by frame in a headless ImGui context: start-up, the import, tabs,
// top bar, the change sequence and renders, preparations and their rollback, dropped files.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/documents.hpp"
#include "app/layout.hpp"
#include "app_fakes.hpp"
#include "shared_data.hpp"
#include "ui/headless.hpp"

namespace {

using namespace quimbo::app;
using quimbo::ui::Headless;
using quimbo::ui::ItemKind;
namespace fs = std::filesystem;

// Member order matters: the App is destroyed first, before the World its services point into, and
// the data folder is removed last.
struct AppHarness {
  fake::DataHome home;
  fake::World world;
  Headless ui;
  std::unique_ptr<App> app;

  // The App starts its import inside app_new, so world.import already belongs to that job when the
  // constructor returns.
  explicit AppHarness(std::optional<std::string> argument = std::nullopt) {
    app = app_new(world.services(), std::move(argument));
  }
  void frame() { ui.frame([&] { app_update(*app); }); }
  bool drew(const std::string& text) const { return ui.find(text) != nullptr; }
  // Clicks the centre of the item drawn with TEXT in the last frame.
  void click(const std::string& text) {
    // Looks at the items of the last drawn frame, so state changed since then needs a frame()
    // before the click.
    const auto* item = ui.find(text);
    ASSERT_NE(item, nullptr) << "nothing drawn as " << text;
    ui.click({(item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2}, [&] { app_update(*app); });
  }
  // Delivers the start-up import's outcome and runs the frame that installs it.
  void finish_import(std::optional<Library> lib, std::uint64_t count, bool imported = false) {
    // Works for a later import too, because world.import is by then the channel of the newest job.
    // Setting imported marks a user import, which also prepares the catalogue.
    ImportOutcome o;
    o.library = std::move(lib);
    o.count = count;
    o.imported = imported;
    world.import->message = std::move(o);
    frame();
  }
};

TEST(AppFrame, StartupWithAnEmptyDataFolderShowsTheImportThenTheWelcomeScreen) {
  AppHarness h;
  ASSERT_TRUE(h.app->store.has_value());
  EXPECT_EQ(h.app->store->folder, h.home.wip / "store");
  EXPECT_EQ(h.app->data_dir, h.home.wip);
  // The import starts in app_new, before any frame. It names no archives and asks for the stored
  // count, which sets it apart from an import the user starts.
  ASSERT_EQ(h.world.imports, 1);
  EXPECT_TRUE(h.world.import_requests[0].count_stored);
  EXPECT_TRUE(h.world.import_requests[0].archives.empty());
  EXPECT_EQ(h.app->tempo_bpm, 100u);

  h.frame();
  EXPECT_TRUE(h.drew("Importing updaters..."));
  const auto spinner = std::find_if(h.ui.items().begin(), h.ui.items().end(),
                                    [](const auto& i) { return i.kind == ItemKind::Spinner; });
  ASSERT_NE(spinner, h.ui.items().end());
  // The block is 160 points high in a 540 point window, so it begins at 190. Centring below the
  // top bar and tabs would give a larger value.
  EXPECT_EQ(spinner->min.y, (540.0f - 160.0f) / 2);  // centred in the whole window
  EXPECT_TRUE(h.drew("Checking updater archives\u2026"));
  EXPECT_TRUE(h.drew("Cancel"));
  EXPECT_FALSE(h.drew("Patch"));
  EXPECT_FALSE(h.drew("Load audio file"));

  // An empty catalogue with a count of 0 leaves no page selected, and that is what brings up the
  // welcome screen.
  h.finish_import(fake::library({}), 0);
  EXPECT_FALSE(h.app->import_job);
  EXPECT_FALSE(h.app->screen.has_value());
  h.frame();
  EXPECT_TRUE(h.drew("wordmark"));
  EXPECT_TRUE(h.drew("Welcome to Quimbo"));
  EXPECT_TRUE(h.drew("To begin, import one or more updater zips:"));
  // The block is centred in the whole window: 144 points from the sides, 85 from the top.
  EXPECT_EQ(h.ui.find("wordmark")->min.x, 144.0f + 12.0f);
  EXPECT_EQ(h.ui.find("wordmark")->min.y, 85.0f + 12.0f);
  EXPECT_FALSE(h.drew("Patch"));  // neither strip on the welcome screen
  EXPECT_FALSE(h.drew("Load audio file"));
  // Installing an empty library must not count as a change to the patch, so nothing has been
  // saved.
  EXPECT_FALSE(fs::exists(h.home.wip / "patch.json"));
}

TEST(AppFrame, StartupFailuresBecomeState) {
  fake::DataHome home;
  fake::World world;
  Headless ui;
  world.store_error = "the store at X was written by a different build (7); reset it to re-import";
  auto app = app_new(world.services(), std::nullopt);
  ASSERT_FALSE(app->store.has_value());
  EXPECT_EQ(app->store.error(), *world.store_error);
  // Without a store there is nothing to import into, so no worker is started at all.
  EXPECT_EQ(world.imports, 0);
  EXPECT_FALSE(app->import_job);

  // Without any data folder: the fixed text, no store, tempo 100, nothing written.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_DATA_HOME", "relative/path", 1);
  ::unsetenv("HOME");
  // A relative XDG_DATA_HOME is not accepted, and with HOME unset there is no fallback. HOME is
  // put back straight after the start because later code in this process may need it.
  auto bare = app_new(world.services(), std::nullopt);
  ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_FALSE(bare->data_dir.has_value());
  EXPECT_EQ(bare->store.error(), kNoDataFolder);
  EXPECT_EQ(bare->tempo_bpm, 100u);
  // A missing data folder must not stop drawing: the frame still reaches the welcome screen.
  ui.frame([&] { app_update(*bare); });
  EXPECT_NE(ui.find("wordmark"), nullptr);
}

TEST(AppFrame, StoredLibraryRestoresTheRackAndSelectsThePatchPage) {
  fake::DataHome home;
  Library lib = fake::library({fake::entry("aaaaaaaaaaaa"), fake::entry("bbbbbbbbbbbb")});
  Rack saved;
  ASSERT_TRUE(rack_insert(saved, 1, 1, {42}));
  // Written before app_new, as a previous run would have left it. The non-default values 42 and 90
  // show that knobs and volume come from the file.
  ASSERT_TRUE(save_patch(home.wip, &lib, saved, 90));
  home.write("settings.json", R"({"schema":"quimbo-wip-settings-1","tempo_bpm":999})");

  fake::World world;
  Headless ui;
  auto app = app_new(world.services(), std::nullopt);
  // The tempo is already there before the import delivers, while the rack has to wait for the
  // library that its effects are looked up in.
  EXPECT_EQ(app->tempo_bpm, 999u);
  ImportOutcome o;
  o.library = lib;
  o.count = 3;
  world.import->message = std::move(o);
  ui.frame([&] { app_update(*app); });
  ASSERT_EQ(app->rack.size(), 1u);
  EXPECT_EQ(app->rack[0].effect_index, 1u);
  EXPECT_EQ(app->rack[0].knobs, std::vector<float>{42});
  EXPECT_EQ(app->volume_percent, 90);
  EXPECT_EQ(app->screen, Page::Patch);
  // Restoring the patch counts as one change, so a render is wanted even though no audio is loaded
  // yet.
  EXPECT_EQ(app->revision, 1u);
  EXPECT_TRUE(app->needs_render);
  EXPECT_EQ(app->preset_list.size(), 1u);
  EXPECT_EQ(world.warms, 0);  // the start-up import prepares nothing

  ui.frame([&] { app_update(*app); });
  for (const char* t : {"Load audio file", "Save WAV", "Patch", "Add effect", "Presets", "Settings", "Effect bbb"})
    EXPECT_NE(ui.find(t), nullptr) << t;
  // The button is drawn but disabled, since there is no playing clip to save.
  EXPECT_FALSE(ui.find("Save WAV")->enabled);
  EXPECT_TRUE(ui.find("Patch")->selected);
}

TEST(AppFrame, DamagedPatchJsonGivesAnEmptyRackAndIsLeftAlone) {
  AppHarness h;
  // Written after the App started but before the library arrives, which works because the patch is
  // read when the library is installed. The text breaks off inside rows, after a readable volume
  // of 7.
  h.home.write("patch.json", "{\"schema\": \"quimbo-wip-patch-2\", \"volume\": 7, \"rows\": [");
  h.finish_import(fake::library({fake::entry("aaaaaaaaaaaa")}), 2);
  EXPECT_TRUE(h.app->rack.empty());
  // Nothing is taken from a damaged file, not even the part that could be read: the volume stays
  // 100 instead of becoming 7.
  EXPECT_EQ(h.app->volume_percent, 100);
  EXPECT_EQ(h.app->screen, Page::Presets);
  std::ifstream in(h.home.wip / "patch.json");
  // The file must keep its exact bytes. Saving the empty rack over it would destroy what the user
  // might still recover.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"schema\": \"quimbo-wip-patch-2\", \"volume\": 7, \"rows\": [");
}

TEST(AppFrame, TabsSwitchPagesAndAddEffectIsClosedOnAFullRack) {
  AppHarness h;
  h.finish_import(fake::library({fake::entry("aaaaaaaaaaaa")}), 1);
  h.frame();
  // The top bar strip (margins 6 / 8 / 6 / 6) and below it the tab strip (12 / 8 / 8 / 6).
  EXPECT_EQ(h.ui.find("Load audio file")->min.x, 6.0f);
  EXPECT_EQ(h.ui.find("Load audio file")->min.y, 6.0f);
  EXPECT_EQ(h.ui.find("Patch")->min.x, 12.0f);
  // The top bar strip takes 30 points, and the tab strip adds its own top margin of 8, so the tabs
  // start at 38.
  EXPECT_EQ(h.ui.find("Patch")->min.y, 30.0f + 8.0f);
  EXPECT_EQ(h.ui.find("Add effect")->min.x - h.ui.find("Patch")->max.x, 18.0f);
  h.click("Settings");
  EXPECT_EQ(h.app->screen, Page::Settings);
  h.click("Settings");
  EXPECT_EQ(h.app->screen, Page::Settings);

  // A rack holds six effects. Five leave the tab open and the sixth closes it. The rack is edited
  // directly here, so a frame is needed before the drawn state follows.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rack_insert(h.app->rack, 0, 1, {1}));
  h.frame();
  EXPECT_TRUE(h.ui.find("Add effect")->enabled);
  ASSERT_TRUE(rack_insert(h.app->rack, 0, 1, {1}));
  h.frame();
  EXPECT_FALSE(h.ui.find("Add effect")->enabled);
  // A click on the closed tab must leave the page alone, so Settings stays selected.
  h.click("Add effect");
  EXPECT_EQ(h.app->screen, Page::Settings);
  h.click("Patch");
  EXPECT_EQ(h.app->screen, Page::Patch);
}

TEST(AppFrame, TabsAnswerTheKeyboard) {
  AppHarness h;
  h.finish_import(fake::library({fake::entry("aaaaaaaaaaaa")}), 1);
  h.frame();
  // The click also gives this tab the keyboard focus, from which the arrow keys move on.
  h.click("Patch");
  ASSERT_EQ(h.app->screen, Page::Patch);
  auto body = [&] { app_update(*h.app); };
  // The arrow moves the focus to the next tab and Space opens it, so each step takes two presses.
  h.ui.press(ImGuiKey_RightArrow, body);
  h.ui.press(ImGuiKey_Space, body);
  EXPECT_EQ(h.app->screen, Page::AddEffect);
  h.ui.press(ImGuiKey_RightArrow, body);
  h.ui.press(ImGuiKey_Space, body);
  EXPECT_EQ(h.app->screen, Page::Presets);
}

TEST(AppFrame, ImportCancelReturnsTheLayoutWhileTheWorkerWindsDown) {
  AppHarness h;
  h.frame();
  h.click("Cancel");
  EXPECT_TRUE(h.world.import->cancelled);
  // Cancelling does not drop the job. It stays until its worker's message has been polled, so no
  // second import can start beside it.
  ASSERT_TRUE(h.app->import_job);
  EXPECT_TRUE(h.app->import_job->cancel_requested());
  h.frame();
  EXPECT_FALSE(h.drew("Importing updaters..."));
  ImportOutcome o;
  o.cancelled = true;
  // A complete library is sent along on purpose, to show that the cancelled flag decides and not
  // whether a library is present.
  o.library = fake::library({fake::entry("aaaaaaaaaaaa")});
  h.world.import->message = std::move(o);
  h.frame();
  EXPECT_FALSE(h.app->library.has_value());  // a cancelled outcome installs nothing
}

TEST(AppFrame, WelcomeImportButtonStartsOneImportOfTheChosenArchives) {
  fake::DataHome home;
  fake::World world;
  Headless ui;
  Services s = world.services();
  int dialogs = 0;
  s.choose_zip_files = [&] {
    ++dialogs;
    return std::vector<fs::path>{"/dl/a.zip", "/dl/b.zip"};
  };
  auto app = app_new(std::move(s), std::nullopt);
  // An outcome without a library ends the start-up import. While that job runs, the import screen
  // hides the welcome button.
  ImportOutcome none;
  world.import->message = std::move(none);
  ui.frame([&] { app_update(*app); });
  const auto* button = ui.find("Import updater zips (Windows/Mac)");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->enabled);
  ui.click({button->min.x + 5, button->min.y + 5}, [&] { app_update(*app); });
  EXPECT_EQ(dialogs, 1);
  // The start-up import counts as the first, so the user's import is the second and its request is
  // at index 1.
  ASSERT_EQ(world.imports, 2);
  EXPECT_EQ(world.import_requests[1].archives, (std::vector<fs::path>{"/dl/a.zip", "/dl/b.zip"}));
  ui.frame([&] { app_update(*app); });
  EXPECT_NE(ui.find("Importing updaters..."), nullptr);
}

TEST(AppFrame, ImportErrorIsOneLineOnStandardErrorAndChangesNothing) {
  AppHarness h;
  h.finish_import(fake::library({fake::entry("aaaaaaaaaaaa")}), 1);
  // The queue is emptied by the frame once no import job is running, so the next frame starts this
  // one.
  h.app->queued_imports.push_back("/tmp/one.zip");
  h.frame();
  ASSERT_EQ(h.world.imports, 2);
  EXPECT_EQ(h.world.import_requests[1].archives, std::vector<fs::path>{"/tmp/one.zip"});
  EXPECT_FALSE(h.world.import_requests[1].count_stored);
  // Plays a worker that ended without a message; the poll then returns stopped_text as the error.
  h.world.import->disconnected = true;
  h.world.import->stopped_text = "the import worker stopped unexpectedly";
  testing::internal::CaptureStderr();
  h.frame();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "quimbo: updater import: the import worker stopped unexpectedly\n");
  // The old library and page remain usable after the failure, as if the import had not been tried.
  EXPECT_EQ(h.app->library->catalog.size(), 1u);
  EXPECT_EQ(h.app->screen, Page::Presets);
}

TEST(AppFrame, ANewLibraryDropsSelectionsThatHeldOldCataloguePositions) {
  AppHarness h;
  h.finish_import(fake::library({fake::entry("aaaaaaaaaaaa"), fake::entry("bbbbbbbbbbbb")}), 1);
  // These are positions in the two-entry catalogue. Position 1 would be out of range in the
  // one-entry catalogue that replaces it, so the cached search must go.
  h.app->picker_matches = {1, 0};
  h.app->picker_matches_text = "b";
  h.app->picker_matches_valid = true;
  h.app->queued_imports.push_back("/tmp/two.zip");
  h.frame();
  h.finish_import(fake::library({fake::entry("cccccccccccc")}), 1, true);
  EXPECT_FALSE(h.app->picker_matches_valid);
  EXPECT_TRUE(h.app->picker_matches.empty());
  // A user import prepares the whole new catalogue.
  ASSERT_EQ(h.world.warm_items.size(), 1u);
  EXPECT_EQ(h.world.warm_items[0].size(), 1u);
  EXPECT_EQ(h.world.warm_items[0][0].entry.hash, "cccccccccccc");
}

TEST(AppFrame, ChangeSequenceRenderAndStaleResults) {
  AppHarness h;
  h.finish_import(fake::library({fake::entry("aaaaaaaaaaaa")}), 1);
  ASSERT_TRUE(rack_insert(h.app->rack, 0, 1, {50}));
  h.app->input_clip = std::vector<float>{0.25f, 0.25f};
  // One change raises the revision and saves the patch at once; the render itself waits for the
  // next frame.
  run_change(*h.app);
  EXPECT_TRUE(fs::exists(h.home.wip / "patch.json"));
  h.frame();
  ASSERT_EQ(h.world.renders, 1);
  EXPECT_EQ(h.app->status.kind, StatusRecord::Kind::Rendering);
  // The job is tagged with the revision it was started for, so a result can later be recognised as
  // out of date.
  EXPECT_EQ(h.app->render_in_flight, h.app->revision);
  h.frame();
  EXPECT_TRUE(h.drew("Rendering... 0%"));
  EXPECT_FALSE(h.ui.find("play")->enabled);

  // A change while rendering cancels it; its late result is dropped, and a new render starts
  // only once the old job has been polled away.
  auto first = h.world.render;
  const std::uint64_t before = h.app->revision;
  run_change(*h.app);
  EXPECT_EQ(h.app->revision, before + 1);
  EXPECT_TRUE(first->cancelled);
  // The cancelled job still holds the render slot, so this frame must not start another.
  h.frame();
  EXPECT_EQ(h.world.renders, 1);
  // The old job answers after its cancellation. The samples 9 and 9 would show up in playing_clip
  // if the stale result were taken.
  first->message = RenderResult{.samples = {9, 9}};
  h.frame();
  EXPECT_FALSE(h.app->playing_clip);
  EXPECT_EQ(h.world.renders, 2);  // started in the same frame, after the stale one was dropped

  *h.world.render_progress = {50, 200};
  // 50 of 200 gives 25 percent.
  h.frame();
  EXPECT_TRUE(h.drew("Rendering... 25%"));
  // world.render is now the channel of the second job; the first one is reachable only through the
  // copy kept above.
  h.world.render->message = RenderResult{.samples = {1, 2}};
  h.frame();
  ASSERT_TRUE(h.app->playing_clip);
  EXPECT_EQ(*h.app->playing_clip, (std::vector<float>{1, 2}));
  EXPECT_FALSE(h.app->needs_render);
  EXPECT_TRUE(h.app->status.idle());
  h.frame();
  EXPECT_TRUE(h.ui.find("Save WAV")->enabled);
  EXPECT_FALSE(h.ui.find("play")->enabled);  // no audio device: the toggle stays off
}

TEST(AppFrame, FailedRenderIsNotRetriedUntilTheNextChange) {
  AppHarness h;
  h.finish_import(fake::library({fake::entry("aaaaaaaaaaaa")}), 1);
  ASSERT_TRUE(rack_insert(h.app->rack, 0, 1, {50}));
  h.app->input_clip = std::vector<float>{0.25f, 0.25f};
  // Makes start_render itself fail, before a job exists, so the render counter stays at 0.
  h.world.chain_error = "effect 0 could not be loaded";
  run_change(*h.app);
  h.frame();
  EXPECT_EQ(h.app->status.kind, StatusRecord::Kind::Failed);
  // Remembering the failed revision stops the App from trying again on each frame.
  EXPECT_EQ(h.app->failed_revision, h.app->revision);
  // The cause is gone, yet the next frame still starts nothing. Only the new revision from
  // run_change allows another attempt.
  h.world.chain_error.reset();
  h.frame();
  EXPECT_EQ(h.world.renders, 0);
  run_change(*h.app);
  h.frame();
  EXPECT_EQ(h.world.renders, 1);
  // A worker that dies during the render is recorded in the same way as a start that was refused.
  h.world.render->disconnected = true;
  h.frame();
  EXPECT_EQ(h.app->status.kind, StatusRecord::Kind::Failed);
  EXPECT_EQ(h.app->failed_revision, h.app->revision);
}

TEST(AppFrame, WithoutALibraryTheInputPlaysDryAtTheVolume) {
  AppHarness h;
  h.finish_import(std::nullopt, 0);
  h.app->volume_percent = 200;
  h.app->dropped = {"/music/Song.WAV"};
  h.frame();
  EXPECT_EQ(h.world.decodes, 1);
  ASSERT_TRUE(h.app->playing_clip);
  // A volume of 200 percent doubles the decoder's samples: 0.5 becomes 1 and 1 becomes 2. Values
  // beyond full scale are kept here and not clamped.
  EXPECT_EQ(*h.app->playing_clip, (std::vector<float>{1.0f, -1.0f, 2.0f, -2.0f}));
  EXPECT_TRUE(h.app->status.idle());
  EXPECT_FALSE(h.app->needs_render);
}

TEST(AppFrame, CommandLineAudioIsDecodedBeforeTheFirstFrame) {
  // No frame has run yet, so the decoding must have happened inside app_new.
  AppHarness h(std::string("/music/take one.flac"));
  EXPECT_EQ(h.world.decoded, std::vector<fs::path>{"/music/take one.flac"});
  ASSERT_TRUE(h.app->input_clip);
  EXPECT_EQ(h.app->status.kind, StatusRecord::Kind::Busy);
  EXPECT_EQ(h.app->status.busy_kind, BusyKind::LoadingAudio);
}

TEST(AppFrame, DroppedFilesAreSortedByName) {
  AppHarness h;
  h.finish_import(fake::library({fake::entry("aaaaaaaaaaaa")}), 1);
  const fs::path dir = h.home.root / "drops";
  fs::create_directories(dir / "folder.zdl");
  for (const char* name : {".wav", "wav", "archive.zip.bak"}) std::ofstream(dir / name) << "not an effect";
  // Extensions are compared without regard to case. A name such as .wav has no extension for
  // std::filesystem, and the last extension of archive.zip.bak is .bak, so these go to the effect
  // loader and not to the decoder or the importer.
  h.app->dropped = {"/m/Song.WAV", "/m/a.Mp3", "/u/Update.ZIP", dir / ".wav", dir / "wav", dir / "archive.zip.bak",
                    "/u/second.zip", dir / "folder.zdl", "/m/b.FLAC"};
  h.frame();
  EXPECT_EQ(h.world.decoded, (std::vector<fs::path>{"/m/Song.WAV", "/m/a.Mp3", "/m/b.FLAC"}));
  EXPECT_EQ(h.world.loads, 3);  // .wav, wav, archive.zip.bak; the folder is not read
  // The archives wait for the import worker, which starts once no job runs.
  EXPECT_EQ(h.world.imports, 2);
  // Both archives travel in one request, in the order they were dropped.
  EXPECT_EQ(h.world.import_requests.back().archives, (std::vector<fs::path>{"/u/Update.ZIP", "/u/second.zip"}));
}

TEST(AppFrame, OversizedLooseFileIsRefusedUnreadWithAMessage) {
  AppHarness h;
  h.finish_import(fake::library({fake::entry("aaaaaaaaaaaa")}), 1);
  const fs::path big = h.home.root / "huge.zd2";
  {
    std::ofstream out(big, std::ios::binary);
    // The start of the file is a valid fake effect, so nothing but its size can be the reason for
    // refusing it.
    out << "FX bbbbbbbbbbbb ZDL";
  }
  // One byte over the limit of 4194304, the smallest size that must be refused.
  fs::resize_file(big, kLooseEffectMaxBytes + 1);
  h.app->dropped = {big};
  testing::internal::CaptureStderr();
  h.frame();
  const std::string err = testing::internal::GetCapturedStderr();
  // The size is checked before the loader is called.
  EXPECT_EQ(h.world.loads, 0);
  EXPECT_NE(err.find(big.string() + " is 4194305 bytes; an effect module is at most 4194304 bytes"), std::string::npos) << err;
  EXPECT_EQ(h.app->library->catalog.size(), 1u);
}

TEST(AppFrame, LooseEffectJoinsThePatchAndItsFailedPreparationRollsBack) {
  AppHarness h;
  // The catalogue holds one effect of each family, so the choice of donor below is a real choice.
  h.finish_import(fake::library({fake::entry("aaaaaaaaaaaa"), fake::entry("dddddddddddd", true)}), 1);
  ASSERT_TRUE(rack_insert(h.app->rack, 0, 1, {50}));
  h.app->screen = Page::Presets;
  const fs::path file = h.home.root / "Chorus.ZDL";
  std::ofstream(file) << "FX bbbbbbbbbbbb ZDL";
  h.app->dropped = {file};
  h.frame();
  ASSERT_EQ(h.app->library->catalog.size(), 3u);
  EXPECT_EQ(h.app->library->catalog[2].world, "world-aaaaaaaaaaaa");  // donor of the same family
  ASSERT_EQ(h.app->rack.size(), 2u);
  EXPECT_EQ(h.app->rack[1].effect_index, 2u);
  // Both knobs start at 4, the default that the fake loader gives them, and not at 0.
  EXPECT_EQ(h.app->rack[1].knobs, (std::vector<float>{4, 4}));
  EXPECT_EQ(h.app->screen, Page::Patch);
  EXPECT_EQ(h.app->status.busy_kind, BusyKind::PreparingEffect);
  // The patch is saved with the new effect before the preparation has finished, so a rollback has
  // to save again.
  EXPECT_EQ(restore_patch(h.home.wip, h.app->library->catalog).rack.size(), 2u);
  EXPECT_TRUE(h.drew("Preparing effect..."));
  const auto spinner = std::find_if(h.ui.items().begin(), h.ui.items().end(),
                                    [](const auto& i) { return i.kind == ItemKind::Spinner; });
  ASSERT_NE(spinner, h.ui.items().end());
  EXPECT_EQ(spinner->min.y, (540.0f - 120.0f) / 2);
  EXPECT_FALSE(h.drew("Load audio file"));  // the preparation screen stands alone

  *h.world.warm_progress = {"Chorus", 1, 1};
  h.frame();
  EXPECT_TRUE(h.drew("Preparing effect Chorus..."));
  // A first field of 1 reports a failed preparation; the success case further down uses 0.
  h.world.warm->message = WarmReport{1, false};
  h.frame();
  EXPECT_TRUE(h.app->status.idle());
  ASSERT_EQ(h.app->rack.size(), 1u);
  // The rollback also returns to the page that was open before the drop.
  EXPECT_EQ(h.app->screen, Page::Presets);
  EXPECT_EQ(restore_patch(h.home.wip, h.app->library->catalog).rack.size(), 1u);

  // Already in the catalogue, or of the other family than the patch: nothing happens.
  h.app->dropped = {file};
  const fs::path zd2 = h.home.root / "x.ZD2";
  std::ofstream(zd2) << "FX eeeeeeeeeeee ZD2";
  // Both files are dropped together: the first has a hash that stayed in the catalogue after the
  // rollback, the second is ZD2 while the patch is ZDL.
  h.app->dropped.push_back(zd2);
  h.frame();
  EXPECT_EQ(h.app->library->catalog.size(), 3u);
  EXPECT_EQ(h.app->rack.size(), 1u);
}

TEST(AppFrame, RealModulesDroppedJoinOnlyAPatchOfTheirOwnFamily) {
  const fs::path zd2 = quimbo::test::fixtures_dir() / "zd2" / "G3n" / "AIR.ZD2";
  const fs::path zdl = quimbo::test::fixtures_dir() / "zdl" / "AIR.ZDL";
  QUIMBO_REQUIRE_PATH(zd2);
  QUIMBO_REQUIRE_PATH(zdl);
  AppHarness h;
  h.finish_import(fake::library({fake::entry("aaaaaaaaaaaa", false), fake::entry("dddddddddddd", true)}), 1);
  // The rack is still empty, so either family may join; this first effect then fixes the family of
  // the patch.
  h.app->dropped = {zd2};
  h.frame();
  ASSERT_EQ(h.app->library->catalog.size(), 3u);
  // A reference into the catalogue's vector, so it is used only before the next drop, which could
  // add an entry and move the storage.
  const auto& added = h.app->library->catalog[2];
  EXPECT_EQ(added.id.format(), quimbo::import::EffectFormat::Zd2);
  EXPECT_EQ(added.world, "world-dddddddddddd");
  EXPECT_EQ(added.hash.size(), 12u);
  ASSERT_EQ(h.app->rack.size(), 1u);
  EXPECT_EQ(h.app->rack[0].knobs, knob_initial_values(added.knobs));
  // Without this check the knob comparison above could pass with two empty lists.
  EXPECT_FALSE(added.knobs.empty());
  EXPECT_EQ(h.world.warm_items.back().at(0).entry.hash, added.hash);

  h.app->dropped = {zdl};  // a ZDL effect never joins a ZD2 patch
  h.frame();
  EXPECT_EQ(h.app->library->catalog.size(), 3u);
  EXPECT_EQ(h.app->rack.size(), 1u);
}

TEST(AppFrame, PreparationCancelPutsTheRackBackAndGuardsHover) {
  AppHarness h;
  h.finish_import(fake::library({fake::entry("aaaaaaaaaaaa")}), 1);
  const fs::path file = h.home.root / "fx.zdl";
  std::ofstream(file) << "FX bbbbbbbbbbbb ZDL";
  h.app->dropped = {file};
  h.frame();
  ASSERT_EQ(h.app->rack.size(), 1u);
  // A result that is ready before the preparation screen was drawn once waits for that frame.
  h.app->status.shown = false;
  // The report is a success, yet the frame must leave it unread and only draw the screen, which
  // sets shown.
  h.world.warm->message = WarmReport{0, false};
  h.frame();
  ASSERT_TRUE(h.app->warm_job);
  EXPECT_TRUE(h.app->status.shown);
  // Takes the result back, so the frames run by the click cannot finish the preparation before
  // Cancel is handled.
  h.world.warm->message.reset();
  h.click("Cancel");
  EXPECT_TRUE(h.app->status.idle());
  EXPECT_TRUE(h.app->rack.empty());
  // Unlike a cancelled import, the preparation job is let go at once and the rack is restored
  // without waiting for its worker.
  EXPECT_FALSE(h.app->warm_job);
  EXPECT_EQ(h.app->screen, Page::Presets);
  ASSERT_TRUE(h.app->hover_guard);
  // The pointer still rests where Cancel was. The guard outlasts frames without movement and ends
  // once the mouse moves.
  h.frame();
  EXPECT_TRUE(h.app->hover_guard);
  h.ui.move_to({1, 1});
  h.frame();
  EXPECT_FALSE(h.app->hover_guard);
}

TEST(AppFrame, ProgressAndReadoutTexts) {
  // A position of 0 means no effect has begun, so there is no line. With a total of 1 the count is
  // left out.
  EXPECT_EQ(warm_progress_line({"Chorus", 0, 1}), "");
  EXPECT_EQ(warm_progress_line({"Chorus", 1, 1}), "Preparing effect Chorus...");
  EXPECT_EQ(warm_progress_line({"Chorus", 3, 7}), "Preparing effect Chorus (3 of 7)...");
  EXPECT_EQ(import_progress_line({ImportProgressView::Stage::Importing, "updater"}), "Importing updater\u2026");
  EXPECT_EQ(render_progress_text({0, 0}), "Rendering... 0%");
  // 300 of 200 would be 150 percent; the text stops at 100.
  EXPECT_EQ(render_progress_text({300, 200}), "Rendering... 100%");
  EXPECT_EQ(suggested_wav_name(1718000000), "quimbo_1718000000.wav");
  // Digits are counted after rounding to one decimal: 9.96 is shown as 10.0 and needs two places
  // before the point.
  EXPECT_EQ(length_digits(9.96f), 2);
  EXPECT_EQ(length_digits(125.0f), 3);
  EXPECT_EQ(length_digits(3.0f), 1);
  EXPECT_EQ(centring_gap(400, 120), 140.0f);
  // Half of the 20 spare points would be 10, so the lower bound of 20 applies.
  EXPECT_EQ(centring_gap(140, 120), 20.0f);
  EXPECT_EQ(centring_gap(400, 160), 120.0f);
  // Half of 181.01 is 90.505, and the gap comes back rounded to 90.5.
  EXPECT_EQ(centring_gap(301.01f, 120), 90.5f);
}

}  // namespace

namespace {

// An output with a stream whose playhead and length the test sets.
class FakeOutput final : public AudioOutput {
 public:
  bool has_stream() const override { return true; }
  std::uint32_t sample_rate() const override { return 44100; }
  // Keeps each clip so the test can count them. It leaves len and head alone; the test sets those
  // itself.
  bool send(Clip c) override {
    sent.push_back(std::move(c));
    return true;
  }
  void release_returned() override {}
  bool playing() const override { return on; }
  void set_playing(bool v) override { on = v; }
  std::uint64_t playhead() const override { return head; }
  std::uint64_t length() const override { return len; }
  std::vector<Clip> sent;
  bool on = false;
  std::uint64_t head = 0, len = 0;
};

TEST(AppFrame, TopBarLoadsSavesPlaysAndShowsThePosition) {
  fake::DataHome home;
  fake::World world;
  Headless ui;
  Services s = world.services();
  std::vector<std::string> suggested;
  std::vector<std::pair<fs::path, std::size_t>> written;
  s.choose_audio_file = [] { return std::optional<fs::path>("/music/picked.ogg"); };
  s.choose_wav_path = [&](const std::string& name) {
    suggested.push_back(name);
    return std::optional<fs::path>("/out/take.wav");
  };
  s.write_wav = [&](const fs::path& p, const std::vector<float>& clip, std::uint32_t rate) -> std::expected<void, std::string> {
    EXPECT_EQ(rate, 44100u);
    written.emplace_back(p, clip.size());
    return {};
  };
  // The App takes ownership through open_audio, and the raw pointer stays valid only while the App
  // lives. The service must be called once, since a second call would create a second owner.
  auto* out = new FakeOutput;
  s.open_audio = [out] { return std::unique_ptr<AudioOutput>(out); };
  auto app = app_new(std::move(s), std::nullopt);
  auto frame = [&] { ui.frame([&] { app_update(*app); }); };
  auto click = [&](const std::string& text) {
    const auto* item = ui.find(text);
    ASSERT_NE(item, nullptr) << text;
    ui.click({(item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2}, [&] { app_update(*app); });
  };
  ImportOutcome o;
  o.library = fake::library({fake::entry("aaaaaaaaaaaa")});
  o.count = 1;
  world.import->message = std::move(o);
  frame();
  // The first frame installs the library; the second draws the page that find() then looks at.
  frame();
  EXPECT_FALSE(ui.find("play")->enabled);  // nothing loaded yet
  EXPECT_FALSE(ui.find("Save WAV")->enabled);

  click("Load audio file");
  EXPECT_EQ(world.decoded, std::vector<fs::path>{"/music/picked.ogg"});
  // The rack is empty, so the input reaches the output without a render job.
  frame();  // the dry clip is sent
  ASSERT_EQ(out->sent.size(), 1u);
  ASSERT_TRUE(app->playing_clip);
  EXPECT_FALSE(out->on);  // nothing plays by itself

  out->len = 125 * 44100;
  // 3.27 seconds, which the readout rounds to 3.3.
  out->head = static_cast<std::uint64_t>(3.27 * 44100);
  frame();
  EXPECT_TRUE(ui.find("play")->enabled);
  EXPECT_NE(ui.find("3.3"), nullptr);
  EXPECT_NE(ui.find(" / 125.0 s"), nullptr);
  click("play");
  EXPECT_TRUE(out->on);
  frame();
  EXPECT_NE(ui.find("pause"), nullptr);

  click("Save WAV");
  ASSERT_EQ(written.size(), 1u);
  // The size is 4 because the fake decoder returns four samples and the clip passes through
  // unchanged in length.
  EXPECT_EQ(written[0], (std::pair<fs::path, std::size_t>("/out/take.wav", 4)));
  ASSERT_EQ(suggested.size(), 1u);
  EXPECT_EQ(suggested[0].rfind("quimbo_", 0), 0u);

  // A change while listening pauses, and the next clip resumes playing.
  run_change(*app);
  // The change pauses the output but remembers in resume_playing that it was running, so the frame
  // that sends the new clip can switch it on again.
  EXPECT_FALSE(out->on);
  EXPECT_TRUE(app->resume_playing);
  frame();
  EXPECT_TRUE(out->on);
}

}  // namespace
