// The records of the effect pool: what the user browses (the catalogue), the factory patch
// banks of every imported package, and one imported firmware world per updater with the limits
// its firmware sets. They are plain values; pool.json holds them between starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "formats/model.hpp"
#include "formats/patch.hpp"
#include "fwreader/budget.hpp"
#include "import/catalog.hpp"

namespace quimbo::import {

using formats::Patch;
using formats::PatchLayout;
using formats::SlotState;
using fwreader::ChainLimits;
using fwreader::Storage;

// The patches of a bank: decoded ZDL-era patches, or whole 736-byte ZD2 patch records.
struct ZdlPatches {
  std::vector<Patch> patches;
  bool operator==(const ZdlPatches&) const = default;
};
struct Zd2Patches {
  std::vector<std::vector<std::uint8_t>> records;
  bool operator==(const Zd2Patches&) const = default;
};
using BankPatches = std::variant<ZdlPatches, Zd2Patches>;

// The factory patches of one package.
struct PatchBank {
  std::string source;  // the ContentId of the package's archive
  std::string name;    // the archive's file name at import
  Model model = Model::G1on;  // never None
  BankPatches patches;

  bool operator==(const PatchBank&) const = default;
};

struct Budgets {
  std::optional<Storage> storage;
  std::optional<ChainLimits> chain;

  bool operator==(const Budgets&) const = default;
};

// What one updater package contributes besides effects and patches.
struct ImportedWorld {
  std::string source;         // the package's ContentId
  std::string original_name;  // the archive's file name at import
  Model model = Model::G1on;  // never None
  std::optional<std::string> firmware;  // the version token of the name
  std::string updater;                  // blob path of the firmware member
  std::optional<std::string> image;     // blob path of the firmware image
  Budgets budgets;
  std::vector<std::string> problems;    // "storage: ...", "chain image: ...", "chain: ..."

  bool operator==(const ImportedWorld&) const = default;
};

struct Pool {
  Catalog catalog;
  std::vector<PatchBank> banks;
  std::vector<ImportedWorld> worlds;
  std::vector<std::string> problems;

  bool operator==(const Pool&) const = default;
};

// The whole of pool.json.
struct Snapshot {
  std::string schema;
  std::string key;
  Pool pool;
};

inline constexpr std::string_view kPoolSchema = "quimbo-pool-2";

// Positions in the catalogue, in a bank list and in a bank are kept in 16 bits where the rest of
// the application names an effect or a preset; the pool holds no more than this many of each.
inline constexpr std::size_t kMaxPoolPositions = 65536;

}  // namespace quimbo::import
