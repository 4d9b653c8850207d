// Speed of the 32-bit decoder over the code of the real effect modules: every 32-bit word of
// the plain fetch packets (those without a compact header) of every executable section.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "cpu/isa/decode32.hpp"

namespace {

uint32_t rd32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t rd16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Appends the words of the plain fetch packets of the executable sections of the first ELF
// object found in the file.
void collect(const std::vector<unsigned char>& file, std::vector<uint32_t>& out) {
  static const unsigned char kMagic[4] = {0x7F, 'E', 'L', 'F'};
  auto it = std::search(file.begin(), file.end(), std::begin(kMagic), std::end(kMagic));
  if (it == file.end()) return;
  const unsigned char* elf = &*it;
  const size_t size = static_cast<size_t>(file.end() - it);
  if (size < 52) return;
  const uint32_t shoff = rd32(elf + 32);
  const uint16_t shentsize = rd16(elf + 46), shnum = rd16(elf + 48);
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint64_t sh = uint64_t{shoff} + uint64_t{i} * shentsize;
    if (sh + 40 > size) return;
    const uint32_t type = rd32(elf + sh + 4), flags = rd32(elf + sh + 8);
    const uint32_t off = rd32(elf + sh + 16), len = rd32(elf + sh + 20);
    if (type != 1 || !(flags & 4) || uint64_t{off} + len > size) continue;
    for (uint32_t fp = 0; fp + 32 <= len; fp += 32) {
      if ((rd32(elf + off + fp + 28) >> 28) == 0xE) continue;  // compact-header packet
      for (uint32_t w = 0; w < 32; w += 4) out.push_back(rd32(elf + off + fp + w));
    }
  }
}

const std::vector<uint32_t>& module_words() {
  static const std::vector<uint32_t> words = [] {
    std::vector<uint32_t> out;
    const std::filesystem::path dir = std::filesystem::path(QUIMBO_SHARED_DIR) / "fixtures";
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
      const auto ext = e.path().extension().string();
      if (ext != ".ZDL" && ext != ".ZD2") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
      collect(bytes, out);
    }
    return out;
  }();
  return words;
}

void BM_Decode32ModuleWords(benchmark::State& state) {
  const auto& words = module_words();
  if (words.empty()) {
    state.SkipWithError("no modules under the shared fixtures");
    return;
  }
  size_t ok = 0;
  for (auto _ : state) {
    for (uint32_t w : words) {
      auto r = quimbo::cpu::decode32(w, 0);
      ok += r.has_value();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
  state.counters["words"] = static_cast<double>(words.size());
  benchmark::DoNotOptimize(ok);
}
BENCHMARK(BM_Decode32ModuleWords)->Unit(benchmark::kMillisecond);

}  // namespace
