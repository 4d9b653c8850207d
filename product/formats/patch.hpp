// A factory patch of the ZDL-era pedals: one record of the initial-flash patch bank, with its
// slots decoded. These are serialized records of the effect pool (field names are its keys).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/bytes.hpp"

namespace quimbo::formats {

// Where the parts of a patch record lie.
struct PatchLayout {
  std::optional<std::size_t> volume_offset;
  std::size_t unpacked_len = 0;  // the record length
  std::size_t slot_count = 0;
  std::size_t name_offset = 0;

  bool operator==(const PatchLayout&) const = default;
};

// One effect slot of a patch (18 bytes in the record).
struct SlotState {
  std::uint8_t family = 0;
  std::uint32_t effect_id = 0;
  std::uint32_t full_effect_id = 0;  // effect_id with bit 30 from bit 7 of slot byte 6
  bool on = false;
  std::array<std::uint8_t, 14> raw_params{};  // slot bytes 4..17
  std::array<std::uint8_t, 18> raw_slot{};    // slot bytes 0..17
  bool wide_params = false;                   // the record is 112 bytes long

  bool operator==(const SlotState&) const = default;
};

struct Patch {
  std::string name;
  std::vector<SlotState> slots;  // one per slot of the layout
  std::vector<std::uint8_t> unpacked;  // the record's bytes
  PatchLayout layout;

  bool operator==(const Patch&) const = default;
};

inline constexpr std::size_t kSlotBytes = 18;
inline constexpr std::size_t kPatchNameBytes = 10;

// Decodes one 18-byte slot of a record of RECORD_LEN bytes.
SlotState decode_slot(Bytes slot18, std::size_t record_len);

// Reads one patch record (RECORD holds exactly layout.unpacked_len bytes). A slot that does not
// fit in the record decodes as all zeros.
Patch read_patch_record(Bytes record, const PatchLayout& layout);

}  // namespace quimbo::formats
