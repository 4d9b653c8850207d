// Differential tests: each C kernel of tests/fixtures/kernels, compiled for the C674x (-O1 and
// -O2 images), runs on the emulator over many random input blocks, and every output block must
// equal, byte for byte, the block the same C source computes natively. Float inputs keep to the
// ranges where C674x and IEEE arithmetic agree (no denormals, no NaNs); the places where they
// differ are checked by the targeted float execution tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_image.hpp"
#include "shared_data.hpp"

extern "C" {
#include "kernels.h"
}

namespace quimbo::test {
namespace {

using Rng = std::mt19937_64;

// The distribution is built anew for each draw and keeps nothing between calls, so the values
// depend only on the engine's state and on the order of the calls.
float uni(Rng& r, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(r); }
double unid(Rng& r, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(r); }
// Keeps the low 32 bits of a 64-bit draw.
uint32_t u32(Rng& r) { return static_cast<uint32_t>(r()); }

// Integers that are mostly random and sometimes one of the values where saturation, sign and
// carry rules show.
template <class T>
T edgy(Rng& r) {
  using L = std::numeric_limits<T>;
  // For an unsigned T some entries coincide: T(-1) equals max() and min() is 0, which only makes
  // those values more frequent. The shifted entry is the second highest bit, for example 0x4000
  // for int16_t.
  const T specials[] = {T(0), T(1), T(-1), L::max(), L::min(), T(L::max() - 1), T(L::min() + 1),
                        T(T(1) << (sizeof(T) * 8 - 2)), T(0x7F), T(0x80), T(0xFF)};
  // About one draw in four takes a special value. That path uses two engine steps for the choice
  // and the index, and the other path also uses two, one for the choice and one for the value.
  if (r() % 4 == 0) return specials[r() % std::size(specials)];
  return static_cast<T>(r());
}

// A stable biquad: poles at radius < 0.95, zeros anywhere in a modest range.
template <class F>
void stable_biquad(Rng& r, F* c) {
  // The pole pair is drawn in polar form, so the radius limit holds whatever the angle is.
  const double radius = unid(r, 0.0, 0.95), theta = unid(r, 0.0, 3.14159);
  c[0] = F(unid(r, -1, 1));
  c[1] = F(unid(r, -1, 1));
  c[2] = F(unid(r, -1, 1));
  // These are the lower coefficients of z^2 + c[3] z + c[4], whose roots are radius * e^(+-i
  // theta). With radius 0.5 and theta 0 they are -1 and 0.25, a double root at 0.5.
  c[3] = F(-2 * radius * std::cos(theta));
  c[4] = F(radius * radius);
}

// One row of the kernel table, with the block type erased to void* so that a single test body can
// drive every kernel. The name also selects the image file, and a null native marks the row
// returned for an unknown name.
struct Kernel {
  const char* name;
  size_t size;
  void (*native)(void*);
  void (*fill)(Rng&, void*);  // a valid random input block
  int blocks;                 // random blocks per image
};

// Adapts a typed kernel entry point to the void* signature of Kernel::native. Run is a template
// argument rather than a captured value, so each instantiation is a plain function whose address
// fits the table.
template <class Io, void (*Run)(Io*)>
void native_of(void* p) {
  Run(static_cast<Io*>(p));
}

// Like the other fill functions, this one writes only the members it names; the rest of the block
// keeps the zeros the test put into the storage.
void fill_biquad_f32(Rng& r, void* p) {
  auto& io = *static_cast<biquad_f32_io*>(p);
  for (auto& c : io.coef) stable_biquad(r, c);
  for (auto& st : io.state) st[0] = uni(r, -1, 1), st[1] = uni(r, -1, 1);
  for (float& x : io.in) x = uni(r, -1, 1);
}
void fill_biquad_f64(Rng& r, void* p) {
  auto& io = *static_cast<biquad_f64_io*>(p);
  for (auto& c : io.coef) stable_biquad(r, c);
  for (auto& st : io.state) st[0] = unid(r, -1, 1), st[1] = unid(r, -1, 1);
  for (double& x : io.in) x = unid(r, -1, 1);
}
void fill_fir_f32(Rng& r, void* p) {
  auto& io = *static_cast<fir_f32_io*>(p);
  for (float& t : io.taps) t = uni(r, -1, 1);
  for (float& x : io.in) x = uni(r, -1, 1);
}
void fill_fir_f64(Rng& r, void* p) {
  auto& io = *static_cast<fir_f64_io*>(p);
  for (double& t : io.taps) t = unid(r, -1, 1);
  for (double& x : io.in) x = unid(r, -1, 1);
}
// Taps and samples cover the full int16_t range, including -32768, whose square is the one product
// of two Q15 values that does not fit Q31 after doubling.
void fill_fir_q15(Rng& r, void* p) {
  auto& io = *static_cast<fir_q15_io*>(p);
  for (int16_t& t : io.taps) t = edgy<int16_t>(r);
  for (int16_t& x : io.in) x = edgy<int16_t>(r);
}
void fill_iir_q31(Rng& r, void* p) {
  auto& io = *static_cast<iir_q31_io*>(p);
  for (int32_t& c : io.coef) c = edgy<int32_t>(r);
  for (int32_t& s : io.state) s = edgy<int32_t>(r);
  io.gain = edgy<int32_t>(r);
  io.offset = edgy<int32_t>(r);
  for (int32_t& x : io.in) x = edgy<int32_t>(r);
}
void fill_envelope(Rng& r, void* p) {
  auto& io = *static_cast<envelope_io*>(p);
  io.attack = uni(r, 0.001f, 0.5f);
  io.release = uni(r, 0.001f, 0.5f);
  io.decay = uni(r, 0.5f, 0.999f);
  io.threshold = uni(r, 0.0f, 1.0f);
  io.ratio_inv = uni(r, 0.05f, 1.0f);
  // Both the hold length and the running hold count lie in 0..100 and are drawn independently, so
  // a block may start with a count above its own hold length.
  io.hold_samples = int32_t(r() % 101);
  io.env = uni(r, 0, 1);
  io.peak = uni(r, 0, 1);
  io.hold = int32_t(r() % 101);
  for (float& x : io.in) x = uni(r, -1, 1);
}
void fill_hash_bits(Rng& r, void* p) {
  auto& io = *static_cast<hash_bits_io*>(p);
  for (uint32_t& x : io.in) x = edgy<uint32_t>(r);
  io.seed = u32(r);
  // Setting bit 0 keeps the state nonzero: a xorshift generator started at zero yields zero for
  // ever.
  io.xorshift_state = u32(r) | 1;
}
void fill_int64_ops(Rng& r, void* p) {
  auto& io = *static_cast<int64_ops_io*>(p);
  for (int i = 0; i < I64_N; ++i) {
    io.a[i] = edgy<int64_t>(r);
    // Redraws the divisor until a / b is defined in C++: zero is excluded, and so is INT64_MIN /
    // -1, whose quotient does not fit int64_t. Only b is redrawn, so a must be set before the
    // loop.
    do {
      // A third of the draws are 32-bit values widened with their sign, which pairs wide dividends
      // with much shorter divisors.
      io.b[i] = r() % 3 == 0 ? int64_t(edgy<int32_t>(r)) : edgy<int64_t>(r);
    } while (io.b[i] == 0 || (io.b[i] == -1 && io.a[i] == INT64_MIN));
    io.shift[i] = u32(r);
  }
}
void fill_divmod(Rng& r, void* p) {
  auto& io = *static_cast<divmod_io*>(p);
  for (int i = 0; i < DIV_N; ++i) {
    io.a[i] = edgy<int32_t>(r);
    do {
      // Half of the draws lie in -1000..999, so quotients of many different sizes occur; the
      // others span the whole int32_t range. The loop condition removes the zeros and the
      // INT32_MIN / -1 pair that either branch can produce.
      io.b[i] = r() % 2 ? int32_t(r() % 2000) - 1000 : edgy<int32_t>(r);
    } while (io.b[i] == 0 || (io.b[i] == -1 && io.a[i] == INT32_MIN));
  }
}
void fill_interp(Rng& r, void* p) {
  auto& io = *static_cast<interp_io*>(p);
  for (float& x : io.x) x = uni(r, -6, 6);
  // Phase and increment use all 32 bits, so their sum can wrap modulo 2^32.
  io.phase = u32(r);
  io.increment = u32(r);
}
void fill_convert(Rng& r, void* p) {
  auto& io = *static_cast<convert_io*>(p);
  for (int i = 0; i < CONV_N; ++i) {
    // Halves and integers as well as arbitrary values, so rounding ties are exercised.
    const int pick = int(r() % 4);
    // The four picks give k + 0.5 for |k| <= 100000, which a float holds exactly, integers in
    // -1000..1000, values up to 1e9 in magnitude, and the same range scaled down to about +-1000,
    // where fractions are common.
    io.f[i] = pick == 0 ? float(int32_t(r() % 200001) - 100000) + 0.5f
              : pick == 1 ? float(int32_t(r() % 2001) - 1000)
                          : uni(r, -1.0e9f, 1.0e9f) * (pick == 2 ? 1.0f : 1e-6f);
    // The upper bound stays below 2^32 = 4294967296, and the +-2.1e9 of the doubles stays within
    // int32_t. In C++ a conversion to an integer type that cannot hold the truncated value is
    // undefined.
    io.uf[i] = uni(r, 0, 4.29e9f);
    io.d[i] = r() % 3 == 0 ? double(int32_t(r() % 20001) - 10000) + 0.5 : unid(r, -2.1e9, 2.1e9);
    io.i[i] = edgy<int32_t>(r);
    io.u[i] = edgy<uint32_t>(r);
    io.ll[i] = edgy<int64_t>(r);
    // The large half stays just inside int64_t, whose limit is about 9.223e18; the other half
    // shrinks to about +-9.2e9, which can still need more than 32 bits.
    io.big[i] = uni(r, -9.2e18f, 9.2e18f) * (r() % 2 ? 1.0f : 1e-9f);
  }
}
void fill_mix_i32(Rng& r, void* p) {
  auto& io = *static_cast<mix_i32_io*>(p);
  for (int32_t& x : io.a) x = edgy<int32_t>(r);
  for (int32_t& x : io.b) x = edgy<int32_t>(r);
  for (int16_t& x : io.x) x = edgy<int16_t>(r);
  for (int16_t& x : io.y) x = edgy<int16_t>(r);
  // The modulus 0x10001 makes both ends reachable, so gain runs from -32768 to +32768 inclusive.
  io.gain = int32_t(r() % 0x10001) - 0x8000;
  // The remainder is at most 0x7FFFFFFE, so adding 1 gives 1..INT32_MAX: limit is positive and the
  // sum cannot overflow.
  io.limit = int32_t(r() % 0x7FFFFFFF) + 1;
}

// Pastes the kernel name into its block type, its run function and its fill function, and makes a
// string of it for the lookup. A new kernel therefore needs name_io, name_run and fill_name, plus
// an entry in the instantiation list below, since a table row alone runs nothing.
#define KERNEL_ROW(name, blocks) \
  Kernel { #name, sizeof(name##_io), &native_of<name##_io, &name##_run>, &fill_##name, blocks }

const std::vector<Kernel>& kernels() {
  static const std::vector<Kernel> k = {
      KERNEL_ROW(biquad_f32, 64), KERNEL_ROW(biquad_f64, 64), KERNEL_ROW(fir_f32, 48),
      KERNEL_ROW(fir_f64, 48),    KERNEL_ROW(fir_q15, 64),    KERNEL_ROW(iir_q31, 64),
      KERNEL_ROW(envelope, 64),   KERNEL_ROW(hash_bits, 32),  KERNEL_ROW(int64_ops, 24),
      KERNEL_ROW(divmod, 8),      KERNEL_ROW(interp, 64),     KERNEL_ROW(convert, 64),
      KERNEL_ROW(mix_i32, 64),
  };
  // The table is built on the first call and not changed afterwards, so references to its rows
  // stay valid between calls.
  return k;
}

// An unknown name gives a static empty row instead of a failure here; the caller has to check
// native for null before using it.
const Kernel& kernel_named(const std::string& name) {
  for (const Kernel& k : kernels())
    if (name == k.name) return k;
  static const Kernel none{"", 0, nullptr, nullptr, 0};
  return none;
}

// Describes the first differing 4-byte group for a failure message. Offsets are multiples of 4, so
// a difference in byte 6 is reported at offset 4. want must be at least as long as got, because
// only got sets the loop bound.
std::string hex_diff(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  for (size_t i = 0; i < got.size(); i += 4) {
    // The minimum shortens the last group when the size is not a multiple of 4, so neither vector
    // is read past its end.
    if (std::memcmp(got.data() + i, want.data() + i, std::min<size_t>(4, got.size() - i)) != 0) {
      uint32_t g = 0, w = 0;
      std::memcpy(&g, got.data() + i, std::min<size_t>(4, got.size() - i));
      std::memcpy(&w, want.data() + i, std::min<size_t>(4, want.size() - i));
      char text[96];
      // Even with a 20-digit offset the text takes 87 characters and its terminator, which fits
      // the buffer.
      std::snprintf(text, sizeof text, "first difference at offset %zu: emulator 0x%08x, native 0x%08x", i, g, w);
      return text;
    }
  }
  return "no difference";
}

// (kernel, optimisation level)
using Image = std::tuple<std::string, std::string>;

class KernelImage : public ::testing::TestWithParam<Image> {};

TEST_P(KernelImage, MatchesNativeOnRandomBlocks) {
  const auto& [name, level] = GetParam();
  const Kernel& k = kernel_named(name);
  ASSERT_NE(k.native, nullptr) << name;
  // For example kernels/fir_q15_O2.elf under the fixtures directory.
  const auto path = repo_fixtures_dir() / "kernels" / (name + "_" + level + ".elf");
  const std::vector<unsigned char> elf = read_file(path);
  ASSERT_FALSE(elf.empty()) << path;
  std::string error;
  const auto segs = load_segments(elf, &error);
  ASSERT_TRUE(segs) << error;
  KernelMachine m;
  // The image is loaded once, and the same machine then runs all the blocks in turn.
  ASSERT_TRUE(m.load(*segs, &error)) << error;

  // The seed depends only on the name and the level, and the level changes it, so the two images
  // of a kernel see different blocks. std::hash is implementation-defined, so another standard
  // library may produce other blocks.
  Rng rng(std::hash<std::string>{}(name) ^ (level == "O1" ? 1 : 2));
  for (int b = 0; b < k.blocks; ++b) {
    // The block lives in 8-byte aligned storage on the host, as the kernels' structs expect.
    std::vector<uint64_t> storage((k.size + 7) / 8, 0);
    k.fill(rng, storage.data());
    // The input must be copied before the native run, which works in place and overwrites the
    // block.
    std::vector<uint8_t> input(k.size);
    std::memcpy(input.data(), storage.data(), k.size);

    k.native(storage.data());
    std::vector<uint8_t> want(k.size);
    std::memcpy(want.data(), storage.data(), k.size);

    // The emulator starts from the same bytes the native code was given; run replaces them with
    // the resulting block and returns a fault text, empty on success.
    std::vector<uint8_t> got = input;
    const std::string fault = m.run(got);
    ASSERT_EQ(fault, "") << name << "_" << level << " block " << b;
    // The whole block is compared, input members and padding included. Padding agrees because both
    // sides start from the same copied bytes.
    ASSERT_EQ(got, want) << name << "_" << level << " block " << b << ": " << hex_diff(got, want);
  }
}

// The -O2 images of hash_bits and mix_i32 (tests/fixtures/kernels/sploop.txt) run their SPLOOP
// loops through the loop buffer.
INSTANTIATE_TEST_SUITE_P(
    Kernels, KernelImage,
    ::testing::Values(Image{"biquad_f32", "O1"}, Image{"biquad_f32", "O2"}, Image{"biquad_f64", "O1"},
                      Image{"biquad_f64", "O2"}, Image{"fir_f32", "O1"}, Image{"fir_f32", "O2"},
                      Image{"fir_f64", "O1"}, Image{"fir_f64", "O2"}, Image{"fir_q15", "O1"},
                      Image{"fir_q15", "O2"}, Image{"iir_q31", "O1"}, Image{"iir_q31", "O2"},
                      Image{"envelope", "O1"}, Image{"envelope", "O2"}, Image{"hash_bits", "O1"},
                      Image{"int64_ops", "O1"}, Image{"int64_ops", "O2"}, Image{"divmod", "O1"},
                      Image{"divmod", "O2"}, Image{"interp", "O1"}, Image{"interp", "O2"},
                      Image{"convert", "O1"}, Image{"convert", "O2"}, Image{"mix_i32", "O1"},
                      Image{"hash_bits", "O2"}, Image{"mix_i32", "O2"}),
    [](const ::testing::TestParamInfo<Image>& info) {
      // Test names may hold only letters, digits and underscores and must be unique within the
      // suite; name and level joined, as in fir_q15_O2, meet both rules.
      return std::get<0>(info.param) + "_" + std::get<1>(info.param);
    });

}  // namespace
}  // namespace quimbo::test
