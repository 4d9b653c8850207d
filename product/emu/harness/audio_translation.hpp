// The translation set-up of audio calls: before the first pass of every audio call the harness
// brings the engine's hook up to date.
#pragma once

#include "emu/engine/engine.hpp"

namespace quimbo::emu {

// The hook the levers ask for (once per engine), the environment of the engine's host calls
// (once per hook), and the bound services that translated code may call directly (rebuilt when
// the firmware world or the host-call table changed; a changed list, by name, address, calling
// form or routine, drops the translations and the compiler, and the next boundary makes a new
// compiler under the hook's retry policy). Cannot fail.
void prepare_audio_translation(Engine& engine);

}  // namespace quimbo::emu
