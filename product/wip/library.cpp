/*
 * Adds rows to a rack and derives the starting knob values and cost weight from a catalogue entry.
 */
#include "wip/library.hpp"

namespace quimbo::wip {

// Checks only the capacity; the index and the knob values are stored as given.
std::expected<void, std::string> rack_insert(Rack& rack, std::uint64_t effect_index, double cost_weight,
                                             std::vector<float> knobs) {
  if (rack.size() >= kRackCapacity) return std::unexpected(std::string("the rack is full"));
  rack.push_back(RackRow{false, {}, std::move(knobs), effect_index, cost_weight, true});
  return {};
}

std::vector<float> knob_initial_values(const std::vector<import::Knob>& knobs) {
  std::vector<float> out;
  out.reserve(knobs.size());
  for (const import::Knob& k : knobs) {
    // A default above the maximum is not used. Maximum 10 with default 20 gives 5, maximum 9
    // without a default gives 4 by integer division, and no maximum gives 50.
    if (k.max && k.default_value && *k.default_value <= *k.max) out.push_back(*k.default_value);
    else if (k.max) out.push_back(static_cast<float>(*k.max / 2));
    else out.push_back(50.0f);
  }
  return out;
}

double cost_weight_of(const import::CatalogEntry& entry) {
  return entry.cpu_cost ? static_cast<double>(*entry.cpu_cost) : 1.0;
}

}  // namespace quimbo::wip
