/*
 * Synthesises interleaved stereo test signals, runs a buffer through one effect instance in short
 * lanes, and measures what comes out. render_signal splits each lane into left samples followed by
 * right samples for process_frames, interleaves the answer back, and finally has measure_output
 * fill in the level figures. Once the effect has faulted or been given up on, the remaining lanes
 * copy input to output without calling it.
 */
#include "emu/effect/offline_render.hpp"

#include <algorithm>
#include <cmath>

namespace quimbo::emu {

std::vector<float> make_signal(const SignalSpec& spec) {
  // A negative duration clamps to zero frames and gives an empty signal; 0.5 s gives 22050 frames,
  // so 44100 samples.
  const std::size_t frames = std::size_t(std::max(0.0, std::round(spec.seconds * kRenderRate)));
  std::vector<float> out(2 * frames, 0.0f);
  switch (spec.kind) {
    case SignalKind::TwoTone:
      for (std::size_t n = 0; n < frames; ++n) {
        const float t = float(n) / 44100.0f;
        out[2 * n] = 0.5f * std::sin(t * 1382.3008f);
        out[2 * n + 1] = 0.5f * std::sin(t * 1740.4424f);
      }
      break;
    case SignalKind::Sine:
      for (std::size_t n = 0; n < frames; ++n) {
        const double t = double(n) / kRenderRate;
        const float v = float(spec.amplitude * std::sin(2.0 * 3.14159265358979323846 * spec.hz * t));
        out[2 * n] = v;
        out[2 * n + 1] = v;
      }
      break;
    case SignalKind::Impulse:
      if (frames > 0) out[0] = out[1] = 1.0f;
      break;
    case SignalKind::Silence:
      break;
  }
  return out;
}

void measure_output(const std::vector<float>& samples, RenderStats& stats) {
  std::array<double, 2> sum{};
  std::array<float, 2> peak{};
  bool finite = true;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float v = samples[i];
    // A non-finite sample is left out of peak and sum but its frame still counts in the RMS
    // divisor.
    if (!std::isfinite(v)) {
      finite = false;
      continue;
    }
    peak[i & 1] = std::max(peak[i & 1], std::fabs(v));
    sum[i & 1] += double(v) * v;
  }
  const std::size_t frames = samples.size() / 2;
  stats.peak = peak;
  for (int c = 0; c < 2; ++c) stats.rms[c] = frames ? float(std::sqrt(sum[c] / double(frames))) : 0.0f;
  stats.finite = finite;
}

RenderStats render_signal(EffectInstance& inst, const std::vector<float>& input, std::vector<float>& output,
                          bool pass_through, std::uint64_t max_errors) {
  RenderStats stats;
  output.assign(input.size(), 0.0f);
  const std::size_t frames = input.size() / 2;
  std::array<float, 16> in{}, out{};
  // The engine's counter is not reset here, so the difference taken at the end covers this render
  // alone.
  const std::uint64_t calls_before = inst.engine.service_state->host_calls;
  for (std::size_t f0 = 0; f0 < frames; f0 += kLaneFrames) {
    const std::size_t n = std::min(kLaneFrames, frames - f0);
    // Clears the previous lane's samples, so a short last lane is zero-padded: 20 frames make
    // lanes of 8, 8 and 4.
    in.fill(0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      in[i] = input[2 * (f0 + i)];
      in[kLaneFrames + i] = input[2 * (f0 + i) + 1];
    }
    ++stats.lanes;
    if (pass_through || stats.gave_up || stats.faulted_lane) {
      out = in;
    } else {
      auto r = process_frames(inst, in, out);
      if (r) {
        const std::uint64_t c = r->census.cycles;
        if (c != 0 || r->census.packets != 0) ++stats.blocks;
        stats.cycles += c;
        stats.slots += r->census.slots;
        stats.cycles_max = std::max(stats.cycles_max, c);
        for (const auto& [w, k] : r->census.unimplemented) stats.unimplemented[w] += k;
        // Exactly 256 still passes, and the padded positions of a short last lane are tested too.
        if (!std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v) && std::fabs(v) <= 256.0f; })) {
          // The lane counter was already raised, so subtracting one gives a zero-based index.
          stats.faulted_lane = stats.lanes - 1;
          out = in;
        }
      } else {
        ++stats.errors;
        if (!stats.first_error) stats.first_error = r.error().text();
        out = in;
        // Errors add up over the whole render; a good lane in between does not reset the count.
        stats.gave_up = stats.errors >= max_errors;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      output[2 * (f0 + i)] = out[i];
      output[2 * (f0 + i) + 1] = out[kLaneFrames + i];
    }
  }
  stats.host_calls = inst.engine.service_state->host_calls - calls_before;
  measure_output(output, stats);
  return stats;
}

}  // namespace quimbo::emu
