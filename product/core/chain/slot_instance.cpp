/*
 * Adapts an emulated effect instance to the calls a chain makes on a slot. Engine results shrink
 * to true or false on the way, so callers who want the error itself use the free functions.
 */
#include "core/chain/slot_instance.hpp"

#include <algorithm>
#include <bit>

namespace quimbo::core {

emu::EngineResult<void> run_slot_lanes(emu::EffectInstance& instance, const Lane& in, Lane& out) {
  // Both views cover the lane's 16 floats in place, left samples first, so nothing is copied here.
  auto r = emu::process_frames(instance, std::span<const float, 16>(in.samples),
                               std::span<float, 16>(out.samples));
  if (!r) return std::unexpected(r.error());
  return {};
}

emu::EngineResult<void> set_slot_enabled(emu::EffectInstance& instance, bool on) {
  auto r = emu::dispatch_onf(instance, on ? 1 : 0);
  if (!r) return std::unexpected(r.error());
  return {};
}

bool InstanceSlot::process(const Lane& in, Lane& out) { return run_slot_lanes(*inst_, in, out).has_value(); }

bool InstanceSlot::switch_onf(bool on) { return set_slot_enabled(*inst_, on).has_value(); }

void InstanceSlot::write_knobs(std::span<const float> values, float param_max) {
  emu::EffectInstance& inst = *inst_;
  const std::size_t n = std::min(values.size(), kMaxKnobs);
  // Clearing first keeps old values from surviving a shorter list: after five knobs, writing three
  // leaves words 3 and 4 at zero.
  inst.knob_words.fill(0);
  // The word holds the float's bit pattern, so 1.0 is stored as 0x3F800000 and not as the integer
  // 1.
  for (std::size_t i = 0; i < n; ++i) inst.knob_words[i] = std::bit_cast<std::uint32_t>(values[i]);
  inst.knob_word_count = n;
  // A build the compatibility table gives its own knob scale keeps it.
  if (inst.profile_param_max && *inst.profile_param_max != 0.0f) inst.param_max = *inst.profile_param_max;
  else inst.param_max = param_max == 0.0f ? 1.0f : param_max;
  inst.context_dirty = 1;
}

void InstanceSlot::run_knob_handlers() { (void)emu::run_knob_handlers(*inst_); }

bool InstanceSlot::reinit() { return emu::reset_instance(*inst_).has_value(); }

emu::EffectInstance* slot_instance(SlotEffect* effect) {
  // A null effect also gives null, as does any other implementation of the interface.
  auto* slot = dynamic_cast<InstanceSlot*>(effect);
  return slot ? &slot->instance() : nullptr;
}

}  // namespace quimbo::core
