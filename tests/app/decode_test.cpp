// Decoding of the committed tone files (tests/fixtures/audio, made by make.sh there), the
// resampler's worked cases, and the decoder's errors.
#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/clip/decode.hpp"
#include "app/clip/resample.hpp"
#include "app/clip/wav.hpp"
#include "shared_data.hpp"
#include "tone.hpp"

namespace quimbo::app {
namespace {

namespace fs = std::filesystem;
using test::rms;
using test::tone_frequency;

fs::path audio(const char* name) { return quimbo::test::repo_fixtures_dir() / "audio" / name; }

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("quimbo-decode-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Every format at both rates, mono and stereo, decoded at the output rate 44,100 Hz: one
// second of tone, the stereo files 440 Hz left and 660 Hz right, the mono ones 550 Hz on both.
TEST(Decode, EveryFormatGivesItsToneAtTheOutputRate) {
  struct Case {
    const char* file;
    bool stereo;      // else mono 48 kHz
    std::size_t slack;  // frames a codec may add or lose at the ends (priming, block padding)
  };
  const Case cases[] = {
      {"stereo_s16.wav", true, 0}, {"mono_s16.wav", false, 0}, {"stereo_s24.wav", true, 0},
      {"mono_s24.wav", false, 0},  {"stereo_f32.wav", true, 0}, {"mono_f32.wav", false, 0},
      {"stereo.flac", true, 0},    {"mono.flac", false, 0},     {"stereo.mp3", true, 1200},
      {"mono.mp3", false, 1200},   {"stereo.ogg", true, 300},   {"mono.ogg", false, 300},
      {"stereo.m4a", true, 1100},  {"mono.m4a", false, 1100},   {"stereo_adpcm.wav", true, 1100},
      {"mono.aac", false, 2100},   {"stereo_alac.m4a", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto clip = decode_audio_file(audio(c.file), 44100.0f);
    ASSERT_TRUE(clip) << clip.error();
    const std::size_t frames = clip->size() / 2;
    EXPECT_NEAR(static_cast<double>(frames), 44100.0, static_cast<double>(c.slack) + 0.5);
    const std::size_t a = frames / 10, b = frames - frames / 10;
    const double left = c.stereo ? 440.0 : 550.0, right = c.stereo ? 660.0 : 550.0;
    EXPECT_NEAR(tone_frequency(*clip, 0, 44100, a, b), left, left * 0.002);
    EXPECT_NEAR(tone_frequency(*clip, 1, 44100, a, b), right, right * 0.002);
    EXPECT_NEAR(rms(*clip, 0, a, b), 0.5 / std::sqrt(2.0), 0.02);
    if (!c.stereo) {
      for (std::size_t f = 0; f < frames; ++f) ASSERT_EQ((*clip)[2 * f], (*clip)[2 * f + 1]);
    }
  }
}

TEST(Decode, LosslessFilesAtTheirOwnRateAreExact) {
  auto wav16 = decode_audio(audio("stereo_s16.wav"));
  auto flac = decode_audio(audio("stereo.flac"));
  auto mono = decode_audio(audio("mono_s24.wav"));
  ASSERT_TRUE(wav16 && flac && mono);
  EXPECT_EQ(wav16->rate, 44100u);
  EXPECT_EQ(mono->rate, 48000u);
  EXPECT_EQ(mono->stereo.size(), 2u * 48000);
  EXPECT_EQ(wav16->stereo, flac->stereo) << "the same 16-bit tone, two containers";
  // At the file's own rate the clip is the decoded samples unchanged.
  auto same = decode_audio_file(audio("stereo_s16.wav"), 44100.0f);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, wav16->stereo);
}

TEST(Decode, SixChannelsKeepTheFirstTwo) {
  auto clip = decode_audio(audio("six_channels.wav"));
  ASSERT_TRUE(clip) << clip.error();
  ASSERT_EQ(clip->stereo.size(), 2u * 44100);
  EXPECT_NEAR(tone_frequency(clip->stereo, 0, 44100, 0, 44100), 200.0, 0.5);
  EXPECT_NEAR(tone_frequency(clip->stereo, 1, 44100, 0, 44100), 400.0, 0.5);
}

// One second of mono, then one second of stereo in one stream. Mapping each buffer to stereo
// as it arrives keeps both halves; reading every sample with the last buffer's channel count
// would halve the mono second and mix its samples across the channels.
TEST(Decode, ChannelLayoutChangeMidStreamStaysInStep) {
  auto clip = decode_audio(audio("layout_change.mp3"));
  ASSERT_TRUE(clip) << clip.error();
  const std::size_t frames = clip->stereo.size() / 2;
  // Raw MP3 streams without gapless information: 40 frames of 1152 samples each.
  EXPECT_NEAR(static_cast<double>(frames), 2 * 40 * 1152.0, 1152.0);
  const auto& s = clip->stereo;
  EXPECT_NEAR(tone_frequency(s, 0, 44100, 4410, 39690), 550.0, 1.5);
  EXPECT_NEAR(tone_frequency(s, 1, 44100, 4410, 39690), 550.0, 1.5);
  EXPECT_NEAR(tone_frequency(s, 0, 44100, frames - 39690, frames - 4410), 440.0, 1.5);
  EXPECT_NEAR(tone_frequency(s, 1, 44100, frames - 39690, frames - 4410), 660.0, 1.5);
}

TEST(Decode, LengthBoundIsCheckedWhileDecoding) {
  auto refused = decode_audio_file(audio("stereo.flac"), 48000.0f, 0.5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "audio too long: more than 0.5 seconds");
  EXPECT_TRUE(decode_audio_file(audio("stereo.flac"), 48000.0f, 1.01));

  // The default bound, on a WAV of 8-bit mono at 8 kHz one second longer than 20 minutes.
  TempDir tmp;
  const fs::path long_file = tmp.path / "long.wav";
  const std::uint32_t data = 8000 * (20 * 60 + 1);
  std::vector<unsigned char> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                    16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0,
                                    1, 0, 8, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) wav[40 + i] = static_cast<unsigned char>(data >> (8 * i));
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<unsigned char>((data + 36) >> (8 * i));
  wav.resize(wav.size() + data, 128);
  std::ofstream(long_file, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
  auto too_long = decode_audio_file(long_file, 44100.0f);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "audio too long: more than 20 minutes");
}

// A damaged stretch in the middle of an MP3 loses the frames it hits; the rest is kept.
TEST(Decode, MalformedPacketInTheMiddleIsSkipped) {
  TempDir tmp;
  auto bytes = quimbo::test::read_file(audio("stereo.mp3"));
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i) bytes[i] = static_cast<unsigned char>(i * 37);
  const fs::path p = tmp.path / "damaged.mp3";
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto clip = decode_audio_file(p, 44100.0f);
  ASSERT_TRUE(clip) << clip.error();
  const std::size_t frames = clip->size() / 2;
  EXPECT_GT(frames, 44100u - 8 * 1152) << "a few frames and their reservoir neighbours at most";
  EXPECT_LT(frames, 44100u);
  EXPECT_NEAR(tone_frequency(*clip, 0, 44100, 2000, 15000), 440.0, 1.0);
  EXPECT_NEAR(tone_frequency(*clip, 1, 44100, frames - 12000, frames - 1000), 660.0, 1.0);
}

TEST(Decode, Errors) {
  TempDir tmp;
  const fs::path text = tmp.path / "notes.wav";
  std::ofstream(text) << "this is not audio, whatever its name says\n";
  const auto wav = quimbo::test::read_file(audio("stereo_s16.wav"));
  auto cut = [&](const char* name, std::size_t bytes) {
    const fs::path p = tmp.path / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), bytes);
    return p;
  };
  const std::string bytes(wav.begin(), wav.end());
  const std::size_t data = bytes.find("data") + 8;
  ASSERT_GT(data, 8u);
  const fs::path torn = cut("torn_header.wav", 20);
  const fs::path half = cut("half.wav", data + 4 * 22050 + 3);
  // A canonical 16-bit stereo header whose data chunk is empty.
  const unsigned char header[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                    16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0,
                                    4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  const fs::path empty = tmp.path / "header_only.wav";
  std::ofstream(empty, std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof header);

  struct Case {
    fs::path path;
    const char* prefix;
  };
  const Case cases[] = {
      {tmp.path / "missing.wav", "open: No such file or directory"},
      {tmp.path, "open: Is a directory"},
      {text, "probe: "},
      {empty, "no decodable audio"},
      {torn, "probe: "},
  };
  for (const Case& c : cases) {
    auto got = decode_audio_file(c.path, 44100.0f);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().rfind(c.prefix, 0), 0u) << c.path << ": " << got.error();
  }

  // A file that stops in the middle of the data keeps the complete part.
  auto kept = decode_audio_file(half, 44100.0f);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->size(), 2u * 22050);
  // Compressed files cut in half: MP3 and FLAC keep their complete frames; the Ogg file holds
  // all its audio in one page and the M4A file its index at the end, so they cannot be read.
  for (const char* name : {"stereo.mp3", "stereo.flac", "stereo.ogg", "stereo.m4a"}) {
    const auto bytes = quimbo::test::read_file(audio(name));
    const fs::path p = tmp.path / (std::string("half_") + name);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size() / 2);
    auto got = decode_audio_file(p, 44100.0f);
    const std::string n = name;
    if (n.ends_with(".mp3") || n.ends_with(".flac")) {
      ASSERT_TRUE(got) << name << ": " << got.error();
      EXPECT_GT(got->size(), 2u * 8000) << name;
      EXPECT_LT(got->size(), 2u * 30000) << name;
    } else {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error().rfind("probe: ", 0), 0u) << name << ": " << got.error();
    }
  }
}

TEST(ExtensionHint, FollowsTheLastDotOfTheFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/song.MP3", "MP3"}, {"a.b/song", ""}, {".hidden", ""},  {"..", ""},
      {"name.", ""},           {"x.tar.flac", "flac"}, {".hidden.ogg", "ogg"},
  };
  for (auto [path, ext] : cases) EXPECT_EQ(audio_extension_hint(path), ext) << path;
}

// The worked cases of the linear resampler.
TEST(Resample, WorkedCases) {
  // 44,100 Hz to 44,100 Hz: unchanged.
  const Samples in = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(resample_linear(in, 44100, 44100), in);
  EXPECT_EQ(resample_linear(in, 44100, 44100.4f), in);

  // 48,000 frames at 48 kHz to 44.1 kHz: 44,100 frames; frame 1 lies between input frames 1 and
  // 2 at frac 48000/44100 - 1.
  Samples ramp(2 * 48000);
  for (std::size_t f = 0; f < 48000; ++f) ramp[2 * f] = ramp[2 * f + 1] = static_cast<float>(f);
  const Samples down = resample_linear(ramp, 48000, 44100);
  ASSERT_EQ(down.size(), 2u * 44100);
  const float frac = static_cast<float>(48000.0 / 44100.0 - 1.0);
  EXPECT_NEAR(frac, 0.0884f, 1e-4f);
  EXPECT_EQ(down[2], (2.0f - 1.0f) * frac + 1.0f);

  // 22,050 Hz to 44,100 Hz: step 0.5; even frames are input frames, odd ones the mean of two
  // neighbours, and the last repeats the last input frame.
  const Samples five = {0, 10, 2, 12, 4, 14, 6, 16, 8, 18};
  const Samples up = resample_linear(five, 22050, 44100);
  EXPECT_EQ(up, (Samples{0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15, 6, 16, 7, 17, 8, 18, 8, 18}));

  // A single frame: round(R / S) copies, none when R / S < 0.5.
  EXPECT_EQ(resample_linear(Samples{0.25f, -0.5f}, 11025, 44100),
            (Samples{0.25f, -0.5f, 0.25f, -0.5f, 0.25f, -0.5f, 0.25f, -0.5f}));
  EXPECT_TRUE(resample_linear(Samples{1, 1}, 96000, 44100).empty());
  EXPECT_TRUE(resample_linear(Samples{}, 48000, 44100).empty());
  EXPECT_EQ(resample_linear(Samples{1, 2, 3}, 22050, 44100).size(), 4u) << "odd sample ignored";
}

// Effects compute for 44,100 Hz. A 48 kHz device gets a clip resampled from the render rate;
// Save WAV writes the rendered clip at 44,100 Hz; a 44.1 kHz device changes nothing.
TEST(RatePlan, KeepsTheEffectsAtTheirRate) {
  const Clip rendered = make_clip(Samples(2 * 44100, 0.25f));
  const RatePlan same = rate_plan(44100.0f);
  EXPECT_FALSE(same.resamples_playback());
  EXPECT_EQ(same.playback_clip(rendered), rendered);
  const RatePlan device48 = rate_plan(48000.0f);
  EXPECT_EQ(device48.render_rate, 44100.0f);
  EXPECT_TRUE(device48.resamples_playback());
  EXPECT_EQ(device48.playback_clip(rendered)->size(), 2u * 48000);

  // A 48 kHz file decoded for the render keeps its pitch at 44,100 Hz.
  auto input = decode_audio_file(audio("mono_s16.wav"), device48.render_rate);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->size(), 2u * 44100);
  EXPECT_NEAR(tone_frequency(*input, 0, 44100, 0, 44100), 550.0, 0.5);
}

}  // namespace
}  // namespace quimbo::app
