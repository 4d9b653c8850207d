// Loading one effect file, ZDL or ZD2, into its catalogue entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "formats/dll.hpp"
#include "import/catalog.hpp"

namespace quimbo::import {

// Zd2 for bytes that begin with "ZDLF", Zdl for everything else.
EffectFormat effect_format_of(std::span<const std::uint8_t> bytes);

// Reads an effect module into a CatalogEntry with one Knob per user-visible knob. PATH is only
// copied (and names the effect when the module names none). Nothing is returned when the bytes
// are not a readable ZDL or ZD2 module; the caller words the message. The fields that only the
// pool knows (also_at, also_ids, models, library, world) are left empty.
std::optional<CatalogEntry> load_effect_file(std::string_view path,
                                             std::span<const std::uint8_t> bytes);

// The knob of a ZD2 descriptor entry at 0-based INDEX of an effect with EFFECT_ID, with the
// fixed display corrections of particular effects applied.
Knob knob_from_descriptor(const formats::DllKnob& knob, std::size_t index, std::uint32_t effect_id);
// The knob of a ZDL census record at 0-based INDEX.
Knob knob_from_summary(const formats::KnobSummary& knob, std::size_t index);

// The category of a ZDL header's category code (the big-endian word at 0x42); None for codes
// that name no category.
Category zdl_category(std::uint16_t category_code);

// The last component of PATH without the text from its last dot on; "" when the path has no
// last component. Bytes that are not UTF-8 become U+FFFD.
std::string file_stem(std::string_view path);

}  // namespace quimbo::import
