// What the application needs of the other subsystems, as small interfaces.
//
// The App calls only these; the window's entry point fills a Services record with the real
// workers, store, audio output, decoder, WAV writer and file dialogs. Each member left empty
// behaves as "not available in this build": the App keeps running (no store, no sound, no
// decoding) and says so where the user asked for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "app/jobs/records.hpp"
#include "app/library.hpp"

namespace quimbo::app {

// Interleaved stereo 32-bit float samples at the output rate, shared with the audio thread.
using Clip = std::shared_ptr<const std::vector<float>>;

// The UI's end of one background job: one message (or an error text), a cancel flag the worker
// reads at its own check points, and a progress record. try_receive never waits; a worker that
// ended without a message is reported as its stopped text.
template <class Message>
class Job {
 public:
  virtual ~Job() = default;
  // nullopt: nothing yet and the worker is still running.
  virtual std::optional<std::expected<Message, std::string>> try_receive() = 0;
  void cancel() {
    cancel_requested_ = true;
    set_cancel();
  }
  bool cancel_requested() const { return cancel_requested_; }

 protected:
  virtual void set_cancel() = 0;

 private:
  bool cancel_requested_ = false;
};

// ---- import -------------------------------------------------------------------------------

// The messages (ImportOutcome, WarmReport, RenderResult) and PrepItem are the workers' own
// records (app/jobs/records.hpp).
struct ImportProgressView {
  enum class Stage { Checking, Importing, Updating } stage = Stage::Checking;
  std::string name;  // the archive's display name while Importing
};
class ImportJob : public Job<ImportOutcome> {
 public:
  virtual ImportProgressView progress() = 0;  // copied under the worker's progress lock
};
struct ImportRequest {
  std::vector<std::filesystem::path> archives;
  std::filesystem::path store_folder;
  bool count_stored = false;  // the start-up import: re-read the store and count its packages
  std::function<void()> request_repaint;
};

// ---- effect preparation -------------------------------------------------------------------

struct WarmProgressView {
  std::string name;
  std::uint64_t index = 0, total = 0;
};
class WarmJob : public Job<WarmReport> {
 public:
  virtual WarmProgressView progress() = 0;
};

// ---- render -------------------------------------------------------------------------------

struct RenderProgressView {
  std::uint32_t done = 0, total = 0;
};
class RenderJob : public Job<RenderResult> {
 public:
  virtual RenderProgressView progress() = 0;
};
struct LoadConfig {
  std::uint64_t cycle_budget = 2'000'000;
  std::uint32_t tempo_bpm = 100;
  bool jit = true;
  bool use_compat = true;
};
// Everything the render of one revision needs. start_render builds the chain on the calling
// thread (an error text when it cannot) and starts the render worker on its own thread.
struct RenderStart {
  Rack rows;
  const std::vector<import::CatalogEntry>* catalog = nullptr;
  LoadConfig config;
  std::vector<float> input;
  std::uint8_t volume_percent = 100;
  double time_limit_seconds = 600;
  std::function<void()> request_repaint;
};

// ---- audio output -------------------------------------------------------------------------

// The application's end of the audio output: the clip channel, the return channel and the
// shared play state. Without a device the link has no stream.
//
// The App hands over clips at sample_rate(), the rate it decodes and renders at (44,100 Hz, the
// rate the effects compute for) and the rate Save WAV writes. An output whose device runs at
// another rate resamples each clip for the device itself; playhead and length are counted in
// frames at sample_rate() all the same.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  virtual bool has_stream() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual bool send(Clip clip) = 0;  // false: the audio thread is gone (clip released)
  // Releases, on the calling (UI) thread, the clips the audio thread is done with; once per frame.
  virtual void release_returned() = 0;
  virtual bool playing() const = 0;
  virtual void set_playing(bool on) = 0;
  virtual std::uint64_t playhead() const = 0;  // frames at sample_rate()
  virtual std::uint64_t length() const = 0;    // frames of the playing clip at sample_rate()
};

// No device: nothing is heard, the playing flag is kept, playhead and length stay 0.
class SilentOutput final : public AudioOutput {
 public:
  bool has_stream() const override { return false; }
  std::uint32_t sample_rate() const override { return 44100; }
  bool send(Clip) override { return false; }
  void release_returned() override {}
  bool playing() const override { return playing_.load(); }
  void set_playing(bool on) override { playing_.store(on); }
  std::uint64_t playhead() const override { return 0; }
  std::uint64_t length() const override { return 0; }

 private:
  std::atomic<bool> playing_{false};
};

// ---- the content store --------------------------------------------------------------------

// An opened content store; IMPL belongs to the store library.
struct StoreHandle {
  std::filesystem::path folder;
  std::shared_ptr<void> impl;
};

// ---- the record of services -----------------------------------------------------------------

struct Services {
  // Opens (or creates) the content store in a folder. A store it cannot read is the store
  // library's business (moved aside, never deleted); the App only keeps the handle or the text.
  std::function<std::expected<StoreHandle, std::string>(const std::filesystem::path&)> open_store;
  std::function<std::unique_ptr<ImportJob>(ImportRequest)> start_import;
  std::function<std::unique_ptr<WarmJob>(std::vector<PrepItem>, std::function<void()> repaint)> start_warm;
  std::function<std::expected<std::unique_ptr<RenderJob>, std::string>(RenderStart)> start_render;
  // Decodes an audio file to interleaved stereo at RATE.
  std::function<std::expected<std::vector<float>, std::string>(const std::filesystem::path&, std::uint32_t rate)> decode_audio;
  std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::vector<float>&, std::uint32_t rate)> write_wav;
  std::function<std::unique_ptr<AudioOutput>()> open_audio;
  // Reads a loose effect module (the catalogue's effect loader).
  std::function<std::optional<import::CatalogEntry>(std::string_view path, std::span<const std::uint8_t>)> load_effect_file;
  // The native-code cache folder of the translation layer; set once, before any worker starts.
  std::function<void(const std::filesystem::path&)> set_native_cache_root;
  // A prune of the native-code cache's root as it is when asked for; the App asks when it goes
  // and runs the prune on a worker of its own, so the code compiled since the last preparation
  // reaches the disk (of this App's root, whatever root is set after it).
  std::function<std::function<void()>()> native_cache_pruner;
  // Modal file dialogs: one audio file; a WAV file to save under a suggested name.
  std::function<std::optional<std::filesystem::path>()> choose_audio_file;
  std::function<std::optional<std::filesystem::path>(const std::string& suggested)> choose_wav_path;
  // Several updater archives (filter "ZIP"); empty when cancelled.
  std::function<std::vector<std::filesystem::path>()> choose_zip_files;
  // Asks the window for another frame; callable from any thread.
  std::function<void()> request_repaint;
};

// The services this library can give on its own: the effect loader of the catalogue, silent
// audio output and nothing else.
Services builtin_services();

}  // namespace quimbo::app
