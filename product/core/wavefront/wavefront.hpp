// The wavefront: a chain's stages run as a pipeline over lanes of 8 stereo frames, in waves of
// up to 64 lanes. The thread that holds the chain (the driver) puts a wave into the shared
// ring, publishes a new generation and wakes the stage threads; stage k works on lane i as soon
// as stage k - 1 has finished it; the driver runs the last stage itself and takes the wave back
// when it is done. Hand-over between stages is one release store and a spin, with no lock and
// no system call on its fast path.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/chain/commands.hpp"
#include "core/chain/lane.hpp"

namespace quimbo::core {

inline constexpr std::size_t kRingCapacity = 64;

// A contiguous run of the chain's slots, in rack order, with one lane of output space.
struct WavefrontStage {
  std::vector<ChainSlot> slots;
  Lane scratch{};
};

// What the driver and the stage threads of one chain share.
struct WavefrontShared {
  explicit WavefrontShared(std::size_t stages);

  struct alignas(64) Counter {
    std::atomic<std::uint64_t> lanes{0};  // lanes of the current wave this stage has finished
  };

  std::array<Lane, kRingCapacity> ring{};
  std::unique_ptr<Counter[]> counters;  // one per stage, at least one
  std::size_t counter_count = 1;
  alignas(64) std::atomic<std::uint64_t> lanes_in_wave{0};
  alignas(64) std::atomic<std::uint64_t> generation{0};  // changes once per wave and at the stop
  std::mutex park_lock;                                  // "wavefront park"
  alignas(64) std::atomic<std::uint32_t> wake{0};        // parked stage threads wait on it
  std::atomic<bool> stop{false};
};

// The start record moved into stage thread k.
struct StageTask {
  WavefrontStage stage;
  std::shared_ptr<WavefrontShared> shared;
  std::uint32_t index = 0;
  std::uint32_t stage_count = 1;
  bool realtime = false;
};

// Checks of `generation` a stage thread spins for between waves before it parks.
inline constexpr int kSpinChecksBeforePark = 2000;

// The work of stage k on the current wave: every lane through every slot of the stage, each
// lane published to the next stage when done. Every lane is published, whatever a slot does;
// nothing throws out. Returns early only when the chain is stopped while it waits.
void run_stage(WavefrontStage& stage, WavefrontShared& shared, std::uint32_t k) noexcept;

// Body of stage thread k (0 <= k <= K - 2); returns once the chain is stopped.
void wavefront_worker(StageTask task) noexcept;

// The output check of one slot's lane: every sample finite and of magnitude at most 256.
bool lane_is_sane(const Lane& lane);

}  // namespace quimbo::core
