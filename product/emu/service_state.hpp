// What the host-service handlers of one engine share: the per-engine service counters. The
// engine creates a fresh, empty one; the service tables and the firmware-service runner keep
// their counters here.
#pragma once

#include <cstdint>

namespace quimbo::emu {

struct ServiceState {
  // Host calls answered for this engine (every entry of the host-call table counts).
  std::uint64_t host_calls = 0;
};

// The pedal-firmware machine of an engine. Engines hold an optional shared reference; nothing
// attaches one yet, so every engine runs without a firmware world.
struct FwWorld;

}  // namespace quimbo::emu
