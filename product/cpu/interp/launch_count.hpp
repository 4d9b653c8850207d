// The count of SPLOOP launches the interpreter's loop buffer made on the calling thread: one per
// iteration launched while stepping (translated code's launches are not among them), taken only
// while counting is switched on for the process (a launch can come every cycle, so the loop
// buffer does not pay for the count unless a tool asks for it). The count only grows; a caller
// takes the difference across a span of stepping.
#pragma once

#include <cstdint>

namespace quimbo::cpu {

// Switches the count on or off for every thread (off at start).
void count_sploop_launches(bool on) noexcept;
uint64_t sploop_launches_on_thread() noexcept;
// Adds `n` launches, for stepping that was skipped over but counts as made (the harness's
// endless-loop watch).
void add_sploop_launches_on_thread(uint64_t n) noexcept;
// Puts the count back to `n`, after stepping on copies of a state (a planner's or a verifier's)
// that is not the program's.
void set_sploop_launches_on_thread(uint64_t n) noexcept;

}  // namespace quimbo::cpu
