// Decoding of audio files into interleaved stereo 32-bit floats, resampled to a given rate.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "app/clip/clip.hpp"

namespace quimbo::app {

// Longest audio a file may decode to. Twenty minutes covers any song or practice loop; as stereo
// floats at 48 kHz it is about 460 MB, and the render and playback copies come on top of it.
inline constexpr double kMaxDecodedSeconds = 20.0 * 60.0;

struct DecodedAudio {
  Samples stereo;            // interleaved left, right
  std::uint32_t rate = 0;    // of the last decoded buffer, Hz
};

// Decodes the whole file at `path` to stereo at the file's own rate: mono becomes two equal
// channels, more than two channels keep the first two. Each decoded buffer is mapped to stereo
// as it arrives, so a stream whose channel layout changes stays in step. Malformed packets are
// skipped; another read or decode error ends the stream with what was decoded so far.
// Errors: "open: {}", "probe: {}", "no audio track", "codec: {}", "no decodable audio",
// "decode: out of memory", and
// "audio too long: more than 20 minutes" (or the bound given) as soon as the decoded audio
// passes `max_seconds`, without decoding the rest.
std::expected<DecodedAudio, std::string> decode_audio(const std::filesystem::path& path,
                                                      double max_seconds = kMaxDecodedSeconds);

// decode_audio, then linear resampling to `rate` Hz.
std::expected<Samples, std::string> decode_audio_file(const std::filesystem::path& path, float rate,
                                                      double max_seconds = kMaxDecodedSeconds);

// The extension the decoder is given as a hint: the text after the last "." of the file name;
// none for a name whose only "." is its first character, for "..", or for a name without ".".
std::string audio_extension_hint(const std::filesystem::path& path);

}  // namespace quimbo::app
