// The service census of a real module: runs its initialisation and switch-on (the on/off
// handler with "on", then the state routines it queued) in its effect world, with the context
// words of its flavour written, and counts per host service how often it was called and how
// often it fell back to the host's own answer because no firmware routine answered. A call
// through a service word that no table fills (an empty ZD2 slot, whose word holds its fill
// value) is listed by slot, never answered.
//
// This is a diagnostic run, not slot loading: knob words are zero, parameters at their neutral
// header, and no instance state is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/services.hpp"
#include "emu/world.hpp"

namespace quimbo::emu {

struct ServiceCallCount {
  std::string entry;  // the host-call entry's name
  ServiceId id;
  std::uint64_t calls = 0;
  std::uint64_t fallbacks = 0;  // calls answered by the host because no firmware routine did
};

// A call the tables do not answer: the address module code went to, and the empty ZD2 slot
// (byte offset) whose fill value that is.
struct UnknownServiceCall {
  std::uint32_t address = 0;
  std::uint32_t slot_offset = 0;
  std::string phase;  // "init", "on" or "state routine"
};

struct ServiceCensus {
  std::vector<ServiceCallCount> calls;  // services called at least once, in table order
  std::vector<UnknownServiceCall> unknown;
  std::optional<std::string> init_error;  // the init call's error text
  std::optional<std::string> on_error;    // the switch-on's error text
  bool has_init = false;
  bool has_onf = false;
  std::uint64_t state_routines = 0;  // queued state routines that were run
};

// Runs the census on WORLD (built by build_effect_world, not yet run). The world's engine is
// changed: it is the engine after init and switch-on.
ServiceCensus census_services(EffectWorld& world);

}  // namespace quimbo::emu
