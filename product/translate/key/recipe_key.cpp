/*
 * Builds the 32-byte key under which translated code is stored and looked up. A shape builder
 * refuses uncacheable requests, feeds its own prefix into a fresh hasher and moves that hasher
 * into finish_recipe_key, which adds the shared tail and takes the digest. That digest is hashed
 * once more with the ABI number and the build identity. Tagged sections and counted lists keep
 * neighbouring parts from running into each other, and a libcrypto failure at any step comes out
 * as an empty optional.
 */
#include "translate/key/recipe_key.hpp"

#include <algorithm>
#include <string_view>

#include "translate/key/build_id.hpp"

namespace quimbo::translate {

// digest_levers feeds every member by name; a lever added to the record must be added there too.
static_assert(sizeof(emu::Levers) == 192, "a new lever must be fed in digest_levers");

std::string_view recipe_build_id() { return kRecipeBuildId; }

// ---- the target ------------------------------------------------------------------------------

void digest_target_kind(const TargetTriple& t, RecipeHasher& h) {
  // The 0xFF after each text marks its end, so "ab" followed by "c" differs from "a" followed by
  // "bc".
  h.text(t.arch);
  h.text(t.vendor);
  h.text(t.os);
  h.text(t.environment);
  h.text(t.object_format);
}

std::optional<Sha256Digest> isa_fingerprint(const TargetDescription& target) {
  RecipeHasher h;
  h.text(target.name);
  digest_target_kind(target.triple, h);
  h.text(target.cpu);
  // The views borrow the caller's strings, so sorting them leaves the target untouched. Byte order
  // puts '+' before '-': "-avx", "+sse2" is fed as "+sse2", "-avx".
  std::vector<std::string_view> features(target.features.begin(), target.features.end());
  std::sort(features.begin(), features.end());
  h.count(features.size());
  for (std::string_view f : features) h.text(f);
  h.count(target.shared_settings.size());
  h.bytes(target.shared_settings);
  h.count(target.target_settings.size());
  h.bytes(target.target_settings);
  return h.finish();
}

// ---- the common tail -------------------------------------------------------------------------

bool recipe_cacheable(const RecipeTail& tail) { return !tail.memraw || tail.memraw->has_pages; }

namespace {

template <class T>
void feed_optional(RecipeHasher& h, const std::optional<T>& v) {
  h.present(v.has_value());
  if (!v) return;
  // Four-byte types go in as u32 and all others as u64, so changing an optional's type between the
  // two widths changes the key even for the same number.
  if constexpr (sizeof(T) == 4)
    h.u32(*v);
  else
    h.u64(*v);
}

void feed_regions(RecipeHasher& h, const std::vector<BakedRegion>& regions) {
  h.count(regions.size());
  for (const BakedRegion& r : regions) {
    // Nine bytes per region: two u32 bounds and the store flag.
    h.u32(r.guest_start);
    h.u32(r.guest_end);
    h.flag(r.store_ok);
  }
}

}  // namespace

void digest_levers(const emu::Levers& l, RecipeHasher& h) {
  // The flags carry no names in the stream, only positions. Swapping two entries of a list would
  // let two different settings trade keys, so a reordering counts as a change of encoding.
  for (bool f : {l.carry_predicated_pending, l.shadow_cut, l.shadow_branches, l.sploop_walk_pass_end,
                 l.sploop_fire_landing, l.env_switch_a, l.env_switch_b, l.env_switch_c, l.env_switch_d, l.float_mode,
                 l.float_detail, l.emit_switch_a, l.emit_switch_b, l.emit_switch_c, l.emit_switch_d, l.memraw_emit,
                 l.run_fpcut_census, l.emit_switch_e})
    h.flag(f);
  // The uncached pc and the IR dump selection only exclude requests from caching: always absent
  // and off.
  h.present(false);
  h.tag(0);
  for (bool f : {l.apply_fpcut, l.memraw_regions, l.census}) h.flag(f);
  h.tag(l.journal_mode);
  for (bool f : {l.direct_memory, l.bake_memraw, l.emit_switch_f}) h.flag(f);
  h.tag(l.opt_level);
  h.flag(l.enable_verifier);
  // The in-memory cache, the disk cache and the cache check: always on, on, off.
  h.flag(true);
  h.flag(true);
  h.flag(false);
  for (bool f : {l.verify, l.harness_hook, l.inert_switch, l.profile_calls, l.variant_census, l.hook_switch_a,
                 l.transition, l.lookup_cache, l.entry_pending_capture, l.hook_switch_d, l.ban_on_faults})
    h.flag(f);
  for (bool f : l.hook_block) h.flag(f);
  for (bool f : {l.hook_switch_e, l.harness_switch_a, l.harness_switch_b}) h.flag(f);
  feed_optional(h, l.retranslate_cap);
  feed_optional(h, l.node_cap);
  feed_optional(h, l.native_run_limit);
  feed_optional(h, l.region_packet_cap);
  h.count(l.deny_pcs.size());
  for (uint32_t pc : l.deny_pcs) h.u32(pc);
  // Absent and empty differ: no list gives the tag 0, an empty list the tag 1 followed by a count
  // of 0.
  h.present(l.allow_pcs.has_value());
  if (l.allow_pcs) {
    h.count(l.allow_pcs->size());
    for (uint32_t pc : *l.allow_pcs) h.u32(pc);
  }
}

std::optional<RecipeKey> hot_tier_key(const RecipeKey& key) {
  RecipeHasher h;
  // The whole input is 49 bytes: 8 for the tag's length, 8 for the tag, one for the generator and
  // 32 for the key.
  h.field("hot_tier");
  h.u8(kHotTierGenerator);
  h.bytes(std::span<const uint8_t>(key));
  return h.finish();
}

std::optional<RecipeKey> fold_recipe_digest(const Sha256Digest& recipe, std::string_view build_id, uint32_t abi) {
  RecipeHasher k;
  uint8_t abi_bytes[4];
  // Spelled out as little-endian bytes because named() takes a byte span; ABI 2 becomes 02 00 00
  // 00.
  for (int i = 0; i < 4; ++i) abi_bytes[i] = static_cast<uint8_t>(abi >> (8 * i));
  k.named("abi", abi_bytes);
  // The length that named() writes first keeps a longer or shorter build identity from shifting
  // into the recipe field.
  k.named("build", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(build_id.data()), build_id.size()));
  k.named("recipe", recipe);
  return k.finish();
}

std::optional<RecipeKey> finish_recipe_key(const RecipeTail& tail, const Sha256Digest& isa, RecipeHasher&& recipe) {
  // The state is taken over before the check below, so the caller's hasher is spent even when the
  // request is refused.
  RecipeHasher h = std::move(recipe);
  if (!recipe_cacheable(tail)) return std::nullopt;

  h.field("memraw");
  h.flag(tail.memraw.has_value());
  if (tail.memraw) {
    h.field("regions");
    feed_regions(h, tail.memraw->regions);
    h.field("spill");
    feed_regions(h, tail.memraw->spill);
    h.field("pages");
    // A bake without its handle was refused above, so this byte is 1 whenever it is written.
    h.flag(tail.memraw->has_pages);
  }

  h.field("denied_pcs");
  h.count(tail.denied_pcs.size());
  // Order counts here: the same pcs listed in another order give another key, unlike the imports,
  // which are sorted first.
  for (uint32_t pc : tail.denied_pcs) h.u32(pc);

  h.field("substeady");
  h.count(tail.substeady.size());
  for (const auto& [a, b] : tail.substeady) {
    h.u32(a);
    h.u32(b);
  }

  h.field("nan_deopt_allowed");
  h.flag(tail.nan_deopt_allowed);

  h.field("journal_mode");
  h.u8(tail.journal_mode);

  h.field("levers");
  // Without levers of its own the request is keyed by the process's current ones, so both must be
  // the levers the translation really runs with.
  digest_levers(tail.levers ? *tail.levers : emu::levers(), h);

  h.field("helpers");
  h.count(tail.helpers.size());
  for (const HelperSymbol& s : tail.helpers) {
    // The host function is left out because its address can differ between processes; the name,
    // guest address and arity identify the helper.
    h.text(s.name);
    h.u32(s.dsp_address);
    h.u8(s.arity);
  }

  // Sorted by their bytes, so a name that is a prefix of another comes first.
  std::vector<std::string_view> imports(tail.imports.begin(), tail.imports.end());
  std::sort(imports.begin(), imports.end());
  h.field("imports");
  h.count(imports.size());
  for (std::string_view name : imports) h.text(name);

  h.named("isa", isa);

  const std::optional<Sha256Digest> digest = h.finish();
  if (!digest) return std::nullopt;
  return fold_recipe_digest(*digest, recipe_build_id(), kRecipeAbi);
}

// ---- shape prefixes -----------------------------------------------------------------------------

std::optional<RecipeKey> unit_recipe_key(const RecipeTail& tail, const Sha256Digest& isa, const Unit& unit,
                                         std::span<const KeyItem> entry_items) {
  // finish_recipe_key repeats this test; doing it here as well saves hashing a whole plan for a
  // request that gets no key.
  if (!recipe_cacheable(tail)) return std::nullopt;
  RecipeHasher h;
  // Node shapes open with "nodes" instead, so the two kinds of request differ from their first
  // field on.
  h.field("cfg");
  h.u64(unit.entry);
  h.count(unit.nodes.size());
  for (const UnitNode& node : unit.nodes) {
    digest_node_plan(node.plan, h);
    h.count(node.edges.size());
    for (const UnitEdge& e : node.edges) {
      h.u64(e.target);
      // The two plain kinds take one byte. Any other edge writes the byte 2 as an escape, then the
      // full kind and the helper name, so neither plain kind may have the value 2. A missing
      // helper name is fed as an empty text.
      if (e.kind == UnitEdge::kChain || e.kind == UnitEdge::kDispatch) {
        h.u8(static_cast<uint8_t>(e.kind));
      } else {
        h.u8(2);
        h.u32(e.kind);
        h.text(e.helper.value_or(""));
      }
    }
  }
  h.field("entry_shape");
  h.count(entry_items.size());
  digest_u32_list(entry_items, h);
  return finish_recipe_key(tail, isa, std::move(h));
}

void digest_node_shape(const NodeShapeRecipe& s, RecipeHasher& h) {
  h.field("nodes");
  h.count(s.nodes.size());
  for (const NodePlan& n : s.nodes) digest_node_plan(n, h);

  // A null plan still writes its tag 0, so every section is present in every key and a park plan
  // cannot be mistaken for a merged park.
  const auto optional_plan = [&h](const auto* plan, auto&& digest) {
    h.present(plan != nullptr);
    if (plan) digest(*plan, h);
  };
  const auto park = [](const SpLoopPark& p, RecipeHasher& hh) { digest_park_plan(p, hh); };
  const auto cruise = [](const SpLoopCruise& c, RecipeHasher& hh) { digest_cruise_plan(c, hh); };
  h.field("park");
  optional_plan(s.park, park);
  h.field("fire");
  optional_plan(s.fire, [](const SpLoopFire& f, RecipeHasher& hh) { digest_fire_plan(f, hh); });
  h.field("walk");
  optional_plan(s.walk, [](const SpLoopWalk& w, RecipeHasher& hh) { digest_walk_plan(w, hh); });
  h.field("cruise");
  optional_plan(s.cruise, cruise);
  h.field("merged");
  // One section holds both merged plans, cruise first; their separate presence tags tell which of
  // them is there.
  optional_plan(s.merged_cruise, cruise);
  optional_plan(s.merged_park, park);

  h.field("entry_shape");
  h.count(s.entry_items.size());
  digest_u32_list(s.entry_items, h);
  h.field("self_loop");
  h.flag(s.self_loop);
}

std::optional<RecipeKey> node_recipe_key(const RecipeTail& tail, const Sha256Digest& isa,
                                         const NodeShapeRecipe& shape) {
  if (!recipe_cacheable(tail)) return std::nullopt;
  RecipeHasher h;
  digest_node_shape(shape, h);
  return finish_recipe_key(tail, isa, std::move(h));
}

}  // namespace quimbo::translate
