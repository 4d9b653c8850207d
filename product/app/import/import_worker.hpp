// The import worker: brings updater archives into the content store and hands the rebuilt
// library (catalogue and factory patches) back to the UI. The start-up import runs the same
// code with no archives and reports the number of packages in the store instead.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/jobs/records.hpp"

namespace quimbo::app {

// The content store as the import worker uses it, opened once per job. The store and pool
// subsystems supply the real one; errors are their display texts.
class StoreSession {
 public:
  virtual ~StoreSession() = default;
  // Imports one updater archive; `path_text` names it in messages.
  virtual std::expected<void, std::string> import_updater_zip(std::span<const std::uint8_t> bytes,
                                                              const std::string& path_text) = 0;
  // Loads or rebuilds the effect pool and collects its catalogue and factory patches.
  virtual std::expected<Library, std::string> load_library() = 0;
  // Number of packages the store holds.
  virtual std::expected<std::uint64_t, std::string> count_stored_packages() = 0;
};
using OpenStore =
    std::function<std::expected<std::unique_ptr<StoreSession>, std::string>(const std::filesystem::path&)>;

struct ImportWorkerRequest {
  ChannelSender<JobMessage<ImportOutcome>> results;
  std::vector<std::filesystem::path> paths;  // archives in order; empty for the start-up import
  std::filesystem::path store;
  std::shared_ptr<ImportProgressRecord> progress;
  GuiHandle gui;
  CancelFlag cancel;
  bool count_stored = false;
  OpenStore open_store;
};

// The import job around `progress` and the worker's ends of it.
std::pair<ImportWorkerJob, WorkerEnds<ImportOutcome, ImportProgressRecord>> new_import_job(
    std::shared_ptr<ImportProgressRecord> progress);

// Replaces the progress record, asks for a repaint, and tells whether the job may go on.
bool set_import_progress(const ImportWorkerRequest& request, ImportProgress progress);

// The thread body; sends one ImportOutcome or error text.
void import_worker(ImportWorkerRequest request);

// Makes the job and starts import_worker on its own thread.
ImportWorkerJob start_import_job(std::vector<std::filesystem::path> paths, std::filesystem::path store,
                           bool count_stored, GuiHandle gui, OpenStore open_store);

// True when the file name of `path` has the extension "zip" in any ASCII case.
bool has_zip_extension(const std::filesystem::path& path);

}  // namespace quimbo::app
