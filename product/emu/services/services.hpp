// The host services an effect module expects of the pedal's operating system, as constant data:
// the state-callback table (reached through the callback table in the context area), the ZDL
// and ZD2 service tables (reached through service words of the context header, or by linking
// against the slot names), and the per-flavour layout records that say where each context area
// lies and where its pointer word is stored. Binding puts the services into an engine's
// host-call table by name; the context writer hands their stub addresses to the module.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/engine/engine.hpp"
#include "emu/engine/runtime.hpp"

namespace quimbo::emu {

// A service handler: the host-handler signature of the host-call table.
using ServiceFn = void (*)(cpu::CpuState&, cpu::MemoryMap&, HostContext&);

// One state callback: its word in the callback table is callback_table + 4 x slot.
struct StateCallback {
  std::string_view name;
  std::uint32_t slot = 0;
  std::string_view handler_name;  // "none" for the callbacks that return at once
  ServiceFn handler = nullptr;    // never null: "none" binds a handler that does nothing
};

enum class SlotKind : std::uint8_t { Handler = 0, Empty = 2 };

// One service slot of a flavour: its stub address goes to context_base + offset.
struct ServiceSlot {
  SlotKind kind = SlotKind::Handler;
  std::string_view handler_name;  // empty for an empty slot
  ServiceFn handler = nullptr;    // null for an empty slot
  std::string_view slot_name;     // the symbol module code links against
  std::uint32_t offset = 0;
};

// A context pointer word: kind 0 writes `address`, kind 1 writes 0, kind 2 is not written.
struct DataSymbol {
  std::uint32_t kind = 0;
  std::uint32_t address = 0;
  std::string_view note;
  std::string_view name;
  std::uint32_t offset = 0;
};

struct PresetWord {
  std::uint32_t address = 0;
  std::uint32_t value = 0;
};

struct FlavourLayout {
  std::string_view name;
  std::span<const ServiceSlot> services;
  std::span<const DataSymbol> data_symbols;
  std::span<const DataSymbol> late_symbols;  // at callback_table + offset, after the callbacks
  std::span<const PresetWord> preset_words;
  std::uint32_t context_size = 0;
  std::uint32_t block_frames = 0;  // frames per audio block and channel
  std::uint32_t context_base = 0;
  std::uint32_t callback_table = 0;
  std::optional<std::uint32_t> fill_pattern;  // word k of the fill is pattern + 1024 x k
  std::uint32_t fill_bytes = 0;
  bool outputs_in_audio_area = false;
};

// The 37 state callbacks, in table order (the same table serves both flavours).
std::span<const StateCallback> state_callbacks();
const FlavourLayout& zdl_layout();
const FlavourLayout& zd2_layout();
const FlavourLayout& layout_for(Flavour flavour);

// Binds every state callback, then every service slot with a handler (by slot name), into
// TABLE with bind_host_call: an entry of the same name keeps its stub and gets the handler.
void bind_host_services(HostCallTable& table, const FlavourLayout& layout);
// The same into ENGINE's host-call table with FLAVOUR's layout, once its world is mapped and
// before its stub window is.
void bind_services(Engine& engine, Flavour flavour);

// Where a service sits, for reports: the callback's slot, the ZDL slot's word number (offset /
// 4, the number in its name) or the ZD2 slot's byte offset; none for other entries.
enum class ServiceTable : std::uint8_t { State, Zdl, Zd2 };
struct ServiceId {
  ServiceTable table = ServiceTable::State;
  std::uint32_t number = 0;
  std::string_view handler_name;
};
std::optional<ServiceId> service_id(std::string_view entry_name, const FlavourLayout& layout);

// The context words that come from the layout and the host-call table, written in this order:
// the fill, the preset words, the data symbols, the shuttle and aux pointers, the slot-29 word,
// the service words of every bound slot, the arena descriptor (without a cabinet data block),
// the fixed callback-table words, the callback table and the late symbols. The first write
// fault ends it.
EngineResult<void> write_layout_context(cpu::MemoryMap& memory, const HostCallTable& table,
                                        const FlavourLayout& layout);

}  // namespace quimbo::emu
