#include "translate/drive/drive.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <llvm/IR/Function.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/raw_ostream.h>

#include "emu/levers.hpp"
#include "translate/drive/shape_costs.hpp"
#include "translate/emit/node_shape.hpp"
#include "translate/jit/hook_jit.hpp"
#include "translate/jit/publish.hpp"
#include "translate/key/recipe_key.hpp"
#include "translate/run/helpers.hpp"

namespace quimbo::translate {

namespace {

[[noreturn]] void stop(const char* sentence) {
  std::fprintf(stderr, "%s\n", sentence);
  std::fflush(stderr);
  std::abort();
}

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

uint64_t since(uint64_t t0) {
  const uint64_t t = now_ns();
  return t > t0 ? t - t0 : 0;
}

// The plans of a chain as the recipe key takes them (copies).
std::vector<NodePlan> node_plans(std::span<const NodeRef> nodes) {
  std::vector<NodePlan> out;
  out.reserve(nodes.size());
  for (const NodeRef& n : nodes) {
    if (n.kind == NodeRef::Kind::Linear) out.emplace_back(*n.region);
    else out.emplace_back(*n.sploop);
  }
  return out;
}

}  // namespace

std::optional<std::string> entry_state_refusal(const cpu::CpuState& cpu) {
  if (cpu.amr != 0) return std::string("AMR is set: circular addressing is not translated");
  return std::nullopt;
}

std::expected<Translation, std::string> translate_nodes(Jit& jit, std::span<const NodeRef> nodes,
                                                        const SpLoopPark* park, const SpLoopFire* fire,
                                                        const SpLoopWalk* walk, const SpLoopCruise* cruise,
                                                        std::span<const EntryPend> entry_shape, bool looped,
                                                        const MergedTail* merged) {
  const uint64_t t0 = now_ns();
  const emu::Levers& levers = emu::levers();
  const ShapeInputs in{nodes, park, fire, walk, cruise, entry_shape, looped, merged};
  if (auto r = check_node_shape(in); !r) return std::unexpected(r.error());
  if (entry_shape.size() > kMaxEntryPending) {
    char text[64];
    std::snprintf(text, sizeof text, "entry shape of %zu writes over capacity %zu", entry_shape.size(), kMaxEntryPending);
    return std::unexpected(std::string(text));
  }
  for (const EntryPend& p : entry_shape)
    if (p.due == 0 || p.reg >= 64) return std::unexpected(std::string("entry pend outside the entry shape's range"));
  auto costs = shape_costs(in);
  if (!costs) return std::unexpected(costs.error());
  const ShapeFlags flags = shape_flags(in);
  const uint32_t entry_pc = costs->pcs.entry_pc;

  // The helper routines of the table, declared in this Jit.
  std::vector<std::pair<std::string, uint32_t>> imports;
  for (const HelperShim& h : build_helper_table()) {
    auto id = declare_helper(jit, h.name);
    if (!id) return std::unexpected(id.error());
    imports.emplace_back(h.name, *id);
  }

  const bool asm_dump = asm_dump_selected(levers, entry_pc);
  const bool cacheable = translation_cacheable(levers, entry_pc);
  const PublishOptions options = PublishOptions::from_levers();

  // The recipe key and the code map.
  std::optional<RecipeKey> key;
  std::optional<PublishedCode> hit;
  if (cacheable && (options.code_map || options.native_cache)) {
    const RecipeTail tail = recipe_tail(jit);
    if (recipe_cacheable(tail)) {
      if (const auto isa = jit_isa_fingerprint(jit)) {
        const std::vector<NodePlan> plans = node_plans(nodes);
        std::vector<KeyItem> items;
        for (const EntryPend& p : entry_shape) items.push_back({p.due, p.reg, static_cast<uint32_t>(p.issued)});
        NodeShapeRecipe recipe{plans, park, fire, walk, cruise,
                               merged && merged->interval ? &*merged->interval : nullptr,
                               merged && merged->merged_park ? &*merged->merged_park : nullptr, items, looped};
        key = node_recipe_key(tail, *isa, recipe);
      }
    }
  }
  if (key && options.code_map) hit = probe_code_map(*key);
  const bool cached = hit.has_value();
  const uint64_t key_ns = since(t0);

  char name[32];
  std::snprintf(name, sizeof name, "xr_%08x_%u", entry_pc, ++jit.function_counter);
  CodegenContext cc = new_codegen_context(jit, name);
  llvm::Function* fn = cc.function;

  ShapeEmitInput emit;
  std::vector<EntryLoad> entry_loads;
  entry_loads.reserve(64);
  emit.function = fn;
  emit.helpers = [&jit, fn](std::string_view helper) -> std::optional<llvm::FunctionCallee> {
    auto id = declare_helper(jit, helper);
    if (!id) return std::nullopt;
    llvm::Function* f = import_into_function(jit, *id, *fn);
    return llvm::FunctionCallee(f->getFunctionType(), f);
  };
  emit.entry_loads = &entry_loads;
  emit.entry_pc = entry_pc;
  emit.exit_pc = costs->pcs.exit_pc;
  emit.static_cycles = costs->static_cycles;
  emit.nodes = nodes;
  emit.node_cycles = costs->tables.cycles;
  emit.entry_shape = entry_shape;
  emit.looped = looped;
  emit.looped_special = flags.looped_special;
  emit.has_branch_state = flags.has_branch_state;
  emit.any_sploop_node = flags.any_sploop_node;
  emit.park = park;
  emit.fire = fire;
  emit.walk = walk;
  emit.cruise = cruise;
  emit.merged = merged;
  if (!cached) {
    if (auto r = emit_node_shape(emit); !r) return std::unexpected(r.error());
  } else {
    fn->deleteBody();
  }
  fpcut_apply(*fn, entry_loads);
  if (!cached && ir_dump_selected(levers, entry_pc)) {
    std::string text;
    llvm::raw_string_ostream os(text);
    fn->print(os);
    os.flush();
    if (std::fprintf(stderr, "translate: IR as built for %s:\n%s\n", name, text.c_str()) < 0)
      stop("translate: the IR dump could not be written");
  }
  print_deopt_census(name, emit.fp_census, emit.census_out);

  CompileRequest req;
  req.code_map_hit = hit;
  req.name = name;
  req.build_ns = since(t0);
  req.key_ns = key_ns;
  for (std::size_t i = 0; i < req.metrics.helper_calls.size(); ++i) req.metrics.helper_calls[i] = emit.helper_call_counts[i];
  req.metrics.fp_cut = {static_cast<uint32_t>(emit.census_out.first), static_cast<uint32_t>(emit.census_out.second)};
  req.entry_pc = entry_pc;
  req.asm_dump = asm_dump;
  req.cacheable = cacheable;
  req.cached = cached;
  req.has_key = key.has_value();
  if (key) std::copy(key->begin(), key->end(), req.key.begin());
  req.shape = static_cast<CompileShape>(shape_code(in));
  auto compiled = compile_and_publish(jit, std::move(cc), req, options);
  if (!compiled) return std::unexpected(compiled.error());

  Translation t;
  t.entry = reinterpret_cast<NativeEntryFn>(compiled->entry);
  t.entry_arg = 0;
  t.entry_pc = entry_pc;
  t.exit_pc = costs->pcs.exit_pc;
  t.static_packets = costs->static_packets;
  t.static_cycles = costs->static_cycles;
  t.static_slots = costs->static_slots;
  t.node_count = (park || fire || walk || cruise) ? 1 : static_cast<uint32_t>(nodes.size());
  t.code_size = compiled->code_size;
  for (std::size_t i = 0; i < compiled->metrics.helper_calls.size(); ++i)
    t.helper_call_counts[i] = static_cast<uint32_t>(compiled->metrics.helper_calls[i]);
  t.context_word = 0;
  if (flags.any_sploop_node) {
    // Indexed by the nodes run: the cycles to take off the advance, the packets to add back, and
    // the static cycles to add to the dynamic cycles the exit publishes in the slots-run word.
    t.node_tables = std::array<std::vector<uint64_t>, 3>{costs->tables.cycles, costs->tables.packets,
                                                         costs->tables.cycles};
  }
  if (merged) {
    if (!fire) stop("a merged tail continues a fire");
    t.merged_kind = merged->interval ? kMergedWithInterval : kMergedParkOnly;
    if (merged->interval) {
      t.interval_cycles = merged->interval->cycles;
      t.interval_guarded = true;
    }
    if (merged->merged_park) t.merged_park = merged->merged_park->cycles();
    t.merged_park_slots = costs->merged_park_slots;
  }
  t.any_sploop_node = flags.any_sploop_node;
  t.branch_free = flags.branch_free;
  t.has_branch_state = flags.has_branch_state;
  t.cruise_branch = flags.cruise_branch;
  t.ends_in_sploop = flags.ends_in_sploop;
  t.looped = looped;
  t.self_loop = looped && !flags.sploop_shape;
  if (t.self_loop) t.cycles_per_round = costs->static_cycles;
  t.float_mode = levers.float_mode;
  t.end_tag = flags.end_tag;
  return t;
}

std::expected<Translation, std::string> translate_merged(Jit& jit, const SpLoopFire& fire,
                                                         const std::optional<SpLoopCruise>& interval,
                                                         const std::optional<SpLoopPark>& merged_park,
                                                         std::span<const EntryPend> entry_shape, bool looped) {
  if (looped) {
    if (!merged_park)
      stop("the back edge loops a merged region that ends in a park; nothing else exits at its own entry pc");
    const ShapeInputs probe{{}, nullptr, &fire, nullptr, nullptr, {}, false, nullptr};
    if (merged_park->descriptor.resume_pc != shape_pcs(probe).entry_pc)
      stop("a looped merged region must exit at its own entry pc");
  }
  const MergedTail tail{interval, merged_park};
  return translate_nodes(jit, {}, nullptr, &fire, nullptr, nullptr, entry_shape, looped, &tail);
}

std::expected<Translation, std::string> translate_one_node(Jit& jit, const RegionPlan& plan,
                                                           std::span<const EntryPend> entry_shape) {
  const NodeRef node{NodeRef::Kind::Linear, &plan, nullptr};
  return translate_nodes(jit, std::span<const NodeRef>(&node, 1), nullptr, nullptr, nullptr, nullptr, entry_shape,
                         false, nullptr);
}

std::expected<Translation, std::string> translate_unit(Jit& jit, const Unit& unit,
                                                       std::optional<std::span<const EntryPend>> entry_shape,
                                                       const TranslateEnv&) {
  // A straight chain: every node but the last leads by its one chain edge to the next. It runs
  // as a node chain; a unit with any other edge is a dispatch unit.
  if (unit.nodes.empty() || unit.entry != 0)
    return std::unexpected<std::string>("dispatch units are not translated by this build");
  std::vector<NodeRef> nodes;
  for (std::size_t i = 0; i < unit.nodes.size(); ++i) {
    const UnitNode& n = unit.nodes[i];
    const bool last = i + 1 == unit.nodes.size();
    const bool chained = last ? n.edges.empty()
                              : n.edges.size() == 1 && n.edges[0].kind == UnitEdge::kChain && n.edges[0].target == i + 1;
    if (!chained) return std::unexpected<std::string>("dispatch units are not translated by this build");
    if (const auto* r = std::get_if<RegionPlan>(&n.plan)) nodes.push_back({NodeRef::Kind::Linear, r, nullptr});
    else nodes.push_back({NodeRef::Kind::Sploop, nullptr, &std::get<SpLoopLaunch>(n.plan)});
  }
  return translate_nodes(jit, nodes, nullptr, nullptr, nullptr, nullptr, entry_shape.value_or(std::span<const EntryPend>{}),
                         false, nullptr);
}

}  // namespace quimbo::translate
