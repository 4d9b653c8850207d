// The effect instance behind a loaded slot, and the small operations callers drive it with.
// The chain reaches a slot only through SlotEffect; this header is for the loader, the tools and
// the tests that look inside.
#pragma once

#include <memory>
#include <span>

#include "core/chain/lane.hpp"
#include "core/chain/rack.hpp"
#include "core/chain/slot_effect.hpp"
#include "emu/effect/instance.hpp"

namespace quimbo::core {

// A loaded effect instance as a chain slot.
class InstanceSlot final : public SlotEffect {
 public:
  explicit InstanceSlot(std::unique_ptr<emu::EffectInstance> instance) : inst_(std::move(instance)) {}

  emu::EffectInstance& instance() { return *inst_; }
  const emu::EffectInstance& instance() const { return *inst_; }

  bool process(const Lane& in, Lane& out) override;
  bool switch_onf(bool on) override;
  std::uint32_t tempo_bpm() const override { return inst_->engine.tempo_bpm; }
  void set_tempo_bpm(std::uint32_t bpm) override { inst_->engine.tempo_bpm = bpm; }
  void write_knobs(std::span<const float> values, float param_max) override;
  void run_knob_handlers() override;
  bool reinit() override;

 private:
  std::unique_ptr<emu::EffectInstance> inst_;
};

// The instance of a slot the loader made; null for any other SlotEffect.
emu::EffectInstance* slot_instance(SlotEffect* effect);

// One lane through the effect (process_frames): the lane's 8 output frames, with the block
// delay of a buffered instance, or the error that stopped the call (the output is then
// unspecified; the caller keeps its own input).
emu::EngineResult<void> run_slot_lanes(emu::EffectInstance& instance, const Lane& in, Lane& out);

// The on/off handler with ON, then the state callbacks it queued. The body's flags are the
// caller's business.
emu::EngineResult<void> set_slot_enabled(emu::EffectInstance& instance, bool on);

}  // namespace quimbo::core
