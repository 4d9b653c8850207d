// identify_model runs once per imported updater over the firmware member, several megabytes.
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "formats/model.hpp"

namespace {

// Firmware-like bytes: mostly noise, with the pedal's own name now and then and frequent
// near-misses on the first letters of the model names.
std::vector<std::uint8_t> firmware_like(std::size_t size) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> b(size);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i + 16 < size; i += 97) b[i] = "GBM"[i % 3];
  for (std::size_t i = 1000; i + 16 < size; i += 65536) {
    for (char c : std::string_view("G1X FOUR")) b[i++] = static_cast<std::uint8_t>(c);
  }
  return b;
}

void BM_IdentifyModel(benchmark::State& state) {
  const auto bytes = firmware_like(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quimbo::formats::identify_model(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_IdentifyModel)->Arg(4 << 20);

}  // namespace
