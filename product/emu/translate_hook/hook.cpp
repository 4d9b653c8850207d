/*
 * Files the translations of a hook under entry kind, pc and key, finds them again, and drops them
 * when they go stale. A lookup tries a small two-way cache before the kind's map; a key that is
 * not filed goes to request_translation, which files the answer even when it is a refusal.
 * Staleness is mostly a matter of counters: cached entries carry the epoch, and some also the
 * refusal stamp, so moving either one disables them without a walk. A change of memory identity
 * passes through reset_for_new_memory, which also makes the compiler. Hot code is started, polled
 * and finished in separate calls, then swapped in for the translation it was made from.
 */
#include "emu/translate_hook/hook.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "emu/translate_hook/request.hpp"
#include "translate/jit/hook_jit.hpp"
#include "translate/jit/publish.hpp"

namespace quimbo::emu {
namespace {

// No execute packet starts at an odd address: the empty slot of the declined filter.
inline constexpr uint32_t kNoPc = 0xFFFFFFFF;

bool items_equal(std::span<const KeyItem> a, const KeyItems& b) {
  // The sizes are compared first because this form of std::equal takes no end for the second
  // range.
  return a.size() == b.count && std::equal(a.begin(), a.end(), b.begin());
}

bool cache_matches(const LookupCacheEntry& e, uint64_t epoch, uint8_t code, uint32_t pc, const KeyItems& key) {
  // A cache entry starts with epoch 0 and a hook with epoch 1, so an unused way does not match.
  return e.epoch == epoch && e.pc == pc && e.kind_code == code &&
         items_equal(std::span(e.items.data(), e.count), key);
}

TranslationMap* map_of(TranslateHook& hook, uint8_t code) {
  const auto i = map_index(code);
  return i ? &hook.translation_maps[*i] : nullptr;
}

// Empties a container of records, keeping its storage where the container allows.
template <class C>
void clear_keep(C& c) {
  c.clear();
}

}  // namespace

JitFactory default_jit_factory() {
  return [](std::vector<translate::ExtraSymbol> extras) { return translate::create_hook_jit(std::move(extras)); };
}

std::vector<translate::ExtraSymbol> extra_symbols(std::span<const JitBinding> bindings) {
  std::vector<translate::ExtraSymbol> symbols;
  symbols.reserve(bindings.size());
  for (const JitBinding& b : bindings) symbols.push_back({b.symbol, b.handler, b.address, uint8_t(b.kind + 1)});
  return symbols;
}

// The destructor's body runs before the members go, so the compiler and the maps are still there
// for the job it finishes.
TranslateHook::~TranslateHook() { finish_hot_compile(*this, true); }

std::unique_ptr<TranslateHook> new_translate_hook(const HookSettings& settings, bool verify, JitFactory factory) {
  auto hook = std::make_unique<TranslateHook>();
  hook->settings = settings;
  hook->verify = verify;
  hook->jit_factory = std::move(factory);
  hook->context = std::make_unique<translate::JitContext>();
  hook->declined_filter.fill(kNoPc);
  if (settings.journal_mode == 3) hook->journal.assign(kJournalEntries, translate::JournalEntry{});
  hook->deny_list = settings.deny_pcs;
  hook->allow_list = settings.allow_pcs;
  hook->translator = translate_request;
  if (settings.wants_diagnostics()) hook->diagnostics = std::make_unique<HookDiagnostics>();
  return hook;
}

void set_translate_env(TranslateHook& hook, const translate::TranslateEnv& env) {
  // An equal environment returns before anything is dropped, so installing the same one again
  // keeps every translation.
  if (env == hook.env) return;
  // Clearing the map alone is not enough: the lookup cache, the quiet entries and the hand-over
  // entries hold references of their own, and the new epoch makes them miss.
  ++hook.epoch;
  hook.translation_maps[0].clear();
  if (hook.diagnostics) hook.diagnostics->last_exit.reset();
  clear_declined_pcs(hook);
  hook.declined_branch_entries.clear();
  hook.env = env;
}

bool mark_pc_flags(TranslateHook& hook, uint32_t pc, uint8_t bits) {
  uint8_t& flags = hook.pc_flags[pc];
  // Taken before the OR, which would hide the difference: flags 0b01 with bits 0b11 leaves 0b10,
  // so the call reports a new bit.
  const bool fresh = (bits & ~flags) != 0;
  flags |= bits;
  hook.pc_filter.set((pc >> 2) & 255);
  return fresh;
}

uint8_t pc_flags_of(const TranslateHook& hook, uint32_t pc) {
  // A clear bit proves that pc has no flags; a set one proves nothing, since pcs 1 KiB apart share
  // it (0x1000 and 0x1400 both use bit 0), so the map decides. This holds as long as the filter
  // and the map are emptied together.
  if (!hook.pc_filter.test((pc >> 2) & 255)) return 0;
  const auto it = hook.pc_flags.find(pc);
  return it == hook.pc_flags.end() ? 0 : it->second;
}

LookupResult lookup(TranslateHook& hook, uint8_t kind_code, uint32_t pc, const KeyItems& key) {
  // A longer key does not fit an entry's fixed item array, so it goes to the map each time.
  const bool cached = hook.settings.lookup_cache && key.count <= kCachedItems;
  // The set index is even and at most 62, so set + 1 stays inside the 64 entries. For pc 0x1044,
  // 0x1044 ^ 0x82 is 0x10C6, and masking with 0x3E gives ways 6 and 7.
  const std::size_t set = cache_set(pc);
  if (cached) {
    for (std::size_t way = 0; way < 2; ++way) {
      const LookupCacheEntry& e = hook.lookup_cache.at(set + way);
      if (cache_matches(e, hook.epoch, kind_code, pc, key)) {
        ++hook.lookup_hits;
        return {true, e.translation};
      }
    }
  }
  // Counts what the cache did not answer, including keys too long for it and keys the map then
  // finds.
  ++hook.lookup_misses;
  TranslationMap* map = map_of(hook, kind_code);
  if (!map) return {};
  const auto it = map->find(pc);
  if (it == map->end()) return {};
  for (const MapEntry& m : it->second) {
    if (!items_equal(m.items, key)) continue;
    // A key filed without a translation is not cached, but it still returns filed = true, which
    // tells the caller that the request was already refused.
    if (cached && m.translation) {
      LookupCacheEntry& way0 = hook.lookup_cache.at(set);
      // The newest entry takes way 0 and the former one moves to way 1, pushing out what was
      // there. A hit in way 1 does not swap the two.
      hook.lookup_cache.at(set + 1) = std::move(way0);
      way0 = LookupCacheEntry{hook.epoch, m.translation, pc, key.count, kind_code, {}};
      std::copy(key.begin(), key.end(), way0.items.begin());
    }
    return {true, m.translation};
  }
  return {};
}

void clear_declined_pcs(TranslateHook& hook) {
  hook.declined_pcs.clear();
  // The filter must go with the set: negative_cached believes a matching slot without asking the
  // set.
  hook.declined_filter.fill(kNoPc);
  ++hook.refusal_stamp;
}

void decline_pc(TranslateHook& hook, uint32_t pc) {
  hook.declined_pcs.insert(pc);
  ++hook.refusal_stamp;
}

void deny_at_run(TranslateHook& hook, uint32_t pc) {
  hook.denied_at_run.insert(pc);
  ++hook.refusal_stamp;
}

const TranslateHook::HandoverEntry* handover_hit(TranslateHook& hook, uint32_t pc) {
  const TranslateHook::HandoverEntry& e = handover_slot(hook, pc);
  const PendingHandover& h = hook.handover;
  // Issue distances are relative to the hand-over's cycle, so an entry filed at a late cycle can
  // meet an early one and must be tested again. With cycle 5, an earliest distance of -4 gives 1
  // and passes, while -5 gives 0 and is refused.
  if (e.pc != pc || e.epoch != hook.epoch || e.stamp != hook.refusal_stamp || !e.translation || e.count != h.count ||
      int64_t(h.cycle) + e.earliest_issue <= 0)
    return nullptr;
  // Slots are compared position by position, because the entry's `order` indexes them: the same
  // writes in another order must miss. Values are left out; set_handover_hit reads them from the
  // current hand-over.
  for (uint32_t i = 0; i < e.count; ++i) {
    const translate::PendingSlot& p = h.slots[i];
    const TranslateHook::HandedSlot& k = e.slots[i];
    if (p.reg != k.reg || p.due != k.due || p.issued != k.issued) return nullptr;
  }
  return &e;
}

bool negative_cached(const TranslateHook& hook, uint32_t pc, const std::optional<CarriedBranch>& branch) {
  // With a carried branch the refusal holds only for the same due distance and target, so the
  // filter, which knows pcs alone, is not consulted.
  if (branch) return hook.declined_branch_entries.contains({pc, branch->due_rel, branch->target});
  uint32_t& slot = hook.declined_filter[(pc >> 1) & (TranslateHook::kDeclinedFilter - 1)];
  if (slot == pc) return true;
  if (hook.declined_pcs.empty() || !hook.declined_pcs.contains(pc)) return false;
  // Only refusals enter the filter, so a pc declined later needs no update there. Pcs 2 KiB apart
  // share a slot (0x1000 and 0x1800 both use slot 0), and the last one found takes it.
  slot = pc;
  return true;
}

bool denied(const TranslateHook& hook, uint32_t pc) {
  if (!hook.denied_at_run.empty() && hook.denied_at_run.contains(pc)) return true;
  if (std::find(hook.deny_list.begin(), hook.deny_list.end(), pc) != hook.deny_list.end()) return true;
  // Without an allow list nothing is refused here; an allow list that is present but empty refuses
  // every pc.
  return hook.allow_list && std::find(hook.allow_list->begin(), hook.allow_list->end(), pc) == hook.allow_list->end();
}

void reset_translations(TranslateHook& hook) {
  ++hook.epoch;
  hook.hot_job.reset();  // its compile ends on its own thread (the Jit waits for it when it goes)
  // The new epoch already makes these entries miss; dropping their references lets go of the old
  // translations instead of holding them until a slot is reused.
  for (LookupCacheEntry& e : hook.lookup_cache) e.translation.reset();
  for (TranslateHook::QuietEntry& q : hook.quiet_entries) q.translation.reset();
  for (TranslateHook::HandoverEntry& h : hook.handover_entries) h.translation.reset();
  for (TranslationMap& m : hook.translation_maps) m.clear();
  if (hook.diagnostics) hook.diagnostics->last_exit.reset();
}

bool reset_for_new_memory(TranslateHook& hook, uint64_t code_epoch, uint64_t layout_id) {
  // The clearing comes before every early return, so a hook that retires or has no compiler yet
  // keeps nothing made for the old memory.
  reset_translations(hook);
  clear_keep(hook.flagged_exits);
  hook.distinct_flagged = 0;
  clear_keep(hook.self_exit_evicted);
  clear_keep(hook.round_faulted);
  clear_keep(hook.exit_hints);
  clear_keep(hook.intercept_evicted);
  clear_keep(hook.dynamic_exit_census);
  clear_keep(hook.dynamic_hint_lists);
  clear_keep(hook.retranslations);
  clear_keep(hook.no_memraw_pcs);
  clear_keep(hook.no_nan_deopt_pcs);
  clear_keep(hook.interval_failed_pcs);
  clear_keep(hook.banned_pcs);
  clear_keep(hook.fault_counts);
  clear_keep(hook.hot_pcs);
  clear_keep(hook.pc_flags);
  hook.pc_filter.reset();
  clear_declined_pcs(hook);
  clear_keep(hook.declined_branch_entries);
  clear_keep(hook.substeady_pairs);
  clear_keep(hook.substeady_counts);

  if (hook.retired) return false;
  // These are the starting values, which forget_memory_identity restores. Such a reset is not
  // counted, so eight later changes are accepted and the ninth retires the hook.
  const bool first = hook.code_epoch_seen == ~uint64_t(0) && hook.layout_id_seen == 0;
  if (!first && hook.memory_resets >= kMaxMemoryResets) {
    hook.retired = true;
    return false;
  }
  // Only the code moved under the same memory layout: the compiler stays.
  const bool keep_jit = hook.jit && layout_id == hook.layout_id_seen;
  if (!keep_jit) {
    if (!hook.jit_factory || !hook.jit_creation.attempt_due()) {
      if (hook.jit_creation.given_up()) hook.retired = true;
      return false;
    }
    auto made = hook.jit_factory(extra_symbols(hook.jit_bindings));
    if (!made || !*made) {
      hook.jit_creation.failed();
      if (hook.jit_creation.given_up()) hook.retired = true;
      return false;
    }
    hook.jit_creation.succeeded();
    hook.jit = std::move(*made);
  }
  if (!first) ++hook.memory_resets;
  // The identity is recorded only on success. After a failed making, memory_changed stays true, so
  // the next boundary that gets that far comes back here and tries again.
  hook.code_epoch_seen = code_epoch;
  hook.layout_id_seen = layout_id;
  return true;
}

bool variant_capped(const TranslateHook& hook, uint8_t kind_code, uint32_t pc) {
  const auto i = map_index(kind_code);
  if (!i) return true;
  const TranslationMap& map = hook.translation_maps[*i];
  const auto it = map.find(pc);
  if (it == map.end()) return false;
  // Refused keys and the empty key do not use up the cap: a pc with eight translated keys that
  // have items is capped, one with seven and any number of refusals is not.
  const auto variants = std::count_if(it->second.begin(), it->second.end(),
                                      [](const MapEntry& m) { return !m.items.empty() && m.translation; });
  return std::size_t(variants) >= kMaxVariantsPerPc;
}

namespace {

// Runs `work`, its wall time added to the hook's request time.
template <typename Work>
auto timed_request(TranslateHook& hook, Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  auto result = work();
  // The generation of a hot job on its own thread counts only as far as the calling thread waits
  // for it.
  hook.request_ns += uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return result;
}

// Asks `translate` for the request, timed into the hook's request time.
std::optional<translate::Translation> timed_translate(TranslateHook& hook, const TranslationRequest& request,
                                                      const Translator& translate) {
  return timed_request(hook, [&] { return translate ? translate(hook, request) : std::nullopt; });
}

// Places the code of a translation whose compile ran on its own thread; false (with one line)
// when that failed.
bool finish_deferred_code(TranslateHook& hook, translate::Translation& t) {
  // Both the compiler and `t.deferred` must be set. The deferred state is dropped on failure too,
  // so it is finished once, and entry and size change only on success.
  auto done = translate::finish_deferred(*hook.jit, *t.deferred);
  t.deferred.reset();
  if (!done) {
    std::fprintf(stderr, "translate: the hot compile at 0x%08x failed; its fast code stays: %s\n", t.entry_pc,
                 done.error().c_str());
    return false;
  }
  t.entry = reinterpret_cast<translate::NativeEntryFn>(done->entry);
  t.code_size = done->code_size;
  return true;
}

void count_made(TranslateHook& hook, const translate::Translation& t, uint32_t pc) {
  ++hook.translations_made;
  hook.translated_pcs.insert(pc);
  if (t.reused) ++hook.translations_reused;
  if (t.from_disk) ++hook.translations_from_disk;
  if (t.hot_tier && !t.reused && !t.from_disk) ++hook.hot_compiles;
}

// Files `made` in place of `old` under its key; false when `old` is no longer filed.
bool replace_filed(TranslateHook& hook, uint8_t kind_code, uint32_t pc, const TranslationRef& old,
                   translate::Translation made) {
  TranslationMap* map = map_of(hook, kind_code);
  if (!map) return false;
  const auto it = map->find(pc);
  if (it == map->end()) return false;
  for (MapEntry& m : it->second) {
    // Matches by identity, not by key: after a reset the same key may hold a newer translation,
    // which must not be replaced by code made for the older one.
    if (m.translation.get() != old.get()) continue;
    // Counted before the move below empties `made`.
    count_made(hook, made, pc);
    m.translation = TranslationRef::make(std::move(made), hook.distinct_flagged);
    ++hook.epoch;  // the lookup cache holds the old one
    return true;
  }
  return false;
}

}  // namespace

TranslationRef request_translation(TranslateHook& hook, const TranslationRequest& request, const Translator& translate) {
  // The empty key is exempt from the cap. A capped key is not filed, so it may be asked for again
  // and stops here without reaching the translator.
  if (request.key.count != 0 && variant_capped(hook, request.kind_code, request.pc)) return {};
  TranslationMap* map = map_of(hook, request.kind_code);
  // The caller must have found the key unfiled: the answer is appended without a check for
  // duplicates, and lookup takes the first match.
  if (!map) return {};
  TranslationRef installed;
  auto t = timed_translate(hook, request, translate);
  // A request that is not a hot job's is compiled before it returns.
  if (t && t->deferred && !finish_deferred_code(hook, *t)) t.reset();
  if (t) {
    count_made(hook, *t, request.pc);
    installed = TranslationRef::make(std::move(*t), hook.distinct_flagged);
    // An entry that ran hot before (its translation was dropped since) starts with the fast code
    // and compiles the hot code beside it.
    if (!installed->translation.hot_tier && defers_hot_compiles(hook) && hook.hot_pcs.contains(request.pc))
      installed->hot_wanted = true;
  }
  (*map)[request.pc].push_back(MapEntry{std::vector<KeyItem>(request.key.begin(), request.key.end()), installed});
  return installed;
}

void start_hot_compile(TranslateHook& hook, const TranslationRequest& request, const TranslationRef& current) {
  if (hook.hot_job || !current) return;
  // Cleared before the attempt, so a refusal does not leave the wish standing.
  current->hot_wanted = false;
  TranslationRequest hot = request;
  hot.hot = true;
  auto t = timed_translate(hook, hot, hook.translator);
  if (!t || !t->hot_tier) return;  // refused now: the fast code stays
  if (!t->deferred) {
    replace_filed(hook, request.kind_code, request.pc, current, std::move(*t));
    return;
  }
  // The job holds a reference to `current`, so its address cannot pass to another translation
  // while replace_filed still has to compare it.
  hook.hot_job = TranslateHook::HotJob{request.kind_code, request.pc, current, std::move(*t)};
}

bool hot_compile_done(const TranslateHook& hook) {
  if (!hook.hot_job) return false;
  const translate::Translation& made = hook.hot_job->made;
  return !made.deferred || translate::deferred_ready(*made.deferred);
}

bool finish_hot_compile(TranslateHook& hook, bool wait) {
  if (!hook.hot_job || !hook.jit) return false;
  if (!wait && !hot_compile_done(hook)) return false;
  TranslateHook::HotJob job = std::move(*hook.hot_job);
  // The slot is freed whether or not the code gets placed, so true means only that the job is
  // over: its code may have failed, or the translation it was meant to replace may no longer be
  // filed.
  hook.hot_job.reset();
  const bool placed = timed_request(hook, [&] { return job.made.deferred && finish_deferred_code(hook, job.made); });
  if (placed) replace_filed(hook, job.kind_code, job.pc, job.replaces, std::move(job.made));
  return true;
}

}  // namespace quimbo::emu
