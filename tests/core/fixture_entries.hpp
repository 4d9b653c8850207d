// A real fixture module as the catalogue holds it: the entry that effect-file loading gives,
// with the companion module (the common library of ZDL effects) that the pool records beside it;
// and the rack of six real effects the chain tests and the chain benchmark render. No test
// framework here: the benchmarks include it too.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/image/library_path.hpp"
#include "import/effect_file.hpp"

namespace quimbo::test {

inline std::optional<import::CatalogEntry> fixture_catalog_entry(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto entry = import::load_effect_file(path.string(), bytes);
  if (!entry) return std::nullopt;
  if (auto lib = emu::common_library_for(path)) entry->library = lib->string();
  return entry;
}

// Six real effects of different flavours and costs, mixed ZDL and ZD2, below the shared
// fixtures folder. Throws naming the first file that is not an effect.
inline std::vector<import::CatalogEntry> six_fixture_effects(const std::filesystem::path& fixtures) {
  std::vector<import::CatalogEntry> lib;
  for (const char* rel : {"zdl/PHASER.ZDL", "zd2/G1_FOUR/CHORUS.ZD2", "zdl/TREMOLO.ZDL",
                          "zd2/G1_FOUR/OPTCOMP.ZD2", "zdl/PLATE.ZDL", "zd2/G1_FOUR/HALL.ZD2"}) {
    auto entry = fixture_catalog_entry(fixtures / rel);
    if (!entry) throw std::runtime_error(std::string("not an effect: ") + rel);
    lib.push_back(std::move(*entry));
  }
  return lib;
}

}  // namespace quimbo::test
