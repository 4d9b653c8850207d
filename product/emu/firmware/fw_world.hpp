// The firmware world: the second, private emulated machine of an engine, on which the pedal
// firmware's own routines run when a host service asks for them (fw_service.hpp). It is built
// from a prepared firmware body: the firmware's segments at their load addresses, surrounded by
// zero-filled RAM in five fixed address windows, and a core of its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/engine/engine.hpp"
#include "emu/error.hpp"
#include "emu/firmware/fw_body.hpp"

namespace quimbo::emu {

// The RAM windows (start, end exclusive) that the firmware sees as memory: whatever the
// firmware's segments leave of them reads as zero.
inline constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 5> kFwRamWindows{{
    {0xC0000000, 0xC2000000},
    {0x11800000, 0x11880000},
    {0x11F00000, 0x11F40000},
    {0x01800000, 0x01900000},
    {0x01C00000, 0x01F00000},
}};

inline constexpr std::uint32_t kFwStackTop = 0x1181CE78;  // B15 at every routine
inline constexpr std::uint32_t kFwDataPage = 0xC00DFCF0;  // B14 at every routine

// The entry wrappers of services 39, 40, 45 and 46, 224 bytes each, at fixed addresses inside
// RAM window 2. No firmware segment may cover them: a wrapper written there would overwrite the
// firmware's own code or data.
inline constexpr std::uint32_t kFwWrapperBytes = 224;
inline constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 4> kFwWrappers{{
    {39, 0x1181E800}, {40, 0x1181E900}, {45, 0x1181EA00}, {46, 0x1181EB00}}};
inline constexpr std::uint32_t kFwWrapperLo = 0x1181E800;
inline constexpr std::uint32_t kFwWrapperHi = 0x1181EB00 + kFwWrapperBytes;

// What the world's translation hook is given, when it has one: the region scan stops at the
// return sentinel, 2..256 packets per region, re-translation cap 3 unless the levers set one.
struct FwHookEnv {
  std::uint32_t intercept_from = cpu::kReturnSentinel;
  std::uint64_t max_packets = 256;
  std::uint64_t min_packets = 2;
  std::uint32_t retranslate_cap = 3;
  std::array<bool, 4> switches{};  // the levers' env_switch_a .. env_switch_d
};

struct FwWorld {
  cpu::CpuState cpu;     // reset before every routine
  cpu::MemoryMap memory;  // strict; keeps what routines write, across calls
  // The body's ranges, then the range of every entry wrapper written: where firmware code runs.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> code_ranges;
  // By service index: 0 not yet resolved, kNoRoutine none, else the address to call.
  std::vector<std::uint32_t> routine_cache;
  std::shared_ptr<const FwBody> body;
  std::map<std::uint32_t, std::uint32_t> wrappers;  // service index -> wrapper address
  // The translation seam: the environment a hook would get when the configuration asks for
  // one, and the hook itself, which stays absent until translation exists (every firmware
  // routine is interpreted).
  std::optional<FwHookEnv> hook_env;
  std::shared_ptr<TranslateHook> hook;
  std::uint32_t ret_a5 = 0;  // A5 and B4 of the firmware when its last routine returned
  std::uint32_t ret_b4 = 0;
  bool in_use = false;  // a routine is running: a nested service call falls back
};

inline constexpr std::uint32_t kNoRoutine = 0xFFFFFFFF;

// Builds a world from BODY. Errors (EngineError::Elf): "segment map failed at 0x{:08x}: {}",
// and a segment that covers the entry wrappers.
EngineResult<std::shared_ptr<FwWorld>> build_fw_world(std::shared_ptr<const FwBody> body);

// Replaces the engine's world by one built from BODY, or removes it when BODY is null, and with
// it the engine's divide route (firmware_divide_route with a world, none without). On failure
// the engine keeps the world and the route it had.
EngineResult<void> attach_fw_world(Engine& engine, std::shared_ptr<const FwBody> body);

// The world of the firmware image that the emulator configuration names, attached while an
// engine is built. Without such an image the engine gets none; an image that cannot be prepared
// is a warning on standard error and the engine runs without a firmware world.
EngineResult<void> attach_configured_fw_world(Engine& engine);

}  // namespace quimbo::emu
