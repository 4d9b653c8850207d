// The audio output: the clip the output thread loops, the shared play state, the choice of the
// device's configuration, and the link the UI thread keeps to the running stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/clip/clip.hpp"
#include "app/play/spsc_queue.hpp"

namespace quimbo::app {

// Shared between the UI and the output thread. Every field has one writing thread and is read
// and written with relaxed loads and stores; the values are advisory.
struct PlayState {
  std::atomic<std::uint32_t> playhead{0};  // frames; written by the output thread while playing
  std::atomic<std::uint32_t> length{0};    // frames of the current clip; output thread
  std::atomic<bool> playing{false};        // UI thread only
};

// Clips waiting in either direction. The UI drains the return queue every frame, so a few
// slots are plenty; with the clip queue full the UI keeps its newest clip back until there is
// room, with the return queue full the output thread keeps its current clip until there is.
inline constexpr std::size_t kClipQueueSlots = 8;

// What the data callback owns; moved into the stream when it is built.
struct CallbackState {
  SpscReceiver<Clip> clip_rx;
  SpscSender<Clip> return_tx;
  std::shared_ptr<PlayState> play_state;
  Clip current;               // empty: silence
  std::size_t position = 0;   // index of the next sample of `current`
};

// Fills `buffer` (interleaved stereo) from the newest clip, looping it while playing. Clips it
// replaces go back on the return queue; it allocates, frees, locks and waits for nothing.
void output_callback(CallbackState& state, std::span<float> buffer) noexcept;

// Writes "audio stream error: {text}" to standard error.
void stream_error_callback(const char* text) noexcept;

// One supported output configuration range of a device.
enum class SampleFormat : std::uint8_t { I16, I24, I32, F32, F64, Other };
struct OutputConfigRange {
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::Other;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
};

inline constexpr std::uint32_t kPreferredOutputRate = 44100;

// Sorts stably by how far the range lies from 44,100 Hz (0 when it contains it).
void order_output_configs(std::vector<OutputConfigRange>& ranges);

struct ChosenConfig {
  OutputConfigRange range;
  std::uint32_t rate = 0;
};
// Keeps the 2-channel 32-bit float ranges, orders them and takes the rate of the first nearest
// to 44,100 Hz. Error: "no stereo f32 output config".
std::expected<ChosenConfig, std::string> choose_output_config(std::vector<OutputConfigRange> ranges);

// A running output stream; dropping it stops the output and joins the output thread.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

// The platform's audio output as open_output uses it; RtAudio in the application, a double in
// tests.
class OutputService {
 public:
  virtual ~OutputService() = default;
  virtual bool has_default_device() = 0;
  virtual std::expected<std::vector<OutputConfigRange>, std::string> output_configs() = 0;
  // 2 channels of 32-bit floats at `rate`, the service's default buffer size; the stream owns
  // `state` and calls output_callback and stream_error_callback on its own thread.
  virtual std::expected<std::unique_ptr<OutputStream>, std::string> build_stream(
      std::uint32_t rate, std::unique_ptr<CallbackState> state) = 0;
};

// The service over RtAudio's default output device.
std::unique_ptr<OutputService> make_rtaudio_service();

// The application's end of the audio output.
struct PlaybackLink {
  SpscSender<Clip> clip_tx;
  SpscReceiver<Clip> return_rx;
  std::unique_ptr<OutputStream> stream;  // none when opening failed
  std::shared_ptr<PlayState> play_state;
  float sample_rate = 44100.0f;          // the stream's rate; 44,100 Hz without a stream
  std::string open_error;                // why there is no stream (empty with one)

  Clip pending;  // the newest clip, waiting for room in a full clip queue

  // Sends a new playing clip to the output thread; false (the clip is dropped) when there is no
  // stream. With the queue full the clip waits as `pending`, replacing an older waiting one,
  // and goes out on a later call of either function.
  bool send_clip(Clip clip);
  // Releases, on the calling (UI) thread, every clip the output thread handed back, then sends
  // a waiting clip. The UI calls it at the start of every frame.
  void release_returned();
};

// Opens the default output and starts it; never fails: without a device or a usable
// configuration the link has no stream, rate 44,100, and the reason in `open_error`.
PlaybackLink open_output(OutputService& service);
PlaybackLink open_output();

}  // namespace quimbo::app
