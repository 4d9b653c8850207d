/*
 * Turns the record of one effect load into the status of its slot: muted or live, with an optional
 * text. compose_slot_status picks at most one main cause from an ordered chain, then appends the
 * knob-handler note and the compatibility reason through join. Those two additions never mute a
 * slot by themselves, so a live slot can still carry a text.
 */
#include "core/chain/slot_status.hpp"

#include <algorithm>

namespace quimbo::core {

const char* const kNoFirmwareImageNote =
    "no firmware image for this pedal: coefficient knobs (depth/rate/mix) will not respond. Re-import these "
    "effects from the Zoom updater .zip, which carries the image; a loose effect file does not.";

namespace {

void join(std::string& text, const std::string& more) {
  if (text.empty()) {
    text = more;
  } else {
    text += "; ";
    text += more;
  }
}

}  // namespace

std::string knob_handler_note(std::span<const std::string> failed_labels, std::uint64_t handlers_run) {
  std::string note = count_with_noun(failed_labels.size(), "knob handler", "knob handlers");
  note += " of ";
  note += count_with_noun(handlers_run, "knob handler", "knob handlers");
  note += " faulted (";
  // Caps the list at three labels: five failures give three names and then the ellipsis.
  const std::size_t shown = std::min<std::size_t>(failed_labels.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) note += ", ";
    note += failed_labels[i];
  }
  if (failed_labels.size() > 3) note += ", ...";
  note += ")";
  return note;
}

SlotStatus compose_slot_status(const LoadOutcome& o) {
  bool muted = false;
  std::string text;
  // The first match wins, so an init that ran out of budget hides a later knob error. The muting
  // cases must stay above the two live ones, or a missing footswitch handler could leave a failed
  // slot live.
  if (!o.init_completed) {
    muted = true;
    text = "muted: init did not complete (budget)";
  } else if (o.init_unimplemented_hits != 0) {
    muted = true;
    text = "muted: init hit " +
           count_with_noun(o.init_unimplemented_words, "unimplemented opcode", "unimplemented opcodes");
  } else if (o.knob_error) {
    muted = true;
    text = "muted: initial knob materialization failed (" + *o.knob_error + ")";
  } else if (o.onf_error) {
    text = "no footswitch handler (" + *o.onf_error + "): this slot renders whatever init left in its mix cell";
  } else if (!o.has_firmware_image) {
    text = kNoFirmwareImageNote;
  }
  if (!o.failed_handlers.empty() || o.callbacks_rolled_back != 0)
    join(text, knob_handler_note(o.failed_handlers, o.handlers_run));
  if (o.profile_reason) join(text, *o.profile_reason);

  if (muted) return SlotStatus::muted(std::move(text));
  if (text.empty()) return SlotStatus::live();
  return SlotStatus::live(std::move(text));
}

}  // namespace quimbo::core
