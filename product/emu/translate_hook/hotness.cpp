/*
 * Counts how native runs and faults turn out and, once a count reaches its threshold, stores what
 * was learned in the hook and drops the translation. Counters kept in the translation start again
 * with its successor, while the sets, hint lists and censuses keyed by pc stay in the hook and
 * limit repeated evictions. A rule that evicts does so as its last step and leaves the translation
 * alone afterwards, since the erase may release it.
 */
#include "emu/translate_hook/hotness.hpp"

#include <algorithm>

namespace quimbo::emu {
namespace {

const translate::Translation& shape(const InstalledTranslation& t) { return t.translation; }

// Counts exit_pc in a list of at most 16 distinct pcs; further new pcs are not recorded.
void count_exit(std::vector<ExitCount>& list, uint32_t exit_pc) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const ExitCount& e) { return e.pc == exit_pc; });
  if (it != list.end())
    ++it->count;
  else if (list.size() < kExitListLength)
    list.push_back({exit_pc, 1});
}

// The pcs seen more than once, most frequent first, ties by the lower pc.
std::vector<uint32_t> repeated_exits(std::vector<ExitCount> list) {
  // Sorts the by-value copy, so the caller's list keeps its first-seen order. Counts 0x20:2,
  // 0x10:2, 0x30:3 and 0x40:1 give 0x30, 0x10, 0x20.
  std::sort(list.begin(), list.end(),
            [](const ExitCount& a, const ExitCount& b) { return a.count != b.count ? a.count > b.count : a.pc < b.pc; });
  std::vector<uint32_t> kept;
  for (const ExitCount& e : list)
    if (e.count > 1) kept.push_back(e.pc);
  return kept;
}

}  // namespace

void promote_to_hot_tier(TranslateHook& hook, InstalledTranslation& t, uint8_t kind_code, uint32_t pc) {
  if (t.translation.hot_tier) return;
  // Marked before the deferral test, so the pc counts as hot whether the translation is evicted
  // now or keeps running.
  hook.hot_pcs.insert(pc);
  if (defers_hot_compiles(hook)) {
    t.hot_wanted = true;  // the next boundary that runs it starts the hot compile
    return;
  }
  evict_translation(hook, kind_code, pc);
}

void evict_translation(TranslateHook& hook, uint8_t kind_code, uint32_t pc) {
  // A kind code without a map still moves the epoch but erases nothing.
  ++hook.epoch;
  if (const auto i = map_index(kind_code)) hook.translation_maps[*i].erase(pc);
}

bool fault_ban(TranslateHook& hook, uint32_t fault_pc) {
  if (fault_pc == 0 || !hook.settings.fault_ban) return false;
  // A banned pc is answered here, before the count. Faults 1 to 7 return false, the eighth adds
  // the pc to the list, and from then on its count stands still.
  if (std::find(hook.banned_pcs.begin(), hook.banned_pcs.end(), fault_pc) != hook.banned_pcs.end()) return true;
  if (++hook.fault_counts[fault_pc] < kFaultsToBan) return false;
  hook.banned_pcs.push_back(fault_pc);
  if (hook.diagnostics) ++hook.diagnostics->bans;
  return true;
}

void looped_run_faulted(TranslateHook& hook, uint8_t kind_code, uint32_t pc) {
  // The insert succeeds once per pc, so later faults there do not evict again.
  if (hook.round_faulted.insert(pc).second) evict_translation(hook, kind_code, pc);
}

namespace hotness_detail {

void flagged_run(TranslateHook& hook, uint32_t pc, InstalledTranslation& t) {
  if (++t.flagged_runs <= kFlaggedRunsBeforeEvict) return;
  // The fourth full run gets here first and enters its exit into the shared set; the flag keeps
  // later runs from repeating that.
  if (!t.flagged_counted) {
    t.flagged_counted = true;
    if (hook.flagged_exits.insert(shape(t).exit_pc).second) ++hook.distinct_flagged;
  }
  // Only an exit pc added since this translation was made can evict it. Made at count 2, it may
  // raise the count to 3 itself and go; a successor made at 3 with the same exit adds nothing and
  // stays until another translation brings a new exit.
  if (t.distinct_flagged_at_creation >= hook.distinct_flagged || shape(t).node_count > kFlaggedNodeLimit ||
      hook.flagged_exits.empty())
    return;
  if (hook.flagged_exits.contains(shape(t).exit_pc)) evict_translation(hook, 0, pc);
}

void recorded_exit(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, uint32_t pending) {
  const auto& s = shape(t);
  // These are facts of the translation, not of one run, so the flag ends the rule and the inline
  // test skips the call from then on.
  if (s.looped || s.dynamic || s.has_branch_state) {
    t.self_exit_done = true;
    return;
  }
  if (pending != 0 && !hook.settings.recorded_exit_with_pending) return;
  if (++t.self_exit_runs < kSelfExitRuns) return;
  // A pc is evicted for its self-exits once; the translation made after that keeps running.
  if (hook.self_exit_evicted.insert(pc).second)
    evict_translation(hook, 0, pc);
  else
    t.self_exit_done = true;
}

void intercepted_exit(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, uint32_t exit_pc, uint32_t pending,
                      uint32_t b3) {
  const auto& s = shape(t);
  if (hook.jit_bindings.empty() || s.looped || s.dynamic || s.any_sploop_node || s.branch_free || s.has_branch_state) {
    t.intercept_done = true;
    return;
  }
  // A property of this run alone, so nothing is flagged and a later run may still count.
  if (pending != 0 || b3 == 0) return;
  const auto binding = std::find_if(hook.jit_bindings.begin(), hook.jit_bindings.end(),
                                    [&](const JitBinding& b) { return b.address == exit_pc; });
  if (binding == hook.jit_bindings.end()) return;
  InterceptRecords& entry = hook.intercept_records[pc];
  // The total also counts runs whose exit and return address find no room among the 8 records. It
  // is kept per pc across evictions: the fourth run evicts, and the successor's first counted run
  // makes it 5, fails the insert below and settles.
  ++entry.total;
  const auto same = std::find_if(entry.records.begin(), entry.records.end(), [&](const InterceptRecord& r) {
    return r.exit_pc == exit_pc && r.return_address == b3;
  });
  if (same != entry.records.end())
    ++same->count;
  else if (entry.records.size() < kInterceptRecords)
    entry.records.push_back({binding->symbol, exit_pc, b3, 1});
  if (entry.total < kInterceptRuns) return;
  if (hook.intercept_evicted.insert(pc).second)
    evict_translation(hook, 0, pc);
  else
    t.intercept_done = true;
}

void unexpected_exit(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, uint32_t exit_pc, uint32_t pending) {
  const auto& s = shape(t);
  if (s.looped || s.dynamic || s.any_sploop_node || s.branch_free || s.has_branch_state) {
    t.unexpected_done = true;
    return;
  }
  if ((pending != 0 && !hook.settings.unexpected_exit_with_pending) || exit_pc == s.entry_pc) return;
  // Counted ahead of the hints test, because with the census on this function is still called for
  // settled translations.
  if (hook.settings.census && hook.diagnostics) ++hook.diagnostics->unexpected_pairs[{pc, exit_pc}];
  // Hints already stored for the pc mean this rule has had its turn.
  if (hook.exit_hints.contains(pc)) {
    t.unexpected_done = true;
    return;
  }
  count_exit(t.unexpected_exits, exit_pc);
  if (++t.unexpected_exit_runs < kUnexpectedRuns) return;
  std::vector<uint32_t> kept = repeated_exits(t.unexpected_exits);
  // Four different exits leave nothing to hint, so counting goes on; a fifth run that repeats one
  // of them stores that pc and evicts.
  if (kept.empty()) return;
  hook.exit_hints[pc] = std::move(kept);
  evict_translation(hook, 0, pc);
}

void dynamic_exit(TranslateHook& hook, uint32_t pc, InstalledTranslation& t, uint32_t exit_pc, bool ran_all_nodes) {
  const auto& s = shape(t);
  if (!hook.settings.dynamic_retranslation || !s.dynamic || !s.all_linked || s.branch_free || s.has_branch_state) {
    t.dynamic_done = true;
    return;
  }
  // The cap is held per pc in the hook, so a new translation of a capped pc settles on its first
  // run.
  const auto done = hook.retranslations.find(pc);
  if (done != hook.retranslations.end() && done->second >= hook.settings.retranslate_cap) {
    t.dynamic_done = true;
    return;
  }
  if (!ran_all_nodes) return;
  ExitCensus& census = hook.dynamic_exit_census[pc];
  ++census.total;
  count_exit(census.exits, exit_pc);
  // Full runs 1 to 3 only collect; the fourth is the first to be judged.
  if (census.total <= kDynamicRunsBeforeHints) return;
  const std::vector<uint32_t> kept = repeated_exits(census.exits);
  if (kept.empty()) return;
  auto& lists = hook.dynamic_hint_lists[pc];
  // Keeps just the repeated exits that no earlier list for this pc holds, so each retranslation
  // adds something new.
  std::vector<uint32_t> fresh;
  for (uint32_t p : kept)
    if (std::none_of(lists.begin(), lists.end(),
                     [&](const std::vector<uint32_t>& l) { return std::find(l.begin(), l.end(), p) != l.end(); }))
      fresh.push_back(p);
  if (fresh.empty()) {
    // Setting the count to the cap also settles later translations of this pc, not just this one.
    hook.retranslations[pc] = hook.settings.retranslate_cap;
    t.dynamic_done = true;
    return;
  }
  lists.push_back(std::move(fresh));
  ++hook.retranslations[pc];
  // The next translation starts an empty census, so its exits are judged apart from those seen
  // before the new hints.
  hook.dynamic_exit_census.erase(pc);
  evict_translation(hook, 0, pc);
}

}  // namespace hotness_detail

void note_sploop_exit(TranslateHook& hook, uint32_t pc, uint32_t exit_pc, uint32_t ilc, uint8_t kind_code) {
  if (exit_pc == 0 || ilc == 0) return;
  const auto& pairs = hook.substeady_pairs;
  if (std::find(pairs.begin(), pairs.end(), std::pair{exit_pc, ilc}) != pairs.end()) return;
  // With three pairs stored for an exit pc, further trip counts are dropped before counting.
  if (std::size_t(std::count_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == exit_pc; })) >=
      kSubsteadyPerExit)
    return;
  // The count belongs to the pair of exit pc and ilc, whichever pc was entered; the 24th exit
  // stores the pair and evicts the entry that produced it.
  if (++hook.substeady_counts[{exit_pc, ilc}] < kSubsteadyExits) return;
  hook.substeady_pairs.emplace_back(exit_pc, ilc);
  if (hook.diagnostics) ++hook.diagnostics->substeady_pairs;
  evict_translation(hook, kind_code, pc);
}

}  // namespace quimbo::emu
