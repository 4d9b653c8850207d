/*
 * Guards the rack's capacity when rows are added, and builds the library by taking the pool over
 * and moving its parts out.
 */
#include "app/library.hpp"

namespace quimbo::app {

std::expected<void, std::string> rack_insert(Rack& rack, std::uint64_t effect_index, double cost_weight,
                                             std::vector<float> knobs) {
  // Tested before the push, so a refusal leaves the rack unchanged. effect_index is not checked
  // here.
  if (rack.size() >= kRackCapacity) return std::unexpected(std::string("the rack is full"));
  rack.push_back(RackRow{false, {}, std::move(knobs), effect_index, cost_weight, true});
  return {};
}

Library library_of_pool(import::Pool pool) {
  import::CollectedPresets collected = import::collect_factory_patches(std::move(pool));
  return Library{std::move(collected.catalog.entries), std::move(collected.presets)};
}

double cost_weight_of(const import::CatalogEntry& entry) {
  return entry.cpu_cost ? static_cast<double>(*entry.cpu_cost) : 1.0;
}

}  // namespace quimbo::app
