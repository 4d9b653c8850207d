/*
 * Regroups interleaved stereo into lanes of eight frames, sends them through the chain in waves
 * that fit its ring, and interleaves the results again. start_render_job splits a job into a UI
 * half and a worker half, which share the progress record and the cancel flag, and the worker half
 * moves into the request that render_worker owns. A render that stops early still sends the chunks
 * it finished.
 */
#include "app/jobs/render_worker.hpp"

#include <algorithm>

namespace quimbo::app {
namespace {

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return d.count() < 0 ? std::chrono::nanoseconds{0}
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace

void render_worker(RenderRequest request) {
  const std::span<const float> input(request.input);
  const std::size_t frames = input.size() / 2;
  std::vector<float> output;
  output.reserve(2 * frames);
  const auto start = std::chrono::steady_clock::now();

  // At least 1, because the wave loop below advances by this amount and would never end with 0.
  const std::size_t capacity = std::max<std::size_t>(1, request.chain->ring_capacity());
  std::vector<RenderLane> lanes;
  lanes.reserve(kRenderChunkFrames / 8);
  bool stopped_early = false;
  for (std::size_t p = 0; p < frames; p += kRenderChunkFrames) {
    if (request.limit && since(start) > *request.limit) {
      stopped_early = true;
      break;
    }
    request.progress->done.store(static_cast<std::uint32_t>(p), std::memory_order_relaxed);
    request.progress->total.store(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);
    request.gui.request_repaint();
    if (request.cancel->load(std::memory_order_relaxed)) {
      stopped_early = true;
      break;
    }

    const std::size_t end = std::min(p + kRenderChunkFrames, frames);
    // Rounds up to whole lanes: a last chunk of 20 frames gives (20 + 7) / 8 = 3 lanes. assign
    // also zeroes them all, so the spare slots of a partial lane carry silence into the chain, not
    // samples of the chunk before.
    lanes.assign((end - p + 7) / 8, RenderLane{});
    for (std::size_t j = 0; j < lanes.size(); ++j) {
      const std::size_t first = p + 8 * j;
      const std::size_t real = std::min<std::size_t>(8, frames - first);
      for (std::size_t f = 0; f < real; ++f) {
        lanes[j].v[f] = input[2 * (first + f)];
        lanes[j].v[8 + f] = input[2 * (first + f) + 1];
      }
    }
    for (std::size_t w = 0; w < lanes.size(); w += capacity) {
      const std::size_t count = std::min(capacity, lanes.size() - w);
      request.chain->run_wave(std::span(lanes).subspan(w, count));
    }
    // Copies back the real frames only, so the padding of a partial last lane never lengthens the
    // clip.
    for (std::size_t j = 0; j < lanes.size(); ++j) {
      const std::size_t real = std::min<std::size_t>(8, end - (p + 8 * j));
      for (std::size_t f = 0; f < real; ++f) {
        output.push_back(lanes[j].v[f]);
        output.push_back(lanes[j].v[8 + f]);
      }
    }
  }

  RenderResult result;
  result.elapsed = since(start);
  result.timed_out = stopped_early;
  if (!output.empty()) {
    const float gain = static_cast<float>(request.volume) / 100.0f;
    for (float& x : output) x *= gain;
  }
  result.samples = std::move(output);
  // Read again here, so a cancel that arrives during the last chunk is reported although the whole
  // clip was rendered.
  result.cancelled = request.cancel->load(std::memory_order_relaxed);
  request.results.send(std::move(result));
  request.gui.request_repaint();
  request.chain.reset();  // stops and joins the stage threads before the rest goes
}

RenderWorkerJob start_render_job(std::unique_ptr<RenderChain> chain, std::vector<float> input,
                           std::optional<std::chrono::nanoseconds> limit, GuiHandle gui,
                           std::uint8_t volume) {
  auto [job, ends] = make_job<RenderResult, RenderProgress>(std::make_shared<RenderProgress>(),
                                                            kRenderStoppedText);
  // gui is copied here, not moved, because start_worker below needs it for its failure report.
  RenderRequest request{std::move(ends.results), std::move(chain), std::move(input), limit,
                        std::move(ends.progress), gui, std::move(ends.cancel), volume};
  start_worker<RenderResult>(std::move(request), &RenderRequest::results, kRenderStoppedText, gui,
                             render_worker);
  return std::move(job);
}

}  // namespace quimbo::app
