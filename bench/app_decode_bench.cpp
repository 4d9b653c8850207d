// Decoding and resampling three minutes of audio, as loading an input clip does. The counter
// audio_min/s is minutes of audio handled per second; its inverse is seconds per minute.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "app/clip/decode.hpp"
#include "app/clip/resample.hpp"
#include "app/clip/wav.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quimbo::app;

// Minutes of audio in each input, and the numerator of audio_min/s. The WAV's length is computed
// from it, but the MP3's comes from its own repeat count, so change the two together.
constexpr double kMinutes = 3.0;

// The process id keeps concurrent runs in separate directories. Cleanup builds the same name
// again, so the two expressions must stay identical.
fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quimbo-decode-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Interleaved stereo: frame f sits at 2f (left, 440 Hz) and 2f + 1 (right, 660 Hz), so the result
// holds twice `frames` floats.
Samples tone(std::size_t frames, double rate) {
  Samples s(2 * frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / rate;
    s[2 * f] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
    s[2 * f + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 660 * t));
  }
  return s;
}

// Three minutes of 24-bit stereo at 48 kHz, written by the application's own writer.
const fs::path& wav_48k() {
  static const fs::path p = [] {
    fs::path out = work_dir() / "three_minutes.wav";
    (void)write_wav(out, tone(static_cast<std::size_t>(kMinutes * 60 * 48000), 48000), 48000.0f);
    return out;
  }();
  return p;
}

// Three minutes of MP3 at 44.1 kHz: the committed two-second raw MP3 stream repeated.
const fs::path& mp3_44k() {
  static const fs::path p = [] {
    const fs::path src = fs::path(__FILE__).parent_path().parent_path() / "tests/fixtures/audio/layout_change.mp3";
    std::ifstream in(src, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::path out = work_dir() / "three_minutes.mp3";
    std::ofstream o(out, std::ios::binary);
    // 90 repeats of two seconds make 180 s, matching kMinutes. Raw MP3 frames carry their own
    // headers, so the copies join without a container to patch.
    for (int i = 0; i < 90; ++i) o << bytes;
    return out;
  }();
  return p;
}

// The file argument is evaluated before the call, so creating the input stays outside the timed
// loop.
void run(benchmark::State& state, const fs::path& file, float rate) {
  std::size_t frames = 0;
  for (auto _ : state) {
    auto clip = decode_audio_file(file, rate);
    if (!clip) {
      state.SkipWithError(clip.error().c_str());
      return;
    }
    frames = clip->size() / 2;
    benchmark::DoNotOptimize(clip->data());
  }
  // The library multiplies by the iteration count and divides by the measured time: 10 iterations
  // in 2 s give 3 * 10 / 2 = 15.
  state.counters["audio_min/s"] = benchmark::Counter(kMinutes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_Wav24_48k_to_44k(benchmark::State& state) { run(state, wav_48k(), 44100.0f); }
void BM_Wav24_48k_unchanged(benchmark::State& state) { run(state, wav_48k(), 48000.0f); }
void BM_Mp3_44k_to_48k(benchmark::State& state) { run(state, mp3_44k(), 48000.0f); }
void BM_Mp3_44k_unchanged(benchmark::State& state) { run(state, mp3_44k(), 44100.0f); }

void BM_ResampleOnly_48k_to_44k(benchmark::State& state) {
  const Samples in = tone(static_cast<std::size_t>(kMinutes * 60 * 48000), 48000);
  for (auto _ : state) {
    // Allocating and freeing the output is part of each timed iteration.
    Samples out = resample_linear(in, 48000.0f, 44100.0f);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["audio_min/s"] = benchmark::Counter(kMinutes, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Wav24_48k_to_44k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wav24_48k_unchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3_44k_to_48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3_44k_unchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleOnly_48k_to_44k)->Unit(benchmark::kMillisecond);

// Runs at normal exit. The directory static in work_dir() is created later and so destroyed
// earlier, which is why the path is rebuilt here instead of asking work_dir(). The error_code
// overload reports a failed removal without throwing from the destructor.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("quimbo-decode-bench-" + std::to_string(::getpid())), ec);
  }
} cleanup;

}  // namespace
