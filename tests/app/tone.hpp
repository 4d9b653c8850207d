// Measures of a decoded or recorded tone, for the audio tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace quimbo::app::test {

// Frequency of channel `channel` of interleaved stereo, from the upward zero crossings between
// the first and the last one inside frames [first, last).
inline double tone_frequency(std::span<const float> stereo, int channel, double rate,
                             std::size_t first, std::size_t last) {
  std::size_t first_up = 0, last_up = 0, ups = 0;
  for (std::size_t f = first + 1; f < last; ++f) {
    const float a = stereo[2 * (f - 1) + channel], b = stereo[2 * f + channel];
    if (a < 0.0f && b >= 0.0f) {
      if (ups == 0) first_up = f;
      last_up = f;
      ++ups;
    }
  }
  if (ups < 2) return 0.0;
  return static_cast<double>(ups - 1) * rate / static_cast<double>(last_up - first_up);
}

inline double rms(std::span<const float> stereo, int channel, std::size_t first, std::size_t last) {
  double sum = 0;
  for (std::size_t f = first; f < last; ++f) sum += double(stereo[2 * f + channel]) * stereo[2 * f + channel];
  return last > first ? std::sqrt(sum / static_cast<double>(last - first)) : 0.0;
}

}  // namespace quimbo::app::test
