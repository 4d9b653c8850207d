#include "app/clip/decode.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <sys/stat.h>

#include "app/clip/resample.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace quimbo::app {
namespace {

// The demuxers a file may be read with. Keeping to these stops the playlist and concatenation
// readers from opening further files or URLs named inside a file.
constexpr const char* kDemuxers = "wav,w64,mp3,flac,ogg,mov,mp4,m4a,3gp,3g2,mj2,aac,caf,aiff";

std::string av_error_text(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// The sample formats a decoder delivers, read as floats. Table indexed by the packed format;
// planar formats share the reader of their packed twin.
using SampleReader = float (*)(const std::uint8_t*);
struct FormatInfo {
  AVSampleFormat packed;
  int bytes;
  SampleReader read;
};
float read_u8(const std::uint8_t* p) { return (static_cast<int>(*p) - 128) / 128.0f; }
float read_s16(const std::uint8_t* p) {
  std::int16_t v;
  std::memcpy(&v, p, 2);
  return v / 32768.0f;
}
float read_s32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<float>(v / 2147483648.0);
}
float read_s64(const std::uint8_t* p) {
  std::int64_t v;
  std::memcpy(&v, p, 8);
  return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
}
float read_flt(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
float read_dbl(const std::uint8_t* p) {
  double v;
  std::memcpy(&v, p, 8);
  return static_cast<float>(v);
}
constexpr FormatInfo kFormats[] = {
    {AV_SAMPLE_FMT_U8, 1, read_u8},   {AV_SAMPLE_FMT_S16, 2, read_s16},
    {AV_SAMPLE_FMT_S32, 4, read_s32}, {AV_SAMPLE_FMT_S64, 8, read_s64},
    {AV_SAMPLE_FMT_FLT, 4, read_flt}, {AV_SAMPLE_FMT_DBL, 8, read_dbl},
};
const FormatInfo* format_info(AVSampleFormat f) {
  const AVSampleFormat packed = av_get_packed_sample_fmt(f);
  for (const FormatInfo& info : kFormats)
    if (info.packed == packed) return &info;
  return nullptr;
}

// Appends one decoded buffer to `out` as stereo: channel 0 and 1, or channel 0 twice for mono.
// Returns false for a sample format no reader knows.
bool append_stereo(const AVFrame& frame, Samples& out) {
  const int channels = frame.ch_layout.nb_channels;
  const FormatInfo* info = format_info(static_cast<AVSampleFormat>(frame.format));
  if (!info || channels <= 0) return false;
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format)) != 0;
  const int right = channels >= 2 ? 1 : 0;
  const std::size_t n = static_cast<std::size_t>(frame.nb_samples);
  const std::size_t base = out.size();
  out.resize(base + 2 * n);
  float* dst = out.data() + base;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* l;
    const std::uint8_t* r;
    if (planar) {
      l = frame.extended_data[0] + i * info->bytes;
      r = frame.extended_data[right] + i * info->bytes;
    } else {
      const std::uint8_t* row = frame.extended_data[0] + i * channels * info->bytes;
      l = row;
      r = row + right * info->bytes;
    }
    dst[2 * i] = info->read(l);
    dst[2 * i + 1] = info->read(r);
  }
  return true;
}

// Reads of the open file for the decoder's I/O context.
int read_file(void* opaque, std::uint8_t* buf, int size) {
  std::FILE* f = static_cast<std::FILE*>(opaque);
  const std::size_t got = std::fread(buf, 1, static_cast<std::size_t>(size), f);
  if (got == 0) return std::ferror(f) ? AVERROR(EIO) : AVERROR_EOF;
  return static_cast<int>(got);
}
std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  std::FILE* f = static_cast<std::FILE*>(opaque);
  if (whence == AVSEEK_SIZE) {
    const long here = std::ftell(f);
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(f);
    std::fseek(f, here, SEEK_SET);
    return size;
  }
  whence &= ~AVSEEK_FORCE;
  if (std::fseek(f, static_cast<long>(offset), whence) != 0) return -1;
  return std::ftell(f);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The decoding of one file, with the length bound checked after every buffer.
class Decoding {
 public:
  explicit Decoding(double max_seconds) : max_seconds_(max_seconds) {}

  // Takes every frame the decoder has ready. False when decoding must end (another error or
  // the length bound, which then sets `too_long`).
  bool drain(AVCodecContext* codec, AVFrame* frame) {
    for (;;) {
      const int got = avcodec_receive_frame(codec, frame);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got == AVERROR_INVALIDDATA) continue;
      if (got < 0) return false;
      rate_ = frame->sample_rate > 0 ? static_cast<std::uint32_t>(frame->sample_rate) : 0;
      channels_ = frame->ch_layout.nb_channels;
      const bool known = append_stereo(*frame, stereo_);
      av_frame_unref(frame);
      if (!known) return false;
      // The duration is the same at any rate the clip is later resampled to.
      if (rate_ > 0 && static_cast<double>(stereo_.size() / 2) / rate_ > max_seconds_) {
        too_long_ = true;
        return false;
      }
    }
  }

  Samples stereo_;
  std::uint32_t rate_ = 0;
  int channels_ = 0;
  bool too_long_ = false;

 private:
  double max_seconds_;
};

std::expected<DecodedAudio, std::string> decode(const std::filesystem::path& path,
                                                double max_seconds) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(std::string("open: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode))
    return fail(std::string("open: ") + std::strerror(EISDIR));
  // The decoder's own diagnostics would go to standard error; its failures reach the caller as
  // the texts below, and damaged packets are skipped silently.
  static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
  (void)quiet;

  constexpr int kIoBuffer = 1 << 16;
  auto* io_buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
  if (!io_buffer) return fail("probe: out of memory");
  AVIOContext* io_raw =
      avio_alloc_context(io_buffer, kIoBuffer, 0, file.get(), read_file, nullptr, seek_file);
  if (!io_raw) {
    av_free(io_buffer);
    return fail("probe: out of memory");
  }
  std::unique_ptr<AVIOContext, IoFree> io(io_raw);

  AVFormatContext* fmt_raw = avformat_alloc_context();
  if (!fmt_raw) return fail("probe: out of memory");
  fmt_raw->pb = io.get();
  fmt_raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  fmt_raw->format_whitelist = av_strdup(kDemuxers);
  // The name given to the prober carries only the extension hint; the bytes come from `io`.
  const std::string hint_name = "input." + audio_extension_hint(path);
  if (const int err = avformat_open_input(&fmt_raw, hint_name.c_str(), nullptr, nullptr); err < 0)
    return fail("probe: " + av_error_text(err));  // avformat_open_input freed the context
  std::unique_ptr<AVFormatContext, FormatClose> fmt(fmt_raw);
  avformat_find_stream_info(fmt.get(), nullptr);  // fills in missing parameters; failure is fine

  const int track = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return fail("no audio track");
  const AVCodecParameters* params = fmt->streams[track]->codecpar;

  const AVCodec* codec_def = avcodec_find_decoder(params->codec_id);
  if (!codec_def) return fail(std::string("codec: no decoder for ") + avcodec_get_name(params->codec_id));
  std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(codec_def));
  if (!codec) return fail("codec: out of memory");
  if (const int err = avcodec_parameters_to_context(codec.get(), params); err < 0)
    return fail("codec: " + av_error_text(err));
  if (const int err = avcodec_open2(codec.get(), codec_def, nullptr); err < 0)
    return fail("codec: " + av_error_text(err));

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return fail("codec: out of memory");

  // A file cut inside its PCM data ends in a packet of part of a frame, which the decoder
  // refuses whole; trimming it to whole frames keeps the complete part.
  const bool pcm = params->codec_id >= AV_CODEC_ID_FIRST_AUDIO && params->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
  const int block = params->block_align;

  Decoding d(max_seconds);
  // Room for the whole file at once when its length is known, within the length bound. The
  // header's length is only a hint (address space, not memory, until samples arrive).
  if (fmt->duration > 0 && params->sample_rate > 0 && params->sample_rate <= 384000) {
    const double seconds = std::min(static_cast<double>(fmt->duration) / AV_TIME_BASE, max_seconds);
    d.stereo_.reserve(static_cast<std::size_t>(seconds * params->sample_rate * 1.01) * 2);
  }
  bool going = true;
  while (going && av_read_frame(fmt.get(), packet.get()) >= 0) {
    if (packet->stream_index == track) {
      if (pcm && block > 0) packet->size -= packet->size % block;
      const int sent = avcodec_send_packet(codec.get(), packet.get());
      if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) going = false;
      if (going) going = d.drain(codec.get(), frame.get());
    }
    av_packet_unref(packet.get());
  }
  // What the decoder still holds (codec delay) belongs to the stream as well.
  if (going && avcodec_send_packet(codec.get(), nullptr) >= 0) d.drain(codec.get(), frame.get());

  if (d.too_long_) {
    char text[96];
    if (std::fmod(max_seconds, 60.0) == 0.0)
      std::snprintf(text, sizeof text, "audio too long: more than %g minutes", max_seconds / 60.0);
    else
      std::snprintf(text, sizeof text, "audio too long: more than %g seconds", max_seconds);
    return fail(text);
  }
  if (d.rate_ == 0 || d.channels_ == 0 || d.stereo_.empty()) return fail("no decodable audio");
  return DecodedAudio{std::move(d.stereo_), d.rate_};
}

}  // namespace

std::string audio_extension_hint(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::expected<DecodedAudio, std::string> decode_audio(const std::filesystem::path& path,
                                                      double max_seconds) {
  try {
    return decode(path, max_seconds);
  } catch (const std::bad_alloc&) {
    return fail("decode: out of memory");
  }
}

std::expected<Samples, std::string> decode_audio_file(const std::filesystem::path& path, float rate,
                                                      double max_seconds) {
  auto decoded = decode_audio(path, max_seconds);
  if (!decoded) return std::unexpected(decoded.error());
  const float from = static_cast<float>(decoded->rate);
  if (std::fabs(from - rate) < 0.5f) return std::move(decoded->stereo);  // no second copy
  try {
    return resample_linear(decoded->stereo, from, rate);
  } catch (const std::bad_alloc&) {
    return fail("decode: out of memory");
  }
}

}  // namespace quimbo::app
