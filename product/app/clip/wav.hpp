// Writes a clip as a WAV file: 2 channels, 24-bit integer PCM, the extensible format header,
// no other chunk. Used by Save WAV and by the developer tool's render command.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace quimbo::app {

inline constexpr std::size_t kWavHeaderBytes = 68;

// The most samples whose data size (3 bytes each) still fits the header's 32-bit RIFF size
// (60 + data bytes).
inline constexpr std::uint64_t kWavMaxSamples = (0xFFFFFFFFull - 60) / 3 / 2 * 2;

// The 68-byte header for `samples` interleaved stereo samples at `rate` Hz (truncated to whole
// hertz, at least 1). Refuses a sample count that is odd or whose sizes would not fit 32 bits.
std::expected<std::array<std::uint8_t, kWavHeaderBytes>, std::string> wav_header(
    std::uint64_t samples, float rate);

// One sample as the three little-endian bytes of the file: clamped to [-1, 1], scaled by
// 2^23 - 1 and truncated toward zero; NaN gives 0.
std::array<std::uint8_t, 3> wav_sample_bytes(float x);

// Creates or replaces the file at `path`. Errors: "create {path}: {reason}", "write: {reason}",
// "finalize: {reason}". A clip the header cannot describe is refused before the file is touched.
std::expected<void, std::string> write_wav(const std::filesystem::path& path,
                                           std::span<const float> samples, float rate);

}  // namespace quimbo::app
