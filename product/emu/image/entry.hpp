// Entry points of a loaded module: the descriptor table (entry 0 "OnOff", entry 1 the effect
// record, then the knobs) read from the relocated image, and the symbol-name rules for modules
// without one. Everything here reads the engine's image (its symbols and its memory as
// relocated), never the live world, so a module that has run still gives its table as loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cpu/mem/memory_map.hpp"
#include "emu/error.hpp"
#include "emu/image/elf.hpp"
#include "formats/dll.hpp"

namespace quimbo::emu {

struct DllEntryPoints {
  bool found = false;
  std::uint32_t onf = 0;
  std::uint32_t init = 0;
  std::uint32_t audio = 0;
};

struct EntryPoint {
  std::string label;
  std::uint32_t address = 0;
  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

// The descriptor table, or none when the image has no table or a malformed one. A candidate
// whose claimed size runs past the bytes mapped at its address is an Elf error naming it (its
// knob count would otherwise come from a size the module does not hold).
EngineResult<std::optional<formats::DllTable>> read_dll_table(const ElfImage& image);
// The same, with a damaged table read as no table.
std::optional<formats::DllTable> locate_dll_table(const ElfImage& image);
DllEntryPoints dll_entry_points(const ElfImage& image);

// Bytes from ADDRESS up to a NUL, an unreadable byte or LIMIT bytes, as Latin-1 characters.
std::string read_guest_text(const cpu::MemoryMap& memory, std::uint32_t address, std::size_t limit);

std::optional<EntryPoint> find_init_symbol(std::span<const formats::ElfSymbol> symbols);
std::optional<std::string> symbol_name_at(std::span<const formats::ElfSymbol> symbols, std::uint32_t address);
std::optional<EntryPoint> resolve_init_entry(const ElfImage& image);
std::optional<EntryPoint> resolve_audio_entry(const ElfImage& image);
// The on/off handler of the table, labelled like the others ("onf@0x...").
std::optional<EntryPoint> resolve_onf_entry(const ElfImage& image);

// The slot loader's error when a module has no audio entry.
EngineError no_audio_symbol_error();

}  // namespace quimbo::emu
