// The recipe key: a SHA-256 over everything that decides which machine code the translator
// produces for a request, and over nothing that changes from one run to the next.
//
// A key builder opens a RecipeHasher, feeds the prefix of its shape (unit_recipe_key for a
// dispatch unit, digest_node_shape for a node chain or a SPLOOP shape) and hands the hasher to
// finish_recipe_key, which feeds the tail every translation shares (the memory bake, the denied
// pcs, the sub-steady hints, the float deopt switch, the levers, the helper symbols, the imports
// and the target fingerprint), finishes it into the recipe digest and folds that with the ABI
// number and the build identity into the key. Keys are equal exactly when the recipes are, in
// any process of the same build: host addresses, module function identifiers, pending-write
// values and map iteration orders are never fed.
//
// The key builders know nothing of the JIT object: the caller describes what the tail reads in a
// RecipeTail and the generator's target in a TargetDescription.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu/levers.hpp"
#include "translate/key/plan_digest.hpp"
#include "translate/key/recipe_hasher.hpp"
#include "translate/plan/sploop_body.hpp"
#include "translate/plan/sploop_schedule.hpp"
#include "translate/plan/unit.hpp"

namespace quimbo::translate {

using RecipeKey = std::array<uint8_t, 32>;

// The version of the key's layout; a change of the encoding bumps it.
inline constexpr uint32_t kRecipeAbi = 2;

// The build identity: 32 lower-case hexadecimal digits derived when the program is built from
// the translator's sources, the compile flags and the code generator's version.
std::string_view recipe_build_id();

// ---- the target ------------------------------------------------------------------------------

// The generator's target triple, part by part (as the generator names them).
struct TargetTriple {
  std::string arch;           // "x86_64"
  std::string vendor;         // "pc"
  std::string os;             // "linux", with a deployment version where the triple carries one
  std::string environment;    // "gnu"
  std::string object_format;  // "elf"
};

// The generator's description of the host target, as plain data.
struct TargetDescription {
  std::string name;                      // the generator's target name ("x86-64")
  TargetTriple triple;
  std::string cpu;                       // the CPU the code is generated for ("x86-64")
  std::vector<std::string> features;     // "+sse2", "-avx", ...: any order (fed sorted)
  std::array<uint8_t, 12> shared_settings{};  // the generator's shared settings
  std::vector<uint8_t> target_settings;  // the generator's target-specific settings
};

// Feeds the triple's five parts as texts, in order.
void digest_target_kind(const TargetTriple& triple, RecipeHasher& h);

// The SHA-256 of the target: its name, its triple, its CPU and sorted features, the 12 shared
// settings bytes and the target-specific settings bytes (each byte list after its count). None
// only when libcrypto fails.
std::optional<Sha256Digest> isa_fingerprint(const TargetDescription& target);

// ---- the common tail -------------------------------------------------------------------------

// A region of guest memory baked into host memory for direct access.
struct BakedRegion {
  uint64_t host_address = 0;  // not fed: it moves from run to run
  uint32_t guest_start = 0;
  uint32_t guest_end = 0;     // exclusive
  bool store_ok = false;
};

// The memory bake a translation is emitted against.
struct MemrawTail {
  std::vector<BakedRegion> regions;
  std::vector<BakedRegion> spill;
  bool has_pages = false;  // the bake holds its shared host-memory handle
};

// A host service bound into the JIT under a name.
struct HelperSymbol {
  std::string name;
  const void* host_function = nullptr;  // not fed
  uint32_t dsp_address = 0;             // the service symbol's address in the guest
  uint8_t arity = 1;                    // 1 or 2
};

// What the common tail reads of the JIT object and the hook.
struct RecipeTail {
  std::optional<MemrawTail> memraw;
  std::vector<uint32_t> denied_pcs;                       // in list order
  std::vector<std::pair<uint32_t, uint32_t>> substeady;   // in list order
  bool nan_deopt_allowed = true;
  uint8_t journal_mode = 3;                               // the hook's, which its journal follows
  const emu::Levers* levers = nullptr;                    // the process's levers when null
  std::vector<HelperSymbol> helpers;                      // in the JIT's order
  std::vector<std::string> imports;                       // the import map's names, any order
};

// A request is keyed only when the JIT has no bake, or a bake that holds its host-memory handle.
bool recipe_cacheable(const RecipeTail& tail);

// Feeds the levers in their declaration order, the cache-control members (the uncached pc, the
// IR dump selection, the in-memory and disk cache and the cache check) at fixed values, so that
// switching caching changes no key.
void digest_levers(const emu::Levers& levers, RecipeHasher& h);

// Feeds the common tail into the recipe state, finishes it and folds the recipe digest with the
// ABI number and the build identity into the key. None when the request is not cacheable (a bake
// without its handle) or libcrypto failed.
std::optional<RecipeKey> finish_recipe_key(const RecipeTail& tail, const Sha256Digest& isa, RecipeHasher&& recipe);

// The key of the hot tier's code for the recipe keyed `key` at level "none": the same recipe's IR
// compiled through the optimiser's quick pipeline and the ordinary code generator. A digest of a
// tag, the hot generator's identifier and `key`, so that it names the recipe and the tier and never
// equals a key of either tier's other recipes: the code maps and the native-code cache keep both
// tiers' bodies of a recipe apart, and a body found under either key is the code of that tier. None
// only when libcrypto fails. The generator's identifier: 1 was the ordinary generator alone, 2 is
// the quick pipeline before it.
inline constexpr uint8_t kHotTierGenerator = 2;
std::optional<RecipeKey> hot_tier_key(const RecipeKey& key);

// The key's last step on its own: the key of a recipe digest under a build identity.
std::optional<RecipeKey> fold_recipe_digest(const Sha256Digest& recipe, std::string_view build_id, uint32_t abi);

// ---- shape prefixes -----------------------------------------------------------------------------

// The key of a dispatch unit entered with these items: the "cfg" prefix (entry block, nodes with
// their plans and edges), the "entry_shape" items and the common tail.
std::optional<RecipeKey> unit_recipe_key(const RecipeTail& tail, const Sha256Digest& isa, const Unit& unit,
                                         std::span<const KeyItem> entry_items);

// A node-shape request: a node chain, or one of the SPLOOP plans, optionally with a merged tail.
// Absent plans are null.
struct NodeShapeRecipe {
  std::span<const NodePlan> nodes;
  const SpLoopPark* park = nullptr;
  const SpLoopFire* fire = nullptr;
  const SpLoopWalk* walk = nullptr;
  const SpLoopCruise* cruise = nullptr;
  const SpLoopCruise* merged_cruise = nullptr;
  const SpLoopPark* merged_park = nullptr;
  std::span<const KeyItem> entry_items;
  bool self_loop = false;
};

// Feeds the node-shape prefix: "nodes", "park", "fire", "walk", "cruise", "merged",
// "entry_shape" and "self_loop".
void digest_node_shape(const NodeShapeRecipe& shape, RecipeHasher& h);

// The key of a node-shape request: its prefix and the common tail.
std::optional<RecipeKey> node_recipe_key(const RecipeTail& tail, const Sha256Digest& isa,
                                         const NodeShapeRecipe& shape);

}  // namespace quimbo::translate
