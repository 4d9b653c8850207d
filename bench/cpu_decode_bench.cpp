// Execute-packet decoding over the code of real effect modules: cold (fetch, decode and resolve
// every packet) and through the decode cache (the lookup that stepping does on every cycle).
// Items are execute packets.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/decode_cache.hpp"

namespace {

using namespace quimbo::cpu;

// Ties one memory map to the packet starts found in it. map_module_code fills both in the same
// walk, so each listed pc has already decoded once from mem, and the benchmarks can loop over the
// list without searching for packet boundaries.
struct Corpus {
  MemoryMap mem;
  std::vector<uint32_t> packet_pcs;  // the start of every execute packet, in address order
};

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Maps the executable sections of the module's inner ELF object at base + section address.
void map_module_code(Corpus& c, const std::filesystem::path& path, uint32_t base) {
  const std::vector<uint8_t> file = read_file(path);
  // The literal is split because a hex escape takes in as many hex digits as follow it, and the E
  // would otherwise join the 7f. The search stops at magic + 4 to leave out the terminating NUL.
  const char magic[] = "\x7f" "ELF";
  auto at = std::search(file.begin(), file.end(), magic, magic + 4);
  if (at == file.end()) return;
  const uint8_t* elf = &*at;
  const size_t size = static_cast<size_t>(file.end() - at);
  // Offsets count from the ELF magic, not from the start of the file. A read that would pass the
  // end yields 0, so a truncated header gives a section count of 0 and the loop below does
  // nothing. The memcpy allows unaligned offsets.
  auto u16 = [&](size_t o) { uint16_t v = 0; if (o + 2 <= size) std::memcpy(&v, elf + o, 2); return v; };
  auto u32 = [&](size_t o) { uint32_t v = 0; if (o + 4 <= size) std::memcpy(&v, elf + o, 4); return v; };
  const uint32_t shoff = u32(0x20);
  for (uint16_t k = 0; k < u16(0x30); ++k) {
    const size_t sh = shoff + size_t{k} * u16(0x2E);
    const uint32_t type = u32(sh + 4), flags = u32(sh + 8), addr = u32(sh + 12), off = u32(sh + 16),
                   len = u32(sh + 20);
    // Keeps only PROGBITS sections (type 1) with the executable flag (4) and some content. The end
    // is summed in 64 bits, since off + len could wrap in 32 and pass the test.
    if (type != 1 || !(flags & 4) || len == 0 || uint64_t{off} + len > size) continue;
    // Only the low 24 bits of the section address are kept, which places its start in the module's
    // own 16 MiB window: with base 0x02000000, address 0x80001000 maps to 0x02001000.
    const uint32_t at_addr = base + (addr & 0x00FFFFFF);
    std::vector<uint8_t> bytes(elf + off, elf + off + len);
    // Pads with zeros to whole 32-byte fetch packets, so 100 bytes become 128. The walk below
    // still ends at the unpadded length, so no packet is started in the padding.
    bytes.resize((bytes.size() + 31) & ~size_t{31}, 0);
    if (!c.mem.map_region(at_addr, std::move(bytes), false)) continue;
    for (uint32_t pc = at_addr; pc < at_addr + len;) {
      auto p = decode_packet(c.mem, pc);
      // A failed decode ends the walk of this section, and the packets found so far stay listed.
      // The next_pc test guards against a packet that does not advance, which would loop forever.
      if (!p || p.value()->next_pc <= pc) break;
      // A packet of size 0 is stepped over but not listed, so it does not count as an item.
      if (p.value()->size() != 0) c.packet_pcs.push_back(pc);
      pc = p.value()->next_pc;
    }
  }
}

Corpus& corpus() {
  // Built on the first call and then shared by the three benchmarks. Each of them calls corpus()
  // before its timed loop, so file reading and this first decoding are not measured.
  static Corpus c = [] {
    Corpus k;
    const std::filesystem::path root = std::filesystem::path(QUIMBO_SHARED_DIR) / "fixtures";
    const char* modules[] = {"zdl/ACOSIM.ZDL", "zd2/B1_FOUR/AC370_1U.ZD2", "zd2/B1_FOUR/STDSYN.ZD2",
                             "zd2/G1_FOUR/HW100_1U.ZD2", "zd2/G1_FOUR/FDSPRING.ZD2", "zdl/RVS_REV.ZDL"};
    uint32_t base = 0x01000000;
    for (const char* m : modules) {
      if (std::filesystem::exists(root / m)) map_module_code(k, root / m, base);
      // The base advances even when a module is absent, so each module keeps the same addresses
      // whichever fixtures are present.
      base += 0x01000000;
    }
    return k;
  }();
  return c;
}

void BM_DecodeCold(benchmark::State& state) {
  Corpus& c = corpus();
  if (c.packet_pcs.empty()) {
    state.SkipWithError("no module code under the shared fixtures");
    return;
  }
  size_t packets = 0;
  for (auto _ : state) {
    for (uint32_t pc : c.packet_pcs) {
      auto p = decode_packet(c.mem, pc);
      benchmark::DoNotOptimize(p);
    }
    packets += c.packet_pcs.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["packets"] = static_cast<double>(c.packet_pcs.size());
}
BENCHMARK(BM_DecodeCold);

void BM_DecodeCached(benchmark::State& state) {
  Corpus& c = corpus();
  if (c.packet_pcs.empty()) {
    state.SkipWithError("no module code under the shared fixtures");
    return;
  }
  CpuState st;
  for (int warm = 0; warm < 2; ++warm)  // the first pass marks code, which flushes once
    for (uint32_t pc : c.packet_pcs) (void)decoded_packet_at(st, c.mem, pc);
  size_t packets = 0;
  for (auto _ : state) {
    for (uint32_t pc : c.packet_pcs) {
      auto p = decoded_packet_at(st, c.mem, pc);
      benchmark::DoNotOptimize(p);
    }
    packets += c.packet_pcs.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  // Taken from the same state that the warm-up used, with no subtraction of the misses made there.
  state.counters["misses"] = static_cast<double>(st.decode_misses);
}
BENCHMARK(BM_DecodeCached);

// Decoding into the cache after every flush: the cost of a code-epoch change.
void BM_DecodeCacheRefill(benchmark::State& state) {
  Corpus& c = corpus();
  if (c.packet_pcs.empty()) {
    state.SkipWithError("no module code under the shared fixtures");
    return;
  }
  size_t packets = 0;
  for (auto _ : state) {
    // A new state in each iteration starts without decoded packets, so the refill is measured from
    // empty. Setting its epoch to the map's current one keeps it from starting out of step with
    // the code. Constructing the state is part of the measured time.
    CpuState st;
    st.decode_epoch = c.mem.code_epoch();
    for (uint32_t pc : c.packet_pcs) {
      auto p = decoded_packet_at(st, c.mem, pc);
      benchmark::DoNotOptimize(p);
    }
    packets += c.packet_pcs.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_DecodeCacheRefill);

}  // namespace
