/*
 * Splits a patch record into its name and its 18-byte slots, which lie back to back from byte 0.
 * The layout supplies the name position and the slot count, while the record's own length decides
 * which slots fit and whether parameters are wide. Raw bytes are kept beside the decoded fields
 * for later parameter and volume decoding.
 */
#include "formats/patch.hpp"

#include <algorithm>

#include "formats/text.hpp"

namespace quimbo::formats {

SlotState decode_slot(Bytes s, std::size_t record_len) {
  SlotState slot;
  slot.on = (s[0] & 0x01) != 0;
  // S must hold at least 18 bytes. The id leaves gaps between its parts: s[0] = 0x05, s[1] = 0x02
  // and s[3] = 0x03 give 0x40000 | 0x200 | 0x03 = 0x40203, with the slot on.
  slot.effect_id = (static_cast<std::uint32_t>(s[0] >> 1) << 17) | (static_cast<std::uint32_t>(s[1] & 0x7F) << 8) |
                   static_cast<std::uint32_t>(s[3] & 0x1F);
  slot.full_effect_id = slot.effect_id | (static_cast<std::uint32_t>(s[6] >> 7) << 30);
  slot.family = static_cast<std::uint8_t>(s[2] >> 1);
  std::copy(s.begin() + 4, s.begin() + kSlotBytes, slot.raw_params.begin());
  std::copy(s.begin(), s.begin() + kSlotBytes, slot.raw_slot.begin());
  slot.wide_params = record_len == 112;
  return slot;
}

Patch read_patch_record(Bytes record, const PatchLayout& layout) {
  Patch patch;
  patch.unpacked.assign(record.begin(), record.end());
  patch.layout = layout;
  const std::size_t len = record.size();

  // The name: up to the first zero byte, at most 10 bytes and never past the record, each
  // unprintable byte read as a space, trailing blanks dropped.
  if (layout.name_offset < len) {
    const std::size_t end = std::min(len, layout.name_offset + kPatchNameBytes);
    for (std::size_t i = layout.name_offset; i < end && record[i] != 0; ++i) {
      const std::uint8_t c = record[i];
      patch.name.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : ' ');
    }
    patch.name = trim_white_space_end(patch.name);
  }

  patch.slots.reserve(layout.slot_count);
  for (std::size_t k = 0; k < layout.slot_count; ++k) {
    const std::size_t at = k * kSlotBytes;
    if (at + kSlotBytes <= len) {
      patch.slots.push_back(decode_slot(record.subspan(at, kSlotBytes), len));
    } else {
      // A placeholder keeps slots[k] matching slot k of the layout.
      SlotState empty;
      empty.wide_params = len == 112;
      patch.slots.push_back(empty);
    }
  }
  return patch;
}

}  // namespace quimbo::formats
