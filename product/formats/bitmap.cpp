/*
 * Finds the first symbol whose name fits the descriptor pattern and reads four of its words
 * through the load segments, keeping the last one as the entry count.
 */
#include "formats/bitmap.hpp"

#include <algorithm>
#include <string_view>

#include "formats/text.hpp"

namespace quimbo::formats {

namespace {

// "effectTypeImageInfo" followed by nothing or by ASCII digits only.
bool is_descriptor_symbol(std::string_view name) {
  constexpr std::string_view kStem = "effectTypeImageInfo";
  if (!name.starts_with(kStem)) return false;
  return std::all_of(name.begin() + kStem.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

FormatResult<EffectTypeImage> effect_type_image(const ElfFile& elf) {
  const auto sym = std::find_if(elf.symbols.begin(), elf.symbols.end(),
                                [](const ElfSymbol& s) { return is_descriptor_symbol(s.name); });
  if (sym == elf.symbols.end()) return parse_error("no effectTypeImageInfo symbol");
  std::uint32_t count = 0;
  // All four words must be mapped, though each overwrites the one before: the value left in count
  // is the word at +32.
  for (std::uint32_t offset : {20u, 24u, 28u, 32u}) {
    const auto word = read_runtime_u32(elf.segments, sym->value + offset);
    if (!word) return parse_error("descriptor +" + hex(offset) + " unmapped");
    count = *word;
  }
  // A stored count of 40 gives entry_count 40 and entries 11.
  return EffectTypeImage{count, std::min<std::uint32_t>(count, 11)};
}

}  // namespace quimbo::formats
