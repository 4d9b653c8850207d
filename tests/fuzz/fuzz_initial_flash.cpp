// parse_initial_flash_image over an image, and find_initial_flash_image over it behind a lead.
#include "formats/factory.hpp"
#include "firmware_samples.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quimbo;
  const fuzz::Buf bytes = fuzz::payload_from(data, size, fuzz::flash_samples());
  if (const auto image = formats::parse_initial_flash_image(bytes)) {
    for (const auto& p : image->patches) fuzz::require(p.unpacked.size() == image->record_len);
    // The parsed result has to carry the whole input unchanged.
    fuzz::require(image->image == bytes);
  }
  // 37 filler bytes put the image at an odd, nonzero offset, so the search cannot rely on a start
  // at 0.
  fuzz::Buf payload(37, 0x31);
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  if (const auto found = formats::find_initial_flash_image(payload)) {
    // Only the bounds are checked; a hit need not be at 37.
    fuzz::require(found->offset + found->image.image.size() <= payload.size());
  }
  return 0;
}
