// The import worker over the real content store and effect pool: the committed synthetic
// updaters imported into a temporary data folder, the library handed over, the progress record,
// the start-up count, and a cancel that keeps what was stored.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/import/store_session.hpp"
#include "import/store/stored_package.hpp"
#include "shared_data.hpp"

namespace quimbo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Folder {
  fs::path dir = fs::temp_directory_path() /
                 ("quimbo-session-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path store = dir / "Quimbo" / "WIP" / "store";
  // The two committed updaters under the names their pedals' packages have.
  fs::path zdl = dir / "G1on_v1.20_Win.zip";
  fs::path zd2 = dir / "G1_FOUR_v2.00.zip";
  Folder() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(test::repo_fixtures_dir() / "updaters" / "zdl_era_updater.zip", zdl);
    fs::copy_file(test::repo_fixtures_dir() / "updaters" / "zd2_era_updater.zip", zd2);
  }
  ~Folder() { fs::remove_all(dir); }
  std::size_t stored() const { return import::list_stored_packages(store).value().size(); }
};

// Runs the worker on a thread of its own and waits (boundedly) for its one message. HOOK sees
// each archive the real session has just imported, with the job's cancel flag.
struct WorkerRun {
  JobMessage<ImportOutcome> outcome = std::unexpected(std::string("no message"));
  std::vector<std::string> progress;  // the record as each repaint found it
};
WorkerRun run_worker(const Folder& f, std::vector<fs::path> paths, bool count_stored,
               std::function<void(const CancelFlag&)> hook = {}) {
  WorkerRun run;
  auto [job, ends] = new_import_job(new_import_progress());
  auto record = ends.progress;
  auto mutex = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<std::string>>();
  GuiHandle gui{[record, mutex, seen] {
    std::lock_guard lock(*mutex);
    const std::string text = import_progress_text(record->get());
    if (seen->empty() || seen->back() != text) seen->push_back(text);
  }};
  OpenStore open = store_session_opener();
  if (hook) {
    struct Hooked final : StoreSession {
      std::unique_ptr<StoreSession> real;
      std::function<void(const CancelFlag&)> hook;
      CancelFlag cancel;
      std::expected<void, std::string> import_updater_zip(std::span<const std::uint8_t> b, const std::string& p) override {
        auto done = real->import_updater_zip(b, p);
        hook(cancel);
        return done;
      }
      std::expected<Library, std::string> load_library() override { return real->load_library(); }
      std::expected<std::uint64_t, std::string> count_stored_packages() override { return real->count_stored_packages(); }
    };
    open = [open, hook, cancel = ends.cancel](const fs::path& p) -> std::expected<std::unique_ptr<StoreSession>, std::string> {
      auto real = open(p);
      if (!real) return std::unexpected(real.error());
      auto s = std::make_unique<Hooked>();
      s->real = std::move(*real);
      s->hook = hook;
      s->cancel = cancel;
      return s;
    };
  }
  ImportWorkerRequest request{std::move(ends.results), std::move(paths), f.store, record, gui,
                              ends.cancel, count_stored, open};
  std::thread worker(import_worker, std::move(request));
  std::optional<JobMessage<ImportOutcome>> got;
  for (auto until = std::chrono::steady_clock::now() + 30s; !got && std::chrono::steady_clock::now() < until;)
    if (!(got = job.poll())) std::this_thread::sleep_for(2ms);
  worker.join();
  if (got) run.outcome = std::move(*got);
  std::lock_guard lock(*mutex);
  run.progress = *seen;
  return run;
}

TEST(ImportWorkerStore, ImportsTheUpdatersAndHandsOverCatalogueAndPresets) {
  Folder f;
  const WorkerRun user = run_worker(f, {f.zdl, f.dir / "notes.txt", f.zd2}, false);
  ASSERT_TRUE(user.outcome.has_value()) << user.outcome.error();
  EXPECT_EQ(user.progress, (std::vector<std::string>{"Checking updater archives\u2026",
                                                     "Importing G1on_v1.20_Win.zip\u2026",
                                                     "Importing G1_FOUR_v2.00.zip\u2026",
                                                     "Updating the effect and preset lists\u2026"}));
  const ImportOutcome& o = *user.outcome;
  EXPECT_EQ(o.count, 2u);
  EXPECT_TRUE(o.imported);
  EXPECT_FALSE(o.cancelled);
  ASSERT_TRUE(o.library);
  std::size_t zd2 = 0;
  for (const import::CatalogEntry& e : o.library->catalog) {
    zd2 += e.id.format() == import::EffectFormat::Zd2;
    EXPECT_TRUE(e.world.has_value()) << e.name;  // every imported effect runs against its firmware
    EXPECT_FALSE(e.knobs.empty()) << e.name;
  }
  EXPECT_GE(o.library->catalog.size(), 6u);
  EXPECT_EQ(zd2, 3u);
  // The synthetic bank's patches name effect ids of none of the three modules, so no preset
  // survives; library_of is checked on its own below.
  EXPECT_TRUE(o.library->presets.empty());
  EXPECT_EQ(f.stored(), 2u);

  // The start-up import reads the same store back and counts its packages.
  const WorkerRun startup = run_worker(f, {}, true);
  ASSERT_TRUE(startup.outcome.has_value()) << startup.outcome.error();
  EXPECT_EQ(startup.progress, (std::vector<std::string>{"Checking updater archives\u2026", "Updating the effect and preset lists\u2026"}));
  EXPECT_EQ(startup.outcome->count, 2u);
  EXPECT_FALSE(startup.outcome->imported);
  ASSERT_TRUE(startup.outcome->library);
  const Library& back = *startup.outcome->library;
  EXPECT_EQ(back.catalog, o.library->catalog);
  ASSERT_EQ(back.presets.size(), o.library->presets.size());
  for (std::size_t i = 0; i < back.presets.size(); ++i) EXPECT_EQ(back.presets[i].name, o.library->presets[i].name);
}

TEST(ImportWorkerStore, CancelAfterTheFirstArchiveKeepsItStored) {
  Folder f;
  int imports = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const WorkerRun cancelled = run_worker(f, {f.zdl, f.zd2}, false, [&](const CancelFlag& cancel) {
    if (++imports == 1) cancel->store(true);
  });
  ASSERT_TRUE(cancelled.outcome.has_value()) << cancelled.outcome.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // run_worker gives up after that
  EXPECT_TRUE(cancelled.outcome->cancelled);
  EXPECT_FALSE(cancelled.outcome->library);
  EXPECT_EQ(cancelled.outcome->count, 2u);
  EXPECT_EQ(imports, 1);
  EXPECT_EQ(f.stored(), 1u);

  // Nothing stored was lost: importing both again finds the first and adds the second.
  const WorkerRun again = run_worker(f, {f.zdl, f.zd2}, false);
  ASSERT_TRUE(again.outcome.has_value()) << again.outcome.error();
  EXPECT_EQ(again.outcome->count, 2u);
  EXPECT_EQ(f.stored(), 2u);
}

TEST(ImportWorkerStore, ArchiveErrorsAreSkippedAndAStoreThatCannotOpenIsTheError) {
  Folder f;
  std::ofstream(f.dir / "broken.zip") << "not a zip archive";
  testing::internal::CaptureStderr();
  const WorkerRun run = run_worker(f, {f.dir / "broken.zip", f.dir / "missing.zip"}, false);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error();
  EXPECT_EQ(run.outcome->count, 0u);
  EXPECT_FALSE(run.outcome->imported);
  EXPECT_NE(err.find("quimbo: skipping " + (f.dir / "broken.zip").string() + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("quimbo: skipping " + (f.dir / "missing.zip").string() + ": read "), std::string::npos) << err;

  // A file where the store folder should be: opening fails and nothing is imported.
  fs::remove_all(f.store);
  std::ofstream(f.store) << "x";
  const WorkerRun blocked = run_worker(f, {f.zdl}, false);
  ASSERT_FALSE(blocked.outcome.has_value());
  EXPECT_FALSE(blocked.outcome.error().empty());
  EXPECT_TRUE(fs::is_regular_file(f.store));  // left as it was
}

TEST(ImportWorkerStore, FactoryPresetsTravelWithTheCatalogue) {
  import::CollectedPresets in;
  in.catalog.entries.resize(3);
  import::FactoryPreset preset;
  preset.name = "Patch 2";
  preset.model = formats::Model::G1Four;
  preset.volume = 120;
  preset.rack = {import::PresetRow{{1, 2}, 2, 3.5, false}, import::PresetRow{{7}, 0, 1.0, true}};
  in.presets = {preset};
  const Library out = library_of(in);
  EXPECT_EQ(out.catalog.size(), 3u);
  ASSERT_EQ(out.presets.size(), 1u);
  const import::FactoryPreset& p = out.presets[0];
  EXPECT_EQ(p.name, "Patch 2");
  EXPECT_EQ(p.model, formats::Model::G1Four);
  EXPECT_EQ(p.volume, 120);
  ASSERT_EQ(p.rack.size(), 2u);
  EXPECT_EQ(p.rack[0].knobs, (std::vector<float>{1, 2}));
  EXPECT_FALSE(p.rack[0].enabled);
  EXPECT_EQ(p.rack[1].effect_index, 0u);
}

}  // namespace
}  // namespace quimbo::app
