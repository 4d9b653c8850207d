// The firmware-container readers over updater-sized inputs: each runs once per imported package
// over a payload of several megabytes.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/formats/fw_writer.hpp"
#include "formats/descent.hpp"
#include "formats/tipa.hpp"
#include "formats/zd2_patch.hpp"

namespace {

namespace fw = quimbo::test::fw;

// Keeps the low eight bits of each draw. A seed always yields the same bytes, and a shorter
// request is a prefix of a longer one with that seed.
fw::Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  fw::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A firmware image of 4 MiB in 200 segments.
fw::Bytes firmware_image() {
  std::vector<fw::TipaSeg> segs;
  // 200 segments of 20,971 bytes make 4,194,200 bytes, just under 4 MiB. The addresses step by
  // 0x10000, more than a segment's length, so the segments do not overlap.
  for (unsigned i = 0; i < 200; ++i) segs.push_back({0xC0000000u + i * 0x10000u, noise(20971, i)});
  return fw::tipa_image(noise(0x100, 999), segs, 0xC0000000);
}

// A ZDL-era payload: a BIN of 200 files of 16 KiB, the factory image and the firmware image.
fw::Bytes updater_payload() {
  fw::BinWriter w;
  w.lead(0x40).table_header(0x3000);
  std::uint16_t next = 0;
  // Each call returns the value that the following call must be given, so the files have to be
  // written in sequence, starting from 0.
  for (unsigned i = 0; i < 200; ++i) next = w.file("FX" + std::to_string(i) + ".ZDL", noise(16384, i), next);
  fw::Bytes p = w.bytes();
  fw::append(p, fw::initial_flash_image({}));
  // The firmware image goes last, behind more than 3 MB of file data (200 × 16,384 = 3,276,800
  // bytes) and the flash image.
  fw::append(p, firmware_image());
  return p;
}

void BM_ParseTipa(benchmark::State& state) {
  const fw::Bytes image = firmware_image();
  for (auto _ : state) benchmark::DoNotOptimize(quimbo::formats::parse_tipa(image));
  // Every iteration reads the whole image, so iterations times its size gives the throughput in
  // bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_ParseTipa)->Unit(benchmark::kMillisecond);

void BM_FindTipaImages(benchmark::State& state) {
  const fw::Bytes payload = updater_payload();
  for (auto _ : state) benchmark::DoNotOptimize(quimbo::formats::find_tipa_images(payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FindTipaImages)->Unit(benchmark::kMillisecond);

void BM_DescendUpdaterFirmware(benchmark::State& state) {
  // The same payload as in BM_FindTipaImages, built from the same seeds, so the two times can be
  // compared directly.
  const fw::Bytes payload = updater_payload();
  for (auto _ : state) benchmark::DoNotOptimize(quimbo::formats::descend_updater_firmware(payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DescendUpdaterFirmware)->Unit(benchmark::kMillisecond);

void BM_FindZd2Banks(benchmark::State& state) {
  std::vector<fw::Ptcf> bank;
  // Neighbouring patches share two of their three numbers: patch 4 gets 4, 5, 6 and patch 5 gets
  // 5, 6, 7.
  for (unsigned i = 0; i < 50; ++i) bank.push_back(fw::factory_ptcf("Patch " + std::to_string(i), {i, i + 1, i + 2}));
  // The bank lies between two different 1 MiB runs of noise, so it is neither at the start nor at
  // the end of the blob.
  fw::Bytes blob = noise(1 << 20, 5);
  fw::append(blob, fw::ptcf_bank(bank));
  fw::append(blob, noise(1 << 20, 6));
  for (auto _ : state) benchmark::DoNotOptimize(quimbo::formats::find_zd2_banks(blob));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_FindZd2Banks)->Unit(benchmark::kMillisecond);

}  // namespace
