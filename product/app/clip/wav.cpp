/*
 * Builds the fixed header, converts floats to 24-bit samples and streams both to disk through one
 * small buffer. write_wav first asks wav_header for the complete header, then sends it with its
 * two size fields zeroed, then the samples. At the end it measures the file and seeks back to fill
 * in the sizes, and this also happens after a failed write so that the part on disk stays
 * readable.
 */
#include "app/clip/wav.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quimbo::app {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::string os_error(int err) { return std::strerror(err); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::expected<std::array<std::uint8_t, kWavHeaderBytes>, std::string> wav_header(
    std::uint64_t samples, float rate) {
  char text[160];
  if (samples % 2 != 0) {
    std::snprintf(text, sizeof text, "finalize: %llu samples are not whole stereo frames",
                  static_cast<unsigned long long>(samples));
    return std::unexpected(std::string(text));
  }
  if (samples > kWavMaxSamples) {
    std::snprintf(text, sizeof text,
                  "clip too long for a WAV file: %llu samples, at most %llu fit its 32-bit sizes",
                  static_cast<unsigned long long>(samples),
                  static_cast<unsigned long long>(kWavMaxSamples));
    return std::unexpected(std::string(text));
  }
  // The negated comparison refuses NaN as well. The upper bound is 2^32 / 6, which keeps the byte
  // rate of hz * 6 within 32 bits.
  if (!(rate >= 1.0f) || rate >= 4294967296.0f / 6.0f) {
    std::snprintf(text, sizeof text, "finalize: sample rate %g Hz cannot be stored", rate);
    return std::unexpected(std::string(text));
  }
  const auto hz = static_cast<std::uint32_t>(rate);
  const auto data = static_cast<std::uint32_t>(samples * 3);

  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::uint8_t* p = h.data();
  std::memcpy(p + 0, "RIFF", 4);
  // The RIFF size leaves out its own tag and size field, so the 68 header bytes count as 60.
  put32(p + 4, 60 + data);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put32(p + 16, 40);
  put16(p + 20, 0xFFFE);
  put16(p + 22, 2);
  put32(p + 24, hz);
  // A frame is two channels of three bytes, hence 6 bytes here and in the block size that follows.
  put32(p + 28, hz * 6);
  put16(p + 32, 6);
  put16(p + 34, 24);
  put16(p + 36, 22);
  put16(p + 38, 24);
  put32(p + 40, 3);
  std::memcpy(p + 44, kPcmSubFormat, 16);
  std::memcpy(p + 60, "data", 4);
  put32(p + 64, data);
  return h;
}

std::array<std::uint8_t, 3> wav_sample_bytes(float x) {
  // fmax ignores a NaN operand, so without this test NaN would turn into -1, a full-scale sample,
  // instead of silence.
  const float y = std::isnan(x) ? x : std::fmin(std::fmax(x, -1.0f), 1.0f);
  const float z = y * 8388607.0f;
  // 0.5 scales to 4194303.5 and truncates to 4194303, stored as FF FF 3F; -1 gives -8388607,
  // stored as 01 00 80.
  const std::int32_t v = std::isnan(z) ? 0 : static_cast<std::int32_t>(z);
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u >> 16)};
}

std::expected<void, std::string> write_wav(const std::filesystem::path& path,
                                           std::span<const float> samples, float rate) {
  // The finished header is known before anything is written, so a clip it cannot describe
  // leaves an existing file alone.
  auto header = wav_header(samples.size(), rate);
  if (!header) return std::unexpected(header.error());

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected("create " + path.string() + ": " + os_error(errno));
  std::FILE* f = file.get();

  // The header goes out with both sizes 0 and is completed once every sample is written, so
  // an interrupted file never claims more data than it holds.
  std::uint8_t buffer[8192];
  std::size_t used = kWavHeaderBytes;
  std::memcpy(buffer, header->data(), kWavHeaderBytes);
  std::memset(buffer + 4, 0, 4);
  std::memset(buffer + 64, 0, 4);

  auto flush = [&]() -> bool {
    const bool ok = std::fwrite(buffer, 1, used, f) == used;
    // Cleared on failure too, so that finish_text does not send the same bytes a second time.
    used = 0;
    return ok;
  };
  std::string failure;
  for (float x : samples) {
    // Samples are never split between two flushes. The first flush holds the header and 2,708
    // samples, which fill the 8,192 bytes exactly.
    if (used + 3 > sizeof buffer) {
      if (!flush()) {
        failure = "write: " + os_error(errno);
        break;
      }
    }
    const auto b = wav_sample_bytes(x);
    std::memcpy(buffer + used, b.data(), 3);
    used += 3;
  }

  auto finish_text = [&]() -> std::string {
    if (used != 0 && !flush()) return "finalize: " + os_error(errno);
    // Sizes for the data that reached the file, also after a failed write.
    const long end = std::ftell(f);
    // An end at or before the header, including the -1 that ftell returns on error, counts as no
    // sample data.
    const std::uint64_t kept = end > static_cast<long>(kWavHeaderBytes)
                                   ? static_cast<std::uint64_t>(end) - kWavHeaderBytes
                                   : 0;
    std::uint8_t sizes[4];
    auto set_size = [&](long offset, std::uint32_t value) {
      put32(sizes, value);
      return std::fseek(f, offset, SEEK_SET) == 0 && std::fwrite(sizes, 1, 4, f) == 4;
    };
    if (!set_size(4, static_cast<std::uint32_t>(60 + kept)) ||
        !set_size(64, static_cast<std::uint32_t>(kept)) || std::fflush(f) != 0)
      return "finalize: " + os_error(errno);
    return {};
  };
  std::string finished = finish_text();
  // release() keeps the deleter from closing the file again; closing by hand is what makes the
  // status available. An earlier write error takes precedence over errors from finishing or
  // closing.
  const int close_status = std::fclose(file.release());
  if (!failure.empty()) return std::unexpected(failure);
  if (!finished.empty()) return std::unexpected(finished);
  if (close_status != 0) return std::unexpected("finalize: " + os_error(errno));
  return {};
}

}  // namespace quimbo::app
