// Linear resampling of interleaved stereo, and the rate plan that keeps the effects at the rate
// they compute for whatever rate the output device runs at.
#pragma once

#include <span>

#include "app/clip/clip.hpp"

namespace quimbo::app {

// Resamples interleaved stereo from `from` Hz to `to` Hz by linear interpolation between
// neighbouring frames. Rates closer than half a hertz copy the input unchanged; an odd last
// sample is ignored. Output frame i sits at input position i * from / to; positions past the
// last input frame repeat it. The output has round(frames * to / from) frames.
Samples resample_linear(std::span<const float> stereo, float from, float to);

// How a clip moves between the device's rate and the effects' rate. The input clip is decoded
// straight to the effect rate, the chain renders at the effect rate, and only the clip handed to
// the output is resampled to the device rate; Save WAV writes the rendered clip at the effect
// rate. At a device rate of 44,100 Hz nothing is resampled.
struct RatePlan {
  float device_rate = 44100.0f;
  float render_rate = static_cast<float>(kEffectRate);

  // True when the playing clip must be resampled from the render rate to the device rate.
  bool resamples_playback() const;
  // The rendered clip as the output device plays it: the same clip when the rates agree.
  Clip playback_clip(const Clip& rendered) const;
};

RatePlan rate_plan(float device_rate);

}  // namespace quimbo::app
