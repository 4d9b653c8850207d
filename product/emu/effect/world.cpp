#include "emu/effect/world.hpp"

#include "emu/firmware/fw_world.hpp"
#include "emu/services/services.hpp"

namespace quimbo::emu {

EngineResult<EffectWorld> build_effect_world(formats::Bytes module, const LibraryImage* library) {
  auto engine = build_engine(module, library);
  if (!engine) return std::unexpected(engine.error());
  EffectWorld w{std::move(*engine), module_flavour(module), {}, {}, {}, {}};
  // The firmware image the emulator configuration names (none by default), before the world
  // regions; slot loading replaces it with the pedal's own after init.
  if (auto r = attach_configured_fw_world(w.engine); !r) return std::unexpected(r.error());
  if (auto r = map_effect_world(w.engine, w.flavour); !r) return std::unexpected(r.error());
  bind_services(w.engine, w.flavour);
  if (auto r = map_stub_window(w.engine); !r) return std::unexpected(r.error());
  auto table = read_dll_table(w.engine.image);
  if (!table) return std::unexpected(table.error());
  w.table = std::move(*table);
  w.init = resolve_init_entry(w.engine.image);
  w.audio = resolve_audio_entry(w.engine.image);
  w.onf = resolve_onf_entry(w.engine.image);
  return w;
}

}  // namespace quimbo::emu
