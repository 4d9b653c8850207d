// The committed synthetic updaters, imported into a fresh store as the application does it, give
// a library whose every effect loads into a slot over the package's own firmware image: Live
// (a note is allowed, but not the one for a missing image), never a firmware error.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "core/chain/slot_loader.hpp"
#include "core/chain/slot_status.hpp"
#include "import/archive/displays.hpp"
#include "import/pool/build.hpp"
#include "import/store/content_store.hpp"
#include "import/updater_import.hpp"
#include "shared_data.hpp"

namespace quimbo::core {
namespace {

namespace fs = std::filesystem;

class ImportedSlotLoad : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("quimbo-imported-" + std::to_string(rd()) + std::to_string(rd()));
    ASSERT_TRUE(import::open_store(root_ / "store"));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_P(ImportedSlotLoad, EveryEffectLoadsLiveOverThePackagesFirmware) {
  const fs::path store = root_ / "store";
  const auto zip = test::read_file(test::repo_fixtures_dir() / "updaters" / GetParam());
  const auto package = import::import_updater_zip(store, zip, GetParam(), import::engine_display_routine());
  ASSERT_TRUE(package) << package.error().text();
  ASSERT_TRUE(package->world);

  const auto pool = import::build_pool(store);
  ASSERT_TRUE(pool) << pool.error().text();
  ASSERT_EQ(pool->catalog.entries.size(), 3u);
  for (std::size_t i = 0; i < pool->catalog.entries.size(); ++i) {
    const import::CatalogEntry& entry = pool->catalog.entries[i];
    ASSERT_TRUE(entry.world) << entry.name;
    const auto slot = load_effect_slot(i, entry, default_knob_values(entry), LoadConfig{});
    ASSERT_TRUE(slot) << entry.name << ": " << slot.error();
    const SlotStatus& s = slot->row.status;
    EXPECT_TRUE(s.is_live()) << entry.name << ": " << s.text().value_or("");
    EXPECT_FALSE(s.text() && s.text()->starts_with(kNoFirmwareImageNote)) << entry.name << ": " << *s.text();
    EXPECT_TRUE(slot->body.switched_on) << entry.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Updaters, ImportedSlotLoad, testing::Values("zdl_era_updater.zip", "zd2_era_updater.zip"),
                         [](const auto& info) { return std::string(info.param).substr(0, 3); });

}  // namespace
}  // namespace quimbo::core
