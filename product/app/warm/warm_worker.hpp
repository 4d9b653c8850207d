// The effect-preparation worker: loads each effect a change brought in into a slot of its own,
// runs a short two-tone signal through it, resets it and switches it to its configured state,
// so that its translated code reaches the native-code cache before the patch renders. It
// reports how many effects failed to load.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/jobs/records.hpp"
#include "app/jobs/render_worker.hpp"

namespace quimbo::app {

// What preparing one effect needs of the chain and runtime subsystems (their adapter supplies
// it). `prepare` loads the effect into a fresh slot with the cycle budget 2,000,000, tempo 100,
// translation and the compatibility table on, runs the test lanes through it until the first
// error, resets the instance, applies the slot's knobs again and runs the knob handlers, sets
// the slot's enabled flag as the load left it, and releases the slot; errors after the load are
// dropped. It returns false only when the load failed. `prune_native_cache` waits for every
// pending translation to be written and prunes the cache; it does nothing until translation
// exists.
class WarmServices {
 public:
  virtual ~WarmServices() = default;
  virtual bool prepare(const PrepItem& item, std::span<const float> knob_values,
                       std::span<const RenderLane, 8> test_lanes) = 0;
  virtual void prune_native_cache() = 0;
};

struct WarmRequest {
  ChannelSender<JobMessage<WarmReport>> results;
  std::vector<PrepItem> items;  // sorted by hash, one per hash
  CancelFlag cancel;
  std::shared_ptr<WarmProgressRecord> progress;
  GuiHandle gui;
  std::uint64_t total = 0;
  std::shared_ptr<WarmServices> services;
};

// One PrepItem per entry, numbered from `first_index`.
std::vector<PrepItem> make_prep_items(std::span<const import::CatalogEntry> entries,
                                      std::uint64_t first_index);

// The work list: sorted by the entries' hash bytes, each hash kept once. One item stays as it is.
std::vector<PrepItem> prep_work_list(std::vector<PrepItem> items);

// 64 stereo frames at a nominal 44,100 Hz: 220 Hz left and 277 Hz right at amplitude 0.5, as
// 8 lanes.
std::array<RenderLane, 8> warm_test_lanes();

// The thread body; sends one WarmReport.
void warm_worker(WarmRequest request);

// Makes the preparation job for `items` and starts warm_worker on its own thread; none for an
// empty list (the caller then sets its status to idle).
std::optional<WarmWorkerJob> start_warm_job(std::vector<PrepItem> items, GuiHandle gui,
                                      std::shared_ptr<WarmServices> services);

}  // namespace quimbo::app
