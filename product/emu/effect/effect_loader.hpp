// Opening one effect module as a running instance, the way slot loading brings up an effect
// without a compatibility profile or a firmware image: engine and world, services bound, the
// instance with its knob values, init under the handler budget, knob materialisation, the
// tap-mute-open functions and switch-on, and the status these leave (Live with a note, or Muted
// with a reason). Tools, tests and benchmarks use it to run real effects.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu/effect/instance.hpp"
#include "emu/firmware/fw_body.hpp"

namespace quimbo::emu {

enum class EffectStatus : std::uint8_t { Live, Muted };

// How many times each host-call entry was answered, by entry index.
using HostCallCounts = std::vector<std::uint64_t>;

struct OpenOptions {
  // Raw knob values by knob index, applied over the defaults.
  std::vector<std::pair<std::size_t, float>> knobs;
  bool switch_on = true;
  std::optional<std::uint32_t> tempo_bpm;  // 1..999
  std::uint64_t cycle_budget = kHandlerBudget;
  // The pedal's prepared firmware (load_fw_body): its world is attached after init, before the
  // knob handlers, so that the coefficient services run the firmware's own routines.
  std::shared_ptr<const FwBody> firmware;
};

struct OpenedEffect {
  EffectInstance instance;
  std::optional<formats::DllTable> table{};
  std::size_t knob_count = 0;  // the table's knobs after trimming the dummy ones
  EffectStatus status = EffectStatus::Live;
  std::string text{};          // the note (Live, may be empty) or the reason (Muted)
  bool init_completed = false;
  std::uint64_t init_cycles = 0;
  std::uint64_t init_unimplemented_hits = 0;
  std::map<std::uint32_t, std::uint64_t> unimplemented{};  // words met in init, handlers and switch-on
  std::shared_ptr<HostCallCounts> host_call_counts{};      // counted since the engine was built
};

// The instance of a module before init: engine, world, services bound (counted), entry points,
// the cabinet chunk of a ZDL module. Fails with the first error of building them.
struct BuiltInstance {
  EffectInstance instance;
  std::optional<formats::DllTable> table;
  std::shared_ptr<HostCallCounts> host_call_counts;
};
EngineResult<BuiltInstance> build_instance(formats::Bytes module, const LibraryImage* library);

// Fails only where slot loading fails: building the engine or world, no audio entry, an init
// that stops with an error other than an exhausted budget, or a firmware world that cannot be
// attached.
EngineResult<OpenedEffect> open_effect_instance(formats::Bytes module, const LibraryImage* library,
                                                const OpenOptions& options);

// The host-call entries that COUNTS saw called, in table order: the service's number where it
// is a service ("state16", "zdl39", "zd2_0x8c": its callback slot, ZDL word or ZD2 offset),
// else the entry's name (the run-time helpers).
std::vector<std::string> called_host_calls(const Engine& engine, const HostCallCounts& counts, Flavour flavour);

// The note of a clean load without a firmware image.
extern const char* const kNoFirmwareNote;

}  // namespace quimbo::emu
