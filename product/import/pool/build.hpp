// Deriving the effect pool from the store's package records: one walk over the packages in
// listing order, per package its factory image, its model, its imported world, its display
// table, its notes and carried problems, its effects and its factory banks. Problems are
// collected as texts; only a failing package listing stops the build.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "formats/factory.hpp"
#include "import/load_error.hpp"
#include "import/pool/records.hpp"
#include "import/store/stored_package.hpp"

namespace quimbo::import {

// The version token of an updater's name ("G1on_v1.21_Win" gives 1.21 after position 4).
struct VersionToken {
  std::size_t position = 0;  // of the ' ' or '_' before it
  std::string token;
  bool operator==(const VersionToken&) const = default;
};
std::optional<VersionToken> updater_version_in_name(std::string_view name);

// The name without its extension, when the text after its last '.' is all ASCII letters.
std::string_view name_stem(std::string_view original_name);

// The pedal a package is for: the factory image's model text when it has one, else its name.
Model guess_package_model(std::string_view original_name, const formats::FactoryImage* image);

// True for a carried import problem about a ZD2 module read as a ZDL, which a newer reader no
// longer has.
bool is_stale_zd2_problem(std::string_view text);

// The pool of the store folder STORE. The one failure is the package listing's.
LoadResult<Pool> build_pool(const std::filesystem::path& store);

// The build of PACKAGES (already listed from STORE). POSITION_LIMIT caps the catalogue, the bank
// list, each bank and each knob's display list (with a problem text for what is left out).
Pool build_pool_from(const std::filesystem::path& store, const std::vector<StoredPackage>& packages,
                     std::size_t position_limit = kMaxPoolPositions);

}  // namespace quimbo::import
