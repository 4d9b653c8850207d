#include "core/wavefront/wavefront.hpp"

#include <immintrin.h>

#include <cmath>
#include <thread>

#include "core/wavefront/realtime.hpp"

namespace quimbo::core {
namespace {

// Failed checks of the previous stage's counter between yields. Hand-over never yields while
// stages keep up; when there are more runnable stages than processors, the yield lets the
// stage being waited for run instead of burning the rest of a time slice.
constexpr std::uint32_t kChecksBeforeYield = 4096;

// Runs one slot on the ring lane; the lane is replaced only by a call that succeeded and whose
// output passes the check. A failing call costs that lane; insane output faults the slot.
void run_slot(ChainSlot& slot, Lane& lane, Lane& scratch) noexcept {
  drain_commands(slot);
  if (!slot.enabled || slot.faulted || !slot.instance) return;
  bool ok = false;
  try {
    ok = slot.instance->process(lane, scratch);
  } catch (...) {
    ok = false;
  }
  if (!ok) return;
  if (!lane_is_sane(scratch)) {
    slot.faulted = true;
    return;
  }
  lane = scratch;
}

// Spins until stage k - 1 has finished lane i; false when the chain was stopped meanwhile.
bool wait_for_previous(const WavefrontShared& shared, std::uint32_t k, std::uint64_t i) {
  const auto& prev = shared.counters[k - 1].lanes;
  std::uint32_t checks = 0;
  while (prev.load(std::memory_order_acquire) <= i) {
    if (shared.stop.load(std::memory_order_relaxed)) return false;
    _mm_pause();
    if (++checks == kChecksBeforeYield) {
      checks = 0;
      std::this_thread::yield();
    }
  }
  return true;
}

// Waits for a generation other than `seen`: spins, then parks on the wake word. Returns the
// generation found.
std::uint64_t wait_for_wave(WavefrontShared& shared, std::uint64_t seen) {
  for (int round = 0; round < kSpinChecksBeforePark / 5; ++round) {
    for (int check = 0; check < 5; ++check) {
      const std::uint64_t g = shared.generation.load(std::memory_order_acquire);
      if (g != seen) return g;
      _mm_pause();
    }
  }
  std::unique_lock lock(shared.park_lock);
  for (;;) {
    const std::uint64_t g = shared.generation.load(std::memory_order_acquire);
    if (g != seen) return g;
    // Read under the lock: the driver changes the generation before it takes the lock and
    // bumps the wake word after releasing it, so either the generation above is already new or
    // this wait returns because the word has changed.
    const std::uint32_t word = shared.wake.load(std::memory_order_acquire);
    lock.unlock();
    shared.wake.wait(word, std::memory_order_acquire);
    lock.lock();
  }
}

}  // namespace

WavefrontShared::WavefrontShared(std::size_t stages)
    : counters(std::make_unique<Counter[]>(std::max<std::size_t>(stages, 1))),
      counter_count(std::max<std::size_t>(stages, 1)) {}

bool lane_is_sane(const Lane& lane) {
  for (float s : lane.samples)
    if (!(std::fabs(s) <= 256.0f)) return false;  // also false for a NaN
  return true;
}

void run_stage(WavefrontStage& stage, WavefrontShared& shared, std::uint32_t k) noexcept {
  const std::uint64_t w = shared.lanes_in_wave.load(std::memory_order_relaxed);
  auto& mine = shared.counters[k].lanes;
  for (std::uint64_t i = 0; i < w; ++i) {
    if (k > 0 && !wait_for_previous(shared, k, i)) return;
    Lane& lane = shared.ring[i];
    for (ChainSlot& slot : stage.slots) run_slot(slot, lane, stage.scratch);
    mine.store(i + 1, std::memory_order_release);
  }
}

void wavefront_worker(StageTask task) noexcept {
  if (task.realtime) promote_thread_pro_audio();
  pin_to_core(task.index, task.stage_count);
  WavefrontShared& shared = *task.shared;
  std::uint64_t seen = 0;
  for (;;) {
    std::uint64_t g = 0;
    try {
      g = wait_for_wave(shared, seen);
    } catch (...) {
      // Only a broken park lock gets here; spin on the generation instead of sleeping.
      while ((g = shared.generation.load(std::memory_order_acquire)) == seen) _mm_pause();
    }
    if (shared.stop.load(std::memory_order_acquire)) return;
    run_stage(task.stage, shared, task.index);
    seen = g;
  }
}

}  // namespace quimbo::core
