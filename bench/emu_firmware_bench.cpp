// Firmware bodies and firmware services: preparing a 4 MiB firmware image (segment map,
// decoding of every segment, the two table searches), a cache hit of load_fw_body, and one
// firmware service call from the host's side to its result (the divide through its entry
// wrapper, directly and as a real effect's host call reaches it, and the filter-design window
// service), with the emulated steps per call as a counter.
// Run pinned to one core, e.g. taskset -c 2 build/bench/emu_firmware_bench.
#include <benchmark/benchmark.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "emu/effect/world.hpp"
#include "emu/firmware/fw_body.hpp"
#include "emu/firmware/fw_service.hpp"
#include "emu/firmware/fw_world.hpp"
#include "emu/math/designer.hpp"
#include "formats/tipa.hpp"
#include "fw_writer.hpp"

namespace {

using namespace quimbo::emu;
namespace fw = quimbo::test::fw;

const std::string kFixtures = std::string(QUIMBO_TEST_FIXTURES) + "/fwworld/";

fw::Bytes read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The ZDL synthetic firmware with a code segment of repeated copies of its text after it, so
// that the image holds 4 MiB of segments.
const fw::Bytes& image_4mib() {
  static const fw::Bytes image = [] {
    const auto parsed = quimbo::formats::parse_tipa(read(kFixtures + "fw_zdl.tipa")).value();
    std::vector<fw::TipaSeg> segs;
    std::size_t total = 0;
    for (const auto& s : parsed.segments) {
      segs.push_back({s.load_address, s.bytes});
      total += s.bytes.size();
    }
    fw::Bytes filler;
    while (filler.size() + total < (std::size_t{4} << 20)) fw::append(filler, parsed.segments[0].bytes);
    filler.resize((std::size_t{4} << 20) - total);
    segs.push_back({0xC0400000, filler});
    return fw::tipa_image({}, segs, parsed.entry);
  }();
  return image;
}

void BM_prepare_4mib_image(benchmark::State& state) {
  const fw::Bytes& image = image_4mib();
  for (auto _ : state) {
    auto body = prepare_fw_body(image, "bench");
    if (!body) state.SkipWithError(body.error().c_str());
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * image.size()));
}

void BM_load_fw_body_cache_hit(benchmark::State& state) {
  const std::string path = kFixtures + "fw_zdl.tipa";
  (void)load_fw_body(path);
  for (auto _ : state) benchmark::DoNotOptimize(load_fw_body(path));
}

std::shared_ptr<FwWorld> zdl_world() {
  return build_fw_world(prepare_fw_body(read(kFixtures + "fw_zdl.tipa"), "bench").value()).value();
}

void BM_fw_service_divide(benchmark::State& state) {
  const auto world = zdl_world();
  ServiceState services;
  quimbo::cpu::CpuState cpu;
  float a = 1.0f;
  for (auto _ : state) {
    cpu.regs[4] = std::bit_cast<std::uint32_t>(a);
    cpu.regs[36] = std::bit_cast<std::uint32_t>(3.0f);
    if (!call_fw_service(world.get(), cpu, 39, services)) state.SkipWithError("fell back");
    a += 1.0f;
  }
  state.counters["steps_per_call"] = double(services.steps_total) / double(state.iterations());
}

// The divide as a real effect module reaches it: its host call answered by the service handler,
// which runs the firmware routine.
void BM_host_call_divide(benchmark::State& state) {
  auto world = build_effect_world(read(std::string(QUIMBO_SHARED_DIR) + "/fixtures/zdl/AIR.ZDL"), nullptr);
  if (!world) {
    state.SkipWithError("no AIR.ZDL in the shared fixtures");
    return;
  }
  Engine& e = world->engine;
  (void)attach_fw_world(e, prepare_fw_body(read(kFixtures + "fw_zdl.tipa"), "bench").value());
  const std::size_t entry = *host_call_index_at(e.host_calls, *host_call_address(e.host_calls, "callback_ctx39_div"));
  float a = 1.0f;
  for (auto _ : state) {
    e.cpu.regs[4] = std::bit_cast<std::uint32_t>(a);
    e.cpu.regs[36] = std::bit_cast<std::uint32_t>(3.0f);
    HostContext ctx{*e.service_state, e.fw_world.get(), e.knobs, e.tempo_bpm};
    dispatch_host_call(e.host_calls, entry, e.cpu, e.memory, ctx);
    a += 1.0f;
  }
  if (e.service_state->real_total != std::uint64_t(state.iterations())) state.SkipWithError("fell back");
  state.counters["steps_per_call"] = double(e.service_state->steps_total) / double(state.iterations());
}

void BM_fw_window_design(benchmark::State& state) {
  const auto world = zdl_world();
  ServiceState services;
  quimbo::cpu::CpuState cpu;
  quimbo::cpu::MemoryMap effect;
  (void)effect.map_zeroed(0x20100000, 0x1000);
  const std::uint32_t block[5] = {2, std::bit_cast<std::uint32_t>(1000.0f), std::bit_cast<std::uint32_t>(0.7071f), 0,
                                  kDesignRate44k};
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < 5; ++i) (void)effect.write_u32(0x20100100 + 4 * i, block[i]);
    cpu.regs[4] = 0x20100100;
    if (!run_window_service(world.get(), cpu, effect, 25, 0x20100100, 20, services)) state.SkipWithError("fell back");
  }
  state.counters["steps_per_call"] = double(services.steps_total) / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_prepare_4mib_image)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_fw_body_cache_hit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fw_service_divide);
BENCHMARK(BM_host_call_divide);
BENCHMARK(BM_fw_window_design)->Unit(benchmark::kMicrosecond);
