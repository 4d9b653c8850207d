// The effect-type image descriptor of an effect module: the data named by a symbol
// "effectTypeImageInfo" (optionally followed by digits), read through the load segments.
#pragma once

#include <cstdint>

#include "formats/elf.hpp"
#include "formats/error.hpp"

namespace quimbo::formats {

struct EffectTypeImage {
  std::uint32_t entry_count = 0;  // the descriptor's word at +32, as stored
  std::uint32_t entries = 0;      // min(entry_count, 11)
};

FormatResult<EffectTypeImage> effect_type_image(const ElfFile& elf);

}  // namespace quimbo::formats
