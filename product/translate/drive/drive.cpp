/*
 * Turns region plans, SPLOOP shapes and multi-block units into callable native code described by a
 * Translation. Paths of nodes and the single park, fire, walk and cruise shapes end in
 * translate_nodes; units with dispatch or helper edges take translate_unit's own route. Both
 * routes check the shape, work out static costs, derive a recipe key, probe the caches, emit IR
 * unless a body was found, compile and publish, then fill in the Translation. The probe comes
 * before emission because its outcome decides whether IR is needed and which tier compiles.
 * Refused input comes back as an error string, while a caller's broken promise aborts through
 * stop.
 */
#include "translate/drive/drive.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <llvm/IR/Function.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/raw_ostream.h>

#include "emu/levers.hpp"
#include "translate/cache/native_cache.hpp"
#include "translate/drive/shape_costs.hpp"
#include "translate/emit/dispatch_unit.hpp"
#include "translate/emit/node_shape.hpp"
#include "translate/jit/hook_jit.hpp"
#include "translate/jit/publish.hpp"
#include "translate/key/recipe_key.hpp"
#include "translate/run/helpers.hpp"

namespace quimbo::translate {

namespace {

// For conditions that callers must rule out and for a failed IR dump; input that is merely
// unsupported gets an error string instead. The flush is explicit because abort need not flush
// streams.
[[noreturn]] void stop(const char* sentence) {
  std::fprintf(stderr, "%s\n", sentence);
  std::fflush(stderr);
  std::abort();
}

// Uses the steady clock, so a change of the system time during a translation cannot distort a
// measured duration.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

uint64_t since(uint64_t t0) {
  const uint64_t t = now_ns();
  // Clamped to zero, as the unsigned difference would otherwise wrap to a huge duration.
  return t > t0 ? t - t0 : 0;
}

// The plans of a chain as the recipe key takes them (copies).
std::vector<NodePlan> node_plans(std::span<const NodeRef> nodes) {
  std::vector<NodePlan> out;
  out.reserve(nodes.size());
  for (const NodeRef& n : nodes) {
    // Only the pointer that matches the kind is read; the refs built in this file leave the other
    // one null.
    if (n.kind == NodeRef::Kind::Linear) out.emplace_back(*n.region);
    else out.emplace_back(*n.sploop);
  }
  return out;
}

// What the caches hold for a translation's key. The in-memory code map is asked first; only on
// its miss is the native-code cache on disk consulted. With cache verification on, a body found
// on disk is not installed but compared with a fresh compile.
struct CacheProbes {
  std::optional<PublishedCode> hit;
  std::optional<NativeEntry> install;
  // Set in place of install when verification is on. It does not count as cached, so the function
  // is still emitted and compiled and there is something to compare it with.
  std::optional<NativeEntry> compare;
  // Also true when nothing was found for an entry that asks only for the hot tier; compile_request
  // then orders a hot compile.
  bool hot = false;  // what was found is the hot tier's code, under the hot key
  bool cached() const { return hit.has_value() || install.has_value(); }
};

// The key whose body from disk this thread could not install: while it is set, the translation
// of that key is compiled, not looked up on disk again.
thread_local std::optional<RecipeKey> t_refused_disk_body;

struct RefusedDiskBody {
  std::optional<RecipeKey> saved;
  explicit RefusedDiskBody(const RecipeKey& key) : saved(std::exchange(t_refused_disk_body, key)) {}
  ~RefusedDiskBody() { t_refused_disk_body = saved; }
  RefusedDiskBody(const RefusedDiskBody&) = delete;
  RefusedDiskBody& operator=(const RefusedDiskBody&) = delete;
};

CacheProbes probe_caches(const std::optional<RecipeKey>& key, const PublishOptions& options,
                         const emu::Levers& levers) {
  CacheProbes p;
  // Without a key there is nothing to look up, and the empty result leads to a plain compile.
  if (!key) return p;
  if (options.code_map) p.hit = probe_code_map(*key);
  // A hit in memory ends the search, so at most one of hit, install and compare is set.
  if (p.hit || !options.native_cache) return p;
  if (t_refused_disk_body == key) return p;
  auto stored = lookup_native_entry(*key);
  if (!stored) return p;
  if (levers.cache_bypass)
    p.compare = std::move(stored);
  else
    p.install = std::move(stored);
  return p;
}

// With the hot tier on, the hot key first: code that was hot in this process or an earlier one
// is installed at once (the hot tier's bodies go to the native-code cache under the hot key like
// the fast tier's under theirs, so a second start runs the better code from its first call). An entry that ran hot asks only the hot key: a miss is compiled by the
// hot tier. Cache verification compares a fresh compile with the body of the tier it compiles:
// for the fast tier it asks only the fast key.
CacheProbes probe_tiers(const std::optional<RecipeKey>& key, const std::optional<RecipeKey>& hot_key,
                        const PublishOptions& options, const emu::Levers& levers, bool hot_only) {
  CacheProbes p;
  if (hot_key && (hot_only || !levers.cache_bypass)) p = probe_caches(hot_key, options, levers);
  // A plain miss on the hot key leaves this false, and the fast key is asked next. Nothing is lost
  // with the discarded result, since compare is filled under the hot key only when hot_only holds.
  p.hot = hot_only || p.cached();
  return p.hot ? std::move(p) : probe_caches(key, options, levers);
}

// The hot tier's key of a translation keyed `key` (see hot_tier_key).
std::optional<RecipeKey> hot_key_of(const Jit& jit, const std::optional<RecipeKey>& key) {
  // No key for the translation, or no hot tier in this Jit, means no hot key, and probe_tiers then
  // asks the fast key unless the entry is hot only.
  return jit.hot_tier && key ? hot_tier_key(*key) : std::nullopt;
}

void fill_cache_request(CompileRequest& req, CacheProbes& probes) {
  req.code_map_hit = probes.hit;
  // The entries are moved out, but a moved-from optional still reports a value. That is why
  // compile_request can go on asking probes.cached() after this call; the entries' contents must
  // be read from the request.
  req.cached_entry = std::move(probes.install);
  req.compare_entry = std::move(probes.compare);
  req.cached = probes.hit.has_value() || req.cached_entry.has_value();
}

// What both drivers do once the function is built (or left without a body for a hit): cut the
// float checks nothing needs, print the IR when asked, and write the float deopt census.
void finish_function(llvm::Function& fn, std::span<const EntryLoad> entry_loads, bool hit, const emu::Levers& levers,
                     uint32_t entry_pc, const char* name, const FpCensus& census,
                     std::pair<uint64_t, uint64_t> census_out) {
  // On a hit the function has no body and no entry loads were recorded, so there is nothing here
  // to cut.
  fpcut_apply(fn, entry_loads);
  // A hit has no IR to show, so a selected entry prints only when its function was really built.
  if (!hit && ir_dump_selected(levers, entry_pc)) {
    std::string text;
    llvm::raw_string_ostream os(text);
    fn.print(os);
    os.flush();
    if (std::fprintf(stderr, "translate: IR as built for %s:\n%s\n", name, text.c_str()) < 0)
      stop("translate: the IR dump could not be written");
  }
  print_deopt_census(name, census, census_out);
}

// The eight u32 call counters travel in the metrics' four u64 words, two to a word (the lower
// index in the low half), so the cache keeps all eight beside the code.
std::array<uint64_t, 4> pack_call_counts(const std::array<uint32_t, 8>& c) {
  std::array<uint64_t, 4> w{};
  // Counts of 3 and 5 at indexes 0 and 1 become the word 0x0000000500000003.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = uint64_t(c[2 * i]) | uint64_t(c[2 * i + 1]) << 32;
  return w;
}
std::array<uint32_t, 8> unpack_call_counts(const std::array<uint64_t, 4>& w) {
  std::array<uint32_t, 8> c{};
  for (std::size_t i = 0; i < w.size(); ++i) {
    // The cast keeps the low half, so 0x0000000500000003 gives back 3 here and 5 from the shift
    // below.
    c[2 * i] = static_cast<uint32_t>(w[i]);
    c[2 * i + 1] = static_cast<uint32_t>(w[i] >> 32);
  }
  return c;
}

// The request that compiles, installs or reuses a built function.
struct RequestFields {
  const char* name;
  uint64_t t0;
  uint64_t key_ns;
  // A reference, like key and hot_key below, so the fields must not outlive the caller's
  // variables; both callers build them in the call itself.
  const std::array<uint32_t, 8>& helper_call_counts;
  std::pair<uint64_t, uint64_t> census_out;
  uint32_t entry_pc;
  bool asm_dump;
  bool cacheable;
  const std::optional<RecipeKey>& key;
  CompileShape shape;
  const std::optional<RecipeKey>& hot_key;
};
CompileRequest compile_request(CacheProbes& probes, const RequestFields& f) {
  CompileRequest req;
  fill_cache_request(req, probes);
  req.name = f.name;
  // Counted from the same start as key_ns, so the build time includes the time for the key and the
  // probes; the two must not be added up.
  req.build_ns = since(f.t0);
  req.key_ns = f.key_ns;
  req.metrics.helper_calls = pack_call_counts(f.helper_call_counts);
  req.metrics.fp_cut = {static_cast<uint32_t>(f.census_out.first), static_cast<uint32_t>(f.census_out.second)};
  req.entry_pc = f.entry_pc;
  req.asm_dump = f.asm_dump;
  req.cacheable = f.cacheable;
  req.has_key = f.key.has_value();
  if (f.key) std::copy(f.key->begin(), f.key->end(), req.key.begin());
  req.shape = f.shape;
  // Replaces the fast key copied above, so a body made or found by the hot tier goes under the hot
  // key and cannot be taken for the fast tier's.
  if (f.hot_key && probes.hot) req.key = *f.hot_key;
  // The hot tier is asked to compile only when its key was chosen and no body was found to install
  // or reuse.
  req.hot_tier = probes.hot && !probes.cached();
  return req;
}

// A body from disk that cannot be installed in this Jit (an import it does not declare, a
// relocation that does not reach from its memory) is compiled instead: `again` is the same
// translation, run while the disk probe refuses that key.
template <class Again>
std::expected<Translation, std::string> compile_instead_of_disk_body(const RecipeKey& key, Again&& again) {
  const RefusedDiskBody refused(key);
  return again();
}

}  // namespace

// Looks at the processor state at entry, not at the code to be translated. Any nonzero bit of AMR
// refuses, and no value means the state is accepted.
std::optional<std::string> entry_state_refusal(const cpu::CpuState& cpu) {
  if (cpu.amr != 0) return std::string("AMR is set: circular addressing is not translated");
  return std::nullopt;
}

// Translates one shape: either a path of nodes, or a park, fire, walk or cruise given by its
// pointer, with a merged tail allowed after a fire. The unused pointers are null. On a cache hit
// the emitter is skipped, yet costs and flags are still computed from the plans, because the
// Translation needs them and the cached body does not supply them.
std::expected<Translation, std::string> translate_nodes(Jit& jit, std::span<const NodeRef> nodes,
                                                        const SpLoopPark* park, const SpLoopFire* fire,
                                                        const SpLoopWalk* walk, const SpLoopCruise* cruise,
                                                        std::span<const EntryPend> entry_shape, bool looped,
                                                        const MergedTail* merged) {
  const uint64_t t0 = now_ns();
  const emu::Levers& levers = emu::levers();
  const ShapeInputs in{nodes, park, fire, walk, cruise, entry_shape, looped, merged};
  // Comes first because the costs, the flags and the emitter below all work from a shape that has
  // been accepted.
  if (auto r = check_node_shape(in); !r) return std::unexpected(r.error());
  if (entry_shape.size() > kMaxEntryPending) {
    char text[64];
    std::snprintf(text, sizeof text, "entry shape of %zu writes over capacity %zu", entry_shape.size(), kMaxEntryPending);
    return std::unexpected(std::string(text));
  }
  // A pending write must still be at least one step from landing and name a register from 0 to 63;
  // due 0 or register 64 is refused.
  for (const EntryPend& p : entry_shape)
    if (p.due == 0 || p.reg >= 64) return std::unexpected(std::string("entry pend outside the entry shape's range"));
  auto costs = shape_costs(in);
  if (!costs) return std::unexpected(costs.error());
  const ShapeFlags flags = shape_flags(in);
  const uint32_t entry_pc = costs->pcs.entry_pc;

  // The helper routines of the table, declared in this Jit.
  for (const HelperShim& h : build_helper_table()) {
    // Done ahead of the probe and therefore on hits too: a body from disk refers to its imports by
    // name and can be installed only where they are declared.
    auto id = declare_helper(jit, h.name);
    if (!id) return std::unexpected(id.error());
  }

  const bool asm_dump = asm_dump_selected(levers, entry_pc);
  const bool cacheable = translation_cacheable(levers, entry_pc);
  const PublishOptions options = PublishOptions::from_levers();

  // The recipe key and the code map.
  std::optional<RecipeKey> key;
  // The key is worked out only if a cache could use it. Each test that fails from here on leaves
  // it empty, which turns caching off for this translation without failing it.
  if (cacheable && (options.code_map || options.native_cache)) {
    const RecipeTail tail = recipe_tail(jit);
    if (recipe_cacheable(tail)) {
      if (const auto isa = jit_isa_fingerprint(jit)) {
        const std::vector<NodePlan> plans = node_plans(nodes);
        std::vector<KeyItem> items;
        // Pending writes shape the emitted code, so they belong in the key: the same nodes entered
        // with other writes in flight must not share a body.
        for (const EntryPend& p : entry_shape) items.push_back({p.due, p.reg, static_cast<uint32_t>(p.issued)});
        NodeShapeRecipe recipe{plans, park, fire, walk, cruise,
                               merged && merged->interval ? &*merged->interval : nullptr,
                               merged && merged->merged_park ? &*merged->merged_park : nullptr, items, looped};
        key = node_recipe_key(tail, *isa, recipe);
      }
    }
  }
  const std::optional<RecipeKey> hot_key = hot_key_of(jit, key);
  CacheProbes probes = probe_tiers(key, hot_key, options, levers, jit.translate_hot);
  const bool cached = probes.cached();
  // Taken after the probes, so it covers the shape checks, the helper declarations, the key and
  // the lookups.
  const uint64_t key_ns = since(t0);

  char name[32];
  // The counter keeps names apart when one address is translated again: entry 0x1000 as the
  // seventh function of this Jit is "xr_00001000_7".
  std::snprintf(name, sizeof name, "xr_%08x_%u", entry_pc, ++jit.function_counter);
  // Only a hot compile that is really needed can be put off. A body that was found is installed
  // now, and a requested assembly dump also keeps the compile in place.
  const bool defer = jit.defer_hot_compiles && probes.hot && !cached && !asm_dump;
  CodegenContext cc = new_codegen_context(jit, name, defer);
  llvm::Function* fn = cc.function;

  ShapeEmitInput emit;
  std::vector<EntryLoad> entry_loads;
  entry_loads.reserve(64);
  emit.function = fn;
  // Gives the emitter a callee for a helper's name, imported into the function being built. It
  // captures jit by reference and this one function, so it is of use only during this translation.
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
  emit.static_packets = costs->static_packets;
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
  std::vector<TripHint> hints;
  hints.reserve(jit.substeady_hints.size());
  for (const SubsteadyHint& h : jit.substeady_hints) hints.push_back(TripHint{h.pc, h.trip_count});
  emit.substeady = hints;
  // Null when this Jit has no memraw bake; the deopt condition below and the entry argument
  // further down both test for that.
  emit.memraw = jit.memraw ? &*jit.memraw : nullptr;
  emit.denied_pcs = jit.denied_pcs;
  emit.journal_mode = jit.journal_mode;
  // The float deopt exit: with a memraw bake and journal mode 3, whose journal rolls a deopted
  // run back, and while the switch is on; an entry that deopted too often is translated without it.
  emit.nan_deopt = jit.float_deopt_exit && emit.memraw != nullptr && jit.journal_mode == 3 && jit.nan_deopt_allowed;
  if (!cached) {
    if (auto r = emit_node_shape(emit); !r) return std::unexpected(r.error());
  } else {
    // The published body takes this function's place, so it is left as a bare declaration.
    fn->deleteBody();
  }
  finish_function(*fn, entry_loads, cached, levers, entry_pc, name, emit.fp_census, emit.census_out);

  const bool reused = probes.hit.has_value();
  const bool from_disk = probes.install.has_value();
  CompileRequest req =
      compile_request(probes, {name, t0, key_ns, emit.helper_call_counts, emit.census_out, entry_pc, asm_dump,
                               cacheable, key, static_cast<CompileShape>(shape_code(in)), hot_key});
  // The same value the context was created with; the two must agree.
  req.defer = defer;
  auto compiled = compile_and_publish(jit, std::move(cc), req, options);
  // Only a body from disk gets a second try. The context has been moved away by now, so the whole
  // translation runs again from its inputs. The keys can be dereferenced because a disk body is
  // found only under a key that exists. A failed fresh compile is returned as an error.
  if (!compiled && from_disk)
    return compile_instead_of_disk_body(probes.hot ? *hot_key : *key, [&] {
      return translate_nodes(jit, nodes, park, fire, walk, cruise, entry_shape, looped, merged);
    });
  if (!compiled) return std::unexpected(compiled.error());

  Translation t;
  t.entry = reinterpret_cast<NativeEntryFn>(compiled->entry);
  t.entry_arg = 0;
  // The address and the pages it points to are set together, so the Translation carries the pages
  // its code is entered with.
  if (emit.memraw != nullptr && emit.memraw->pages) {
    t.entry_arg = emit.memraw->pages->address();
    t.memraw_pages = emit.memraw->pages;
  }
  t.entry_pc = entry_pc;
  t.exit_pc = costs->pcs.exit_pc;
  t.static_packets = costs->static_packets;
  t.static_cycles = costs->static_cycles;
  t.static_slots = costs->static_slots;
  // A park, fire, walk or cruise counts as one node; translate_merged, for instance, passes an
  // empty node list.
  t.node_count = (park || fire || walk || cruise) ? 1 : static_cast<uint32_t>(nodes.size());
  t.code_size = compiled->code_size;
  // Taken from the compile result and not from the emitter, whose counts stay unfilled when a
  // cached body skips emission.
  t.helper_call_counts = unpack_call_counts(compiled->metrics.helper_calls);
  t.context_word = 0;
  if (flags.any_sploop_node) {
    // Indexed by the nodes run: the cycles to take off the advance, the packets to add back, and
    // the static cycles to add to the dynamic cycles the exit publishes in the slots-run word.
    t.node_tables = std::array<std::vector<uint64_t>, 3>{costs->tables.cycles, costs->tables.packets,
                                                         costs->tables.cycles};
  }
  if (fire) {
    t.fire_rel = fire->fire_start;
    // One row per cycle, so the row count is the fire's length in cycles.
    t.fire_cycles = static_cast<uint32_t>(fire->rows.size());
    t.fire_exit_pc = fire->resume_pc;
    t.fire_landing = fire->early ? 1 : 0;
  }
  if (merged) {
    if (!fire) stop("a merged tail continues a fire");
    // The kind depends on the interval alone; a park may follow in either case and is recorded
    // separately below.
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
  // A looped chain with a SPLOOP node has rounds of different lengths: it is counted by its node
  // tables and the rounds its exit publishes. Without one every round is the static count.
  t.self_loop = looped && !flags.sploop_shape && !flags.any_sploop_node;
  // Set only for a loop whose rounds all cost the same, which lets a single number stand for each
  // round.
  if (t.self_loop) t.cycles_per_round = costs->static_cycles;
  t.float_mode = levers.float_mode;
  t.reused = reused;
  t.from_disk = from_disk;
  t.hot_tier = probes.hot;
  t.deferred = std::move(compiled->deferred);
  t.end_tag = flags.end_tag;
  return t;
}

// Translates a fire together with what follows it: an optional interval, then an optional park.
// The two are bundled into a tail and handed to translate_nodes beside the fire, with no nodes of
// their own.
std::expected<Translation, std::string> translate_merged(Jit& jit, const SpLoopFire& fire,
                                                         const std::optional<SpLoopCruise>& interval,
                                                         const std::optional<SpLoopPark>& merged_park,
                                                         std::span<const EntryPend> entry_shape, bool looped) {
  // A loop needs the region to end where it began. The two checks abort instead of returning an
  // error, since a caller that asks for a loop must have made sure of this.
  if (looped) {
    if (!merged_park)
      stop("the back edge loops a merged region that ends in a park; nothing else exits at its own entry pc");
    // A shape with the fire alone, made only to ask for its entry pc. If that is 0x2000, the park
    // must resume at 0x2000 too.
    const ShapeInputs probe{{}, nullptr, &fire, nullptr, nullptr, {}, false, nullptr};
    if (merged_park->descriptor.resume_pc != shape_pcs(probe).entry_pc)
      stop("a looped merged region must exit at its own entry pc");
  }
  const MergedTail tail{interval, merged_park};
  return translate_nodes(jit, {}, nullptr, &fire, nullptr, nullptr, entry_shape, looped, &tail);
}

// The smallest case: a path of one linear region that does not loop.
std::expected<Translation, std::string> translate_one_node(Jit& jit, const RegionPlan& plan,
                                                           std::span<const EntryPend> entry_shape) {
  const NodeRef node{NodeRef::Kind::Linear, &plan, nullptr};
  return translate_nodes(jit, std::span<const NodeRef>(&node, 1), nullptr, nullptr, nullptr, nullptr, entry_shape,
                         false, nullptr);
}

namespace {

// Takes every value as unsigned long long, so formats must use the ll length. A format with one
// conversion leaves b unused, and text beyond 199 characters is cut.
std::string fmt(const char* f, unsigned long long a, unsigned long long b = 0) {
  char text[200];
  std::snprintf(text, sizeof text, f, a, b);
  return text;
}

// The chain of a unit without dispatch or helper edges, walked from its entry.
std::expected<Translation, std::string> translate_chain(Jit& jit, const Unit& unit,
                                                        std::span<const EntryPend> entry_shape, bool looped) {
  std::vector<uint64_t> walk;
  // One mark per node; without it a cycle in the edges would keep the walk below running for ever.
  std::vector<bool> seen(unit.nodes.size(), false);
  uint64_t at = unit.entry;
  for (;;) {
    // An index outside the list is a malformed unit and aborts, while a unit that is well formed
    // but not a path is refused with an error.
    if (at >= unit.nodes.size()) stop("a unit node lies beyond its node list");
    if (seen[at]) return std::unexpected(fmt("unit CFG revisits block %llu: not a path", at));
    seen[at] = true;
    walk.push_back(at);
    const UnitNode& n = unit.nodes[at];
    if (n.edges.size() >= 2)
      return std::unexpected(fmt("unit CFG block %llu has a non-path successor set (%llu edges)", at, n.edges.size()));
    if (n.edges.empty()) break;
    // The walk follows the single edge: with edges 0 to 2 and 2 to 1 it visits 0, 2, 1 and stops
    // at 1, which has none. Nodes it does not reach are not translated.
    at = n.edges[0].target;
  }
  std::vector<NodeRef> nodes;
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const NodePlan& plan = unit.nodes[walk[i]].plan;
    if (i + 1 < walk.size()) {
      // Inside the path control must fall through to the next node, so a branch settled only at
      // run time is allowed in the last node alone.
      if (node_has_pending_branch(plan) || node_has_exit_branch(plan))
        return std::unexpected(fmt("unit node 0x%08llx has a runtime-resolved exit and cannot be interior", node_entry_pc(plan)));
      const uint32_t next = node_entry_pc(unit.nodes[walk[i + 1]].plan);
      // Neighbours must also meet by address: a node that exits at 0x1040 needs a successor that
      // enters at 0x1040.
      if (node_exit_pc(plan) != next)
        return std::unexpected(fmt("unit edge 0x%08llx -> 0x%08llx does not chain", node_exit_pc(plan), next));
    }
    // The refs point at plans inside the unit, so the unit must stay alive and unchanged through
    // the call below.
    if (const auto* r = std::get_if<RegionPlan>(&plan)) nodes.push_back({NodeRef::Kind::Linear, r, nullptr});
    else nodes.push_back({NodeRef::Kind::Sploop, nullptr, &std::get<SpLoopLaunch>(plan)});
  }
  return translate_nodes(jit, nodes, nullptr, nullptr, nullptr, nullptr, entry_shape, looped, nullptr);
}

}  // namespace

// The loop is expressed by the flag and not by an edge: an edge back to an earlier node would be
// refused by translate_chain as a revisit. The edges therefore describe one round.
std::expected<Translation, std::string> translate_looped_chain(Jit& jit, const Unit& unit,
                                                               std::span<const EntryPend> entry_shape) {
  for (const UnitNode& n : unit.nodes)
    for (const UnitEdge& e : n.edges)
      if (e.kind != UnitEdge::kChain) return std::unexpected(std::string("a looped chain has chain edges only"));
  return translate_chain(jit, unit, entry_shape, true);
}

// Picks the route by edge kind: a single dispatch or helper edge anywhere sends the unit through
// the checks and the emitter below, otherwise it is a plain chain. A dispatch unit is a header at
// block 0 with handlers that end, go back to the header or move forward.
std::expected<Translation, std::string> translate_unit(Jit& jit, const Unit& unit,
                                                       std::optional<std::span<const EntryPend>> entry_shape,
                                                       const TranslateEnv& env) {
  const uint64_t t0 = now_ns();
  const emu::Levers& levers = emu::levers();
  if (unit.nodes.empty()) stop("a unit holds at least one node");
  bool dispatch = false;
  for (const UnitNode& n : unit.nodes)
    for (const UnitEdge& e : n.edges) dispatch = dispatch || e.kind == UnitEdge::kDispatch || e.kind == UnitEdge::kHelper;
  // A missing entry shape means the same as an empty one: no writes in flight at entry.
  const std::span<const EntryPend> shape = entry_shape.value_or(std::span<const EntryPend>{});
  if (!dispatch) return translate_chain(jit, unit, shape, false);

  const std::size_t count = unit.nodes.size();
  if (unit.entry != 0) return std::unexpected(std::string("dispatch CFG unit entry must be block 0 (the header)"));
  if (shape.size() > kMaxEntryPending) return std::unexpected(std::string("entry shape over capacity 16"));
  // Filled completely before the next loop, which needs final counts to tell whether a block has a
  // sole predecessor.
  std::vector<uint64_t> preds(count, 0);
  bool back_edge = false;
  for (std::size_t n = 0; n < count; ++n)
    for (const UnitEdge& e : unit.nodes[n].edges) {
      if (e.target >= count) stop("an edge of the unit lies beyond its nodes");
      ++preds[e.target];
      // Notes an edge from a handler to the header. It later decides loops_to_header and rules out
      // all_linked.
      back_edge = back_edge || (n > 0 && e.target == 0);
    }
  for (std::size_t n = 0; n < count; ++n) {
    const auto& edges = unit.nodes[n].edges;
    bool helper = false;
    for (const UnitEdge& e : edges) helper = helper || e.kind == UnitEdge::kHelper;
    if (helper) {
      // A helper call continues in the next block, so block 3 may have a helper edge only to block
      // 4 and no other edge beside it.
      if (edges.size() != 1 || edges[0].target != n + 1)
        return std::unexpected(fmt("dispatch CFG block %llu's helper edge must be its only edge and target block %llu", n, n + 1));
      continue;
    }
    for (const UnitEdge& e : edges) {
      if (n == 0 && e.target == 0) return std::unexpected(std::string("dispatch CFG header block 0 has a self-edge"));
      // From block 2, an edge to 0 passes, and one to 4 passes if nothing else leads to 4; an edge
      // to 1 or to 2 itself is refused. Two edges to the same block count as two predecessors and
      // are refused as well.
      if (n > 0 && e.target != 0 && !(e.target > n && preds[e.target] == 1))
        return std::unexpected(fmt("dispatch CFG block %llu edge targets block %llu (a non-header block may rejoin block 0 "
                                   "or reach a forward block it solely precedes)",
                                   n, e.target));
    }
  }
  // Must come before the std::get calls below, which would throw on a plan of another type.
  for (const UnitNode& n : unit.nodes)
    if (!std::holds_alternative<RegionPlan>(n.plan))
      return std::unexpected(std::string("dispatch CFG unit block must be a linear region"));
  if (count < 2) return std::unexpected(std::string("dispatch CFG unit needs a header and >= 1 handler"));
  bool branch_state = false;
  for (std::size_t n = 0; n < count; ++n) {
    const auto& plan = std::get<RegionPlan>(unit.nodes[n].plan);
    // With a branch still in flight at its end, a block leaves the unit by that branch, so it
    // cannot also have a successor inside.
    if (has_pending_branch(plan)) {
      branch_state = true;
      if (!unit.nodes[n].edges.empty())
        return std::unexpected(fmt("dispatch CFG block %llu (0x%08llx) exits with a redirect in flight (shadow cut) and has "
                                   "an outgoing edge",
                                   n, plan.entry_pc));
    }
  }
  const RegionPlan& header = std::get<RegionPlan>(unit.nodes[0].plan);
  if (!has_exit_branch(header)) return std::unexpected(std::string("dispatch CFG header has no runtime-resolved exit branch"));

  // Per-node costs and the worst pass from the header (back edges left out; every other edge
  // goes forward, so one sweep in node order finds the longest paths).
  std::vector<uint64_t> cycles(count), packets(count), slots(count);
  for (std::size_t n = 0; n < count; ++n) {
    const auto& plan = std::get<RegionPlan>(unit.nodes[n].plan);
    cycles[n] = plan.cycles;
    packets[n] = plan.packets.size();
    slots[n] = plan_slot_count(plan);
  }
  // Indexed by measure, then by block: 0 is packets, 1 cycles, 2 slots, the order that own and
  // bound share. Until a block is visited its value is the worst cost of arriving there; the visit
  // adds the block's own cost.
  std::array<std::vector<uint64_t>, 3> best{std::vector<uint64_t>(count, 0), std::vector<uint64_t>(count, 0),
                                            std::vector<uint64_t>(count, 0)};
  std::vector<bool> reached(count, false);
  reached[0] = true;
  std::array<uint64_t, 3> bound{};
  for (std::size_t n = 0; n < count; ++n) {
    // A block that the header cannot reach adds nothing to the bounds.
    if (!reached[n]) continue;
    const std::array<uint64_t, 3> own{packets[n], cycles[n], slots[n]};
    for (int m = 0; m < 3; ++m) {
      best[m][n] += own[m];
      // The maximum is taken at each block, not just at the last, because a pass may end anywhere.
      // Each measure has its own maximum, so the three bounds can come from different paths.
      bound[m] = std::max(bound[m], best[m][n]);
    }
    for (const UnitEdge& e : unit.nodes[n].edges) {
      // Skips the edges back to the header, which start another pass.
      if (e.target <= n) continue;
      reached[e.target] = true;
      const uint64_t extra = e.kind == UnitEdge::kHelper ? 1 : 0;  // a helper call counts as a packet
      // With a header of 2 packets and an ordinary edge to block 1 of 3 packets, block 1 ends at
      // 5. A helper edge from there brings block 2 in at 6, and its own 4 packets make the bound
      // 10.
      for (int m = 0; m < 3; ++m) best[m][e.target] = std::max(best[m][e.target], best[m][n] + (m == 0 ? extra : 0));
    }
  }
  const char* bound_text[3] = {"dispatch worst-iteration packet bound overflow", "dispatch worst-iteration cycle bound overflow",
                               "dispatch worst-iteration slot bound overflow"};
  // The bounds are narrowed to 32 bits in the Translation, so 4294967295 is the largest that
  // passes.
  for (int m = 0; m < 3; ++m)
    if (bound[m] >= (uint64_t{1} << 32)) return std::unexpected(std::string(bound_text[m]));

  // Helper edges' routines, then the helper table.
  std::vector<HelperEdgeRef> helper_edges;
  for (const UnitNode& n : unit.nodes)
    for (const UnitEdge& e : n.edges) {
      if (e.kind != UnitEdge::kHelper) continue;
      const std::string name = e.helper.value_or("");
      const ExtraSymbol* found = nullptr;
      // The search runs to the end of the list, so the last of several symbols with one name is
      // used.
      for (const ExtraSymbol& x : jit.extra_symbols())
        if (x.name == name) found = &x;
      if (found == nullptr) return std::unexpected("helper shim " + name + " is not registered on this Jit");
      if (auto id = declare_helper(jit, name); !id) return std::unexpected(id.error());
      helper_edges.push_back({name, found->dsp_address, found->arity});
    }
  for (const HelperShim& h : build_helper_table())
    if (auto id = declare_helper(jit, h.name); !id) return std::unexpected(id.error());

  const uint32_t entry_pc = header.entry_pc;
  const bool cacheable = translation_cacheable(levers, entry_pc);
  const PublishOptions options = PublishOptions::from_levers();
  std::optional<RecipeKey> key;
  if (cacheable && (options.code_map || options.native_cache)) {
    const RecipeTail tail = recipe_tail(jit);
    if (recipe_cacheable(tail))
      if (const auto isa = jit_isa_fingerprint(jit)) {
        std::vector<KeyItem> items;
        for (const EntryPend& p : shape) items.push_back({p.due, p.reg, static_cast<uint32_t>(p.issued)});
        // The whole unit goes into the key together with the pending writes at entry, so two units
        // that differ in either do not share a body.
        key = unit_recipe_key(tail, *isa, unit, items);
      }
  }
  const std::optional<RecipeKey> hot_key = hot_key_of(jit, key);
  CacheProbes probes = probe_tiers(key, hot_key, options, levers, jit.translate_hot);
  const bool hit = probes.cached();
  const uint64_t key_ns = since(t0);

  char name[32];
  // The prefix sets dispatch units apart from the xr_ functions of translate_nodes; both draw on
  // the same counter.
  std::snprintf(name, sizeof name, "xc_%08x_%u", entry_pc, ++jit.function_counter);
  const bool asm_dump = asm_dump_selected(levers, entry_pc);
  const bool defer = jit.defer_hot_compiles && probes.hot && !hit && !asm_dump;
  CodegenContext cc = new_codegen_context(jit, name, defer);
  llvm::Function* fn = cc.function;
  std::vector<EntryLoad> entry_loads;
  entry_loads.reserve(64);
  // Derived from the unit alone, like the count passed to allocate_exit_counters below. The two
  // must match, as the emitted code uses these bases to find its counters.
  const std::vector<uint64_t> bases = unit_counter_bases(unit);
  DispatchEmitInput in;
  in.function = fn;
  in.helpers = [&jit, fn](std::string_view helper) -> std::optional<llvm::FunctionCallee> {
    auto id = declare_helper(jit, helper);
    if (!id) return std::nullopt;
    llvm::Function* f = import_into_function(jit, *id, *fn);
    return llvm::FunctionCallee(f->getFunctionType(), f);
  };
  in.entry_loads = &entry_loads;
  in.unit = &unit;
  in.entry_shape = shape;
  in.preds = preds;
  in.node_cycles = cycles;
  in.node_packets = packets;
  in.node_slots = slots;
  in.counter_bases = bases;
  in.helper_edges = helper_edges;
  // The worst pass in packets, with one added for each helper call on the way.
  in.iteration_bound = bound[0];
  in.has_branch_state = branch_state;
  in.header_pc = entry_pc;
  in.header_exit_pc = header.exit_pc;
  in.loops_to_header = back_edge;
  in.memraw = jit.memraw ? &*jit.memraw : nullptr;
  in.denied_pcs = jit.denied_pcs;
  in.journal_mode = jit.journal_mode;
  // Emission also fills in the helper counts and the census that the request takes below; a hit
  // leaves both at their initial values.
  if (!hit) {
    if (auto r = emit_dispatch_unit(in); !r) return std::unexpected(r.error());
  } else {
    fn->deleteBody();
  }
  finish_function(*fn, entry_loads, hit, levers, entry_pc, name, in.fp_census, in.census_out);

  const bool reused = probes.hit.has_value();
  const bool from_disk = probes.install.has_value();
  CompileRequest req =
      compile_request(probes, {name, t0, key_ns, in.helper_call_counts, in.census_out, entry_pc, asm_dump, cacheable,
                               key, CompileShape::DispatchUnit, hot_key});
  req.defer = defer;
  auto compiled = compile_and_publish(jit, std::move(cc), req, options);
  // As in translate_nodes, only a failed disk body is tried again, starting from the original
  // arguments. The bounds and checks are simply worked out a second time.
  if (!compiled && from_disk)
    return compile_instead_of_disk_body(probes.hot ? *hot_key : *key,
                                        [&] { return translate_unit(jit, unit, entry_shape, env); });
  if (!compiled) return std::unexpected(compiled.error());

  Translation t;
  t.entry = reinterpret_cast<NativeEntryFn>(compiled->entry);
  if (in.memraw != nullptr && in.memraw->pages) {
    t.entry_arg = in.memraw->pages->address();
    t.memraw_pages = in.memraw->pages;
  }
  t.entry_pc = entry_pc;
  t.exit_pc = header.exit_pc;
  // The static figures are those of the worst single pass from the header, not of a whole run,
  // which may go round many times. The casts lose nothing after the bound check above.
  t.static_packets = static_cast<uint32_t>(bound[0]);
  t.static_cycles = static_cast<uint32_t>(bound[1]);
  t.static_slots = static_cast<uint32_t>(bound[2]);
  t.node_count = static_cast<uint32_t>(count);
  t.code_size = compiled->code_size;
  t.helper_call_counts = unpack_call_counts(compiled->metrics.helper_calls);
  allocate_exit_counters(t, static_cast<uint32_t>(unit_counter_count(unit)));
  std::vector<uint32_t> path(count);
  // The path of a dispatch unit is its blocks in index order: three blocks give 0, 1, 2.
  for (std::size_t n = 0; n < count; ++n) path[n] = static_cast<uint32_t>(n);
  t.node_path = std::move(path);
  t.dynamic = true;
  t.has_branch_state = branch_state;
  // True only if nothing returns to the header and each block but the last has a successor. Blocks
  // linked 0 to 1 to 2 qualify; a handler that goes back to 0, or one before the last that simply
  // ends, does not.
  bool all_linked = !back_edge;
  for (std::size_t n = 0; n + 1 < count; ++n) all_linked = all_linked && !unit.nodes[n].edges.empty();
  t.all_linked = all_linked;
  t.float_mode = levers.float_mode;
  t.reused = reused;
  t.from_disk = from_disk;
  t.hot_tier = probes.hot;
  // Moved out of the compile result, so the Translation now holds whatever was put off.
  t.deferred = std::move(compiled->deferred);
  return t;
}

}  // namespace quimbo::translate
