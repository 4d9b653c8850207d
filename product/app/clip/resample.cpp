/*
 * Stretches or shrinks a stereo clip by walking the output frames and blending the two input
 * frames around each position. RatePlan applies this only to the clip handed to the device, and
 * returns the same shared clip when the rates agree.
 */
#include "app/clip/resample.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace quimbo::app {
namespace {

// A non-negative double to an unsigned 64-bit count: negative or NaN gives 0, too large a
// value saturates.
std::uint64_t saturating_u64(double v) {
  // The negated test also catches NaN, which fails every ordered comparison.
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

Samples resample_linear(std::span<const float> stereo, float from, float to) {
  const std::size_t frames = stereo.size() / 2;
  if (std::fabs(from - to) < 0.5f) return Samples(stereo.begin(), stereo.begin() + 2 * frames);
  if (frames == 0) return {};

  const double s = from;
  const double r = to;
  // One second at 44,100 Hz going to 48,000 Hz gives 44100 * 48000 / 44100 = 48,000 output frames,
  // each 0.91875 input frames apart.
  const std::uint64_t n = saturating_u64(std::round(static_cast<double>(frames) * r / s));
  const double step = s / r;
  const std::uint64_t last = frames - 1;

  Samples out;
  out.resize(2 * n);
  const float* in = stereo.data();
  float* dst = out.data();
  for (std::uint64_t i = 0; i < n; ++i) {
    const double pos = static_cast<double>(i) * step;  // never negative: i and step are not
    std::uint64_t i0 = pos < 18446744073709551615.0 ? static_cast<std::uint64_t>(pos)
                                                     : std::numeric_limits<std::uint64_t>::max();
    if (i0 > last) i0 = last;
    // On the last input frame both indexes are equal, so the difference below is zero and frac no
    // longer matters, even above 1.
    const std::uint64_t i1 = i0 + 1 < last ? i0 + 1 : last;
    const float frac = static_cast<float>(pos - static_cast<double>(i0));
    const float l0 = in[2 * i0], r0 = in[2 * i0 + 1];
    dst[2 * i] = (in[2 * i1] - l0) * frac + l0;
    dst[2 * i + 1] = (in[2 * i1 + 1] - r0) * frac + r0;
  }
  return out;
}

bool RatePlan::resamples_playback() const { return std::fabs(device_rate - render_rate) >= 0.5f; }

Clip RatePlan::playback_clip(const Clip& rendered) const {
  if (!rendered || !resamples_playback()) return rendered;
  return make_clip(resample_linear(*rendered, render_rate, device_rate));
}

RatePlan rate_plan(float device_rate) { return RatePlan{device_rate, static_cast<float>(kEffectRate)}; }

}  // namespace quimbo::app
