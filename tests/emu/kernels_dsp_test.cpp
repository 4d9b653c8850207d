// The exact float kernels against the emulated DSP: tests/fixtures/float_kernels holds the same
// algorithms written for the C674x (every float step one DSP instruction, every seed the DSP's
// own estimate), linked at a fixed address. Each kernel runs there and on the host over 100,000
// inputs (random words, in-range values, denormals, both zeros, infinities, NaNs and the values
// around each range boundary), and every result must be the same word. Each kernel's largest
// error in ulp against the correctly rounded value (long double reference) is printed and held
// to a loose bound, as a sanity check of both sides.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "emu/math/designer.hpp"
#include "emu/math/kernels.hpp"
#include "kernel_image.hpp"
#include "shared_data.hpp"

extern "C" {
#include "float_kernels.h"
}

namespace quimbo::emu {
namespace {

using Rng = std::mt19937_64;

float f32(uint32_t v) { return std::bit_cast<float>(v); }
uint32_t w32(float f) { return std::bit_cast<uint32_t>(f); }

// Words where the rules show: both zeros, denormals, the normal and finite limits, infinities,
// NaNs of both signs and payloads.
const uint32_t kSpecials[] = {
    0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF, 0x00400000, 0x80400000,
    0x00800000, 0x80800000, 0x00800001, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7F800001,
    0xFF800001, 0x7FC00000, 0xFFC00000, 0x7FFFFFFF, 0xFFFFFFFF, 0x3F800000, 0xBF800000, 0x40000000,
    0xC0000000, 0x3F000000, 0x3F7FFFFF, 0x3F800001, 0x4B000000, 0x4F000000, 0xCF000000, 0x7E800000,
};

// An input generator: a value drawn for this kernel's range, the boundaries of its branches
// (each also tried a few ulp either side), and the share of purely random words.
struct Domain {
  float lo, hi;                   // in-range values, uniform
  std::vector<float> boundaries;  // branch limits of the kernel
};

uint32_t near(Rng& r, uint32_t w) { return w + static_cast<uint32_t>(static_cast<int>(r() % 9) - 4); }

uint32_t draw(Rng& r, const Domain& d) {
  switch (r() % 10) {
    case 0: return kSpecials[r() % std::size(kSpecials)];
    case 1: return static_cast<uint32_t>(r()) & 0x807FFFFFu;  // a denormal or zero
    case 2:
      if (!d.boundaries.empty()) {
        const uint32_t b = w32(d.boundaries[r() % d.boundaries.size()]);
        return near(r, r() % 2 ? b : b ^ 0x80000000u);
      }
      [[fallthrough]];
    case 3:
    case 4: return static_cast<uint32_t>(r());  // any word
    default: return w32(std::uniform_real_distribution<float>(d.lo, d.hi)(r));
  }
}

// The kernels as the two sides see them, with the reference for the ulp check.
struct KernelCase {
  const char* name;
  fk_kernel id;
  uint32_t (*host)(uint32_t a, uint32_t b);
  Domain a_domain;
  bool two_args;
  long double (*reference)(long double a, long double b);  // nullptr: no ulp check
  float ulp_lo, ulp_hi;                                    // inputs for the ulp check
  double ulp_bound;
};

const KernelCase kCases[] = {
    {"exact_recip", FK_RECIP, [](uint32_t a, uint32_t) { return exact_recip(a); },
     {-1e6f, 1e6f, {1.1754944e-38f, 8.5070592e37f, 1.0f, 2.0f}}, false,
     [](long double a, long double) { return 1.0L / a; }, 1e-30f, 1e30f, 3},
    {"exact_divide", FK_DIVIDE, [](uint32_t a, uint32_t b) { return exact_divide(a, b); },
     {-1e4f, 1e4f, {1.1754944e-38f, 1.0f}}, true,
     [](long double a, long double b) { return a / b; }, 1e-10f, 1e10f, 3},
    {"exact_sqrt", FK_SQRT, [](uint32_t a, uint32_t) { return exact_sqrt(a); },
     {0.0f, 1e6f, {1.1754944e-38f, 1.0f, 4.0f}}, false,
     [](long double a, long double) { return std::sqrt(a); }, 1e-30f, 1e30f, 3},
    {"exact_rsqrt", FK_RSQRT, [](uint32_t a, uint32_t) { return exact_rsqrt(a); },
     {0.0f, 1e6f, {1.1754944e-38f, 1.0f, 4.0f}}, false,
     [](long double a, long double) { return 1.0L / std::sqrt(a); }, 1e-30f, 1e30f, 3},
    {"exact_exp base 2", FK_EXP2, [](uint32_t a, uint32_t) { return exact_exp(kExpBase2, a); },
     {-130.0f, 130.0f, {127.999f, 128.0f, 1.2207031e-4f, 0.0f, -126.0f, -149.0f, -0.03125f}}, false,
     [](long double a, long double) { return std::exp2(a); }, -125.0f, 127.0f, 4},
    {"exact_exp base 10", FK_EXP10, [](uint32_t a, uint32_t) { return exact_exp(kExpBase10, a); },
     {-40.0f, 40.0f, {38.53f, 38.0f, 5.3e-5f, -37.9f}}, false,
     [](long double a, long double) { return std::pow(10.0L, a); }, -37.0f, 38.0f, 4},
    {"exact_exp base e", FK_EXPE, [](uint32_t a, uint32_t) { return exact_exp(kExpBaseE, a); },
     {-100.0f, 100.0f, {88.72283f, 88.7f, 1.2207031e-4f, -87.3f, 100.0f}}, false,
     [](long double a, long double) { return std::exp(a); }, -87.0f, 88.0f, 4},
    {"exact_ln", FK_LN, [](uint32_t a, uint32_t) { return exact_ln(a); },
     {0.0f, 1e3f, {1.0f, 1.1754944e-38f, 3.4028235e38f, 0.5f, 2.0f}}, false,
     [](long double a, long double) { return std::log(a); }, 1e-30f, 1e30f, 4},
    {"exact_atan_kernel", FK_ATAN_KERNEL, nullptr, {-1.05f, 1.05f, {1.05f, 1.0f, 1.2207031e-4f}}, false,
     [](long double a, long double) { return std::atan(a); }, -1.0f, 1.0f, 4},
    {"exact_atan", FK_ATAN, [](uint32_t a, uint32_t) { return exact_atan(a); },
     {-100.0f, 100.0f, {1.05f, 67108864.0f, 1.2207031e-4f, 1.0f}}, false,
     [](long double a, long double) { return std::atan(a); }, -1e6f, 1e6f, 4},
    {"exact_sin", FK_SIN, [](uint32_t a, uint32_t) { return exact_sin(a); },
     {-10.0f, 10.0f, {2097152.0f, 1.5707964f, 3.1415927f, 2.4414062e-4f}}, false,
     [](long double a, long double) { return std::sin(a); }, -3.1f, 3.1f, 4},
    {"xlf_addsp", FK_ADDSP, [](uint32_t a, uint32_t b) { return xlf_addsp(a, b); },
     {-10.0f, 10.0f, {1.1754944e-38f, 3.4028235e38f}}, true,
     [](long double a, long double b) { return a + b; }, -1e3f, 1e3f, 0},
};

// exact_atan_kernel has no default in the table above (its contract is |x| <= 1.05): the words
// drawn for it are kept inside that range.
uint32_t host_of(const KernelCase& k, uint32_t a, uint32_t b) {
  return k.host ? k.host(a, b) : exact_atan_kernel(a);
}
uint32_t clamp_to_contract(const KernelCase& k, uint32_t a) {
  if (k.id != FK_ATAN_KERNEL) return a;
  return std::fabs(f32(flush(a))) <= 1.05f || is_denormal(a) ? a : (a & 0x80000000u) | 0x3F000000u;
}

// Distance in units in the last place between a result and the correctly rounded value: the
// number of singles between them (0 when equal). Only results whose correctly rounded value is a
// finite normal single count.
double ulp_error(float got, long double want) {
  const float rounded = static_cast<float>(want);
  if (!std::isfinite(rounded) || std::fabs(rounded) < 1.1754944e-38f) return 0;
  const auto ordered = [](float f) {
    const int64_t w = std::bit_cast<uint32_t>(f);
    return (w & 0x80000000) ? -(w & 0x7FFFFFFF) : w;
  };
  return static_cast<double>(std::llabs(ordered(got) - ordered(rounded)));
}

class KernelsOnDsp : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelsOnDsp, MatchBitForBitAndStayNearTheTrueValue) {
  const KernelCase& k = GetParam();
  const auto path = test::repo_fixtures_dir() / "float_kernels" / "float_kernels.elf";
  QUIMBO_REQUIRE_PATH(path);
  const std::vector<unsigned char> elf = test::read_file(path);
  std::string error;
  const auto segs = test::load_segments(elf, &error);
  ASSERT_TRUE(segs) << error;
  test::KernelMachine machine;
  ASSERT_TRUE(machine.load(*segs, &error)) << error;

  Rng rng(0x5EED0000u + k.id);
  constexpr int kInputs = 100'000;
  std::vector<uint8_t> block(sizeof(fk_io));
  auto* io = reinterpret_cast<fk_io*>(block.data());
  int mismatches = 0;
  double worst_ulp = 0;
  uint32_t worst_a = 0, worst_b = 0;
  const Domain b_domain{-1e4f, 1e4f, {1.1754944e-38f, 1.0f}};
  for (int done = 0; done < kInputs; done += FK_N) {
    const int n = std::min<int>(FK_N, kInputs - done);
    io->kernel = k.id;
    io->count = static_cast<uint32_t>(n);
    for (int i = 0; i < n; ++i) {
      io->a[i] = clamp_to_contract(k, draw(rng, k.a_domain));
      io->b[i] = k.two_args ? draw(rng, b_domain) : 0;
      // A share of the inputs inside the ulp-check range, so that the check sees enough of them.
      if (i % 4 == 0) {
        const float lo = k.ulp_lo, hi = k.ulp_hi;
        const bool log_scale = lo > 0 && hi / lo > 1e3f;
        const float v = log_scale ? std::exp(std::uniform_real_distribution<float>(std::log(lo), std::log(hi))(rng))
                                  : std::uniform_real_distribution<float>(lo, hi)(rng);
        io->a[i] = w32(v);
      }
    }
    ASSERT_EQ(machine.run(block, 200'000'000), "") << k.name;
    for (int i = 0; i < n; ++i) {
      const uint32_t a = io->a[i], b = io->b[i];
      const uint32_t host = host_of(k, a, b);
      if (host != io->out[i] && ++mismatches <= 10) {
        ADD_FAILURE() << k.name << std::hex << " a=0x" << a << " b=0x" << b << ": host 0x" << host
                      << ", DSP 0x" << io->out[i];
      }
      const float fa = f32(a), fb = k.two_args ? f32(b) : 1.0f;
      const bool in_range = std::isnormal(fa) && fa >= k.ulp_lo && fa <= k.ulp_hi &&
                            (!k.two_args || (std::isnormal(fb) && std::fabs(fb) >= 1e-10f && std::fabs(fb) <= 1e10f));
      if (in_range && k.reference) {
        const double e = ulp_error(f32(host), k.reference(fa, fb));
        if (e > worst_ulp) worst_ulp = e, worst_a = a, worst_b = b;
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << k.name;
  std::printf("%-18s %d inputs, DSP and host identical: %s; largest error %.0f ulp (a=%.9g b=%.9g)\n", k.name,
              kInputs, mismatches == 0 ? "yes" : "NO", worst_ulp, f32(worst_a), f32(worst_b));
  EXPECT_LE(worst_ulp, k.ulp_bound) << k.name << " at a=" << f32(worst_a) << " b=" << f32(worst_b);
}

INSTANTIATE_TEST_SUITE_P(Exact, KernelsOnDsp, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KernelCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

// The filter designer, the same way: random designs of every type (and of unknown types, which
// must leave the words alone) at random rates, with special words mixed into every input.
TEST(DesignerOnDsp, MatchesBitForBit) {
  const auto path = test::repo_fixtures_dir() / "float_kernels" / "float_kernels.elf";
  QUIMBO_REQUIRE_PATH(path);
  const std::vector<unsigned char> elf = test::read_file(path);
  std::string error;
  const auto segs = test::load_segments(elf, &error);
  ASSERT_TRUE(segs) << error;
  test::KernelMachine machine;
  ASSERT_TRUE(machine.load(*segs, &error)) << error;

  Rng rng(0xF117E5u);
  const Domain freq{0.0f, 24000.0f, {22050.0f, 0.0f, 44100.0f}}, q{0.05f, 20.0f, {0.0f, 1.0f}},
      gain{-40.0f, 40.0f, {0.0f, 1e-30f}};
  constexpr int kDesigns = 16'000, kPerRun = FK_N / 5;
  constexpr uint32_t kUntouched = 0xA5A5A5A5u;
  std::vector<uint8_t> block(sizeof(fk_io));
  auto* io = reinterpret_cast<fk_io*>(block.data());
  int mismatches = 0;
  for (int done = 0; done < kDesigns; done += kPerRun) {
    const int n = std::min(kPerRun, kDesigns - done);
    io->kernel = FK_DESIGN;
    io->count = static_cast<uint32_t>(n);
    for (int i = 0; i < n; ++i) {
      uint32_t* in = &io->a[5 * i];
      in[0] = static_cast<uint32_t>(rng() % 13);
      in[1] = draw(rng, freq);
      in[2] = draw(rng, q);
      in[3] = draw(rng, gain);
      const uint32_t pick = rng() % 8;
      in[4] = pick < 4 ? kDesignRate44k
              : pick < 7 ? design_rate_multiplied(static_cast<uint32_t>(static_cast<int>(rng() % 12) - 3))
                         : static_cast<uint32_t>(rng());
      for (int j = 0; j < 5; ++j) io->out[5 * i + j] = kUntouched;
    }
    ASSERT_EQ(machine.run(block, 400'000'000), "");
    for (int i = 0; i < n; ++i) {
      const uint32_t* in = &io->a[5 * i];
      const uint32_t* dsp = &io->out[5 * i];
      const auto host = design_biquad(in[0], in[1], in[2], in[3], in[4]);
      for (int j = 0; j < 5; ++j) {
        const uint32_t want = host ? (*host)[j] : kUntouched;
        if (dsp[j] != want && ++mismatches <= 10) {
          ADD_FAILURE() << std::hex << "type " << in[0] << " f 0x" << in[1] << " q 0x" << in[2] << " gain 0x" << in[3]
                        << " fs 0x" << in[4] << ": word " << j << " host 0x" << want << ", DSP 0x" << dsp[j];
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  std::printf("designer: %d designs, DSP and host identical: %s\n", kDesigns, mismatches == 0 ? "yes" : "NO");
}

}  // namespace
}  // namespace quimbo::emu
