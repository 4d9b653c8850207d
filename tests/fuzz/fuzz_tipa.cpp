// parse_tipa and find_tipa_images, which must agree on an image at the start of the input.
#include "formats/tipa.hpp"
#include "firmware_samples.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quimbo;
  const fuzz::Buf bytes = fuzz::payload_from(data, size, fuzz::tipa_samples());
  const auto image = formats::parse_tipa(bytes);
  const auto found = formats::find_tipa_images(bytes);
  // Only the first hit is looked at, so an image at offset 0 has to be listed first.
  const bool at_start = !found.empty() && found[0].offset == 0;
  fuzz::require(at_start == image.has_value());
  for (const auto& t : found) fuzz::require(t.offset + t.length <= bytes.size());
  if (image) {
    // Image and trailer together account for the whole input.
    fuzz::require(image->image_length() + image->trailer.size() == bytes.size());
    // found[0] exists here, because the agreement check above ties a parsed image to a hit at 0.
    fuzz::require(found[0].length == image->image_length());
    fuzz::require(found[0].first_load == image->segments.at(0).load_address);
  }
  return 0;
}
