// The output service over RtAudio: the default output device of the first API that has one
// (PulseAudio or PipeWire where a sound server runs, ALSA otherwise).
#include <RtAudio.h>

#include "app/play/output.hpp"

namespace quimbo::app {
namespace {

int rtaudio_callback(void* out, void* /*in*/, unsigned int frames, double /*time*/,
                     RtAudioStreamStatus /*status*/, void* user) {
  output_callback(*static_cast<CallbackState*>(user),
                  std::span<float>(static_cast<float*>(out), std::size_t{frames} * 2));
  return 0;
}

void rtaudio_error(RtAudioError::Type /*type*/, const std::string& text) {
  stream_error_callback(text.c_str());
}

class RtAudioStream final : public OutputStream {
 public:
  RtAudioStream(std::unique_ptr<RtAudio> audio, std::unique_ptr<CallbackState> state)
      : audio_(std::move(audio)), state_(std::move(state)) {}
  ~RtAudioStream() override {
    // Closing joins the output thread, after which the callback state may go.
    try {
      if (audio_->isStreamRunning()) audio_->stopStream();
      if (audio_->isStreamOpen()) audio_->closeStream();
    } catch (const RtAudioError&) {
    }
  }
  std::expected<void, std::string> play() override {
    try {
      audio_->startStream();
      return {};
    } catch (const RtAudioError& e) {
      return std::unexpected(e.getMessage());
    }
  }
  void open(unsigned int device, std::uint32_t rate) {
    RtAudio::StreamParameters params;
    params.deviceId = device;
    params.nChannels = 2;
    // RtAudio has no default of its own for every API (PulseAudio refuses a buffer of 0
    // frames); 512 frames is about 11 ms at 44.1 kHz.
    unsigned int frames = 512;
    RtAudio::StreamOptions options;
    options.streamName = "Quimbo";
    audio_->openStream(&params, nullptr, RTAUDIO_FLOAT32, rate, &frames, rtaudio_callback,
                       state_.get(), &options, rtaudio_error);
  }

 private:
  std::unique_ptr<RtAudio> audio_;
  std::unique_ptr<CallbackState> state_;
};

// RtAudio reports discrete rates per device and converts sample formats itself, so every rate
// of a device with at least two output channels is a 2-channel 32-bit float range of one rate.
class RtAudioService final : public OutputService {
 public:
  bool has_default_device() override {
    try {
      audio_ = std::make_unique<RtAudio>();
      audio_->showWarnings(false);
      if (audio_->getDeviceCount() == 0) return false;
      device_ = audio_->getDefaultOutputDevice();
      info_ = audio_->getDeviceInfo(device_);
      return info_.probed || info_.outputChannels > 0;
    } catch (const RtAudioError&) {
      return false;
    }
  }
  std::expected<std::vector<OutputConfigRange>, std::string> output_configs() override {
    if (!info_.probed) return std::unexpected(std::string("the device could not be probed"));
    std::vector<OutputConfigRange> ranges;
    const auto channels = static_cast<std::uint16_t>(info_.outputChannels >= 2 ? 2 : info_.outputChannels);
    for (unsigned int rate : info_.sampleRates)
      ranges.push_back({channels, SampleFormat::F32, rate, rate});
    return ranges;
  }
  std::expected<std::unique_ptr<OutputStream>, std::string> build_stream(
      std::uint32_t rate, std::unique_ptr<CallbackState> state) override {
    try {
      auto stream = std::make_unique<RtAudioStream>(std::move(audio_), std::move(state));
      stream->open(device_, rate);
      return stream;
    } catch (const RtAudioError& e) {
      return std::unexpected(e.getMessage());
    }
  }

 private:
  std::unique_ptr<RtAudio> audio_;
  unsigned int device_ = 0;
  RtAudio::DeviceInfo info_{};
};

}  // namespace

std::unique_ptr<OutputService> make_rtaudio_service() { return std::make_unique<RtAudioService>(); }

}  // namespace quimbo::app
