// A content store filled with two synthetic updater packages, written as the import would
// leave them (blobs and package records): a ZDL-era G1on updater with a firmware BIN, a
// firmware image, a factory image and a display table, and a ZD2-era G1 FOUR updater with a
// factory bank and two firmware regions. Their effects are real modules of the shared fixtures.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../formats/fw_writer.hpp"
#include "../fwreader/firmware_builder.hpp"
#include "import/effect_file.hpp"
#include "import/store/content_store.hpp"
#include "import/store/stored_package.hpp"
#include "shared_data.hpp"

namespace quimbo::test::pool {

namespace fs = std::filesystem;
using import::ContentId;
using import::StoredPackage;

// A fresh folder below the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("quimbo-pool-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline fs::path zdl_fixture(const std::string& name) { return fixtures_dir() / "zdl" / name; }
inline fs::path zd2_fixture(const std::string& name) { return fixtures_dir() / "zd2" / "G1_FOUR" / name; }

inline ContentId put(const fs::path& store, const std::vector<std::uint8_t>& bytes) {
  auto id = import::put_blob(store, bytes);
  EXPECT_TRUE(id.has_value());
  return *id;
}

// A firmware image whose one summing function holds a chain against CEILING_HIGH << 16.
inline std::vector<std::uint8_t> ceiling_image(std::uint32_t ceiling_high) {
  using namespace fwcode;
  return tipa_image({code_segment(0xC0000000, {addsp(4, 6, 4), mvk(7, 0), mvkh(7, ceiling_high), nop(), cmpgtsp(7, 4, 1),
                                               kReturn})},
                    0xC0000000);
}

inline constexpr std::uint32_t kTen = 0x4120;     // 10.0f
inline constexpr std::uint32_t kEighty = 0x42A0;  // 80.0f

// What the two packages hold, for the tests to check against.
struct SyntheticStore {
  fs::path store;
  StoredPackage g1on;
  StoredPackage g1four;
  import::CatalogEntry comp;   // 160_COMP.ZDL as loaded
  import::CatalogEntry air;    // AIR.ZDL
  import::CatalogEntry acosim; // ACOSIM.ZD2
  import::CatalogEntry zd2air; // AIR.ZD2
};

inline import::CatalogEntry loaded(const fs::path& file) {
  auto bytes = read_file(file);
  auto e = import::load_effect_file(file.filename().string(), bytes);
  EXPECT_TRUE(e.has_value()) << file;
  return e.value_or(import::CatalogEntry{});
}

inline import::StoredEffect stored_effect(const fs::path& store, const fs::path& file) {
  return {put(store, read_file(file)), file.filename().string()};
}

// The G1on updater's firmware member: a BIN of 100 blocks whose fixed files (SYSTEM.BIN over
// three blocks, CMN_DRV.ZDL over one) leave 85 blocks and 253 entries, the pedal's name, and a
// TIPA region.
inline std::vector<std::uint8_t> g1on_updater() {
  fw::BinWriter bin;
  bin.table_header(0x3000).block_count(100);
  std::uint16_t next = bin.file("SYSTEM.BIN", std::vector<std::uint8_t>(3 * 4090, 0x11), 0);
  next = bin.file("CMN_DRV.ZDL", std::vector<std::uint8_t>(100, 0x22), next);
  bin.file("DELAY.ZDL", std::vector<std::uint8_t>(5000, 0x33), next);
  bin.block_count(100);
  std::vector<std::uint8_t> out = bin.bytes();
  fw::append_text(out, "Zoom G1on firmware");
  fw::append(out, ceiling_image(kEighty));
  return out;
}

// The G1 FOUR updater: no BIN, the pedal's name, a factory bank whose longest patch holds four
// effects, and two TIPA regions with the same ceiling.
inline std::vector<std::uint8_t> g1four_updater() {
  std::vector<std::uint8_t> out = fw::text_bytes("ZOOM G1 FOUR updater ");
  fw::append(out, fw::ptcf_bank({fw::factory_ptcf("A", {1, 2}), fw::factory_ptcf("B", {1, 2, 3, 4})}));
  fw::append(out, ceiling_image(kTen));
  fw::append_text(out, "pad");
  fw::append(out, ceiling_image(kTen));
  return out;
}

inline SyntheticStore make_synthetic_store(const fs::path& store) {
  SyntheticStore s;
  s.store = store;
  EXPECT_TRUE(import::open_store(store).has_value());
  s.comp = loaded(zdl_fixture("160_COMP.ZDL"));
  s.air = loaded(zdl_fixture("AIR.ZDL"));
  s.acosim = loaded(zd2_fixture("ACOSIM.ZD2"));
  s.zd2air = loaded(zd2_fixture("AIR.ZD2"));

  // G1on: two patches, the first naming 160 Comp (on, with settings), the second AIR.
  fw::FlashImage flash;
  fw::ZdlSlot comp_slot{true, *s.comp.id.number(), s.comp.family, {}};
  comp_slot.params = {0xC0, 0x0F, 0x00, 0x00, 0xFF, 0x0F};  // P0 = 0x3F, P1 = 1, P2 = 0xFFF
  fw::ZdlSlot air_slot{false, *s.air.id.number(), s.air.family, {}};
  flash.patches = {{"Comp", {comp_slot}, 90, {}}, {"Air", {fw::ZdlSlot{}, air_slot}, 64, {}}};
  const ContentId factory = put(store, fw::initial_flash_image(flash));

  s.g1on.schema = "quimbo-store-4";
  s.g1on.source = ContentId::of(fw::text_bytes("G1on_v1.21_Win.zip"));
  s.g1on.original_name = "G1on_v1.21_Win.zip";
  s.g1on.updater = put(store, g1on_updater());
  s.g1on.world = put(store, ceiling_image(kEighty));
  s.g1on.factory = factory;
  s.g1on.effects = {stored_effect(store, zdl_fixture("160_COMP.ZDL")), stored_effect(store, zdl_fixture("AIR.ZDL"))};
  const std::string displays = "{\"" + s.g1on.effects[0].id.text() + "\":[[\"soft\",\"hard\"],[]]}";
  s.g1on.displays = put(store, fw::text_bytes(displays));
  s.g1on.problems = {"DELAY.ZDL: carried from the import"};
  EXPECT_TRUE(import::write_stored_package(store, s.g1on).has_value());

  fw::Ptcf first = fw::factory_ptcf("Aco", {*s.acosim.id.number(), *s.zd2air.id.number()});
  fw::Ptcf second = fw::factory_ptcf("  ", {*s.zd2air.id.number()});
  s.g1four.schema = "quimbo-store-4";
  s.g1four.source = ContentId::of(fw::text_bytes("G1_FOUR_v1.10.zip"));
  s.g1four.original_name = "G1_FOUR_v1.10.zip";
  s.g1four.updater = put(store, g1four_updater());
  s.g1four.zd2_bank = put(store, fw::ptcf_bank({first, second}));
  s.g1four.effects = {stored_effect(store, zd2_fixture("ACOSIM.ZD2")), stored_effect(store, zd2_fixture("AIR.ZD2"))};
  EXPECT_TRUE(import::write_stored_package(store, s.g1four).has_value());
  return s;
}

}  // namespace quimbo::test::pool
