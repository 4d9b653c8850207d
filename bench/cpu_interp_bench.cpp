// Interpreter speed on compiled C kernels (tests/fixtures/kernels): emulated cycles per second,
// execute packets per second and instructions executed per second (NOPs and loop control not
// counted) of commit_due_writes + step_checked, one kernel run per iteration, decoded packets
// kept across runs.
//   float biquad: biquad_f32_O2   Q31 filter: iir_q31_O2   integer loop: hash_bits_O1
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../tests/cpu/kernel_image.hpp"
extern "C" {
#include "../tests/fixtures/kernels/kernels.h"
}

namespace {

// Derived from the source path as the compiler saw it, so the fixtures are looked up in the source
// tree and not beside the binary.
std::filesystem::path kernel_dir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / "kernels";
}

void die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "cpu_interp_bench: %s: %s\n", what, detail.c_str());
  std::abort();
}

// Io is the kernel's parameter block. Its bytes are copied as they stand into the buffer handed to
// the emulated code, so it must be trivially copyable and laid out as the kernel expects.
template <class Io>
void run_kernel(benchmark::State& st, const char* image, const Io& input) {
  std::ifstream f(kernel_dir() / image, std::ios::binary);
  const std::vector<uint8_t> elf{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::string error;
  const auto segs = quimbo::test::load_segments(elf, &error);
  if (!segs) die(image, error);
  quimbo::test::KernelMachine m;
  if (!m.load(*segs, &error)) die(image, error);
  std::vector<uint8_t> block(sizeof(Io));
  uint64_t cycles = 0, packets = 0, slots = 0;
  for (auto _ : st) {
    // Restores the whole block before each run, so every run starts from the same input whatever
    // the previous one left there.
    std::memcpy(block.data(), &input, sizeof(Io));
    const std::string fault = m.run(block);
    if (!fault.empty()) die(image, fault);
    // The machine's counts are added after each run, which relies on them covering that run alone;
    // the per-run figures below come straight from the last run.
    cycles += m.cycles;
    packets += m.packets;
    slots += m.slots;
    benchmark::DoNotOptimize(block.data());
  }
  // kIsRate makes the library divide the total by the elapsed time.
  st.counters["cycles/s"] = benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
  st.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
  st.counters["slots/s"] = benchmark::Counter(double(slots), benchmark::Counter::kIsRate);
  st.counters["cycles/run"] = double(m.cycles);
  st.counters["slots/cycle"] = m.cycles ? double(m.slots) / double(m.cycles) : 0.0;
}

void BM_FloatBiquad(benchmark::State& st) {
  biquad_f32_io io{};
  const float coef[5] = {0.2f, 0.4f, 0.2f, -0.6f, 0.2f};
  // Every section gets the same five coefficients; the copy is 20 bytes, the size of coef.
  for (auto& c : io.coef) std::memcpy(c, coef, sizeof coef);
  for (int i = 0; i < BIQUAD_N; ++i) io.in[i] = 0.5f * std::sin(0.1f * float(i));
  run_kernel(st, "biquad_f32_O2.elf", io);
}
BENCHMARK(BM_FloatBiquad);

void BM_Q31Filter(benchmark::State& st) {
  iir_q31_io io{};
  const int32_t coef[5] = {0x08000000, 0x10000000, 0x08000000, -0x20000000, 0x04000000};
  std::memcpy(io.coef, coef, sizeof coef);
  io.gain = 0x60000000;
  io.offset = 0x1000;
  // The sine peaks at 0x30000000, which is 0.375 of the int32 range, so the conversion from double
  // cannot overflow.
  for (int i = 0; i < IIR_N; ++i) io.in[i] = int32_t(0x30000000 * std::sin(0.2 * i));
  run_kernel(st, "iir_q31_O2.elf", io);
}
BENCHMARK(BM_Q31Filter);

void BM_IntegerLoop(benchmark::State& st) {
  hash_bits_io io{};
  // The unsigned product wraps modulo 2^32: the first two words are 0x9E3779B9 and 0x3C6EF372. An
  // odd multiplier keeps the words distinct.
  for (int i = 0; i < HASH_N; ++i) io.in[i] = 0x9E3779B9u * uint32_t(i + 1);
  io.seed = 0x12345678;
  // Must not be 0, because an xorshift generator started from 0 stays at 0.
  io.xorshift_state = 0xDEADBEEF;
  run_kernel(st, "hash_bits_O1.elf", io);
}
BENCHMARK(BM_IntegerLoop);

}  // namespace
