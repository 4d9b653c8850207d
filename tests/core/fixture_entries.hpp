// A real fixture module as the catalogue holds it: the entry that effect-file loading gives,
// with the companion module (the common library of ZDL effects) that the pool records beside it.
#pragma once

#include <filesystem>
#include <optional>

#include "emu/library_path.hpp"
#include "import/effect_file.hpp"
#include "shared_data.hpp"

namespace quimbo::test {

inline std::optional<import::CatalogEntry> fixture_catalog_entry(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  auto entry = import::load_effect_file(path.string(), bytes);
  if (!entry) return std::nullopt;
  if (auto lib = emu::common_library_for(path)) entry->library = lib->string();
  return entry;
}

}  // namespace quimbo::test
