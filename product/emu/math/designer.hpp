// The pedal's filter coefficient designer: first- and second-order IIR sections by the bilinear
// transform with frequency pre-warping, every step one of the exact operations of kernels.hpp,
// so that the coefficients equal the pedal's bit for bit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace quimbo::emu {

// The five coefficient words in the order the module reads them: b0, b1, b2, c1, c2, for
// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] + c1 y[n-1] + c2 y[n-2] (c1, c2 are the negated
// feedback coefficients of the normalised form).
using BiquadWords = std::array<uint32_t, 5>;

// Filter types (the module's type word).
enum class FilterType : uint32_t {
  LowPass1 = 0,
  HighPass1 = 1,
  LowPass2 = 2,
  HighPass2 = 3,
  LowPass2b = 4,   // designed as LowPass2
  HighPass2b = 5,  // designed as HighPass2
  BandPass = 6,
  Notch = 7,
  HighShelf1 = 8,  // unity at 0 Hz, the gain at half the sampling rate
  LowShelf1 = 9,   // the gain at 0 Hz, unity at half the sampling rate
  Peaking = 10,
};
inline constexpr uint32_t kFilterTypeCount = 11;

// 44,100.0 as a single: the rate of the plain design service.
inline constexpr uint32_t kDesignRate44k = 0x472C4400u;

// The rate of the divided design service: the module's signed multiplier (A10) times 44,100,
// with the DSP's product rules.
uint32_t design_rate_multiplied(uint32_t multiplier);

// Designs one section. freq, q and gain_db are the module's float words (gain only for the
// shelves and the peaking type), type the filter type, fs the sampling rate as a single.
// Types above 10 design nothing (the module's words stay untouched).
std::optional<BiquadWords> design_biquad(uint32_t type, uint32_t freq, uint32_t q, uint32_t gain_db,
                                         uint32_t fs);

}  // namespace quimbo::emu
