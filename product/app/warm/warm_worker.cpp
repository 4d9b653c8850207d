/*
 * Prepares a batch of effects on a worker thread. start_warm_job reduces the items to one per
 * hash, makes the job and hands its sending ends to the thread that runs warm_worker; the caller
 * keeps the receiving end. The worker reads the shared cancel flag between items and sends its
 * single report last, after the cache prune.
 */
#include "app/warm/warm_worker.hpp"

#include <algorithm>
#include <cmath>

#include "app/library.hpp"

namespace quimbo::app {

std::vector<PrepItem> make_prep_items(std::span<const import::CatalogEntry> entries,
                                      std::uint64_t first_index) {
  std::vector<PrepItem> items;
  items.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) items.push_back({first_index + i, entries[i]});
  return items;
}

std::vector<PrepItem> prep_work_list(std::vector<PrepItem> items) {
  if (items.size() < 2) return items;
  std::sort(items.begin(), items.end(),
            [](const PrepItem& a, const PrepItem& b) { return a.entry.hash < b.entry.hash; });
  // unique drops only neighbouring duplicates, hence the sort first; that sort is not stable, so
  // which item of a hash survives is not fixed.
  items.erase(std::unique(items.begin(), items.end(),
                          [](const PrepItem& a, const PrepItem& b) { return a.entry.hash == b.entry.hash; }),
              items.end());
  return items;
}

std::array<RenderLane, 8> warm_test_lanes() {
  std::array<RenderLane, 8> lanes{};
  for (int n = 0; n < 64; ++n) {
    const float t = static_cast<float>(n) / 44100.0f;
    // The left channel fills v[0] to v[7] of a lane and the right v[8] to v[15]: n = 13 lands in
    // lane 1 at v[5] and v[13].
    lanes[n / 8].v[n % 8] = 0.5f * std::sin(t * 1382.3008f);
    lanes[n / 8].v[8 + n % 8] = 0.5f * std::sin(t * 1740.4424f);
  }
  return lanes;
}

void warm_worker(WarmRequest request) {
  const auto lanes = warm_test_lanes();
  std::uint64_t failed = 0;
  std::uint64_t k = 0;
  for (const PrepItem& item : request.items) {
    // A cancel takes effect between effects; a prepare that has begun runs to its end.
    if (request.cancel->load(std::memory_order_relaxed)) break;
    request.progress->set(WarmProgress{item.entry.name, ++k, request.total});
    request.gui.request_repaint();
    const std::vector<float> knobs = knob_initial_values(item.entry.knobs);
    if (!request.services->prepare(item, knobs, lanes)) ++failed;
    request.gui.request_repaint();
  }
  request.items.clear();
  request.services->prune_native_cache();
  // Read again after the prune, so a cancel that came after the last effect still marks the
  // report.
  const bool cancelled = request.cancel->load(std::memory_order_relaxed);
  request.results.send(WarmReport{failed, cancelled});
  request.gui.request_repaint();
}

std::optional<WarmWorkerJob> start_warm_job(std::vector<PrepItem> items, GuiHandle gui,
                                      std::shared_ptr<WarmServices> services) {
  if (items.empty()) return std::nullopt;
  items = prep_work_list(std::move(items));
  // Counted once the duplicates are gone, so the progress index of an uncancelled run ends exactly
  // at total.
  const std::uint64_t total = items.size();
  auto [job, ends] = make_job<WarmReport, WarmProgressRecord>(new_warm_progress(total), kWarmStoppedText);
  WarmRequest request{std::move(ends.results), std::move(items), std::move(ends.cancel),
                      std::move(ends.progress), gui, total, std::move(services)};
  start_worker<WarmReport>(std::move(request), &WarmRequest::results, kWarmStoppedText, gui, warm_worker);
  return std::move(job);
}

}  // namespace quimbo::app
