// Takes a ZDL-era updater's firmware payload apart in one call: every file of its firmware BIN,
// the regions of the payload and its initial-flash factory image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/bytes.hpp"
#include "formats/error.hpp"
#include "formats/factory.hpp"
#include "formats/fw_image.hpp"

namespace quimbo::formats {

// One file of the BIN.
struct DescentRecord {
  std::string name;  // the file-table name as read (not upper-cased)
  // The file's bytes as reassembled from its block chain, or, when the chain is broken, why:
  // a Parse error carrying the chain's message. A broken file is never mistaken for an empty
  // one.
  FormatResult<std::vector<std::uint8_t>> data;
  std::uint16_t first_block = 0;
};

struct UpdaterDescent {
  std::vector<DescentRecord> records;  // one per file-table entry, in table order
  std::vector<UpdaterRegion> regions;
  std::optional<FoundFactoryImage> initial_flash;
};

// Fails only when the payload holds no readable firmware BIN ("updater block filesystem: "
// followed by the BIN reader's error); a broken chain stays inside its own record.
FormatResult<UpdaterDescent> descend_updater_firmware(Bytes payload);

}  // namespace quimbo::formats
