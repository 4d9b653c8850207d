// What an updater archive holds: its one firmware member, the files of that firmware's block
// file system, the factory patch set, the ZD2 patch bank and the firmware world. Writes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/factory.hpp"
#include "import/load_error.hpp"
#include "import/store/content_id.hpp"

namespace quimbo::import {

enum class ArchiveFileKind : std::uint8_t {
  ZdlEffect,
  Zd2Effect,
  Library,
  FactorySet,
  Zd2Bank,
  FirmwareImage,
  Other,
};

// Orders names by their bytes (a shorter name before a longer one that it begins).
struct ByteOrder {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct ArchiveScan {
  std::optional<std::uint64_t> chain_slots;  // ZD2 era with one bank: most effect ids in a patch
  std::vector<std::uint8_t> firmware;        // the firmware member's bytes
  std::optional<formats::FactoryImage> factory;  // its `image` holds the raw bytes kept
  std::optional<std::vector<std::uint8_t>> zd2_bank;
  std::optional<std::vector<std::uint8_t>> world;  // the TIPA image through its entry record
  std::map<std::string, std::vector<std::uint8_t>, ByteOrder> block_files;
  std::map<ContentId, ArchiveFileKind> block_kinds;  // the kind of the first thing with those bytes
  std::vector<std::string> problems;                  // in the order met
};

// From the name alone: ZdlEffect, Zd2Effect, Library or Other.
ArchiveFileKind classify_archive_file(std::string_view name);

// "this archive holds {n} {what}, and an import can take only one: {names}"
std::string only_one_error(std::string_view what, const std::vector<std::string>& names);

LoadResult<ArchiveScan> scan_updater_archive(ByteView archive);

}  // namespace quimbo::import
