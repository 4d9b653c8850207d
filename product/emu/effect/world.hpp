// The effect world of a module as slot loading builds it, short of the instance: the engine with
// its world regions, the host services bound and the stub window mapped, and the module's entry
// points looked up. Tools and tests use it to see whether a module loads.
#pragma once

#include <optional>

#include "emu/engine/engine.hpp"
#include "emu/image/entry.hpp"

namespace quimbo::emu {

struct EffectWorld {
  Engine engine;
  Flavour flavour = Flavour::Zdl;
  std::optional<formats::DllTable> table;
  std::optional<EntryPoint> init, audio, onf;
};

// Fails with the first error of building, mapping, or reading the descriptor table (a damaged
// table is an error here, not a missing one). A module without an audio entry (a common
// library) still builds; slot loading refuses it with no_audio_symbol_error.
EngineResult<EffectWorld> build_effect_world(formats::Bytes module, const LibraryImage* library);

}  // namespace quimbo::emu
