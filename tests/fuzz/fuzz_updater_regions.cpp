// list_updater_regions over whole updater payloads.
#include "formats/fw_image.hpp"
#include "firmware_samples.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quimbo;
  const fuzz::Buf payload = fuzz::payload_from(data, size, fuzz::payload_samples());
  const auto regions = formats::list_updater_regions(payload);
  for (std::size_t i = 0; i < regions.size(); ++i) {
    fuzz::require(regions[i].offset + regions[i].length <= payload.size());
    // The load address is present for Tipa regions and absent for the other kinds, checked in both
    // directions.
    fuzz::require(regions[i].first_load.has_value() == (regions[i].kind == formats::UpdaterRegionKind::Tipa));
    // Regions come in order of offset; equal offsets and overlaps pass this check.
    if (i > 0) fuzz::require(regions[i - 1].offset <= regions[i].offset);
  }
  return 0;
}
