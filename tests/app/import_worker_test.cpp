// The import worker over a store double: which archives it imports, the progress it reports,
// its outcomes, cancel, and its errors.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/import/import_worker.hpp"

namespace quimbo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the import worker on the test's own thread against small real files, so the outcome, the
// imported bytes and the progress texts can be checked as soon as the call returns. The harness's
// store serves as a template: the opener handed to the worker copies it, so a test makes its
// settings before the run. The worker owns that copy, and what it imports comes back through a
// pointer to the harness's list. The last test works differently, starting a job and polling it
// until its message arrives.
struct FakeStore : StoreSession {
  // Has no initial value, so a test points it at the harness's list before anything is imported or
  // loaded. Copies of the store share that one list.
  std::vector<std::string>* imported;
  std::function<void()> on_import;
  std::string import_error, library_error, count_error;
  std::expected<void, std::string> import_updater_zip(std::span<const std::uint8_t> bytes,
                                                      const std::string& path_text) override {
    // The hook runs before the error check, so it also sees imports that fail, and a cancel flag
    // raised here goes up while this archive is still being imported.
    if (on_import) on_import();
    if (!import_error.empty()) return std::unexpected(import_error);
    imported->push_back(path_text + "=" + std::string(bytes.begin(), bytes.end()));
    return {};
  }
  std::expected<Library, std::string> load_library() override {
    if (!library_error.empty()) return std::unexpected(library_error);
    Library lib;
    // One default entry for each archive recorded so far, so the size shows that the library was
    // loaded after the imports.
    lib.catalog.resize(imported->size());
    return lib;
  }
  std::expected<std::uint64_t, std::string> count_stored_packages() override {
    if (!count_error.empty()) return std::unexpected(count_error);
    // Fixed and unrelated to the imported list, so a run without archives that reports 3 must have
    // asked the store.
    return 3;
  }
};

struct Harness {
  Harness() {
    // The process id and test name keep tests in parallel processes apart. Two harnesses in one
    // test would share the path, so the first has to be destroyed before the next is made, as the
    // loop in the Errors test does.
    dir = fs::temp_directory_path() /
          ("quimbo-import-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  ~Harness() { fs::remove_all(dir); }
  fs::path archive(const char* name) {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned. For "a.zip" it holds "zip:a.zip".
    std::ofstream(dir / name) << "zip:" << name;
    return dir / name;
  }
  // Runs the worker on this thread; the repaint after each progress change records it.
  JobMessage<ImportOutcome> run(std::vector<fs::path> paths, bool count_stored) {
    auto [job, ends] = new_import_job(new_import_progress());
    auto progress = ends.progress;
    // The text is read at the moment of the repaint, so a repaint without a change of progress
    // records the same text again.
    GuiHandle gui{[this, progress] { seen.push_back(import_progress_text(progress->get())); }};
    // Stored before the worker starts, so that an import hook can raise the flag in the middle of
    // the run.
    cancel = ends.cancel;
    ImportWorkerRequest request{std::move(ends.results), std::move(paths), dir / "store", progress, gui,
                          ends.cancel, count_stored, [this](const fs::path& p)
                              -> std::expected<std::unique_ptr<StoreSession>, std::string> {
                            if (!open_error.empty()) return std::unexpected(open_error);
                            EXPECT_EQ(p, dir / "store");
                            auto s = std::make_unique<FakeStore>(store);
                            return s;
                          }};
    import_worker(std::move(request));
    // A single poll is enough because the worker has already returned.
    auto got = job.poll();
    EXPECT_TRUE(got);
    // The check above does not end the test, so a missing message becomes an error value instead
    // of a read from an empty optional.
    return got ? std::move(*got) : std::unexpected(std::string("no message"));
  }
  // What a store opened by the worker is made from.
  FakeStore store;
  std::vector<std::string> imported;
  std::vector<std::string> seen;  // progress texts in order, with repeats
  std::string open_error;
  CancelFlag cancel;
  fs::path dir;
};

TEST(ImportWorker, ImportsOnlyZipArchivesAndReportsProgress) {
  Harness h;
  h.store.imported = &h.imported;
  // Upper and mixed case extensions count, while std::filesystem treats ".zip" as a bare name
  // without an extension. Two of the four files are therefore imported.
  auto got = h.run({h.archive("A.ZIP"), h.archive("notes.txt"), h.archive(".zip"), h.archive("b.Zip")}, false);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->library);
  EXPECT_EQ(got->library->catalog.size(), 2u);
  EXPECT_EQ(got->count, 2u);
  EXPECT_TRUE(got->imported);
  EXPECT_FALSE(got->cancelled);
  EXPECT_EQ(h.imported, (std::vector<std::string>{(h.dir / "A.ZIP").string() + "=zip:A.ZIP",
                                                  (h.dir / "b.Zip").string() + "=zip:b.Zip"}));
  EXPECT_EQ(h.seen, (std::vector<std::string>{"Checking updater archives\u2026", "Importing A.ZIP\u2026",
                                              "Importing b.Zip\u2026",
                                              "Updating the effect and preset lists\u2026",
                                              "Updating the effect and preset lists\u2026"}))
      << "the last repaint follows the message";
}

TEST(ImportWorker, FailedArchivesAreSkippedWithALine) {
  Harness h;
  h.store.imported = &h.imported;
  h.store.import_error = "not an updater archive";
  const fs::path bad = h.archive("bad.zip");
  // Never created, so it fails when read, before the store sees it; bad.zip can be read and is
  // refused by the store.
  const fs::path missing = h.dir / "missing.zip";
  ::testing::internal::CaptureStderr();
  auto got = h.run({missing, bad}, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->library) << "the library is rebuilt anyway";
  EXPECT_EQ(got->count, 0u);
  EXPECT_FALSE(got->imported);
  EXPECT_EQ(err, "quimbo: skipping " + missing.string() + ": read " + missing.string() +
                     ": No such file or directory\n" + "quimbo: skipping " + bad.string() +
                     ": not an updater archive\n");
}

TEST(ImportWorker, StartUpImportCountsTheStore) {
  Harness h;
  h.store.imported = &h.imported;
  auto got = h.run({}, true);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->count, 3u);
  EXPECT_FALSE(got->imported);
  EXPECT_EQ(h.seen.size(), 3u);  // Checking, Updating, and the final repaint
}

TEST(ImportWorker, CancelDuringAnArchiveFinishesIt) {
  Harness h;
  h.store.imported = &h.imported;
  int calls = 0;
  h.store.on_import = [&] {
    // The second call is for b.zip, which is still recorded after the flag goes up; c.zip is never
    // started.
    if (++calls == 2) h.cancel->store(true);
  };
  auto got = h.run({h.archive("a.zip"), h.archive("b.zip"), h.archive("c.zip")}, false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->cancelled);
  EXPECT_FALSE(got->library);
  EXPECT_EQ(got->count, 3u);
  // False although two archives went in, so after a cancel this flag does not mean that the store
  // is unchanged.
  EXPECT_FALSE(got->imported);
  EXPECT_EQ(h.imported.size(), 2u) << "the archives imported before the cancel stay";
}

TEST(ImportWorker, Errors) {
  struct Case {
    void (*set)(Harness&);
    bool count_stored;
    const char* text;
  };
  const Case cases[] = {
      {[](Harness& h) { h.open_error = "store locked"; }, false, "store locked"},
      {[](Harness& h) { h.store.library_error = "pool.json damaged"; }, false, "pool.json damaged"},
      {[](Harness& h) { h.store.count_error = "listing failed"; }, true, "listing failed"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.store.imported = &h.imported;
    c.set(h);
    auto got = h.run({h.archive("a.zip")}, c.count_stored);
    ASSERT_FALSE(got);
    // Errors returned by the store arrive word for word, without the stopped text that precedes
    // the message of a thrown exception.
    EXPECT_EQ(got.error(), c.text);
  }
}

TEST(ImportWorker, AThrowingStoreIsReportedAsTheWorkersError) {
  const fs::path dir = fs::temp_directory_path();
  ImportWorkerJob job = start_import_job({}, dir, true, GuiHandle{}, [](const fs::path&)
      -> std::expected<std::unique_ptr<StoreSession>, std::string> { throw std::runtime_error("bad_alloc in pool"); });
  std::optional<JobMessage<ImportOutcome>> got;
  // Allows at least five seconds in 1 ms sleeps and leaves the loop once a message has arrived.
  for (int i = 0; i < 5000 && !got; ++i, std::this_thread::sleep_for(1ms)) got = job.poll();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), std::string(kImportStoppedText) + ": bad_alloc in pool");
}

}  // namespace
}  // namespace quimbo::app
