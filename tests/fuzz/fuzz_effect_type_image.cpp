// effect_type_image over the object the input parses into.
#include "formats/bitmap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto elf = quimbo::formats::parse_elf32({data, size});
  if (elf) (void)quimbo::formats::effect_type_image(*elf);
  return 0;
}
