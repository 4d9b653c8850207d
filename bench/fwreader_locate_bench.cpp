// The chain ceiling search over a firmware-sized image: it runs once per TIPA image when the
// effect pool is built. The image is one 2 MiB code segment of small functions, each called by
// CALLP, loading a float constant, summing with ADDSP and comparing with CMPGTSP.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/fwreader/firmware_builder.hpp"
#include "fwreader/locate.hpp"

namespace {

namespace fw = quimbo::test::fwcode;

std::vector<std::uint8_t> large_image() {
  const std::uint32_t load = 0xC0000000;
  std::vector<std::uint32_t> words;
  while (words.size() < (2u << 20) / 4) {
    const auto pc = static_cast<std::uint32_t>(load + 4 * words.size());
    // A call to the function 64 bytes on, then that function.
    for (std::uint32_t w : {fw::callp(pc, pc + 64), fw::nop(), fw::nop(), fw::nop(), fw::nop(), fw::nop(),
                            fw::nop(), fw::nop(), fw::addsp(4, 6, 4), fw::mvk(7, 0), fw::mvkh(7, 0x4120),
                            fw::nop(2), fw::cmpgtsp(7, 4, 1), fw::mvk(8, 12), fw::nop(), fw::kReturn})
      words.push_back(w);
  }
  return fw::tipa_image({fw::code_segment(load, words)}, load);
}

void BM_LocateFirmwareAnchors(benchmark::State& state) {
  const auto image = large_image();
  for (auto _ : state) benchmark::DoNotOptimize(quimbo::fwreader::locate_firmware_anchors(image));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(image.size()));
}
BENCHMARK(BM_LocateFirmwareAnchors)->Unit(benchmark::kMillisecond);

}  // namespace
