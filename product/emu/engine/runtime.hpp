// Host calls: the table of routines that effect-module code reaches through 32-byte stubs at
// 0xFFFFE000 (the C6000 run-time helpers and, bound later, the host services), the context every
// handler gets, and dispatch.
//
// Module code reaches a routine by branching to its stub; the call harness sees the pc inside
// the stub window (or at a module's own copy of a run-time helper) and calls the handler on the
// host instead of running guest code. Handlers follow the C6000 calling convention: arguments
// in A4, B4, A6, B6, A8, B8, A10, B10, A12, B12; a 32-bit result in A4; a 64-bit value in A5:A4
// (A4 the low word). Handlers never fail: a guest-memory fault makes them skip the word or fall
// back to their stated value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/engine/service_state.hpp"

namespace quimbo::emu {

// The stub window: one 32-byte stub per host-call entry, from this address up.
inline constexpr std::uint32_t kStubBase = 0xFFFFE000;
inline constexpr std::uint32_t kStubSize = 32;
constexpr std::uint32_t stub_address(std::size_t index) {
  return kStubBase + kStubSize * static_cast<std::uint32_t>(index);
}

// The knob state of an engine, which handlers read through their context.
struct KnobState {
  std::uint64_t knob_count = 0;  // knob words of the running effect
  std::uint8_t onf = 1;          // on/off value reported while on/off code runs
};

// What the harness hands every handler, built for each host call.
struct HostContext {
  ServiceState& service_state;
  FwWorld* fw_world;  // the engine's firmware world; null when none is attached
  KnobState& knob_state;
  std::uint32_t tempo_bpm;
  // Steps of the call's budget still left when the handler was entered, and the steps the
  // handler charges on top of the one every host call counts (long copies and fills). The
  // harness adds `charged` to the call's step count.
  std::uint64_t budget_left = 0;
  std::uint64_t charged = 0;
};

// A host routine. It reads and writes the register file directly and touches guest memory only
// through the memory map.
using HostHandler = std::function<void(cpu::CpuState&, cpu::MemoryMap&, HostContext&)>;

// One host-call table entry. Entries never move, so a stub address stays valid for the
// engine's life.
struct RtsNative {
  std::string name;
  HostHandler handler;
  std::uint32_t stub = 0;
  bool rts_helper = false;  // a C6000 run-time helper (is_rts_helper_name)
};

// The table in stub order and its version (+1 per binding).
struct HostCallTable {
  std::vector<RtsNative> entries;
  std::uint64_t version = 1;
};

// The call-stub entries: their real target is in B31.
inline constexpr std::string_view kCallStub = "__call_stub";
inline constexpr std::string_view kAbiCallStub = "__c6xabi_call_stub";
inline constexpr std::size_t kRtsNativeCount = 15;

// True exactly for the division, remainder and memcpy helpers of the C6000 run-time library.
bool is_rts_helper_name(std::string_view name);
inline bool is_call_stub_name(std::string_view name) { return name == kCallStub || name == kAbiCallStub; }

// Replaces the handler of the entry named NAME (stub and flag stay) or appends a new entry;
// either way the version grows by 1.
void bind_host_call(HostCallTable& table, std::string_view name, HostHandler handler);

// The 15 run-time natives (division, remainder, memcpy, the two call stubs); version 16.
HostCallTable build_rts_native_table();

// The stub of the first entry named NAME.
std::optional<std::uint32_t> host_call_address(const HostCallTable& table, std::string_view name);

// The entry whose stub holds PC: index (pc - base) / 32 when that entry covers it, otherwise the
// first entry that does; none outside the table's window.
std::optional<std::size_t> host_call_index_at(const HostCallTable& table, std::uint32_t pc);

// Runs entry INDEX. A call stub runs the entry whose stub holds B31 (A4 = 0 when none does, or
// when that entry is itself a call stub).
void dispatch_host_call(const HostCallTable& table, std::size_t index, cpu::CpuState& cpu,
                        cpu::MemoryMap& memory, HostContext& ctx);

// Bounded guest copy and fill for the natives and services: they run only through bytes that
// are mapped (an unmapped byte ends the run, also in lenient mode, so a count taken from module
// code can never run past the mappings it starts in), through the memory map's ordinary writes,
// and charge one step per 32 bytes beyond the first 32 to CTX. Both return the bytes done.
std::uint64_t guest_copy(cpu::MemoryMap& memory, std::uint32_t dst, std::uint32_t src, std::uint32_t count,
                         HostContext& ctx);
std::uint64_t guest_fill(cpu::MemoryMap& memory, std::uint32_t dst, std::uint8_t value, std::uint32_t count,
                         HostContext& ctx);

// The handler that sets A4 = 0 (the call stubs and services that report 0).
void host_return_zero(cpu::CpuState& cpu, cpu::MemoryMap& memory, HostContext& ctx);

}  // namespace quimbo::emu
