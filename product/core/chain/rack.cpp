/*
 * Prepares the rows and loaded slots a chain is built from and keeps their limits: rows per rack,
 * knob ranges and the fixed knob array. The functions hold no state of their own. A row and its
 * running part are filled together from one status, so their on/off flags start out in agreement.
 */
#include "core/chain/rack.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quimbo::core {

std::expected<void, std::string> rack_insert(Rack& rack, std::uint64_t effect_index,
                                             double cost_weight, std::vector<float> knobs) {
  if (rack.rows.size() >= kRackCapacity) return std::unexpected(std::string("the rack is full"));
  RackRow& row = rack.rows.emplace_back();  // Live without a note, enabled
  row.knobs = std::move(knobs);
  row.effect_index = effect_index;
  row.cost_weight = cost_weight;
  return {};
}

double entry_cost_weight(const import::CatalogEntry& entry) {
  return entry.cpu_cost ? static_cast<double>(*entry.cpu_cost) : 1.0;
}

void clamp_knobs(std::span<float> values, std::span<const import::Knob> knobs) {
  const std::size_t n = std::min(values.size(), knobs.size());
  for (std::size_t i = 0; i < n; ++i) {
    const import::Knob& knob = knobs[i];
    const float fallback = knob.default_value ? static_cast<float>(*knob.default_value) : 0.0f;
    float& v = values[i];
    // NaN has to be caught first, because its comparisons are all false and std::clamp would
    // return it unchanged.
    if (std::isnan(v)) {
      v = fallback;
    } else if (knob.max) {
      // With a max of 10, positive infinity becomes 10 and negative infinity 0, so only knobs
      // without a max need the infinity test below.
      v = std::clamp(v, 0.0f, static_cast<float>(*knob.max));
    } else if (std::isinf(v)) {
      v = fallback;
    } else if (v < 0.0f) {
      v = 0.0f;
    }
  }
}

LoadedSlot make_loaded_slot(std::uint64_t effect_index, double cost_weight,
                            std::span<const float> knobs, SlotStatus status,
                            std::unique_ptr<SlotEffect> instance, bool switch_on_ok) {
  LoadedSlot slot;
  // Read before the status is moved into the row, since the body's flags need it afterwards.
  const bool live = status.is_live();
  slot.row = RackRow{std::move(status), std::vector<float>(knobs.begin(), knobs.end()),
                     effect_index, cost_weight, live};
  SlotBody& body = slot.body;
  body.instance = std::move(instance);
  // This capped count is also the copy length below; an uncapped one would run past the body's
  // array.
  body.knob_count = std::min<std::uint64_t>(knobs.size(), kMaxKnobs);
  std::copy_n(knobs.begin(), body.knob_count, body.knob_values.begin());
  body.param_max = 1.0f;
  body.live = live;
  body.footswitch_failed = false;
  // A live slot whose switch-on failed has this false while switched_on is still true; a muted
  // slot has both false.
  body.footswitch_ok = live && switch_on_ok;
  body.switched_on = live;
  return slot;
}

std::string count_with_noun(std::uint64_t n, std::string_view singular, std::string_view plural) {
  // The largest 64-bit count has 20 digits, so with the space and the terminator 22 bytes are
  // used.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%llu ", static_cast<unsigned long long>(n));
  std::string out(digits);
  out += n == 1 ? singular : plural;
  return out;
}

}  // namespace quimbo::core
