// The pure arithmetic behind the tempo and curve services: note lengths at the host tempo as
// phase increments, periods and sample counts, and the parameter curves effects use to map a
// knob position onto a range. Words in, words out; no engine state.
#pragma once

#include <cstdint>

namespace quimbo::emu {

// A note value's phase increment per sample at 44,100 samples per second (one phase cycle of
// 2^32 per note), returned in A4 with A5 = 0. index selects a row of the phase table (0..10)
// or, from 11, a whole number of beats (index - 7, at most 20).
struct PhaseIncrement {
  uint32_t a4;
  uint32_t a5;
};
PhaseIncrement tempo_phase_increment(uint32_t index, uint32_t tempo_bpm);

// A note value's length in hundredths of a millisecond, halved until it fits limit_ms.
// index selects a row of the period table (0..9) or, from 10, index - 6 beats (at most 64).
uint32_t tempo_centi_ms(uint32_t index, uint32_t limit_ms, uint32_t tempo_bpm);

// The same note value's length in samples at 44,100 per second, halved until it fits limit_ms.
uint32_t tempo_samples(uint32_t index, uint32_t limit_ms, uint32_t tempo_bpm);

// The classic curve (the fallback of the classic effects' curve service): start + (end - start)
// shaped by `shape` (0..7) at position / (steps - 1). 0 for an unknown shape or fewer than two
// steps. Floats as words.
uint32_t zdl_curve(uint32_t end, uint32_t start, uint32_t steps, uint32_t shape, uint32_t position);

// The newer effects' float curve (shapes 0..7, host library functions) and integer curve
// (shapes 0..6, lo + (hi - lo) scaled by the shaped fraction in 2^31 units).
uint32_t zd2_curve(uint32_t end, uint32_t start, uint32_t steps, uint32_t shape, uint32_t position);
uint32_t zd2_curve_int(uint32_t hi, uint32_t lo, uint32_t steps, uint32_t shape, uint32_t position);

}  // namespace quimbo::emu
