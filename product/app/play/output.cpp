/*
 * Carries clips from the UI thread to the audio callback and back, and starts the stream that
 * drives that callback. open_output makes two queues, gives one end of each to the callback state
 * and keeps the others in the link. A clip goes out through send_clip, is looped by
 * output_callback and, once replaced, comes home for release_returned to free.
 */
#include "app/play/output.hpp"

#include <algorithm>
#include <cstdio>

namespace quimbo::app {

void output_callback(CallbackState& s, std::span<float> buffer) noexcept {
  // Take the newest clip. A clip is taken only while the return queue has room for the one it
  // replaces, so a replaced clip always goes back to the UI and is never released here; with
  // the queue full the current clip keeps playing and new ones wait in their queue.
  bool replaced = false;
  // With A, B and C waiting, one call hands back the old clip, A and B, and plays C. The first
  // clip needs no room, as it replaces nothing.
  while (!s.current || s.return_tx.has_room()) {
    Clip next;
    if (!s.clip_rx.try_recv(next)) break;
    if (s.current) s.return_tx.try_push(s.current);  // has_room held, so this moves it away
    s.current = std::move(next);
    replaced = true;
  }
  PlayState& ps = *s.play_state;
  const std::size_t length = s.current ? s.current->size() : 0;
  if (replaced) {
    s.position = 0;
    ps.length.store(static_cast<std::uint32_t>(length / 2), std::memory_order_relaxed);
  }

  const std::size_t n = buffer.size();
  // A pause leaves `position` alone, so the same clip resumes where it stopped.
  if (!ps.playing.load(std::memory_order_relaxed) || length == 0) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    return;
  }
  const float* clip = s.current->data();
  std::size_t pos = s.position % length;
  for (std::size_t k = 0; k + 1 < n; k += 2) {
    buffer[k] = clip[pos];
    // An odd length wraps inside a frame: with 5 samples and pos 4 the pair is clip[4], clip[0],
    // and pos goes 6 % 5 = 1.
    buffer[k + 1] = pos + 1 == length ? clip[0] : clip[pos + 1];
    pos += 2;
    if (pos >= length) pos %= length;
  }
  if (n % 2 != 0) buffer[n - 1] = 0.0f;
  s.position = pos;
  ps.playhead.store(static_cast<std::uint32_t>(pos / 2), std::memory_order_relaxed);
}

void stream_error_callback(const char* text) noexcept {
  std::fprintf(stderr, "audio stream error: %s\n", text);
}

namespace {
// Needs min_rate <= max_rate, as std::clamp does. A range of 48,000 to 96,000 gives 48,000 -
// 44,100 = 3,900; subtracting the smaller keeps the unsigned result from wrapping.
std::uint32_t distance_from_preferred(const OutputConfigRange& r) {
  const std::uint32_t nearest = std::clamp(kPreferredOutputRate, r.min_rate, r.max_rate);
  return nearest > kPreferredOutputRate ? nearest - kPreferredOutputRate
                                        : kPreferredOutputRate - nearest;
}
}  // namespace

void order_output_configs(std::vector<OutputConfigRange>& ranges) {
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    return distance_from_preferred(a) < distance_from_preferred(b);
  });
}

std::expected<ChosenConfig, std::string> choose_output_config(std::vector<OutputConfigRange> ranges) {
  // Inverted ranges must go before the sort, which clamps into each range.
  std::erase_if(ranges, [](const OutputConfigRange& r) {
    return r.channels != 2 || r.format != SampleFormat::F32 || r.min_rate > r.max_rate;
  });
  if (ranges.empty()) return std::unexpected(std::string("no stereo f32 output config"));
  order_output_configs(ranges);
  const OutputConfigRange& first = ranges.front();
  return ChosenConfig{first, std::clamp(kPreferredOutputRate, first.min_rate, first.max_rate)};
}

bool PlaybackLink::send_clip(Clip clip) {
  if (!clip_tx.connected()) return false;
  // An older waiting clip is released here, on the caller's thread.
  pending = std::move(clip);
  if (clip_tx.try_send(pending)) pending = nullptr;  // moved into the queue
  return true;
}

void PlaybackLink::release_returned() {
  Clip clip;
  while (return_rx.try_recv(clip)) clip.reset();
  if (pending && clip_tx.try_send(pending)) pending = nullptr;
}

PlaybackLink open_output(OutputService& service) {
  PlaybackLink link;
  link.play_state = std::make_shared<PlayState>();
  auto [clip_tx, clip_rx] = make_spsc<Clip>(kClipQueueSlots);
  auto [return_tx, return_rx] = make_spsc<Clip>(kClipQueueSlots);
  link.clip_tx = std::move(clip_tx);
  link.return_rx = std::move(return_rx);
  auto state = std::make_unique<CallbackState>();
  state->clip_rx = std::move(clip_rx);
  state->return_tx = std::move(return_tx);
  state->play_state = link.play_state;

  // On any failure `state` is dropped here, so both queues lose their other end.
  auto failed = [&link](std::string text) {
    link.open_error = std::move(text);
    link.sample_rate = 44100.0f;
    return std::move(link);
  };
  // This call comes first: the RtAudio service opens and probes its device here, and the later
  // calls use what it stored.
  if (!service.has_default_device()) return failed("no output device");
  auto configs = service.output_configs();
  if (!configs) return failed("query output configs: " + configs.error());
  auto chosen = choose_output_config(std::move(*configs));
  if (!chosen) return failed(chosen.error());
  auto stream = service.build_stream(chosen->rate, std::move(state));
  if (!stream) return failed("build output stream: " + stream.error());
  if (auto played = (*stream)->play(); !played) {
    // Destroys the callback state too, so the returned link's send_clip finds no receiver and
    // gives false.
    stream->reset();
    return failed("start stream: " + played.error());
  }
  link.stream = std::move(*stream);
  link.sample_rate = static_cast<float>(chosen->rate);
  return link;
}

// The service may go on return, because the RtAudio stream has taken over the RtAudio object it
// runs on.
PlaybackLink open_output() {
  auto service = make_rtaudio_service();
  return open_output(*service);
}

}  // namespace quimbo::app
