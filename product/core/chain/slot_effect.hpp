// What a running chain needs of the effect in one of its slots. The chain only ever touches a
// slot through this interface, from the one thread that runs the slot's stage; the loaded
// effect instance of the runtime implements it, and tests use small deterministic doubles.
#pragma once

#include <cstdint>
#include <span>

#include "core/chain/lane.hpp"

namespace quimbo::core {

class SlotEffect {
 public:
  virtual ~SlotEffect() = default;

  // Runs one lane through the effect: reads `in`, writes the 8 output frames into `out`.
  // False when the call failed (a spent cycle budget, a fault); `out` is then unspecified and
  // the chain passes the lane on unprocessed. The chain also treats an exception as a failure.
  virtual bool process(const Lane& in, Lane& out) = 0;

  // The on/off handler with the given switch value. False when it failed.
  virtual bool switch_onf(bool on) = 0;

  // The engine's host tempo in beats per minute, and setting it.
  virtual std::uint32_t tempo_bpm() const = 0;
  virtual void set_tempo_bpm(std::uint32_t bpm) = 0;

  // Replaces the effect's knob words by `values` (at most 32, the rest zero) and its knob scale
  // by the build's own scale when it has one, else by `param_max` (0 meaning 1.0); the next
  // audio block writes them into the effect.
  virtual void write_knobs(std::span<const float> values, float param_max) = 0;

  // Runs every knob handler once; failures are the effect's business.
  virtual void run_knob_handlers() = 0;

  // Clears the block buffer and runs the effect's init again. False when init failed.
  virtual bool reinit() = 0;
};

}  // namespace quimbo::core
