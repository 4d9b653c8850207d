// The progress records and messages of the three background jobs, and their fixed texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>
#include <optional>

#include "app/jobs/worker_job.hpp"
#include "app/library.hpp"
#include "import/catalog.hpp"

namespace quimbo::app {

inline constexpr const char* kImportStoppedText = "the import worker stopped unexpectedly";
inline constexpr const char* kWarmStoppedText = "the effect preparation worker stopped";
inline constexpr const char* kRenderStoppedText =
    "the render worker stopped before returning a result";
inline constexpr const char* kImportProgressLock = "import progress lock";
inline constexpr const char* kWarmProgressLock = "warm progress lock";

// What the import worker is doing.
struct ImportChecking {
  bool operator==(const ImportChecking&) const = default;
};
struct ImportImporting {
  std::string name;  // display name of the archive
  bool operator==(const ImportImporting&) const = default;
};
struct ImportUpdating {
  bool operator==(const ImportUpdating&) const = default;
};
using ImportProgress = std::variant<ImportChecking, ImportImporting, ImportUpdating>;

// The import screen's line for a progress record.
std::string import_progress_text(const ImportProgress& p);

// The effect being prepared: its catalogue name, its 1-based place in the work list (0 before
// the first) and the length of the list.
struct WarmProgress {
  std::string name;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  bool operator==(const WarmProgress&) const = default;
};

// Frames rendered before the current chunk, and frames of the input. Written only by the
// render worker, once per chunk, with plain stores; readers tolerate a pair from two chunks.
struct RenderProgress {
  std::atomic<std::uint32_t> done{0};
  std::atomic<std::uint32_t> total{0};
};

using ImportProgressRecord = LockedRecord<ImportProgress>;
using WarmProgressRecord = LockedRecord<WarmProgress>;

inline std::shared_ptr<ImportProgressRecord> new_import_progress() {
  return std::make_shared<ImportProgressRecord>(kImportProgressLock, ImportChecking{});
}
inline std::shared_ptr<WarmProgressRecord> new_warm_progress(std::uint64_t total) {
  return std::make_shared<WarmProgressRecord>(kWarmProgressLock, WarmProgress{"", 0, total});
}

// The one message of an import: the library it rebuilt (the catalogue and the factory patches),
// the number of archives imported (packages stored, for the start-up import), and whether the
// whole library is to be prepared.
struct ImportOutcome {
  std::optional<Library> library;  // absent when cancelled
  std::uint64_t count = 0;
  bool cancelled = false;
  bool imported = false;
};

struct WarmReport {
  std::uint64_t failed = 0;
  bool cancelled = false;
};

struct RenderResult {
  std::vector<float> samples{};  // interleaved stereo, scaled by the patch volume
  std::chrono::nanoseconds elapsed{0};
  bool timed_out = false;
  bool cancelled = false;
};

// One effect to prepare: its place in the application's catalogue and a copy of its entry.
struct PrepItem {
  std::uint64_t index = 0;
  import::CatalogEntry entry;
};

// The UI's ends of the three workers (the App holds them behind the Job interfaces of
// app/services.hpp).
using ImportWorkerJob = WorkerJob<ImportOutcome, ImportProgressRecord>;
using WarmWorkerJob = WorkerJob<WarmReport, WarmProgressRecord>;
using RenderWorkerJob = WorkerJob<RenderResult, RenderProgress>;

}  // namespace quimbo::app
