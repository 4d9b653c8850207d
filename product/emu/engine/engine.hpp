// An engine: one emulated C674x machine holding exactly one loaded effect module, its guest
// memory, the relocated image, the host-call table and the per-engine records of the call
// harness and the host services.
//
// An engine is made in layers: build_engine gives a bare engine (module image, library regions,
// stack, run-time natives), which the display-string derivation uses as it is; slot loading
// adds the effect world (map_effect_world), has the host services bind themselves into
// `host_calls` (bind_services, services.hpp) and maps the stub window (map_stub_window). The
// engine knows the host-call table, not the services that fill it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/trace.hpp"
#include "emu/image/elf.hpp"
#include "emu/error.hpp"
#include "emu/engine/runtime.hpp"
#include "emu/engine/service_state.hpp"

namespace quimbo::emu {

// The effect world's regions.
inline constexpr std::uint32_t kStackBase = 0x10000000;
inline constexpr std::uint32_t kStackSize = 0x40000;
inline constexpr std::uint32_t kStackTop = 0x10020000;  // B15 at every call
inline constexpr std::uint32_t kContextBase = 0x20000000;
inline constexpr std::uint32_t kContextSizeZdl = 0x1000;
inline constexpr std::uint32_t kContextSizeZd2 = 0x4000;
inline constexpr std::uint32_t kCallbackTable = 0x20000B00;
inline constexpr std::uint32_t kAudioBase = 0x20020000;
inline constexpr std::uint32_t kAudioSize = 0x100;
inline constexpr std::uint32_t kRateBase = 0x20030000;
inline constexpr std::uint32_t kRateSize = 0x800;
inline constexpr std::uint32_t kArenaBase = 0x20100000;
inline constexpr std::uint32_t kArenaSize = 0x100000;
inline constexpr std::uint32_t kDdrBase = 0xC0200000;
inline constexpr std::uint32_t kDdrSize = 0x200000;

enum class Flavour : std::uint8_t { Zdl, Zd2 };
// ZD2 when the file begins with "ZDLF", ZDL otherwise.
Flavour module_flavour(formats::Bytes file);

// A module-defined copy of a run-time helper that is answered on the host.
struct RetargetedHelper {
  std::string name;
  std::uint32_t address = 0;
  friend bool operator==(const RetargetedHelper&, const RetargetedHelper&) = default;
};

// The harness's records of the last call that returned or ran out of budget.
struct CallLog {
  std::vector<cpu::TraceStep> records;
  cpu::ExecCensus census;
};

// Where the translation hook will keep its state; absent until translation exists.
struct TranslateHook;

struct Engine {
  cpu::CpuState cpu;
  cpu::MemoryMap memory;
  ElfImage image;  // as relocated; the descriptor lookups read its memory
  HostCallTable host_calls;
  std::vector<RetargetedHelper> retargeted;  // sorted by address, then name
  CallLog call_log;
  std::shared_ptr<ServiceState> service_state = std::make_shared<ServiceState>();
  std::shared_ptr<FwWorld> fw_world;  // absent until a firmware world is attached
  // The firmware route of routed_divf (a DivideRoute of kernels.hpp) that the harness installs
  // for the calling thread while this engine's code runs: set together with the world by the
  // firmware layer, which alone knows how to run the firmware's division; none without a world
  // (the exact division).
  std::optional<std::uint32_t> (*divide_route)(std::uint32_t a, std::uint32_t b) = nullptr;
  KnobState knobs;
  std::uint32_t tempo_bpm = 100;
  // The value of the image's first symbol named "__TI_STATIC_BASE" (0 without one): the data
  // page pointer B14 of every call. Taken once at build, since the symbols do not change.
  std::uint32_t static_base = 0;
  // The translation seam: no hook is ever installed yet, so every call is interpreted.
  std::shared_ptr<TranslateHook> hook;
  bool hook_decided = false;
  bool hook_env_set = false;
  // What the build did, for reports (fxinspect engine): the relocations whose symbol went to
  // a host-call stub and those resolved through the library.
  std::size_t stub_relocations = 0;
  std::size_t library_relocations = 0;
  std::size_t own_relocation_count = 0;  // the module's own, before the library's were appended
  // Names of the module's undefined symbols that neither a stub nor the library answered
  // (sorted, without repeats); their relocations were applied with the value 0.
  std::vector<std::string> undefined;
};

// The bare engine of a module file, optionally resolving its undefined symbols through LIBRARY.
EngineResult<Engine> build_engine(formats::Bytes module, const LibraryImage* library = nullptr);

// The context, audio, rate, arena and DDR regions and the arena alias.
EngineResult<void> map_effect_world(Engine& engine, Flavour flavour);

// Maps 32 bytes per host-call entry at kStubBase, each stub holding eight copies of its address.
// Called once every binding is final.
EngineResult<void> map_stub_window(Engine& engine);

// The calling thread's scratch processor state (reset on creation), for host services that
// compute on a throw-away machine state.
cpu::CpuState& emu_tls_state_init();

}  // namespace quimbo::emu
