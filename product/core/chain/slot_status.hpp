// How a slot's status follows from what happened while its effect was loaded: the init run,
// the knob materialisation, the switch-on, the firmware image and the build's compatibility
// rule. Kept apart from the loader so the rules can be read (and tested) on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/chain/rack.hpp"

namespace quimbo::core {

// The note of a clean load of an effect whose catalogue entry has no firmware image.
extern const char* const kNoFirmwareImageNote;

// What the load saw; error texts are the debug texts of the engine errors.
struct LoadOutcome {
  bool init_completed = false;
  std::uint64_t init_unimplemented_hits = 0;   // every hit of an unimplemented word in init
  std::uint64_t init_unimplemented_words = 0;  // distinct unimplemented words among them
  std::optional<std::string> knob_error;       // knob materialisation failed
  std::optional<std::string> onf_error;        // switching on failed
  bool has_firmware_image = false;
  // Left by the knob run: the labels of the handlers that failed, how many ran, and how many
  // state callbacks were rolled back.
  std::span<const std::string> failed_handlers;
  std::uint64_t handlers_run = 0;
  std::uint64_t callbacks_rolled_back = 0;
  std::optional<std::string> profile_reason;   // the build's compatibility rule, if any
};

// "{f} of {n} faulted ({first three labels}{, ...})", the counts with "knob handler(s)".
std::string knob_handler_note(std::span<const std::string> failed_labels, std::uint64_t handlers_run);

SlotStatus compose_slot_status(const LoadOutcome& outcome);

}  // namespace quimbo::core
