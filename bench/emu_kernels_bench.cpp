// Nanoseconds per call of each exact float kernel and of the filter designer, over 1,024
// in-range inputs (each benchmark's time per iteration is one call). Run pinned to one core,
// e.g. taskset -c 2 build/bench/emu_kernels_bench.
#include <benchmark/benchmark.h>

#include <bit>
#include <random>
#include <vector>

#include "emu/math/designer.hpp"
#include "emu/math/kernels.hpp"

namespace {

using namespace quimbo::emu;

// The kernels take floats as raw uint32_t bit patterns, so each draw is bit_cast rather than
// converted. The fixed seed gives a benchmark the same operands on every run with the same
// standard library.
std::vector<uint32_t> inputs(float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<uint32_t> v(1024);
  for (uint32_t& x : v) x = std::bit_cast<uint32_t>(d(rng));
  return v;
}

template <class F>
void run_unary(benchmark::State& state, float lo, float hi, F f) {
  // Built before the timed loop, so drawing the operands costs the measurement nothing.
  const std::vector<uint32_t> in = inputs(lo, hi, 1);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(in[i]));
    // The mask wraps the index because 1,024 is a power of two: after 1023, 1024 & 1023 is 0. A
    // different size in inputs needs a matching mask here and in the other benchmarks.
    i = (i + 1) & 1023;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_exact_recip(benchmark::State& s) { run_unary(s, -1e6f, 1e6f, exact_recip); }
void BM_exact_divide(benchmark::State& s) {
  // Seed 2 differs from the seed 1 of run_unary. With equal seeds both lists would be the same
  // draws at different scales, and nearly every quotient would be about 1000.
  const std::vector<uint32_t> b = inputs(-1e3f, 1e3f, 2);
  size_t j = 0;
  // j advances once per call, in step with the index in run_unary, so operand k of one list always
  // meets operand k of the other.
  run_unary(s, -1e6f, 1e6f, [&](uint32_t a) { return exact_divide(a, b[j++ & 1023]); });
}
void BM_exact_sqrt(benchmark::State& s) { run_unary(s, 0.0f, 1e6f, exact_sqrt); }
void BM_exact_rsqrt(benchmark::State& s) { run_unary(s, 0.0f, 1e6f, exact_rsqrt); }
// The exponent ranges of these three keep results in normal single precision: 2^100 is about
// 1.3e30 and e^80 about 5.5e34, both below the limit near 3.4e38.
void BM_exact_exp_base2(benchmark::State& s) { run_unary(s, -100.0f, 100.0f, [](uint32_t x) { return exact_exp(kExpBase2, x); }); }
void BM_exact_exp_base10(benchmark::State& s) { run_unary(s, -30.0f, 30.0f, [](uint32_t x) { return exact_exp(kExpBase10, x); }); }
void BM_exact_exp_base_e(benchmark::State& s) { run_unary(s, -80.0f, 80.0f, [](uint32_t x) { return exact_exp(kExpBaseE, x); }); }
// The range starts above zero, so the logarithm gets neither zero nor a negative operand.
void BM_exact_ln(benchmark::State& s) { run_unary(s, 1e-6f, 1e6f, exact_ln); }
void BM_exact_atan_kernel(benchmark::State& s) { run_unary(s, -1.05f, 1.05f, exact_atan_kernel); }
void BM_exact_atan(benchmark::State& s) { run_unary(s, -100.0f, 100.0f, exact_atan); }
void BM_exact_sin(benchmark::State& s) { run_unary(s, -10.0f, 10.0f, exact_sin); }
// 0x3F800000 is the bit pattern of 1.0f, so only the first operand varies.
void BM_xlf_addsp(benchmark::State& s) { run_unary(s, -10.0f, 10.0f, [](uint32_t x) { return xlf_addsp(x, 0x3F800000u); }); }

// One design per iteration: the type cycles through all eleven, the frequency, Q and gain vary.
void BM_design_biquad(benchmark::State& state) {
  const std::vector<uint32_t> freq = inputs(20.0f, 18000.0f, 3), q = inputs(0.3f, 10.0f, 4), gain = inputs(-24.0f, 24.0f, 5);
  size_t i = 0;
  for (auto _ : state) {
    // 1,024 and 11 share no factor, so types and inputs pair differently on each pass: input 0
    // meets type 0 at i = 0 and type 1 at i = 1024.
    benchmark::DoNotOptimize(design_biquad(static_cast<uint32_t>(i % kFilterTypeCount), freq[i & 1023], q[i & 1023],
                                           gain[i & 1023], kDesignRate44k));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_design_biquad_type(benchmark::State& state) {
  const std::vector<uint32_t> freq = inputs(20.0f, 18000.0f, 3), q = inputs(0.3f, 10.0f, 4), gain = inputs(-24.0f, 24.0f, 5);
  const auto type = static_cast<uint32_t>(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(design_biquad(type, freq[i & 1023], q[i & 1023], gain[i & 1023], kDesignRate44k));
    ++i;
  }
}

BENCHMARK(BM_exact_recip);
BENCHMARK(BM_exact_divide);
BENCHMARK(BM_exact_sqrt);
BENCHMARK(BM_exact_rsqrt);
BENCHMARK(BM_exact_exp_base2);
BENCHMARK(BM_exact_exp_base10);
BENCHMARK(BM_exact_exp_base_e);
BENCHMARK(BM_exact_ln);
BENCHMARK(BM_exact_atan_kernel);
BENCHMARK(BM_exact_atan);
BENCHMARK(BM_exact_sin);
BENCHMARK(BM_xlf_addsp);
BENCHMARK(BM_design_biquad);
// DenseRange includes both ends, giving one run per type from 0 to 10. The bound is a literal and
// must follow kFilterTypeCount if that changes.
BENCHMARK(BM_design_biquad_type)->DenseRange(0, 10);

}  // namespace
