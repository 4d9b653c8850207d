// The service census of a real module: runs its initialisation and switch-on (the on/off
// handler with "on", then the state routines it queued) in its effect world, with the context
// words of its flavour written, and counts per host service how often it was called and how
// often it fell back to the host's own answer because no firmware routine answered. A call
// through a service word that no table fills (an empty ZD2 slot, whose word holds its fill
// value) is listed by slot, never answered.
//
// This is a diagnostic run, not slot loading: knob words are zero, parameters at their neutral
// header, and no instance state is kept. A callback-table or ZDL header word that no table
// fills holds 0 in a real context, and a call through it would run whatever module code lies at
// address 0; the census stores a distinct unmapped address in each such word instead, so that
// a call through it lands there and is reported by its slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/effect/world.hpp"
#include "emu/services/services.hpp"

namespace quimbo::emu {

struct ServiceCallCount {
  std::string entry;  // the host-call entry's name
  ServiceId id;
  std::uint64_t calls = 0;
  std::uint64_t fallbacks = 0;  // calls answered by the host because no firmware routine did
};

// A service the tables do not answer: module code read the service word of a slot that no
// table fills (a callback-table word of no state callback, a ZDL header word of no service, an
// empty ZD2 slot), or went to an empty ZD2 slot's fill value (a call through that word).
struct UnknownServiceCall {
  ServiceTable table = ServiceTable::State;
  std::uint32_t number = 0;   // callback slot, ZDL word number, or ZD2 byte offset
  std::uint32_t address = 0;  // the word read, or the address called
  bool called = false;        // a call through the word, not only a read of it
  std::string phase;          // "init", "on" or "state routine"
};

// The service words that no table fills, for LAYOUT: where they are and the unmapped address
// the census stores in them (an empty ZD2 slot keeps its fill value, which is already one).
struct UnboundServiceWord {
  ServiceTable table = ServiceTable::State;
  std::uint32_t number = 0;
  std::uint32_t address = 0;
  std::uint32_t trap = 0;
};
std::vector<UnboundServiceWord> unbound_service_words(const FlavourLayout& layout);

struct ServiceCensus {
  std::vector<ServiceCallCount> calls;  // services called at least once, in table order
  std::vector<UnknownServiceCall> unknown;  // calls and reads, in the order found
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
