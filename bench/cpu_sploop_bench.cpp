// Interpreter speed through the SPLOOP loop buffer: the 16-tap FIR of tests/fixtures/sploop_fir,
// whose tap loop the compiler pipelines (sploop 2 / spkernel 5,0), one kernel run (64 outputs)
// per iteration with decoded packets kept across runs. Reports emulated cycles per second,
// execute packets per second (fetched ones; replayed ones are counted apart), the packets
// replayed from the buffer per second and the instructions executed per second and per cycle
// (NOPs and loop control not counted), the measure to compare with code that is not pipelined.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../tests/cpu/kernel_image.hpp"

namespace {

void die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "cpu_sploop_bench: %s: %s\n", what, detail.c_str());
  std::abort();
}

void BM_PipelinedFir(benchmark::State& st) {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" /
                    "sploop_fir" / "fir_i32_O2.elf";
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> elf{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::string error;
  const auto segs = quimbo::test::load_segments(elf, &error);
  if (!segs) die("fir_i32_O2.elf", error);
  quimbo::test::KernelMachine m;
  if (!m.load(*segs, &error)) die("fir_i32_O2.elf", error);
  // taps[16], in[79], out[64]
  std::vector<uint32_t> input(16 + 79 + 64, 0);
  for (size_t i = 0; i < 16 + 79; ++i) input[i] = uint32_t(i * 2654435761u);
  std::vector<uint8_t> block(input.size() * 4);
  uint64_t cycles = 0, packets = 0, replayed = 0, slots = 0;
  for (auto _ : st) {
    std::memcpy(block.data(), input.data(), block.size());
    const std::string fault = m.run(block);
    if (!fault.empty()) die("fir_i32_O2.elf", fault);
    cycles += m.cycles;
    packets += m.packets;
    replayed += m.state.replayed_packets;
    slots += m.slots;
    benchmark::DoNotOptimize(block.data());
  }
  st.counters["cycles/s"] = benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
  st.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
  st.counters["replayed/s"] = benchmark::Counter(double(replayed), benchmark::Counter::kIsRate);
  st.counters["slots/s"] = benchmark::Counter(double(slots), benchmark::Counter::kIsRate);
  st.counters["slots/cycle"] = m.cycles ? double(m.slots) / double(m.cycles) : 0.0;
  st.counters["cycles/run"] = double(m.cycles);
}
BENCHMARK(BM_PipelinedFir);

}  // namespace
