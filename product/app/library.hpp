// The patch rows and the effect library the application edits and plays.
//
// RackRow and rack_insert stand in for the effect chain's own rack until the chain library
// arrives: the fields, their order and their meaning are the chain's, so swapping this header's
// definitions for the chain's is a change of names only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "formats/model.hpp"
#include "import/catalog.hpp"
#include "import/pool/presets.hpp"
#include "import/pool/records.hpp"

namespace quimbo::app {

inline constexpr std::size_t kRackCapacity = 6;

// One effect row of the patch: status (live with an optional note, or muted with a reason),
// knob values in the catalogue entry's knob order, the catalogue index (which may lie outside
// the current catalogue), the processing weight and the on/off switch.
struct RackRow {
  bool muted = false;
  std::string note;
  std::vector<float> knobs;
  std::uint64_t effect_index = 0;
  double cost_weight = 1.0;
  bool enabled = true;
  bool operator==(const RackRow&) const = default;
};
using Rack = std::vector<RackRow>;

// Appends a live, enabled row; "the rack is full" with six rows present.
std::expected<void, std::string> rack_insert(Rack& rack, std::uint64_t effect_index, double cost_weight,
                                             std::vector<float> knobs);

// The installed library: the pool's catalogue (a RackRow's index points into it) and the factory
// presets collected from the pool's patch banks.
struct Library {
  std::vector<import::CatalogEntry> catalog;
  std::vector<import::FactoryPreset> presets;
};

// The library of a pool: its catalogue and every factory preset of its banks.
Library library_of_pool(import::Pool pool);

// One starting value per knob: the default when it has a maximum and a default not above it,
// else half the maximum rounded down, else 50.
using import::knob_initial_values;

// The entry's processing cost as a row weight, 1.0 when it has none.
double cost_weight_of(const import::CatalogEntry& entry);

}  // namespace quimbo::app
