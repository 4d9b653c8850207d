// What the host-service handlers of one engine share: the per-engine service counters. The
// engine creates a fresh, empty one; the service tables and the firmware-service runner keep
// their counters here.
#pragma once

#include <cstdint>
#include <map>

namespace quimbo::emu {

struct ServiceState {
  // Service calls that fell back to the host's own answer, by service number.
  std::map<std::uint32_t, std::uint64_t> fallbacks;
  // Firmware routines that answered, by service number (kept only when the emulator
  // configuration asks for it; the total is always kept).
  std::map<std::uint32_t, std::uint64_t> real_by_index;
  // Time-stamp ticks and calls of the profiled service calls.
  std::uint64_t profile_ticks = 0;
  std::uint64_t profile_calls = 0;
  std::uint64_t fallback_total = 0;
  std::uint64_t real_total = 0;
  std::uint64_t steps_total = 0;  // firmware steps run for this engine's services
  std::uint64_t run_ticks = 0;
  // Host calls answered for this engine (every entry of the host-call table counts).
  std::uint64_t host_calls = 0;
};

// The pedal-firmware machine of an engine. Engines hold an optional shared reference; nothing
// attaches one yet, so every engine runs without a firmware world.
struct FwWorld;

}  // namespace quimbo::emu
