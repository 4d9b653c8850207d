// Where an effect finds its runtime context: the per-flavour layout of the context area (named
// areas, the words that point at them, the service slots whose stub addresses are stored there)
// and the state-callback slots of the callback table. This is the data the runtime-context
// writer needs; the handlers behind the names are bound by the host services.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "emu/engine.hpp"

namespace quimbo::emu {

// A word of the context that points at an area: kind 0 stores `address`, kind 1 stores 0,
// kind 2 is named but never written.
struct ContextSymbol {
  std::uint32_t kind = 0;
  std::uint32_t address = 0;
  std::string_view name;
  std::uint32_t offset = 0;  // from the layout's context base (late symbols: from the callback table)
};

// A service slot: the symbol name module code links against and the context word that holds its
// stub. Kind 2 slots are named but empty: they are never bound and their word is never written.
struct ContextService {
  std::uint32_t kind = 0;
  std::string_view slot_name;
  std::uint32_t offset = 0;
};

// A state callback: its host-call name and its word in the callback table.
struct CallbackSlot {
  std::string_view name;
  std::uint32_t slot = 0;
};

struct PresetWord {
  std::uint32_t address = 0;
  std::uint32_t value = 0;
};

struct ContextLayout {
  std::string_view name;
  std::span<const ContextService> services;
  std::span<const ContextSymbol> data_symbols;
  std::span<const ContextSymbol> late_symbols;
  std::span<const PresetWord> preset_words;
  std::uint32_t context_size = 0;
  std::uint32_t block_frames = 0;  // frames per audio block and channel
  std::uint32_t context_base = 0;
  std::uint32_t callback_table = 0;
  bool has_fill = false;
  std::uint32_t fill_pattern = 0;
  std::uint32_t fill_bytes = 0;
  bool outputs_in_audio_area = false;
};

const ContextLayout& context_layout(Flavour flavour);

// The 37 state callbacks, in table order (the same for both flavours).
std::span<const CallbackSlot> state_callback_slots();

}  // namespace quimbo::emu
