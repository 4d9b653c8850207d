// What the rest of the runtime and the tools use of the translation hook without reaching the
// translator: giving an engine a hook, offering it a boundary, and its figures.
#pragma once

#include <cstdint>

#include "cpu/interp/step.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/engine/engine.hpp"
#include "emu/translate_hook/diagnostics.hpp"

namespace quimbo::emu {

// Gives the engine a fresh hook made from the process's levers (its compiler is made at the
// first boundary that needs one) and marks the hook decided, so that the harness makes none of
// its own. The hook's environment is installed at the next audio call. With `census`, the hook
// runs in census mode whatever the levers say: it keeps diagnostics, offers every SPLOOP
// boundary, asks again where a negative cache would have declined, and applies no fault bans.
void install_translate_hook(Engine& engine, bool verify = false, bool census = false);
// Drops the engine's hook: every call runs interpreted.
void remove_translate_hook(Engine& engine);

// Whether the harness offers the boundary at all: a SPLOOP state that no entry shape can take
// over is stepped by the interpreter.
bool offers_boundary(const Engine& engine, const cpu::CpuState& cpu);

struct BoundaryResult {
  bool handled = false;
  uint64_t packets = 0;
  bool step_next = false;  // the boundary it stopped at is to be stepped without another offer
};
// Offers the engine's hook the clean boundary of `cpu`; `budget` is the steps still allowed.
// Runs chain on while fewer than `room` packets are covered and the pc is none of `stops` (the
// caller's host routines) nor the return.
BoundaryResult offer_boundary(Engine& engine, cpu::CpuState& cpu, cpu::MemoryMap& memory, uint64_t budget,
                              uint64_t room, const cpu::RunStops& stops);
// Interpreted steps since the last offered boundary, for the hook's transition records.
void note_interpreted_steps(Engine& engine, uint64_t steps);

struct HookFigures {
  uint64_t call_cycles = 0;     // emulated cycles of the audio calls made with the hook
  uint64_t native_cycles = 0;   // of those, cycles covered by committed native runs
  uint64_t native_packets = 0;
  uint64_t native_runs = 0;
  uint64_t translations = 0;    // translations made
  uint64_t reused = 0;          // of those, code found in the process-wide code maps
  uint64_t from_disk = 0;       // of those, code installed from the native-code cache
  uint64_t lookup_hits = 0;
  uint64_t lookup_misses = 0;
  uint64_t request_ns = 0;      // wall time spent in requests (planning, compiling, publishing)
  uint64_t translated_pcs = 0;  // distinct pcs that got a translation
  uint64_t verify_mismatches = 0;  // runs of a verifying hook whose end state differed
  uint64_t native_launches = 0;       // SPLOOP launches of the audio calls made by native runs
  uint64_t interpreted_launches = 0;  // and by the interpreter
  uint64_t hot_compiles = 0;    // translations compiled again by the hot tier
  // Hot compiles not yet done: the one on its own thread, and the translations whose entry ran
  // hot and whose hot compile is still to start.
  uint64_t hot_pending = 0;
};
// Zero without a hook.
HookFigures hook_figures(const Engine& engine);
HookFigures hook_figures(const TranslateHook* hook);
// Counts the cycles of an audio call made with the engine's hook, and the SPLOOP launches the
// interpreter made in it.
void note_call_cycles(Engine& engine, uint64_t cycles, uint64_t interpreted_launches);
// The hook's diagnostics (census mode's shape refusals among them); none without a hook or
// without a diagnostics lever.
const HookDiagnostics* hook_diagnostics(const Engine& engine);
const HookDiagnostics* hook_diagnostics(const TranslateHook* hook);

}  // namespace quimbo::emu
