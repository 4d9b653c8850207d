// The filter designer against the textbook: for every filter type, the magnitude response of
// the designed single-precision coefficients at the corner (or centre), at 0 Hz and near half the
// sampling rate must equal the textbook filter's, over a table of frequencies, Q values, gains
// and sampling rates. The textbook side is written here from the mathematics in long double:
// the second-order types from the audio-EQ cookbook's closed forms (cos w0, sin w0, alpha), the
// first-order types and shelves from their analog prototypes through the bilinear transform
// (|H(e^jw)| = |Ha(j tan(w/2) / tan(w0/2))|).
//
// Tolerance. Each coefficient word comes out of at most about ten exact single operations after
// the pre-warp, each rounding by at most half an ulp, plus the kernels' own errors (at most 3 ulp
// for the division, 2 for the sine, 1 for exp and ln; kernels_dsp_test.cpp measures them): we
// allow each coefficient a relative error of 16 ulp (32 x 2^-24), and the same for Q and for the
// linear gain. The pre-warped tangent is sin(x) / sin(x + pi/2): the rounding of x + pi/2 costs
// a further ulp(x + pi/2) / |cos x| of relative error, which grows near half the sampling rate.
// The allowed difference in |H| is the first-order sensitivity of |H| to all these errors,
// evaluated at the point: sum over the coefficients of |dH/dc| |c| d, plus the change of the
// textbook magnitude when k, Q and the gain move by their error bounds.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include "emu/math/designer.hpp"
#include "emu/math/kernels.hpp"

namespace quimbo::emu {
namespace {

using LD = long double;
using CLD = std::complex<LD>;
constexpr LD kPiL = 3.141592653589793238462643383279502884L;

uint32_t w(float f) { return std::bit_cast<uint32_t>(f); }
float f(uint32_t v) { return std::bit_cast<float>(v); }

// Frequency response of the designed section at normalised angle om (radians per sample).
CLD designed_response(const BiquadWords& c, LD om, CLD* numerator = nullptr, CLD* denominator = nullptr) {
  const CLD z1 = std::polar(1.0L, -om), z2 = z1 * z1;
  const CLD n = LD(f(c[0])) + LD(f(c[1])) * z1 + LD(f(c[2])) * z2;
  const CLD d = 1.0L - LD(f(c[3])) * z1 - LD(f(c[4])) * z2;
  if (numerator) *numerator = n;
  if (denominator) *denominator = d;
  return n / d;
}

// The textbook filter of a type at corner/centre f0, quality q and linear gain g (for the
// shelves, f0 is the shifted corner the type designs at).
struct Textbook {
  FilterType type;
  LD f0, q, g, fs;

  // Magnitude through the analog prototype and the bilinear transform, with the pre-warp
  // constant k = tan(pi f0 / fs) (k_scale perturbs it for the tolerance).
  LD analog(LD hz, LD k_scale = 1, LD q_scale = 1, LD g_scale = 1) const {
    const LD k = std::tan(kPiL * f0 / fs) * k_scale, qq = q * q_scale, gg = g * g_scale;
    const CLD s(0, std::tan(kPiL * hz / fs) / k);
    const CLD one(1, 0);
    CLD h;
    switch (type) {
      case FilterType::LowPass1: h = one / (s + one); break;
      case FilterType::HighPass1: h = s / (s + one); break;
      case FilterType::LowPass2:
      case FilterType::LowPass2b: h = one / (s * s + s / qq + one); break;
      case FilterType::HighPass2:
      case FilterType::HighPass2b: h = s * s / (s * s + s / qq + one); break;
      case FilterType::BandPass: h = (s / qq) / (s * s + s / qq + one); break;
      case FilterType::Notch: h = (s * s + one) / (s * s + s / qq + one); break;
      case FilterType::HighShelf1: h = (gg * s + one) / (s + one); break;
      case FilterType::LowShelf1: h = (s + gg) / (s + one); break;
      case FilterType::Peaking:
        h = gg >= 1 ? (s * s + s * gg / qq + one) / (s * s + s / qq + one)
                    : (s * s + s / qq + one) / (s * s + s / (gg * qq) + one);
        break;
    }
    return std::abs(h);
  }

  // Magnitude from the cookbook's digital closed forms (second-order types), nothing for the
  // first-order types. The peaking form puts the whole gain in the numerator for a boost and in
  // the denominator for a cut (constant Q), where the cookbook splits sqrt(gain) between them.
  std::optional<LD> cookbook(LD hz) const {
    const LD w0 = 2 * kPiL * f0 / fs, c = std::cos(w0), al = std::sin(w0) / (2 * q);
    LD b[3], a[3] = {1 + al, -2 * c, 1 - al};
    switch (type) {
      case FilterType::LowPass2:
      case FilterType::LowPass2b: b[0] = b[2] = (1 - c) / 2, b[1] = 1 - c; break;
      case FilterType::HighPass2:
      case FilterType::HighPass2b: b[0] = b[2] = (1 + c) / 2, b[1] = -(1 + c); break;
      case FilterType::BandPass: b[0] = al, b[1] = 0, b[2] = -al; break;
      case FilterType::Notch: b[0] = b[2] = 1, b[1] = -2 * c; break;
      case FilterType::Peaking:
        if (g >= 1) {
          b[0] = 1 + al * g, b[1] = -2 * c, b[2] = 1 - al * g;
        } else {
          b[0] = 1 + al, b[1] = -2 * c, b[2] = 1 - al;
          a[0] = 1 + al / g, a[2] = 1 - al / g;
        }
        break;
      default: return std::nullopt;
    }
    const CLD z1 = std::polar(1.0L, -2 * kPiL * hz / fs), z2 = z1 * z1;
    return std::abs((b[0] + b[1] * z1 + b[2] * z2) / (a[0] + a[1] * z1 + a[2] * z2));
  }
};

constexpr LD kEps = 0x1p-24L;
constexpr LD kCoefError = 32 * kEps;  // 16 ulp per coefficient, Q and gain

// The allowed difference between the designed and the textbook magnitude at hz (see the top).
LD tolerance(const BiquadWords& c, const Textbook& t, LD hz) {
  CLD n, d;
  designed_response(c, 2 * kPiL * hz / t.fs, &n, &d);
  const LD ad = std::abs(d);
  const LD coef = kCoefError * ((std::fabs(f(c[0])) + std::fabs(f(c[1])) + std::fabs(f(c[2]))) / ad +
                                std::abs(n) / (ad * ad) * (std::fabs(f(c[3])) + std::fabs(f(c[4]))));
  const LD x = kPiL * t.f0 / t.fs;
  const LD k_error = kCoefError + 2 * kEps * (x + kPiL / 2) / std::fabs(std::cos(x));
  const LD base = t.analog(hz);
  LD params = 0;
  for (const LD sgn : {-1.0L, 1.0L}) {
    params += std::fabs(t.analog(hz, 1 + sgn * k_error) - base) / 2;
    params += std::fabs(t.analog(hz, 1, 1 + sgn * kCoefError) - base) / 2;
    params += std::fabs(t.analog(hz, 1, 1, 1 + sgn * kCoefError) - base) / 2;
  }
  return coef + params;
}

TEST(Designer, MatchesTheTextbookMagnitudeResponse) {
  const float freqs[] = {20.0f, 100.0f, 440.0f, 1000.0f, 3500.0f, 8000.0f, 15000.0f, 20000.0f};
  const float qs[] = {0.5f, 0.70710677f, 2.0f, 10.0f};
  const float gains[] = {-24.0f, -6.0f, -0.5f, 0.0f, 3.0f, 12.0f, 24.0f};
  // 44.1 kHz (the plain service) and the divided service's multipliers 1 to 4.
  const int32_t multipliers[] = {0, 1, 2, 3, 4};
  int checked = 0;
  LD worst_ratio = 0;
  char worst[160] = "";
  for (const int32_t mult : multipliers) {
    const uint32_t fs_word = mult == 0 ? kDesignRate44k : design_rate_multiplied(static_cast<uint32_t>(mult));
    const LD fs = f(fs_word);
    for (uint32_t type = 0; type < kFilterTypeCount; ++type) {
      const auto ft = static_cast<FilterType>(type);
      const bool uses_q = type >= 2 && type <= 7 ? true : ft == FilterType::Peaking;
      const bool uses_gain = ft == FilterType::HighShelf1 || ft == FilterType::LowShelf1 || ft == FilterType::Peaking;
      for (const float f0 : freqs) {
        for (const float q : uses_q ? std::vector<float>(std::begin(qs), std::end(qs)) : std::vector<float>{1.0f}) {
          for (const float gdb : uses_gain ? std::vector<float>(std::begin(gains), std::end(gains)) : std::vector<float>{0.0f}) {
            const LD g = std::pow(10.0L, LD(gdb) / 20);
            LD corner = f0;
            if (ft == FilterType::HighShelf1 && g < 1) corner = f0 * g;
            if (ft == FilterType::LowShelf1 && g < 1) corner = f0 / g;
            if (corner >= 0.45L * fs) continue;  // the shifted shelf corner passed the pre-warp's range
            const auto c = design_biquad(type, w(f0), w(q), w(gdb), fs_word);
            ASSERT_TRUE(c.has_value());
            const Textbook t{ft, corner, q, ft == FilterType::Peaking ? std::pow(10.0L, LD(std::fabs(gdb)) / 20) : g, fs};
            const Textbook tp = ft == FilterType::Peaking && gdb <= 0 ? Textbook{ft, corner, q, 1 / t.g, fs} : t;
            for (const LD hz : {LD(0), corner, 0.49L * fs}) {
              const LD got = std::abs(designed_response(*c, 2 * kPiL * hz / fs));
              const LD want = tp.cookbook(hz).value_or(tp.analog(hz));
              // The two textbook routes agree wherever both exist.
              if (auto cb = tp.cookbook(hz)) {
                ASSERT_NEAR(double(*cb), double(tp.analog(hz)), 1e-9 * (1 + double(*cb)));
              }
              const LD tol = tolerance(*c, tp, hz);
              ++checked;
              const LD ratio = std::fabs(got - want) / tol;
              if (ratio > worst_ratio) {
                worst_ratio = ratio;
                std::snprintf(worst, sizeof worst, "type %u fs %.0f f0 %g Q %g gain %g dB at %.1f Hz: |H| %.9Lg, textbook %.9Lg",
                              type, double(fs), f0, q, gdb, double(hz), got, want);
              }
              EXPECT_LE(std::fabs(got - want), tol)
                  << "type " << type << " fs " << double(fs) << " f0 " << f0 << " Q " << q << " gain " << gdb
                  << " dB at " << double(hz) << " Hz: |H| " << double(got) << ", textbook " << double(want);
            }
          }
        }
      }
    }
  }
  std::printf("%d magnitudes checked; largest error %.3Lg of its tolerance (%s)\n", checked, worst_ratio, worst);
}

TEST(Designer, EdgeCases) {
  const uint32_t one = w(1.0f);
  EXPECT_FALSE(design_biquad(11, w(1000.0f), w(0.7f), 0, kDesignRate44k).has_value());
  EXPECT_FALSE(design_biquad(0xFFFFFFFFu, w(1000.0f), w(0.7f), 0, kDesignRate44k).has_value());

  for (const float f0 : {30.0f, 1000.0f, 12000.0f}) {
    EXPECT_EQ(design_biquad(2, w(f0), w(0.9f), 0, kDesignRate44k), design_biquad(4, w(f0), w(0.9f), 0, kDesignRate44k));
    EXPECT_EQ(design_biquad(3, w(f0), w(0.9f), 0, kDesignRate44k), design_biquad(5, w(f0), w(0.9f), 0, kDesignRate44k));
  }

  // Peaking at 0 dB: numerator and denominator share q.
  const BiquadWords p = *design_biquad(10, w(2000.0f), w(1.5f), 0, kDesignRate44k);
  EXPECT_EQ(p[2], p[4] ^ kSignBit);
  EXPECT_EQ(p[3], p[1] ^ kSignBit);
  // b0 = a0 * inv: the section is unity-gain at the centre.
  EXPECT_NEAR(std::abs(designed_response(p, 2 * kPiL * 2000 / 44100)), 1.0, 1e-6);

  // A frequency of 0 gives k = 0.
  EXPECT_EQ(*design_biquad(0, 0, 0, 0, kDesignRate44k), (BiquadWords{0, 0, 0, one, 0}));
  EXPECT_EQ(*design_biquad(1, 0, 0, 0, kDesignRate44k), (BiquadWords{one, one ^ kSignBit, 0, one, 0}));

  // The divided service at multiplier 2 designs at 88,200 Hz; multiplier 0 at a zero rate.
  EXPECT_EQ(design_rate_multiplied(2), w(88200.0f));
  EXPECT_EQ(design_rate_multiplied(0xFFFFFFFFu), w(-44100.0f));
  EXPECT_EQ(design_biquad(2, w(1000.0f), w(0.7f), 0, design_rate_multiplied(2)),
            design_biquad(2, w(1000.0f), w(0.7f), 0, w(88200.0f)));
  EXPECT_EQ(design_biquad(2, w(2000.0f), w(0.7f), 0, design_rate_multiplied(2)),
            design_biquad(2, w(1000.0f), w(0.7f), 0, kDesignRate44k));
}

}  // namespace
}  // namespace quimbo::emu
