/*
 * Runs one import job on a worker thread and hands its result back as a single message.
 * start_import_job packs the worker's ends of the job into a request; import_worker passes it to
 * run_import, which opens the store, imports the archives in order and then loads the library.
 * Progress goes through a shared record and the result through the channel, each followed by a
 * repaint request. Cancellation is looked at between steps, so an archive import already begun
 * runs to its end first.
 */
#include "app/import/import_worker.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app/clip/decode.hpp"

namespace quimbo::app {
namespace {

// Rebuilds each code point to refuse bad continuation bytes, overlong forms, surrogates and values
// above 0x10FFFF. Bytes C3 A9 give 3, then 3 << 6 | 0x29 = 0xE9, which passes; C0 80 gives 0,
// below the two-byte minimum of 0x80, and fails.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) return false;
    std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("read " + p.string() + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("read " + p.string() + ": " + std::strerror(errno));
  return bytes;
}

// The count here is the number of paths requested, not of archives already imported.
ImportOutcome cancelled_outcome(const ImportWorkerRequest& r) {
  return ImportOutcome{std::nullopt, r.paths.size(), true, false};
}

JobMessage<ImportOutcome> run_import(const ImportWorkerRequest& r) {
  if (!set_import_progress(r, ImportChecking{})) return cancelled_outcome(r);
  auto store = r.open_store(r.store);
  if (!store) return std::unexpected(store.error());

  std::uint64_t imported = 0;
  for (const std::filesystem::path& path : r.paths) {
    if (r.cancel->load(std::memory_order_relaxed)) return cancelled_outcome(r);
    if (!has_zip_extension(path)) continue;
    const std::string file_name = path.filename().string();
    const std::string display = valid_utf8(file_name) ? file_name : "updater";
    if (!set_import_progress(r, ImportImporting{display})) return cancelled_outcome(r);

    std::string failure;
    // A failed read or import is logged and skipped, so one bad archive does not stop the rest:
    // two zips with one failing give a count of 1.
    if (auto bytes = read_whole(path); !bytes) {
      failure = bytes.error();
    } else if (auto done = (*store)->import_updater_zip(*bytes, path.string()); !done) {
      failure = done.error();
    } else {
      ++imported;
    }
    if (!failure.empty())
      std::fprintf(stderr, "quimbo: skipping %s: %s\n", path.c_str(), failure.c_str());
  }

  if (!set_import_progress(r, ImportUpdating{})) return cancelled_outcome(r);
  auto library = (*store)->load_library();
  if (!library) return std::unexpected(library.error());
  ImportOutcome outcome{std::move(*library), imported, false, imported != 0};
  // For the start-up import the package total replaces the archive count, and a failure to count
  // fails the whole job.
  if (r.count_stored) {
    auto count = (*store)->count_stored_packages();
    if (!count) return std::unexpected(count.error());
    outcome.count = *count;
    outcome.imported = false;
  }
  return outcome;
}

}  // namespace

// Setting bit 0x20 folds the case: 'Z' is 0x5A and becomes 0x7A, 'z'. The length test comes first
// and keeps the indexing in range.
bool has_zip_extension(const std::filesystem::path& path) {
  const std::string ext = audio_extension_hint(path);
  return ext.size() == 3 && (ext[0] | 0x20) == 'z' && (ext[1] | 0x20) == 'i' && (ext[2] | 0x20) == 'p';
}

std::pair<ImportWorkerJob, WorkerEnds<ImportOutcome, ImportProgressRecord>> new_import_job(
    std::shared_ptr<ImportProgressRecord> progress) {
  return make_job<ImportOutcome, ImportProgressRecord>(std::move(progress), kImportStoppedText);
}

bool set_import_progress(const ImportWorkerRequest& request, ImportProgress progress) {
  request.progress->set(std::move(progress));
  request.gui.request_repaint();
  return !request.cancel->load(std::memory_order_relaxed);
}

void import_worker(ImportWorkerRequest request) {
  JobMessage<ImportOutcome> result = run_import(request);
  // Sent before the repaint request, so that the message is already waiting when the UI looks.
  request.results.send(std::move(result));
  request.gui.request_repaint();
}

ImportWorkerJob start_import_job(std::vector<std::filesystem::path> paths, std::filesystem::path store,
                           bool count_stored, GuiHandle gui, OpenStore open_store) {
  auto [job, ends] = new_import_job(new_import_progress());
  ImportWorkerRequest request{std::move(ends.results), std::move(paths), std::move(store),
                        std::move(ends.progress), gui, std::move(ends.cancel), count_stored,
                        std::move(open_store)};
  start_worker<ImportOutcome>(std::move(request), &ImportWorkerRequest::results, kImportStoppedText, gui,
                              import_worker);
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(job);
}

}  // namespace quimbo::app
