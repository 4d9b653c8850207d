// Pedal budgets read out of firmware: the storage left by the BIN's fixed files, and the chain
// limits (slot count by precedence, one distinct positive ceiling over the chain images).
#include <gtest/gtest.h>

#include <bit>

#include "../formats/fw_writer.hpp"
#include "../fwreader/firmware_builder.hpp"
#include "fwreader/budget.hpp"

namespace quimbo::fwreader {
namespace {

namespace fw = test::fw;
using formats::Model;

Storage budget_of(const fw::BinWriter& w) {
  const auto bytes = w.bytes();
  auto bin = formats::parse_firmware_bin(bytes);
  EXPECT_TRUE(bin.has_value());
  return storage_budget(*bin, bytes);
}

fw::BinWriter bin_with(std::uint16_t blocks) {
  fw::BinWriter w;
  w.table_header(0x3000).block_count(blocks);
  return w;
}

TEST(StorageBudget, BlocksAndEntries) {
  EXPECT_EQ(budget_of(bin_with(11).entry("X.ZDL", 0, 1).block(0, 0xFFFF, fw::Bytes{1})), (Storage{0, 255}));
  EXPECT_EQ(budget_of(bin_with(12).entry("X.ZDL", 0, 1).block(0, 0xFFFF, fw::Bytes{1})), (Storage{1, 255}));

  // 1000 blocks; fixed chains of 40, 2 and 1 blocks; effect modules do not count.
  fw::BinWriter w = bin_with(1000);
  std::uint16_t next = w.file("SYSTEM.BIN", fw::Bytes(40 * 4090, 1), 0);
  next = w.file("CMN_DRV.ZDL", fw::Bytes(2 * 4090, 2), next);
  next = w.file("cmn_bass.zdl", fw::Bytes(10, 3), next);
  next = w.file("DELAY.ZDL", fw::Bytes(5 * 4090, 4), next);
  w.file("chorus.zdl", fw::Bytes(5 * 4090, 4), next);
  w.block_count(1000);
  EXPECT_EQ(budget_of(w), (Storage{946, 252}));

  // A looping chain ends after block count + 1 blocks, which leaves no room.
  fw::BinWriter loop = bin_with(20);
  loop.entry("LOOP.BIN", 0, 100).block(0, 1, fw::Bytes{1}).block(1, 0, fw::Bytes{1});
  EXPECT_EQ(budget_of(loop), (Storage{0, 254}));

  EXPECT_TRUE(is_fixed_firmware_file("CMN_DRV.ZDL"));
  EXPECT_TRUE(is_fixed_firmware_file("cmn_drv.zdl"));
  EXPECT_TRUE(is_fixed_firmware_file("VERSION.TXT"));
  EXPECT_FALSE(is_fixed_firmware_file("delay.Zdl"));
}

TEST(StorageBudget, ManyFixedFilesLeaveNoEntries) {
  formats::FirmwareBin bin;
  bin.block_count = 12;
  for (int i = 0; i < 300; ++i) bin.entries.push_back({"F" + std::to_string(i), {}, 0, 0xFFFF});
  EXPECT_EQ(storage_budget(bin, {}).max_files, 0u);
  EXPECT_EQ(storage_budget(bin, {}).data_blocks, 0u);  // 300 one-block chains > 12 - 10 - 1
}

std::vector<std::uint8_t> ceiling_image(std::uint32_t high) {
  using namespace test::fwcode;
  return tipa_image({code_segment(0xC0000000, {addsp(4, 6, 4), mvk(7, 0), mvkh(7, high), nop(), cmpgtsp(7, 4, 1), kReturn})},
                    0xC0000000);
}

TEST(ChainBudget, SlotsAndCeilings) {
  const auto ten = ceiling_image(0x4120);
  const auto quarter = ceiling_image(0x3E80);
  const auto half = ceiling_image(0x3F00);
  std::vector<std::uint8_t> two_regions = quarter;
  fw::append(two_regions, half);
  std::vector<std::uint8_t> same_twice = ten;
  fw::append(same_twice, ten);

  // Stored slots win, also for a ZDL-era pedal; the geometry table otherwise.
  EXPECT_EQ(chain_budget(ten, Model::G1on, 9, std::nullopt), (ChainLimits{9, 10.0}));
  EXPECT_EQ(chain_budget(ten, Model::Ms50G, std::nullopt, std::nullopt), (ChainLimits{6, 10.0}));
  EXPECT_EQ(chain_budget(ten, Model::Ms60B, std::nullopt, std::nullopt), (ChainLimits{4, 10.0}));
  EXPECT_EQ(chain_budget(same_twice, Model::G1on, std::nullopt, std::nullopt), (ChainLimits{5, 10.0}));
  // The world image is the only chain image when there is one.
  EXPECT_EQ(chain_budget(two_regions, Model::G1on, std::nullopt, formats::Bytes(ten)), (ChainLimits{5, 10.0}));

  EXPECT_EQ(chain_budget(two_regions, Model::G1on, std::nullopt, std::nullopt).error(),
            "2 different chain ceilings found in this firmware");
  EXPECT_EQ(chain_budget(fw::text_bytes("nothing"), Model::G1on, std::nullopt, std::nullopt).error(),
            "no chain ceiling found in this firmware");
  // A ZD2-era pedal without stored slots takes them from the updater's banks.
  EXPECT_EQ(chain_budget(ten, Model::G3n, std::nullopt, std::nullopt).error(),
            "no chain slot geometry found in this firmware");
  std::vector<std::uint8_t> zd2 = fw::ptcf_bank({fw::factory_ptcf("A", {1, 2, 3}), fw::factory_ptcf("B", {1})});
  fw::append(zd2, ten);
  EXPECT_EQ(chain_budget(zd2, Model::G3n, std::nullopt, std::nullopt), (ChainLimits{3, 10.0}));
  // The widened 32-bit constant.
  EXPECT_EQ(chain_budget(ceiling_image(0x3F8C), Model::G1on, std::nullopt, std::nullopt)->cost_ceiling,
            static_cast<double>(std::bit_cast<float>(0x3F8C0000u)));
}

}  // namespace
}  // namespace quimbo::fwreader
