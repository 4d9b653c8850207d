// Loading one effect of the library into a slot: the build's compatibility profile, the effect
// file and its companion module, the pedal's firmware body, the engine and the effect world,
// the effect instance with the row's knob values, init under the cycle budget, the slot's
// firmware world, knob materialisation, the tap-mute-open functions and switch-on. An effect
// that loads but does not come up cleanly is no error: its status says how far it came.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/chain/rack.hpp"
#include "import/catalog.hpp"

namespace quimbo::core {

// Where the time of one load went, in seconds: reading the files and building the module image,
// engine and world; the effect's init; knob materialisation, tap-mute-open and switch-on.
struct LoadTimings {
  double build = 0.0;
  double init = 0.0;
  double switch_on = 0.0;
};

// Errors: "read {path}: {os error}", "firmware {path}: {error}", "load {name}: {engine error}",
// "world {name}: {engine error}" (engine errors in their debug form), or the damage message of
// the compatibility table when `config.use_compat` is set and the table is damaged. Only the
// calling thread is used; the slot belongs to the caller afterwards.
std::expected<LoadedSlot, std::string> load_effect_slot(std::uint64_t effect_index,
                                                        const import::CatalogEntry& entry,
                                                        std::span<const float> knobs,
                                                        const LoadConfig& config);

// The same load, reporting where its time went.
std::expected<LoadedSlot, std::string> load_effect_slot_timed(std::uint64_t effect_index,
                                                              const import::CatalogEntry& entry,
                                                              std::span<const float> knobs,
                                                              const LoadConfig& config, LoadTimings& timings);

// The knob values a catalogue entry starts with: each knob's default (0 without one).
std::vector<float> default_knob_values(const import::CatalogEntry& entry);

}  // namespace quimbo::core
