// The render worker: pushes the whole input clip through the running chain in chunks of 512
// frames, honouring the cancel flag and a time limit between chunks, and sends the rendered
// clip, scaled by the patch volume, as its one message.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/jobs/records.hpp"

namespace quimbo::app {

// Eight stereo frames: 8 left samples, then 8 right samples.
struct alignas(64) RenderLane {
  std::array<float, 16> v{};
};

// What the render worker needs of a running chain. The chain's own adapter implements it over
// its wavefront: `run_wave` copies the lanes into the ring, starts a new generation, wakes the
// stage threads, runs the last stage on this thread lane by lane behind the stage before it,
// and copies the ring back. Destroying the chain stops and joins its stage threads.
class RenderChain {
 public:
  virtual ~RenderChain() = default;
  // Most lanes one wave may hold (the ring capacity).
  virtual std::size_t ring_capacity() const = 0;
  // Runs every stage over `lanes` in place; lanes.size() <= ring_capacity().
  virtual void run_wave(std::span<RenderLane> lanes) = 0;
};

inline constexpr std::size_t kRenderChunkFrames = 512;
inline constexpr std::chrono::seconds kRenderLimit{600};

struct RenderRequest {
  ChannelSender<JobMessage<RenderResult>> results;
  std::unique_ptr<RenderChain> chain;
  std::vector<float> input;  // interleaved stereo at the render rate
  std::optional<std::chrono::nanoseconds> limit;
  std::shared_ptr<RenderProgress> progress;
  GuiHandle gui;
  CancelFlag cancel;
  std::uint8_t volume = 100;  // percent
};

// The worker's body: renders, sends the RenderResult, asks for a repaint, then releases the
// chain before the rest of the request.
void render_worker(RenderRequest request);

// Makes the render job and starts render_worker on a thread of its own with the request built
// from `chain`, `input`, `limit`, `gui` and `volume`.
RenderWorkerJob start_render_job(std::unique_ptr<RenderChain> chain, std::vector<float> input,
                           std::optional<std::chrono::nanoseconds> limit, GuiHandle gui,
                           std::uint8_t volume);

}  // namespace quimbo::app
