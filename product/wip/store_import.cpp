/*
 * Runs an import on a detached thread and lets the window poll for the result. The thread and the
 * ThreadJob given to the caller share one Shared block: progress and the final message travel to
 * the window, the cancel flag travels back. The worker imports the archives in turn, then loads
 * the pool and turns it into a library. It asks for a repaint after each change that the window
 * should pick up.
 */
#include "wip/store_import.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "import/archive/displays.hpp"
#include "import/pool/cache.hpp"
#include "import/store/content_store.hpp"
#include "import/updater_import.hpp"
#include "wip/library.hpp"

namespace quimbo::wip {

namespace {

namespace fs = std::filesystem;

// The lock guards message and progress; cancel is atomic and used without it. Both sides hold the
// block by shared_ptr, so it outlives whichever ends first.
struct Shared {
  std::mutex lock;
  std::optional<std::expected<ImportOutcome, std::string>> message;
  ImportProgressView progress;
  std::atomic<bool> cancel{false};
};

class ThreadJob final : public ImportJob {
 public:
  explicit ThreadJob(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::optional<std::expected<ImportOutcome, std::string>> try_receive() override {
    std::lock_guard<std::mutex> hold(shared_->lock);
    auto m = std::move(shared_->message);
    // A moved-from optional still counts as holding a value, so without the reset the next poll
    // would receive an emptied result.
    shared_->message.reset();
    return m;
  }
  ImportProgressView progress() override {
    std::lock_guard<std::mutex> hold(shared_->lock);
    return shared_->progress;
  }

 protected:
  void set_cancel() override { shared_->cancel = true; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Stops at the first archive that fails; the archives before it are not rolled back here.
std::expected<ImportOutcome, std::string> run(const ImportRequest& request, Shared& shared) {
  ImportOutcome outcome;
  outcome.imported = !request.count_stored;
  for (const fs::path& archive : request.archives) {
    // Looked at only between archives, so a cancel waits for the current one and has no effect
    // after the last. The outcome then has the count so far and no library.
    if (shared.cancel) {
      outcome.cancelled = true;
      return outcome;
    }
    {
      // The lock ends with this block, before the repaint callback, which could otherwise deadlock
      // by calling progress().
      std::lock_guard<std::mutex> hold(shared.lock);
      shared.progress = {ImportProgressView::Stage::Importing, archive.filename().string()};
    }
    if (request.request_repaint) request.request_repaint();
    std::ifstream in(archive, std::ios::binary);
    if (!in) return std::unexpected("read " + archive.string() + ": cannot open the file");
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto record = import::import_updater_zip(request.store_folder, bytes, archive.filename().string(),
                                             import::engine_display_routine());
    if (!record) return std::unexpected(archive.string() + ": " + record.error().text());
    ++outcome.count;
  }
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    shared.progress = {ImportProgressView::Stage::Updating, {}};
  }
  if (request.request_repaint) request.request_repaint();
  auto packages = import::list_stored_packages(request.store_folder);
  auto pool = import::load_or_build_pool(import::ContentStore{request.store_folder});
  if (!pool) return std::unexpected(pool.error().text());
  // Replaces the number of archives imported by the number of packages in the store, or 0 if they
  // cannot be listed.
  if (request.count_stored) outcome.count = packages ? packages->size() : 0;
  outcome.library = library_of_pool(std::move(*pool));
  return outcome;
}

}  // namespace

std::expected<StoreHandle, std::string> open_content_store(const fs::path& folder) {
  auto opened = import::open_or_recover_store(folder);
  if (!opened) return std::unexpected(opened.error().text());
  if (!opened->moved_aside.empty())
    std::fprintf(stderr, "quimbo: the store could not be read; it was moved to %s\n", opened->moved_aside.c_str());
  return StoreHandle{folder, std::make_shared<import::ContentStore>(opened->store)};
}

std::unique_ptr<ImportJob> start_store_import(ImportRequest request) {
  auto shared = std::make_shared<Shared>();
  std::thread([shared, request = std::move(request)] {
    auto result = run(request, *shared);
    {
      std::lock_guard<std::mutex> hold(shared->lock);
      // Stored before the repaint request so that the frame it causes can find the result.
      shared->message = std::move(result);
    }
    if (request.request_repaint) request.request_repaint();
  }).detach();
  return std::make_unique<ThreadJob>(shared);
}

}  // namespace quimbo::wip
