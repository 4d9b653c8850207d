// Damaged firmware images through preparation, world building and service calls: the synthetic
// images cut short at every record boundary and every 64 bytes, and with bytes flipped in their
// headers, segment records, entry record, table writer and divide routine. Every case must end
// in a body or an error, a world or an error, and a service call that returns or falls back:
// never a crash or a hang.
#include <gtest/gtest.h>

#include <set>

#include "emu/firmware/fw_service.hpp"
#include "emu/firmware/fw_world.hpp"
#include "fw_fixture.hpp"

namespace quimbo::emu {
namespace {

using Bytes = std::vector<unsigned char>;

// Where the .text segment's bytes start in the image: magic, 8 header bytes, a 12-byte record.
constexpr std::size_t kTextData = 4 + 8 + 12;

std::vector<Bytes> damaged(const Bytes& good, const std::set<std::size_t>& cuts, const std::set<std::size_t>& flips) {
  std::vector<Bytes> out;
  for (std::size_t at : cuts)
    if (at < good.size()) out.emplace_back(good.begin(), good.begin() + std::ptrdiff_t(at));
  for (std::size_t at : flips) {
    if (at >= good.size()) continue;
    Bytes b = good;
    b[at] ^= 0xFF;
    out.push_back(std::move(b));
  }
  return out;
}

// Runs a few services on a world: the divide (through its wrapper), the data-page counter and
// a window over a small block of an effect's memory.
void exercise(FwWorld& world) {
  ServiceState state;
  cpu::CpuState cpu;
  cpu::MemoryMap effect;
  ASSERT_TRUE(effect.map_zeroed(0x20100000, 0x1000));
  for (std::uint32_t index : {39u, 21u}) {
    cpu.regs[4] = 0x3F800000;
    cpu.regs[36] = 0x40400000;
    (void)call_fw_service(&world, cpu, index, state);
  }
  (void)run_window_service(&world, cpu, effect, 25, 0x20100010, 20, state);
  EXPECT_FALSE(world.in_use);
  EXPECT_EQ(state.real_total + state.fallback_total, 3u);
}

TEST(DamagedFirmwareWorld, CutAndFlippedImages) {
  for (const std::string stem : {"fw_zdl", "fw_zd2"}) {
    const Bytes good = test::fw_image(stem);
    const auto syms = test::fw_symbols(stem);
    ASSERT_GT(good.size(), 4096u);
    std::set<std::size_t> cuts, flips;
    for (std::size_t at = 0; at < good.size(); at += 64) cuts.insert(at);
    for (std::size_t at = 0; at < kTextData + 4; ++at) flips.insert(at);  // header, first record, first code word
    const auto body = prepare_fw_body(good, stem).value();
    std::size_t record = kTextData;
    for (const FwSegment& s : body->segments) {
      for (std::size_t i = 0; i < 12; ++i) flips.insert(record - 12 + i), cuts.insert(record - 12 + i);
      record += s.bytes.size() + 12;
    }
    for (std::size_t i = 0; i < 8; ++i) flips.insert(record - 12 + i), cuts.insert(record - 12 + i);  // entry record
    // The table writer and the divide routine: the second byte of every word (operands).
    const std::uint32_t writer = syms.count("fw_boot_state") ? syms.at("fw_boot_state") : syms.at("fw_boot_services");
    for (std::uint32_t a = writer; a < writer + 0x300; a += 4) flips.insert(kTextData + (a - 0xC0000000) + 1);
    for (std::uint32_t a = syms.at("fw_divide"); a < syms.at("fw_divide") + 0x60; a += 4)
      flips.insert(kTextData + (a - 0xC0000000) + 2);

    std::size_t bodies = 0, worlds = 0, n = 0;
    for (const Bytes& b : damaged(good, cuts, flips)) {
      const auto prepared = prepare_fw_body(b, stem);
      if (!prepared) {
        EXPECT_FALSE(prepared.error().empty());
        continue;
      }
      ++bodies;
      EXPECT_FALSE((*prepared)->state.empty());
      EXPECT_EQ((*prepared)->ranges.size(), (*prepared)->segments.size());
      // A world costs its RAM windows: build one for every fifth body.
      if (n++ % 5 != 0) continue;
      auto world = build_fw_world(*prepared);
      if (!world) {
        EXPECT_EQ(world.error().kind(), EngineError::Kind::Elf);
        continue;
      }
      ++worlds;
      exercise(**world);
    }
    EXPECT_GT(bodies, 40u) << stem;  // the damage must leave bodies to run
    EXPECT_GT(worlds, 8u) << stem;
  }
}

}  // namespace
}  // namespace quimbo::emu
