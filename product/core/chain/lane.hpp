// The unit of audio work of a running chain: 8 stereo frames, the 8 left samples in frame
// order, then the 8 right samples of the same frames. A lane built from fewer than 8 frames is
// zero past its last frame.
#pragma once

#include <array>
#include <cstddef>

namespace quimbo::core {

inline constexpr std::size_t kLaneFrames = 8;

struct alignas(64) Lane {
  std::array<float, 2 * kLaneFrames> samples{};

  float& left(std::size_t f) { return samples[f]; }
  float& right(std::size_t f) { return samples[kLaneFrames + f]; }
  float left(std::size_t f) const { return samples[f]; }
  float right(std::size_t f) const { return samples[kLaneFrames + f]; }

  bool operator==(const Lane&) const = default;
};
static_assert(sizeof(Lane) == 64);

}  // namespace quimbo::core
