// Firmware routing of host services: a service whose answer the pedal firmware computes first
// tries the firmware's own routine on the engine's firmware world, and falls back to its host
// answer when that is not possible.
#pragma once

#include <cstdint>

#include "cpu/state/cpu_state.hpp"
#include "emu/service_state.hpp"

namespace quimbo::emu {

// Runs firmware service INDEX (the service's slot number) on WORLD with the argument
// registers of CPU, writing its result registers back into CPU. True when the firmware routine
// ran and answered; false leaves CPU untouched and the caller uses its fallback. A null WORLD
// always gives false.
bool call_fw_service(FwWorld* world, cpu::CpuState& cpu, std::uint32_t index, ServiceState& state);

}  // namespace quimbo::emu
