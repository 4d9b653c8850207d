// The module function call harness: calls one function of an engine's module the way a C6000
// caller would (argument registers, the return sentinel in B3, the data-page pointer in B14, a
// fresh stack pointer), steps the core until the function returns, answers every host call on
// the way and stops at the step budget.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cpu/interp/trace.hpp"
#include "emu/engine/engine.hpp"
#include "emu/error.hpp"

namespace quimbo::emu {

enum class CallKind : std::uint8_t {
  Strict = 0,   // display-string routines: an unimplemented opcode is a fault
  Record = 1,   // diagnostics: one record per cycle and per host call
  Handler = 2,  // init, on/off, state callbacks, knob handlers: census with mnemonic counts
  Audio = 3,    // audio blocks: census, offered to the translation hook
};

// A Record call's host-call record is a TraceStep without words or mnemonics whose notes are
// its tags ("HELPER", then "HELPER-STB", "HELPER-STH" or "HELPER-STW" per store the routine
// made), whose texts are the HELPER line and one line per store, with the registers the routine
// changed, the watched-word hits it caused, the cycle after the call and the pc of the call.
struct CallOutcome {
  std::vector<cpu::TraceStep> records;  // empty unless the kind is Record
  std::uint32_t ret = 0;                // A4 when the function returned
  cpu::ExecCensus census;
};

// The resume ways of a host call, as a Record call prints them.
inline constexpr const char* kResumeB3 = "B3";
inline constexpr const char* kResumeHelperReturn = "helper_return";
inline constexpr const char* kResumeNoReturn = "B3(0,no-hret)";
inline constexpr const char* kResumeShadow = "pending-branch-shadow-resume";
inline constexpr const char* kResumePreempt = "pending-branch-preempt";

// The first ten arguments go to A4, B4, A6, B6, A8, B8, A10, B10, A12, B12; further ones are
// ignored. The budget counts steps: one per cycle, one per host call (plus what a long copy
// charges).
EngineResult<CallOutcome> call_module_function(Engine& engine, std::uint32_t entry,
                                               std::span<const std::uint32_t> args, std::uint64_t budget,
                                               CallKind kind);

// The budgets the system's callers give.
inline constexpr std::uint64_t kDisplayBudget = 1'000'000;
inline constexpr std::uint64_t kHandlerBudget = 2'000'000;

}  // namespace quimbo::emu

namespace quimbo::emu {
// The firmware world and the service state of the engine this thread ran last, for host
// routines that translated code calls without a HostContext.
std::shared_ptr<FwWorld> current_fw_world();
std::shared_ptr<ServiceState> current_service_state();
}  // namespace quimbo::emu
