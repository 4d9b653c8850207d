// The library of the committed synthetic updaters, imported through the real import into a
// store folder, under the names of real updaters (from which the pedal model is known).
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/library.hpp"
#include "import/archive/displays.hpp"
#include "import/pool/cache.hpp"
#include "import/store/content_store.hpp"
#include "import/updater_import.hpp"
#include "shared_data.hpp"

namespace quimbo::app::fake {

inline void import_updater(const std::filesystem::path& store, const std::string& fixture, const std::string& name) {
  const auto bytes = test::read_file(test::repo_fixtures_dir() / "updaters" / fixture);
  const auto record = import::import_updater_zip(store, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), name,
                                                 import::engine_display_routine());
  ASSERT_TRUE(record.has_value()) << record.error().text();
}

// Fills STORE with both synthetic updaters and returns its library.
inline Library synthetic_library(const std::filesystem::path& store) {
  EXPECT_TRUE(import::open_store(store).has_value());
  import_updater(store, "zdl_era_updater.zip", "G1on_v1.20_Win.zip");
  import_updater(store, "zd2_era_updater.zip", "G1_FOUR_v2.00.zip");
  auto pool = import::load_or_build_pool(import::ContentStore{store});
  EXPECT_TRUE(pool.has_value());
  return pool ? library_of_pool(std::move(*pool)) : Library{};
}

}  // namespace quimbo::app::fake
