// The record of one imported updater archive, packages/<64 hex>.json: what the import kept, as
// blob identities, and the problems it met. The pool digests the compact JSON form, so the
// field order and the listing order matter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/load_error.hpp"
#include "import/store/content_id.hpp"

namespace quimbo::import {

struct StoredEffect {
  ContentId id;      // the blob of the module file's bytes
  std::string name;  // the module's file name

  bool operator==(const StoredEffect&) const = default;
};

// JSON keys are the field names, in this order.
struct StoredPackage {
  std::string schema;                    // "quimbo-store-4" for every record this build writes
  ContentId source;                      // the whole archive's identity; names the record's file
  std::string original_name;             // the archive's file name without its folder
  std::optional<ContentId> updater;      // the archive member holding the firmware image
  std::optional<std::uint64_t> chain_slots;  // ZD2 era with a patch bank only
  std::vector<StoredEffect> effects;     // sorted by name
  std::optional<ContentId> library;      // the common library module
  std::optional<ContentId> world;        // the firmware's TIPA image
  std::optional<ContentId> factory;      // the factory patch set image
  std::optional<ContentId> zd2_bank;     // the ZD2 factory patch bank
  std::optional<ContentId> displays;     // the display table of the effects
  std::vector<std::string> problems;     // in the order met

  bool operator==(const StoredPackage&) const = default;
};

// The record's JSON: pretty (two-space indent, no line break at the end) as stored, or compact
// (same keys and order, no whitespace) as the pool digests it. Texts that are not UTF-8 are
// written with U+FFFD for each damaged byte.
std::string stored_package_json(const StoredPackage& record, bool pretty = true);

// Parses one package file. Identities must be "sha256:" and 64 lower-case hex digits, since they
// become file names. The error is the JSON reader's text.
std::expected<StoredPackage, std::string> read_stored_package(std::string_view text);

// Writes the record to package_path(store, record.source) atomically and hands it back, its
// texts as the file has them (U+FFFD for bytes that are not UTF-8).
LoadResult<StoredPackage> write_stored_package(const std::filesystem::path& store, StoredPackage record);

// Every readable record of this store generation, ordered by file name. Files that do not parse
// or have another schema are skipped silently; a file that cannot be read fails the listing with
// "read {}: {}".
LoadResult<std::vector<StoredPackage>> list_stored_packages(const std::filesystem::path& store);

}  // namespace quimbo::import
