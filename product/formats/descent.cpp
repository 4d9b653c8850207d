#include "formats/descent.hpp"

#include <cstdio>

namespace quimbo::formats {

FormatResult<UpdaterDescent> descend_updater_firmware(Bytes payload) {
  UpdaterDescent out;
  {
    const FormatResult<FirmwareBin> bin = parse_firmware_bin(payload);
    if (!bin) return std::unexpected(wrap_error("updater block filesystem: ", bin.error()));
    out.records.reserve(bin->entries.size());
    // Sound files occupy disjoint blocks of the payload, so together they never hold more
    // bytes than it. Chains that share blocks, or whose counts reach past their blocks, could
    // make a payload of a few megabytes yield gigabytes; a file that would take the total past
    // the payload's length is refused.
    std::uint64_t budget = payload.size();
    for (const FirmwareFileEntry& entry : bin->entries) {
      std::expected<std::vector<std::uint8_t>, std::string> chain;
      if (const auto size = block_chain_size(*bin, entry); size && *size == entry.size && *size > budget) {
        char msg[96];
        std::snprintf(msg, sizeof msg, ": reassembled files would exceed the %zu-byte payload", payload.size());
        chain = std::unexpected(entry.name + msg);
      } else {
        chain = read_block_chain(*bin, entry);
        if (chain) budget -= chain->size();
      }
      DescentRecord& record = out.records.emplace_back(
          DescentRecord{entry.name, std::vector<std::uint8_t>{}, entry.first_block});
      if (chain) {
        record.data = std::move(*chain);
      } else {
        record.data = std::unexpected(FormatError::parse(std::move(chain.error())));
      }
    }
  }  // the BIN's copy of the payload goes before the regions are listed
  out.initial_flash = find_initial_flash_image(payload);
  out.regions = list_updater_regions(payload, out.initial_flash);
  return out;
}

}  // namespace quimbo::formats
