// The status a load ends with, from what the load saw: each rule, the order between them, and
// the notes joined on.
#include <gtest/gtest.h>

#include <vector>

#include "core/chain/slot_status.hpp"

namespace quimbo::core {
namespace {

const std::string kNoFw = kNoFirmwareImageNote;

// Each case pairs a LoadOutcome with the exact status wanted from compose_slot_status. push_back
// copies the outcome, so a block can go on changing its `o` for the next case without touching the
// ones already stored.
TEST(SlotStatus, RulesInOrderAndNotesJoined) {
  const std::vector<std::string> two = {"Fx_A_edit", "Fx_B_edit"};
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  struct Case {
    const char* what;
    LoadOutcome in;
    SlotStatus want;
  };
  // Starting point for most cases: init finished and an image present, so a case's status comes
  // only from the fields it changes itself.
  const auto clean = [] {
    LoadOutcome o;
    o.init_completed = true;
    o.has_firmware_image = true;
    return o;
  };
  std::vector<Case> cases;
  cases.push_back({"clean with image", clean(), SlotStatus::live()});
  {
    LoadOutcome o = clean();
    o.has_firmware_image = false;
    cases.push_back({"no image", o, SlotStatus::live(kNoFw)});
    o.profile_reason = "rule reason";
    cases.push_back({"no image, profile", o, SlotStatus::live(kNoFw + "; rule reason")});
  }
  {
    LoadOutcome o = clean();
    o.profile_reason = "rule reason";
    cases.push_back({"profile alone", o, SlotStatus::live("rule reason")});
  }
  {
    // A spent budget outranks everything, even unimplemented hits and a failed knob run.
    LoadOutcome o;
    // Starts from a plain LoadOutcome, not clean(), so init_completed is never set. The hits and
    // the knob error would each give a muted text of their own, yet neither shows up in the
    // result.
    o.init_unimplemented_hits = 4;
    o.init_unimplemented_words = 2;
    o.knob_error = "Budget(2000000)";
    cases.push_back({"budget", o, SlotStatus::muted("muted: init did not complete (budget)")});
  }
  // The text counts distinct words, not hits: 5 hits on 1 word read "1 unimplemented opcode", in
  // the singular. The same string serves as label and expected text.
  for (auto [hits, words, text] : {std::tuple{5u, 1u, "muted: init hit 1 unimplemented opcode"},
                                   std::tuple{2u, 2u, "muted: init hit 2 unimplemented opcodes"}}) {
    LoadOutcome o = clean();
    o.init_unimplemented_hits = hits;
    o.init_unimplemented_words = words;
    cases.push_back({text, o, SlotStatus::muted(text)});
  }
  {
    LoadOutcome o = clean();
    o.knob_error = "Cpu(Mem { addr: 16, detail: \"unmapped\" })";
    o.onf_error = "Budget(10)";  // not reached: switch-on only follows a clean knob run
    cases.push_back({"knobs", o,
                     SlotStatus::muted("muted: initial knob materialization failed (Cpu(Mem { addr: 16, detail: "
                                       "\"unmapped\" }))")});
  }
  {
    // Unlike a failed knob run, a failed switch-on leaves the slot Live and only adds a note
    // quoting the error.
    LoadOutcome o = clean();
    o.onf_error = "Elf(\"no dll descriptor table: no `_onf` to dispatch\")";
    cases.push_back({"footswitch", o,
                     SlotStatus::live("no footswitch handler (Elf(\"no dll descriptor table: no `_onf` to dispatch\")): "
                                      "this slot renders whatever init left in its mix cell")});
  }
  {
    LoadOutcome o = clean();
    o.failed_handlers = two;
    o.handlers_run = 5;
    cases.push_back({"two of five", o,
                     SlotStatus::live("2 knob handlers of 5 knob handlers faulted (Fx_A_edit, Fx_B_edit)")});
    // handlers_run is still 5 from the case before, hence "5 of 5". Only the first three names are
    // spelled out, then "...". The notes join in a fixed order: image, handlers, profile reason.
    o.failed_handlers = five;
    o.has_firmware_image = false;
    o.profile_reason = "why";
    cases.push_back({"five, no image, profile", o,
                     SlotStatus::live(kNoFw + "; 5 knob handlers of 5 knob handlers faulted (a, b, c, ...); why")});
  }
  {
    // Only a rolled-back state callback: the note with empty brackets, joined onto a reason.
    LoadOutcome o = clean();
    // failed_handlers stays empty, so the rollback alone brings the note in, with a count of 0 and
    // no names.
    o.callbacks_rolled_back = 1;
    o.handlers_run = 1;
    o.knob_error = "Budget(7)";
    cases.push_back({"rolled back", o,
                     SlotStatus::muted("muted: initial knob materialization failed (Budget(7)); "
                                       "0 knob handlers of 1 knob handler faulted ()")});
  }
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and `what` names the
  // one that failed.
  for (const Case& c : cases) EXPECT_EQ(compose_slot_status(c.in), c.want) << c.what;
}

}  // namespace
}  // namespace quimbo::core
