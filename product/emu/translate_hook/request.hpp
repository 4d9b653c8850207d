// What a missing key asks the translators for: the plan chosen by the boundary's entry shape
// (a reload park, a carried branch's single region, a SPLOOP launch or a region with its
// dispatch unit for a plain entry), compiled in the hook's compiler through the drivers. A
// refused plan or a driver's message leaves the region to the interpreter; a region scan that
// declines at a plain entry is remembered in the negative caches.
#pragma once

#include <optional>

#include "emu/translate_hook/hook.hpp"
#include "translate/run/translation.hpp"

namespace quimbo::emu {

// The translator the hook uses unless a test hands in another: needs `request.memory` and the
// hook's compiler.
std::optional<translate::Translation> translate_request(TranslateHook& hook, const TranslationRequest& request);

}  // namespace quimbo::emu
