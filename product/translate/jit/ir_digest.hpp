// The IR digest: a SHA-256 over the IR function that goes to the code generator, followed by the
// target it is compiled for. It identifies what the generator will produce, independently of how
// the translator got there, and in the same way in every process: the function's own name and
// every host address stay out of it (helpers are called by name and resolved by the linker).
//
// The IR fingerprint keys the IR code map: the digest with the Jit's declared imports and bound
// services, so that equal fingerprints mean the same machine code with the same helper
// addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "translate/jit/jit.hpp"
#include "translate/key/recipe_hasher.hpp"
#include "translate/jit/publish.hpp"

namespace llvm {
class Function;
}

namespace quimbo::translate {

// Feeds the whole function (signature, attributes, every block and instruction in layout order
// with its opcode, type, flags and operands, constants by value, callees and globals by name)
// into `out`. The function's name is left out.
void hash_ir_function(const llvm::Function& fn, RecipeHasher& out);

// Feeds the target: arch name and 0xFF, the triple and 0xFF, the 12 settings bytes (count
// first), the feature text (length first).
void hash_target(const JitTarget& target, RecipeHasher& out);

std::array<uint8_t, 32> ir_digest(const llvm::Function& fn, const JitTarget& target);

// SipHash-c-d with the keys k0, k1; the fingerprint uses SipHash-1-3 with both keys zero.
uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const uint8_t* data,
                 std::size_t size);
uint64_t siphash13(const uint8_t* data, std::size_t size);

// The fingerprint of `digest` in `jit`: two SipHash-1-3 streams over the digest and the declared
// imports (sorted by name, each with its identifier and the address it resolves to) and the bound
// services in list order.
IrFingerprint ir_fingerprint(const std::array<uint8_t, 32>& digest, const Jit& jit);

}  // namespace quimbo::translate
