// What a translation hook needs of the JIT object beyond creating one: a Jit with the process's
// run-time helper table, and the parts of the recipe key that the Jit owns (its common tail and
// its target's fingerprint).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "translate/jit/jit.hpp"
#include "translate/key/recipe_key.hpp"

namespace quimbo::translate {

// A Jit with the 27 run-time helpers registered and the hook's bound services `extras`.
std::expected<std::unique_ptr<Jit>, std::string> create_hook_jit(std::vector<ExtraSymbol> extras);

// The common tail of every recipe key made for a translation in `jit`: its denied pcs, sub-steady
// hints, NaN-deopt permission, bound services and declared imports, under the process's levers.
RecipeTail recipe_tail(const Jit& jit);

// The fingerprint of the target `jit` compiles for; none when libcrypto failed.
std::optional<Sha256Digest> jit_isa_fingerprint(const Jit& jit);

}  // namespace quimbo::translate
