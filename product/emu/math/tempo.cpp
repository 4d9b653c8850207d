#include "emu/math/tempo.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "emu/math/kernels.hpp"

namespace quimbo::emu {
namespace {

// A note value as m x 60,000 x num / den at one beat per minute; m = 1000 is one beat in the
// phase table (microseconds), m = 100 one beat in the period table (hundredths of a ms).
struct NoteRow {
  uint32_t m, num, den;
};
constexpr NoteRow kPhaseTable[11] = {{125, 1, 1},  {250, 1, 1},  {500, 2, 3},  {250, 3, 2},
                                     {500, 1, 1},  {1000, 2, 3}, {500, 3, 2},  {1000, 1, 1},
                                     {1000, 3, 2}, {1000, 2, 1}, {1000, 3, 1}};
constexpr NoteRow kPeriodTable[10] = {{25, 1, 1},  {50, 2, 3},  {25, 3, 2},  {50, 1, 1},  {100, 2, 3},
                                      {50, 3, 2},  {100, 1, 1}, {100, 3, 2}, {100, 2, 1}, {100, 3, 1}};

// floor((2^32 - 1) x 10^6 / 44,100): one phase cycle per microsecond-long period, per sample.
constexpr uint64_t kPhaseScale = 97'391'548'639ull;

struct Note {
  uint32_t beats, unit, den;
};

// The period-table note (shared by the period and sample services) with the given beat unit
// for whole beats and the given factor on the row's m.
Note period_note(uint32_t index, uint32_t whole_beat_unit, uint32_t row_factor) {
  if (index >= 10) return {std::min(index, 70u) - 6, whole_beat_unit, 1};
  const NoteRow& r = kPeriodTable[index];
  return {r.num, r.m * row_factor, std::max(r.den, 1u)};
}

// Halves f until it is no longer than limit. The limit is computed by the callers in 64 bits, so
// a large limit from the module cannot wrap round to a small one.
uint32_t halve_to_fit(uint32_t f, uint64_t limit) {
  while (f > limit) f >>= 1;
  return f;
}

float f32(uint32_t v) { return std::bit_cast<float>(v); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
constexpr uint32_t sp(float f) { return std::bit_cast<uint32_t>(f); }

// x^e for the classic curve's power shapes.
uint32_t curve_power(uint32_t x, float e) {
  if (is_nan(x)) return 0x7F800000u;  // unreachable from the curve (x = position / (steps - 1))
  if ((x & kSignBit) == 0 && x != 0 && x != 0x7F800000u)
    return exact_exp(kExpBaseE, exact_mul(exact_ln(x), sp(e)));
  return bits(std::pow(f32(x), e));
}

// position / (steps - 1), both words read as signed integers.
uint32_t signed_fraction(uint32_t position, uint32_t steps) {
  return exact_divide(bits(static_cast<float>(static_cast<int32_t>(position))),
                      bits(static_cast<float>(static_cast<int32_t>(steps - 1))));
}

float sqrt_of_magnitude(float x) {
  return std::sqrt(is_denormal(bits(x)) ? 0.0f : std::fabs(x));
}

}  // namespace

PhaseIncrement tempo_phase_increment(uint32_t index, uint32_t tempo_bpm) {
  const uint32_t t = std::max(tempo_bpm, 1u);
  Note n;
  if (index >= 11) {
    n = {std::min(index, 27u) - 7, 60'000'000u, 1};
  } else {
    const NoteRow& r = kPhaseTable[index];
    n = {r.num, r.m * 60'000u, std::max(r.den, 1u)};
  }
  // At most 20 x 60,000,000: the product never wraps.
  uint32_t period = n.beats * n.unit / t / n.den;
  period = std::max(period, 1u);
  return {static_cast<uint32_t>(kPhaseScale / period), 0};
}

uint32_t tempo_centi_ms(uint32_t index, uint32_t limit_ms, uint32_t tempo_bpm) {
  const uint32_t t = std::max(tempo_bpm, 1u);
  const Note n = period_note(index, 6'000'000u, 60'000u);
  const uint32_t f = n.beats * n.unit / t / n.den;  // at most 64 x 6,000,000: no wrap
  return halve_to_fit(f, uint64_t{limit_ms} * 100);
}

uint32_t tempo_samples(uint32_t index, uint32_t limit_ms, uint32_t tempo_bpm) {
  const uint32_t t = std::max(tempo_bpm, 1u);
  const Note n = period_note(index, 26'460'000u, 264'600u);
  const uint32_t f = (n.beats * n.unit / t / n.den + 5) / 10;  // at most 64 x 26,460,000: no wrap
  return halve_to_fit(f, uint64_t{limit_ms} * 441 / 10);
}

uint32_t zdl_curve(uint32_t end, uint32_t start, uint32_t steps, uint32_t shape, uint32_t position) {
  if (shape > 7 || steps < 2) return 0;
  const float d = f32(flush(bits(f32(end) - f32(start))));
  const uint32_t xw = exact_divide(bits(static_cast<float>(position)), bits(static_cast<float>(steps - 1)));
  const float x = f32(xw);
  float y;
  switch (shape) {
    case 0: y = d * x; break;
    case 1: y = (d * x) * x; break;
    case 2: y = x > 0.5f ? d * ((x - 0.5f) * 0.7f + 0.65f) : (d * x) * 1.3f; break;
    case 3: y = f32(exact_mul(bits(d), exact_sqrt(xw))); break;
    case 4: y = f32(exact_mul(exact_mul(bits(d), exact_atan(xw)), sp(1.2732395f))); break;
    case 5: y = f32(exact_mul(bits(d), curve_power(xw, 1.41f))); break;
    case 6: y = ((d * x) * x) * x; break;
    default: y = f32(exact_mul(bits(d), curve_power(xw, 3.506f))); break;
  }
  return bits(f32(start) + y);
}

uint32_t zd2_curve(uint32_t end, uint32_t start, uint32_t steps, uint32_t shape, uint32_t position) {
  if (shape > 7) return 0;
  const float d = f32(flush(bits(f32(end) - f32(start))));
  // No guard on steps: one step divides by zero under the DSP's rules, as the pedal does.
  const float x = f32(signed_fraction(position, steps));
  float y;
  switch (shape) {
    case 0: y = d * x; break;
    case 1: y = (d * x) * x; break;
    case 2: y = x > 0.5f ? d * ((x - 0.5f) * 0.7f + 0.65f) : (d * x) * 1.3f; break;
    case 3: y = d * f32(flush(bits(sqrt_of_magnitude(x)))); break;
    case 4: y = (d * std::atan(x)) * 1.2732395f; break;
    case 5: y = d * std::pow(x, 1.41f); break;
    case 6: y = ((d * x) * x) * x; break;
    default: y = d * std::pow(x, 3.506f); break;
  }
  return bits(f32(start) + y);
}

uint32_t zd2_curve_int(uint32_t hi, uint32_t lo, uint32_t steps, uint32_t shape, uint32_t position) {
  if (shape > 6) return 0;
  const float x = f32(signed_fraction(position, steps));
  constexpr float s = 2147483648.0f;
  float v;
  switch (shape) {
    case 0: v = x * s; break;
    case 1: v = (x * x) * s; break;
    case 2: v = x > 0.5f ? ((x - 0.5f) * 0.7f + 0.65f) * s : (x * 1.3f) * s; break;
    case 3: v = f32(flush(bits(sqrt_of_magnitude(x)))) * s; break;
    case 4: v = (std::atan(x) * s) * 1.2732395f; break;
    case 5: v = std::pow(x, 1.41f) * s; break;
    default: v = ((x * x) * x) * s; break;
  }
  const int64_t n = static_cast<int32_t>(float_to_int(bits(v), false));
  const int64_t span = static_cast<int32_t>(hi - lo);
  return lo + static_cast<uint32_t>(static_cast<uint64_t>(span * n) >> 31);
}

}  // namespace quimbo::emu
