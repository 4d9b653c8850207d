// The firmware BIN of a ZDL-era updater payload: a header, a file table and 4096-byte data
// blocks in which every file of the pedal is stored as a chain of blocks; and the list of the
// regions of a payload (the BIN, the initial-flash factory image, every TIPA image).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "formats/bytes.hpp"
#include "formats/error.hpp"
#include "formats/factory.hpp"

namespace quimbo::formats {

// One file of the BIN's file table.
struct FirmwareFileEntry {
  std::string name;                  // as read: printable ASCII, trimmed; never empty
  std::array<std::uint8_t, 32> raw{};  // the table entry as it stands
  std::uint32_t size = 0;            // the file size the table declares
  std::uint16_t first_block = 0;
};

// A parsed firmware BIN.
struct FirmwareBin {
  std::vector<std::uint8_t> bytes;  // a copy of the whole payload (from its first byte)
  std::vector<FirmwareFileEntry> entries;  // in table order, entries with empty names left out
  std::uint64_t start = 0;          // position of the start pattern in the payload
  std::uint16_t block_count = 0;
};

enum class UpdaterRegionKind : std::uint8_t { Bin = 0, InitialFlash = 1, Tipa = 2 };

// One region of an updater payload.
struct UpdaterRegion {
  std::optional<std::uint32_t> first_load;  // TIPA only: the load address of its first segment
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  UpdaterRegionKind kind = UpdaterRegionKind::Bin;

  bool operator==(const UpdaterRegion&) const = default;
};

// Finds the BIN in PAYLOAD (the first start pattern) and reads its file table.
FormatResult<FirmwareBin> parse_firmware_bin(Bytes payload);

// Reassembles ENTRY's file from its block chain. The failure texts are the caller's to wrap.
// The chain is walked over its block headers first; its bytes are copied only when it ends
// where it should, with exactly the table's size, so a crafted chain allocates nothing more
// than the file it declares.
std::expected<std::vector<std::uint8_t>, std::string> read_block_chain(const FirmwareBin& bin,
                                                                        const FirmwareFileEntry& entry);

// The size of ENTRY's file as its block chain holds it, walking the block headers only; fails
// as read_block_chain does. A chain's blocks may carry more than 4096 bytes each, so this may
// exceed what the payload could hold once.
std::expected<std::uint64_t, std::string> block_chain_size(const FirmwareBin& bin, const FirmwareFileEntry& entry);

// The regions of PAYLOAD ordered by offset, then kind. Never fails: what cannot be read is
// left out.
std::vector<UpdaterRegion> list_updater_regions(Bytes payload);
// The same, for a caller that has already searched PAYLOAD for its initial-flash image.
std::vector<UpdaterRegion> list_updater_regions(Bytes payload, const std::optional<FoundFactoryImage>& initial_flash);

}  // namespace quimbo::formats
