#include "translate/jit/hook_jit.hpp"

#include "translate/run/helpers.hpp"

namespace quimbo::translate {

std::expected<std::unique_ptr<Jit>, std::string> create_hook_jit(std::vector<ExtraSymbol> extras) {
  return create_jit(build_helper_table(), std::move(extras));
}

RecipeTail recipe_tail(const Jit& jit) {
  RecipeTail tail;
  if (jit.memraw) {
    // Generated code finds host addresses through the page table, never as constants: the
    // guest ranges and their writability are what the code depends on.
    MemrawTail m;
    const auto baked = [](const MemrawRegion& r) {
      return BakedRegion{r.host, r.guest_base, static_cast<uint32_t>(r.guest_end), r.writable};
    };
    for (const MemrawRegion& r : jit.memraw->regions) m.regions.push_back(baked(r));
    for (const MemrawRegion& r : jit.memraw->spill) m.spill.push_back(baked(r));
    m.has_pages = jit.memraw->pages != nullptr;
    tail.memraw = std::move(m);
  }
  tail.denied_pcs = jit.denied_pcs;
  tail.substeady.reserve(jit.substeady_hints.size());
  for (const SubsteadyHint& h : jit.substeady_hints) tail.substeady.emplace_back(h.pc, h.trip_count);
  // Whether the float deopt exit may be made: code with and without it differs.
  tail.nan_deopt_allowed = jit.nan_deopt_allowed && jit.float_deopt_exit;
  tail.journal_mode = jit.journal_mode;
  tail.helpers.reserve(jit.extra_symbols().size());
  for (const ExtraSymbol& e : jit.extra_symbols())
    tail.helpers.push_back(HelperSymbol{e.name, e.host_function, e.dsp_address, e.arity});
  tail.imports.reserve(jit.declared().size());
  for (const auto& [name, id] : jit.declared()) tail.imports.push_back(name);
  return tail;
}

std::optional<Sha256Digest> jit_isa_fingerprint(const Jit& jit) {
  return isa_fingerprint(key_target_description(jit.target()));
}

}  // namespace quimbo::translate
