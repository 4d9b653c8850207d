// parse_firmware_bin and read_block_chain for every entry.
#include "formats/fw_image.hpp"
#include "firmware_samples.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quimbo;
  const fuzz::Buf payload = fuzz::payload_from(data, size, fuzz::bin_samples());
  const auto bin = formats::parse_firmware_bin(payload);
  // Input that does not parse is an ordinary outcome, not a failure.
  if (!bin) return 0;
  fuzz::require(bin->bytes == payload && bin->entries.size() <= 255);
  for (const auto& entry : bin->entries) {
    const auto file = formats::read_block_chain(*bin, entry);
    // A chain that cannot be read is accepted, but one that can must give exactly the size its
    // entry declares.
    fuzz::require(!entry.name.empty() && (!file || file->size() == entry.size));
  }
  return 0;
}
