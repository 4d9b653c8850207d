// Rendering a test signal through one effect instance, lane by lane, with the figures a
// developer wants to see: emulated cycles per lane, host calls per lane, render errors, and the
// output's peak and RMS. The render tool, the behaviour tests and the benchmarks use it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emu/effect/instance.hpp"

namespace quimbo::emu {

inline constexpr std::uint32_t kRenderRate = 44100;

enum class SignalKind : std::uint8_t { TwoTone, Sine, Impulse, Silence };

struct SignalSpec {
  SignalKind kind = SignalKind::TwoTone;
  double seconds = 1.0;
  float hz = 440.0f;        // Sine
  float amplitude = 0.5f;   // Sine
};

// Interleaved stereo at 44,100 Hz. The two-tone signal is the effect-preparation signal:
// t = n / 44100 and 0.5 sin(t x 1382.3008) left, 0.5 sin(t x 1740.4424) right, all in single
// precision (220 Hz and 277 Hz). The impulse is one full-scale frame, then silence.
std::vector<float> make_signal(const SignalSpec& spec);

struct RenderStats {
  std::uint64_t lanes = 0;
  std::uint64_t blocks = 0;  // lanes that rendered a block
  std::uint64_t cycles = 0;
  std::uint64_t cycles_max = 0;  // of one lane
  std::uint64_t slots = 0;       // instructions executed (NOPs and loop control not counted)
  std::uint64_t host_calls = 0;
  std::uint64_t errors = 0;      // lanes whose render failed (passed through)
  std::optional<std::string> first_error;
  bool gave_up = false;  // MAX_ERRORS reached
  // The first lane whose output held a NaN, an infinity or a sample above 256 in magnitude: the
  // chain marks such a slot faulted, and that lane and every later one pass through.
  std::optional<std::uint64_t> faulted_lane;
  std::map<std::uint32_t, std::uint64_t> unimplemented;  // words met by the audio routine
  std::array<float, 2> peak{};
  std::array<float, 2> rms{};
  bool finite = true;
};

// Pushes INPUT (interleaved stereo, a short last lane zero-padded) through INSTANCE in 8-frame
// lanes; OUTPUT gets as many samples as INPUT. A lane whose render fails passes its input
// through, as the chain does, and the next lane goes on. With PASS_THROUGH set (a muted effect)
// the effect is not called at all. A lane whose output is not finite or above 256 in magnitude
// faults the effect as the chain does: it and the rest pass through. After MAX_ERRORS failed lanes the effect is given up on and
// the rest passes through too (a routine that runs out of its budget every block costs the
// whole budget per block).
RenderStats render_signal(EffectInstance& instance, const std::vector<float>& input, std::vector<float>& output,
                          bool pass_through = false, std::uint64_t max_errors = 8);

// Peak, RMS and finiteness of interleaved stereo SAMPLES into STATS.
void measure_output(const std::vector<float>& samples, RenderStats& stats);

}  // namespace quimbo::emu
