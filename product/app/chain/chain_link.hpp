// The application's workers over the real effect chain: the preparation worker's WarmServices
// over the slot loader, and the render worker's RenderChain over a running core::Chain built
// from the App's rack rows.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/jobs/render_worker.hpp"
#include "app/services.hpp"
#include "app/warm/warm_worker.hpp"
#include "core/chain/chain.hpp"

namespace quimbo::app {

// The chain's rows and load settings for the App's own (same fields, same meanings).
std::vector<core::RackRow> chain_rows(const Rack& rows);
core::LoadConfig chain_config(const LoadConfig& config);

// Loads each prepared effect with core::load_effect_slot (budget 2,000,000, tempo 100,
// translation and the compatibility table on), runs the test lanes, resets, re-applies the
// knobs, runs the knob handlers and sets the enabled flag as the load left it.
// prune_native_cache flushes the native-code cache's writer (a bounded wait) and prunes the
// cache folder; it runs on the preparation worker, never on the audio or UI thread.
class ChainWarmServices final : public WarmServices {
 public:
  bool prepare(const PrepItem& item, std::span<const float> knob_values,
               std::span<const RenderLane, 8> test_lanes) override;
  void prune_native_cache() override;
};

// A running chain as the render worker's RenderChain; RenderLane and core::Lane share a layout.
class CoreRenderChain final : public RenderChain {
 public:
  explicit CoreRenderChain(core::Chain chain) : chain_(std::move(chain)) {}
  std::size_t ring_capacity() const override { return 64; }
  void run_wave(std::span<RenderLane> lanes) override;
  core::Chain& chain() { return chain_; }

 private:
  core::Chain chain_;
};

// The chain of START's rows over its catalogue, loaded with core::load_effect_slot; the
// chain's error text when it cannot be built.
std::expected<core::Chain, std::string> build_app_chain(const RenderStart& start);

// BuildChain for render_service: build_app_chain wrapped as a RenderChain.
std::expected<std::unique_ptr<RenderChain>, std::string> build_render_chain(const RenderStart& start);

}  // namespace quimbo::app
