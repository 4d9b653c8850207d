// A block of finished audio shared between the UI thread, the workers and the output thread:
// interleaved stereo 32-bit floats (left, right, ...). Nothing writes into a clip once it is
// made; the atomic reference count of shared_ptr lets each holder release it where it is.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quimbo::app {

using Samples = std::vector<float>;
using Clip = std::shared_ptr<const Samples>;

inline Clip make_clip(Samples samples) { return std::make_shared<const Samples>(std::move(samples)); }

// The rate the effects compute for: their services report 44,100 Hz, so delays, pitches and
// filter corners are right only at this rate.
inline constexpr std::uint32_t kEffectRate = 44100;

}  // namespace quimbo::app
