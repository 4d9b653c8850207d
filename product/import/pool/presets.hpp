// The factory presets of a pool: every patch of every bank with its effects looked up in the
// catalogue and its stored settings unpacked into one value per knob. The catalogue is kept; the
// banks, worlds and problem texts end here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "import/pool/records.hpp"

namespace quimbo::import {

// One effect of a preset, ready for the effect chain.
struct PresetRow {
  std::vector<float> knobs;      // one per knob of the catalogue effect
  std::uint16_t effect_index = 0;  // in the catalogue
  double cost_weight = 1.0;      // the effect's cost widened, 1.0 without one
  bool enabled = false;          // the slot's on flag

  bool operator==(const PresetRow&) const = default;
};

struct FactoryPreset {
  std::string name;              // "Patch {k + 1}" when the stored name is blank
  std::vector<PresetRow> rack;   // one to six rows, in slot order
  std::uint16_t bank = 0;        // position in the pool's bank list
  std::uint16_t patch = 0;       // position in its bank, dropped records counted
  std::uint8_t zd2 = 0;          // the bank model's ZD2-era flag
  Model model = Model::G1on;
  std::uint8_t volume = 100;     // 0..127
};

// One decoded slot before it becomes a row.
struct DecodedSlot {
  std::vector<float> knobs;
  std::size_t effect_index = 0;
  bool on = false;
};

inline constexpr std::size_t kMaxRackRows = 6;

// The value each knob starts at.
std::vector<float> knob_initial_values(const std::vector<Knob>& knobs);

// The slots of a ZDL-era patch whose effect the catalogue holds: matched by (family, id) against
// an entry's own ZDL identity and its further identities, an entry for MODEL preferred.
std::vector<DecodedSlot> zdl_patch_knob_values(const std::vector<SlotState>& slots, const Catalog& catalog, Model model);

struct DecodedZd2Patch {
  std::string name;
  std::uint8_t volume = 100;
  std::vector<DecodedSlot> slots;
};
// One ZD2 patch record: its effects matched by ZD2 id.
DecodedZd2Patch decode_zd2_patch(std::span<const std::uint8_t> record, const Catalog& catalog);

struct CollectedPresets {
  Catalog catalog;
  std::vector<FactoryPreset> presets;
};

// Every preset of every bank, banks in pool order and patches in bank order. Positions past
// what 16 bits can name are not offered (the pool never holds more).
CollectedPresets collect_factory_patches(Pool pool);

}  // namespace quimbo::import
