#include "emu/translate_hook/request.hpp"

#include <cstdio>
#include <utility>
#include <variant>
#include <vector>

#include "emu/levers.hpp"
#include "translate/drive/drive.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/sploop_body.hpp"
#include "translate/plan/sploop_launch.hpp"
#include "translate/plan/unit.hpp"

namespace quimbo::emu {
namespace {

using translate::EntryPend;
using translate::Translation;

// The captured writes as the drivers take them.
struct Pends {
  std::array<EntryPend, kMaxPending> items{};
  uint32_t count = 0;
  std::span<const EntryPend> span() const { return {items.data(), count}; }
};

Pends entry_pends(const EntryPendingShape& p) {
  Pends out;
  out.count = p.count;
  for (uint32_t i = 0; i < p.count && i < kMaxPending; ++i)
    out.items[i] = EntryPend{p.items[i].a, p.items[i].b, int32_t(p.items[i].c)};
  return out;
}

std::optional<Translation> accepted(std::expected<Translation, std::string> t) {
  if (!t) return std::nullopt;
  return std::move(*t);
}

// A scan that declined must say why; one that does not is a fault of the planner, which the
// hook reports once per request and treats as a decline instead of stopping the program.
bool declined_with_named_end(const std::optional<translate::Refusal>& refusal, uint32_t pc) {
  if (refusal) return true;
  std::fprintf(stderr, "translate: the region scan at 0x%08x declined without naming its end; left to the interpreter\n",
               pc);
  return false;
}

// The lists the compiler digests into every recipe and lends to the emitters: the banned pcs,
// the sub-steady trips seen, and whether a NaN may leave through the deopt exit.
void prepare_jit(TranslateHook& hook, translate::Jit& jit, uint32_t pc) {
  jit.denied_pcs = hook.banned_pcs;
  jit.substeady_hints.clear();
  for (const auto& [exit_pc, ilc] : hook.substeady_pairs) jit.substeady_hints.push_back({exit_pc, ilc});
  jit.nan_deopt_allowed = !hook.no_nan_deopt_pcs.contains(pc);
}

// A SPLOOP launch at a plain entry: the launch as one node.
std::optional<Translation> translate_launch(translate::Jit& jit, const translate::SpLoopLaunch& launch,
                                            const Pends& pends) {
  const translate::NodeRef node{translate::NodeRef::Kind::Sploop, nullptr, &launch};
  return accepted(translate::translate_nodes(jit, std::span(&node, 1), nullptr, nullptr, nullptr, nullptr,
                                             pends.span(), false, nullptr));
}

// A plain entry without a launch: a dispatch unit from the exit hints when the pc has them,
// else the region alone.
std::optional<Translation> translate_unit_or_region(TranslateHook& hook, translate::Jit& jit,
                                                    const cpu::MemoryMap& mem, uint32_t pc, const Pends& pends) {
  std::optional<translate::Refusal> refusal;
  auto region = translate::scan_region(mem, pc, hook.env, std::nullopt, refusal);
  if (!region) {
    declined_with_named_end(refusal, pc);
    hook.declined_pcs.insert(pc);
    return std::nullopt;
  }
  const auto pending = pends.count ? std::optional(pends.span()) : std::nullopt;
  if (const auto hints = hook.exit_hints.find(pc); hints != hook.exit_hints.end()) {
    // "loop" (the handlers rejoin the header) then "fan"; with writes in flight only "fan".
    const bool shapes[2] = {true, false};
    for (const bool loop : shapes) {
      if (loop && pends.count) continue;
      std::vector<translate::UnitRefusal> refusals;
      auto unit = translate::admit_unit(mem, pc, hints->second, hook.env, loop, refusals,
                                        emu::levers().node_cap_or_default());
      if (!unit) continue;
      if (const auto lists = hook.dynamic_hint_lists.find(pc); lists != hook.dynamic_hint_lists.end())
        for (const std::vector<uint32_t>& list : lists->second)
          unit = translate::grow_unit(mem, std::move(*unit), list, hook.env, emu::levers().node_cap_or_default());
      if (auto t = accepted(translate::translate_unit(jit, *unit, pending, hook.env))) return t;
    }
  }
  return accepted(translate::translate_one_node(jit, *region, pends.span()));
}

std::optional<Translation> translate_plain(TranslateHook& hook, translate::Jit& jit, const TranslationRequest& r,
                                           const Pends& pends) {
  const cpu::MemoryMap& mem = *r.memory;
  if (r.branch) {
    const std::array<uint32_t, 3> entry{r.pc, r.branch->due_rel, r.branch->target};
    if (r.branch->due_rel == 0) {
      hook.declined_branch_entries.insert(entry);
      return std::nullopt;
    }
    std::optional<translate::Refusal> refusal;
    const auto region = translate::scan_region(mem, r.pc, hook.env,
                                               translate::EntryBranch{r.branch->due_rel, r.branch->target}, refusal);
    if (!region) {
      declined_with_named_end(refusal, r.pc);
      hook.declined_branch_entries.insert(entry);
      return std::nullopt;
    }
    auto t = accepted(translate::translate_one_node(jit, *region, pends.span()));
    if (!t) hook.declined_branch_entries.insert(entry);
    return t;
  }
  auto launch = translate::plan_sploop_launch(mem, r.pc, hook.env);
  auto t = launch ? translate_launch(jit, *launch, pends) : translate_unit_or_region(hook, jit, mem, r.pc, pends);
  // A region that no driver translates is declined like one the scan declined, for every entry
  // at its pc: the boundaries there then cost one set lookup until the memory or the
  // environment changes.
  if (!t) hook.declined_pcs.insert(r.pc);
  return t;
}

}  // namespace

std::optional<Translation> translate_request(TranslateHook& hook, const TranslationRequest& r) {
  if (!r.memory || !hook.jit) return std::nullopt;
  translate::Jit& jit = *hook.jit;
  prepare_jit(hook, jit, r.pc);
  const Pends pends = entry_pends(r.pending);
  if (std::holds_alternative<PlainEntry>(r.shape.record)) return translate_plain(hook, jit, r, pends);
  if (const auto* d = std::get_if<cpu::ReloadDescriptor>(&r.shape.record)) {
    const auto park = translate::plan_reload_body(*r.memory, *d);
    if (!park) return std::nullopt;
    return accepted(translate::translate_nodes(jit, {}, &*park, nullptr, nullptr, nullptr, pends.span(), false,
                                               nullptr));
  }
  // The fire, walk and cruise planners of the hook are still to come: those entries stay with
  // the interpreter.
  return std::nullopt;
}

}  // namespace quimbo::emu
