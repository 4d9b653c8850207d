// Turning stored factory patches into knob values: the nine packed parameters of a ZDL-era
// slot, the knob bit fields, on flags and volume of a ZD2 patch record, and the value a knob
// starts at. The effect lookup and the rack rows are the pool's (import/pool/presets).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/bytes.hpp"
#include "formats/patch.hpp"

namespace quimbo::formats {

// The value a knob starts at: 50 without a maximum; with maximum M its default D when D <= M,
// else M / 2.
float knob_initial_value(std::optional<std::uint16_t> max, std::optional<std::uint16_t> default_value);

// The raw values P0..P8 packed into a ZDL-era slot's 18 bytes (wider fields in 112-byte records).
std::array<std::uint16_t, 9> zdl_slot_params(const SlotState& slot);

// Knob value of raw parameter RAW: masked to the bit length of MAX; a masked value above MAX
// keeps the raw value as stored (the rack clamps it when it loads the preset).
float zdl_knob_value(std::uint16_t raw, std::optional<std::uint16_t> max);

// The patch volume: the low 7 bits of the byte at the layout's volume offset, 100 without one.
std::uint8_t zdl_patch_volume(const Patch& patch);

// What a ZD2 patch record holds for its presets.
struct Zd2PatchSettings {
  std::string name;
  std::uint8_t volume = 100;
  std::vector<std::uint32_t> effect_ids;            // 0 marks an empty slot
  std::vector<std::array<std::uint8_t, 24>> edtb;   // one entry per effect id; empty when unusable
};

inline constexpr std::size_t kZd2EffectEntryBytes = 24;

// Reads one PTCF record; nothing when it does not parse.
std::optional<Zd2PatchSettings> read_zd2_patch_settings(Bytes record);

// Knob J's bit field in an effect's settings entry, as wide as the bit length of max(MAX, 1):
// from bit 30 + 12 J for the first six knobs, 50 + 8 J after. Nothing when the field would run
// past the entry's 192 bits.
std::optional<std::uint32_t> zd2_knob_field(const std::array<std::uint8_t, 24>& entry, std::size_t j,
                                            std::uint16_t max);

}  // namespace quimbo::formats
