// The WAV writer's bytes, its sample conversion, its errors, and the refusal of a clip whose
// sizes would not fit the header.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "app/clip/decode.hpp"
#include "app/clip/wav.hpp"
#include "shared_data.hpp"

namespace quimbo::app {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Clips are written into a folder of the test's own and then checked, either as raw bytes or
// through the decoder. The folder name joins the process id and the test name, so tests running in
// parallel don't share files, and the destructor removes it even when an assertion returns early.
// Sample conversion and header building are also called directly, which lets the size limit be
// tested without allocating a clip of several gigabytes.
struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("quimbo-wav-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(WavWriter, WritesTheExtensibleHeaderAndSamples) {
  TempDir tmp;
  const fs::path out = tmp.path / "ten.wav";
  std::vector<float> clip(20);
  clip[0] = 1.0f;
  clip[1] = -1.0f;
  ASSERT_TRUE(write_wav(out, clip, 48000.9f));
  const Bytes got = quimbo::test::read_file(out);
  // 20 samples of 3 bytes make 60 data bytes after a 68-byte header. The RIFF size leaves out its
  // own first 8 bytes, giving 120, and the rate 48000.9 is cut to 48000.
  ASSERT_EQ(got.size(), 128u);
  const Bytes header = {
      'R', 'I', 'F', 'F', 120, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      40, 0, 0, 0, 0xFE, 0xFF, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0x65, 0x04, 0,  // 48000, 288000
      6, 0, 24, 0, 22, 0, 24, 0, 3, 0, 0, 0,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
      'd', 'a', 't', 'a', 60, 0, 0, 0,
      0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80};
  EXPECT_EQ(Bytes(got.begin(), got.begin() + header.size()), header);
  // The expected bytes above end with the two non-zero samples, so the other 18 must be 54 zero
  // bytes.
  EXPECT_EQ(Bytes(got.begin() + header.size(), got.end()), Bytes(128 - header.size(), 0));

  // The empty clip, over the existing file: a bare header.
  ASSERT_TRUE(write_wav(out, {}, 44100.0f));
  const Bytes empty = quimbo::test::read_file(out);
  // Exactly 68 bytes shows that the earlier 128-byte file was truncated, not just overwritten at
  // its start.
  ASSERT_EQ(empty.size(), 68u);
  EXPECT_EQ(empty[4], 60);
  EXPECT_EQ(empty[64], 0);
  EXPECT_EQ(empty[24], 0x44);
  EXPECT_EQ(empty[25], 0xAC);
}

TEST(WavWriter, SampleConversion) {
  // Full scale is 8388607 on both sides, so -1 gives 0x800001 and not 0x800000. Fractions are cut
  // toward zero: 0.5 scales to 4194303.5 and is stored as 4194303, or 0x3FFFFF. Values out of
  // range clamp, and NaN becomes silence.
  const std::pair<float, std::array<std::uint8_t, 3>> cases[] = {
      {1.0f, {0xFF, 0xFF, 0x7F}},  {1.5f, {0xFF, 0xFF, 0x7F}}, {-1.0f, {0x01, 0x00, 0x80}},
      {-7.0f, {0x01, 0x00, 0x80}}, {0.5f, {0xFF, 0xFF, 0x3F}}, {-0.5f, {0x01, 0x00, 0xC0}},
      {0.0f, {0, 0, 0}},           {std::numeric_limits<float>::quiet_NaN(), {0, 0, 0}},
      {std::numeric_limits<float>::infinity(), {0xFF, 0xFF, 0x7F}},
  };
  for (const auto& [x, bytes] : cases) EXPECT_EQ(wav_sample_bytes(x), bytes) << x;
}

// A written clip read back by the decoder gives the same samples within 24-bit steps.
TEST(WavWriter, RoundTripsThroughTheDecoder) {
  TempDir tmp;
  std::vector<float> clip(2 * 5000);
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = 0.9f * std::sin(0.01f * static_cast<float>(i));
  const fs::path out = tmp.path / "round.wav";
  ASSERT_TRUE(write_wav(out, clip, 44100.0f));
  auto back = decode_audio(out);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->rate, 44100u);
  ASSERT_EQ(back->stereo.size(), clip.size());
  // A 24-bit step is about 1.2e-7, so this allows roughly two; cutting the fraction can already
  // cost almost one. ASSERT stops at the first bad sample instead of reporting thousands.
  for (std::size_t i = 0; i < clip.size(); ++i) ASSERT_NEAR(back->stereo[i], clip[i], 2.5e-7f) << i;
}

TEST(WavWriter, Errors) {
  TempDir tmp;
  const fs::path missing = tmp.path / "no-such-folder" / "out.wav";
  auto created = write_wav(missing, std::vector<float>(4), 44100.0f);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "create " + missing.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(missing));

  // Odd sample counts and sizes past 32 bits are refused before the file is touched.
  const fs::path keep = tmp.path / "keep.wav";
  std::ofstream(keep) << "earlier take";
  auto odd = write_wav(keep, std::vector<float>(3), 44100.0f);
  ASSERT_FALSE(odd);
  // rfind from position 0 tests for a prefix, leaving the rest of the message free.
  EXPECT_EQ(odd.error().rfind("finalize: ", 0), 0u) << odd.error();
  EXPECT_EQ(fs::file_size(keep), 12u);

  ASSERT_TRUE(wav_header(kWavMaxSamples, 44100.0f));
  const auto last = wav_header(kWavMaxSamples, 44100.0f).value();
  // The top byte is widened before its shift, since as a promoted int a value of 128 or more would
  // reach the sign bit.
  const std::uint32_t riff = last[4] | last[5] << 8 | last[6] << 16 | std::uint32_t(last[7]) << 24;
  // 3 * 1431655744 + 60 = 4294967292, just under 2^32. One more stereo frame adds 6 and would
  // wrap, so the next call must be refused.
  EXPECT_EQ(std::uint64_t(riff), 60 + 3 * kWavMaxSamples) << "the largest clip's sizes do not wrap";
  auto huge = wav_header(kWavMaxSamples + 2, 44100.0f);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(),
            "clip too long for a WAV file: 1431655746 samples, at most 1431655744 fit its 32-bit sizes");
  // A rate below 1 would be cut to 0 in the header's whole-number field.
  EXPECT_FALSE(wav_header(0, 0.5f));

  // A full disk: the write fails and the sizes are filled in for what reached the file.
  if (fs::exists("/dev/full")) {
    // This device opens normally but fails writes with ENOSPC, so the message starts with "write"
    // and not "create".
    auto full = write_wav("/dev/full", std::vector<float>(2 * 10000), 44100.0f);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "write: No space left on device");
  }
}

}  // namespace
}  // namespace quimbo::app
