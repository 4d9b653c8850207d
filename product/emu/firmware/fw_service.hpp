// Firmware routing of host services: a service whose answer the pedal firmware computes first
// tries the firmware's own routine on the engine's firmware world, and falls back to its host
// answer when that is not possible.
#pragma once

#include <cstdint>
#include <optional>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/engine/service_state.hpp"

namespace quimbo::emu {

// Runs firmware service INDEX (the service's number) on WORLD with the argument registers of
// CPU, leaving the routine's A4 in CPU. True when the firmware routine ran and returned ("real
// body"); false ("stub fallback") leaves CPU untouched, counts one fallback for INDEX and the
// caller computes its own answer. A null WORLD always gives false.
bool call_fw_service(FwWorld* world, cpu::CpuState& cpu, std::uint32_t index, ServiceState& state);

// The counters: a fallback for INDEX in STATE and in the calling thread's own record; a real
// body in STATE (by number only when the emulator configuration counts real bodies).
void count_fallback(ServiceState& state, std::uint32_t index);
void count_real_body(ServiceState& state, std::uint32_t index);

// The calling thread's own fallback record (fallbacks and fallback_total only).
const ServiceState& thread_fallbacks();

// Runs one firmware routine at ENTRY on WORLD with the registers of CALLER as its arguments,
// under a budget of 200,000 steps. True when it returned: CALLER's A4 then holds its A4 and the
// world's ret_a5 / ret_b4 its A5 and B4. A routine that loops, faults, branches to 0 or leaves
// the firmware's code gives false (with DIAGNOSE, a line on standard error says why).
bool run_fw_body(FwWorld& world, cpu::CpuState& caller, std::uint32_t entry, bool diagnose, ServiceState& state);

}  // namespace quimbo::emu

namespace quimbo::emu {

// The firmware route of the division that translated code calls directly (routed_divf): service
// 39 on the firmware world and with the service counters that the call harness published for
// this thread, computed on the thread's scratch processor state (a fresh one when that is in
// use). Nothing when the thread has no world or the routine does not return. attach_fw_world
// makes it the divide route of an engine with a world, which the harness installs per call.
std::optional<std::uint32_t> firmware_divide_route(std::uint32_t a, std::uint32_t b);

// A window service: firmware service NUMBER that also reads and writes LENGTH bytes of the
// module's memory from ADDRESS, copied into the firmware machine before the run and back after
// it. True when the routine ran and the window was copied back; false counts one fallback.
// The caller passes a window that does not run past 2^32.
bool run_window_service(FwWorld* world, cpu::CpuState& cpu, cpu::MemoryMap& memory, std::uint32_t number,
                        std::uint32_t address, std::uint32_t length, ServiceState& state);

}  // namespace quimbo::emu
