// The limits a pedal's firmware sets on what the user may load: the storage budget of its flash
// file system (blocks and file-table entries left for effect modules) and the chain limits (the
// effect slots of one patch and the ceiling that the summed cost of a chain is held against).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "formats/bytes.hpp"
#include "formats/fw_image.hpp"
#include "formats/model.hpp"

namespace quimbo::fwreader {

struct Storage {
  std::uint64_t data_blocks = 0;  // flash blocks left for effect modules
  std::uint64_t max_files = 0;    // file-table entries left for effect modules

  bool operator==(const Storage&) const = default;
};

struct ChainLimits {
  std::uint64_t slots = 0;      // effect slots in one patch
  double cost_ceiling = 0;      // the firmware's 32-bit constant, widened

  bool operator==(const ChainLimits&) const = default;
};

// True for a file of the firmware's own: every file but the ordinary effect modules (names
// ending in ".ZDL", any case, that are not a common module).
bool is_fixed_firmware_file(std::string_view name);

// Blocks and entries left once the firmware's fixed files are counted. BYTES are the updater
// bytes that BIN was parsed from. A looping or broken chain counts at most block count + 1
// blocks, so a damaged table costs no more than its block count.
Storage storage_budget(const formats::FirmwareBin& bin, formats::Bytes bytes);

// The chain limits: the slot count (STORED_SLOTS when present; for a ZD2-era pedal the largest
// effect count of the factory banks in BYTES; else the ZDL-era geometry of MODEL) and the one
// positive, finite chain ceiling found in WORLD_IMAGE, or else in the updater's TIPA regions,
// or else in the whole updater bytes. The failure is the text the world's problem carries.
std::expected<ChainLimits, std::string> chain_budget(formats::Bytes bytes, formats::Model model,
                                                     std::optional<std::uint64_t> stored_slots,
                                                     std::optional<formats::Bytes> world_image);

}  // namespace quimbo::fwreader
