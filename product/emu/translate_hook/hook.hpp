// The translation hook of one engine: what it keeps between the packet boundaries the harness
// offers it. The lookup cache and the per-kind translation maps find the translation made for a
// region key; the negative caches, the deny and allow lists and the per-pc shape refusals let a
// boundary that cannot run natively decline cheaply; the memory identity and the epoch say
// when what was made is stale. The hotness records of hotness.hpp live here too.
//
// One thread at a time uses a hook; nothing is locked and translations are shared by plain
// (non-atomic) reference counts.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/translate_hook/diagnostics.hpp"
#include "emu/translate_hook/installed.hpp"
#include "emu/translate_hook/key.hpp"
#include "emu/translate_hook/settings.hpp"
#include "emu/translate_hook/verify_state.hpp"
#include "translate/jit/jit.hpp"
#include "translate/plan/region.hpp"
#include "translate/run/context.hpp"

namespace quimbo::emu {

// ---- the compiler seam ------------------------------------------------------------------------

// A host service the harness binds at a DSP address; exits into these addresses are intercepts.
struct JitBinding {
  uint8_t kind = 0;
  const void* handler = nullptr;
  std::string symbol;
  uint32_t address = 0;
};

// Makes the compiler of a hook from the bound services (one per binding, arity = binding kind
// + 1). The default makes the real JIT object with the process's run-time helpers; a test may
// hand in one that fails.
using JitFactory =
    std::function<std::expected<std::unique_ptr<translate::Jit>, std::string>(std::vector<translate::ExtraSymbol>)>;
JitFactory default_jit_factory();
// The bound services of `bindings` as the compiler takes them.
std::vector<translate::ExtraSymbol> extra_symbols(std::span<const JitBinding> bindings);

// ---- lookup -----------------------------------------------------------------------------------

inline constexpr std::size_t kCacheEntries = 64;
inline constexpr std::size_t kCachedItems = 18;

struct LookupCacheEntry {
  uint64_t epoch = 0;
  TranslationRef translation;
  uint32_t pc = 0xFFFFFFFF;
  uint32_t count = 0;
  uint8_t kind_code = 0;
  std::array<KeyItem, kCachedItems> items{};
};

// The first of the two ways of pc's set: (pc ^ (pc >> 5)) & 0x3E.
inline constexpr std::size_t cache_set(uint32_t pc) { return (pc ^ (pc >> 5)) & 0x3E; }

// A key filed for a pc, with its translation or none when the request for it declined.
struct MapEntry {
  std::vector<KeyItem> items;
  TranslationRef translation;
};
using TranslationMap = std::unordered_map<uint32_t, std::vector<MapEntry>, PcWordHash>;

struct LookupResult {
  bool filed = false;           // the key is in the maps (possibly without a translation)
  TranslationRef translation;   // the translation, when there is one
};

struct BranchEntryHash {
  std::size_t operator()(const std::array<uint32_t, 3>& k) const noexcept { return hash_words(k.data(), 3); }
};
struct PairHash {
  std::size_t operator()(const std::pair<uint32_t, uint32_t>& k) const noexcept {
    const uint32_t w[2] = {k.first, k.second};
    return hash_words(w, 2);
  }
};

// ---- hotness records --------------------------------------------------------------------------

struct InterceptRecord {
  std::string symbol;
  uint32_t exit_pc = 0;
  uint32_t return_address = 0;
  uint64_t count = 0;
};
struct InterceptRecords {
  std::vector<InterceptRecord> records;  // at most 8
  uint64_t total = 0;
};
struct ExitCensus {
  std::vector<ExitCount> exits;  // at most 16
  uint64_t total = 0;
};

using PcSet = std::unordered_set<uint32_t, PcWordHash>;
template <class V>
using PcMap = std::unordered_map<uint32_t, V, PcWordHash>;

// ---- requests ---------------------------------------------------------------------------------

// The writes a committed run left in flight, as its slots (in slot order), with the queue's
// revision after the commit: the next boundary that finds the same queue at the same revision and
// cycle takes them instead of capturing the queue again. Their capture form (handover_shape) is
// made by the first boundary that takes them, and kept.
struct PendingHandover {
  enum class Shape : uint8_t { NotMade, Made, Refused };
  const cpu::PendingQueue* queue = nullptr;  // none recorded
  cpu::PendingQueue::Revision revision;
  uint64_t cycle = 0;
  std::array<translate::PendingSlot, kMaxPending> slots;
  uint32_t count = 0;
  Shape made = Shape::NotMade;
  EntryPendingShape shape;
  std::array<uint8_t, kMaxPending> order;  // the slot of each of the shape's writes
};

// What a SPLOOP shape's commit changes of the CPU state, kept by the boundary until the shape's
// publication succeeded (the hook keeps the storage from run to run).
struct CommitBackup {
  std::array<uint32_t, 64> regs{};
  uint64_t cycle = 0;
  uint32_t pc = 0, ilc = 0, rilc = 0;
  std::optional<uint32_t> branch_from;
  cpu::PendingQueue pending;
  std::vector<cpu::QueuedBranch> branches;
  cpu::SploopBuffer sploop;
};

struct TranslateHook;

// What a missing key asks the translators for.
struct TranslationRequest {
  uint32_t pc = 0;
  uint8_t kind_code = 0;
  KeyItems key;
  EntryPendingShape pending;
  EntryShape shape;
  std::optional<CarriedBranch> branch;
  const cpu::MemoryMap* memory = nullptr;  // the engine's memory, read only
  bool hot = false;                        // compile with the hot tier (start_hot_compile)
};
// The translators behind a request: a translation, or none when the region is refused.
using Translator = std::function<std::optional<translate::Translation>(TranslateHook&, const TranslationRequest&)>;

// ---- the hook ---------------------------------------------------------------------------------

// The resets of the memory identity after the first one that a hook accepts; one more retires
// it (a program that keeps rewriting its code runs interpreted).
inline constexpr uint32_t kMaxMemoryResets = 8;
// The most keys with items a pc may hold in one translation map.
inline constexpr std::size_t kMaxVariantsPerPc = 8;

struct TranslateHook {
  TranslateHook() = default;
  TranslateHook(const TranslateHook&) = delete;
  TranslateHook& operator=(const TranslateHook&) = delete;
  // A hot compile still in flight is finished first, so that its code reaches the code maps and
  // the native-code cache (the compiler would wait for it anyway before it goes).
  ~TranslateHook();

  HookSettings settings;
  bool verify = false;

  // Compiler.
  std::unique_ptr<translate::Jit> jit;  // made at the first boundary that needs it
  JitFactory jit_factory;
  // After a failed making the next attempt waits a growing number of boundaries; after a few
  // failures the hook stops trying and declines everything.
  translate::JitRetryPolicy jit_creation;
  std::vector<JitBinding> jit_bindings;
  // The hot compile in flight (at most one per hook): the translation it will replace under its
  // key, and the one it makes, whose code is still being generated.
  struct HotJob {
    uint8_t kind_code = 0;
    uint32_t pc = 0;
    TranslationRef replaces;
    translate::Translation made;
  };
  std::optional<HotJob> hot_job;

  // Lookup.
  std::array<LookupCacheEntry, kCacheEntries> lookup_cache{};
  std::array<TranslationMap, kEntryKinds> translation_maps;
  uint64_t epoch = 1;
  // The translations of quiet plain boundaries (outside a SPLOOP, nothing in flight, nothing
  // stalling): such a boundary has the empty key, so its pc alone decides it, and a slot found
  // under the current epoch and refusal stamp stands for the whole of preparing and looking up
  // the entry. The epoch moves with every change of the maps and the memory, the refusal stamp
  // whenever a pc is declined or denied (decline_pc, deny_at_run, clear_declined_pcs).
  struct QuietEntry {
    uint32_t pc = 0xFFFFFFFF;
    uint64_t epoch = 0;
    uint64_t stamp = 0;
    TranslationRef translation;
  };
  static constexpr std::size_t kQuietEntries = 64;
  std::array<QuietEntry, kQuietEntries> quiet_entries{};
  // The translations of plain boundaries entered with exactly the writes the last committed run
  // handed over, and otherwise as still as a quiet one (outside a SPLOOP, nothing stalling):
  // such a boundary's key is the hand-over's shape, which the slots' registers and distances
  // decide, so pc and those decide the boundary, under the same epoch and stamp. `slots` is the
  // hand-over's slots without their values, `items` its shape's (sorted) writes without their
  // values and `order` the slot each was taken from.
  struct HandedSlot {
    uint32_t reg = 0;
    uint32_t due = 0;
    int32_t issued = 0;
  };
  struct HandoverEntry {
    uint32_t pc = 0xFFFFFFFF;
    uint32_t count = 0;
    uint64_t epoch = 0;
    uint64_t stamp = 0;
    int32_t earliest_issue = 0;  // the least issue distance of the slots
    std::array<HandedSlot, kMaxPending> slots;
    std::array<KeyItem, kMaxPending> items;
    std::array<uint8_t, kMaxPending> order;
    TranslationRef translation;
  };
  static constexpr std::size_t kHandoverEntries = 32;
  std::array<HandoverEntry, kHandoverEntries> handover_entries{};
  uint64_t refusal_stamp = 1;

  // What runs borrow.
  std::unique_ptr<translate::JitContext> context;
  std::unique_ptr<PreparedEntry> entry_scratch;
  std::vector<translate::JournalEntry> journal;
  std::array<cpu::PendingWrite, kMaxPending> capture_scratch{};
  PendingHandover handover;
  CommitBackup commit_backup;

  translate::TranslateEnv env;

  // Refusals and lists.
  std::bitset<256> pc_filter;
  PcMap<uint8_t> pc_flags;
  PcSet declined_pcs;
  // A direct-mapped copy of members of declined_pcs, so that the boundaries of a declined loop
  // cost one load and compare; emptied with the set.
  static constexpr std::size_t kDeclinedFilter = 1024;
  mutable std::array<uint32_t, kDeclinedFilter> declined_filter = [] {
    std::array<uint32_t, kDeclinedFilter> a;
    a.fill(0xFFFFFFFF);  // no packet starts at an odd address
    return a;
  }();
  std::unordered_set<std::array<uint32_t, 3>, BranchEntryHash> declined_branch_entries;
  std::vector<uint32_t> deny_list;
  PcSet denied_at_run;  // entries the hook stopped translating while running (see boundary)
  std::optional<std::vector<uint32_t>> allow_list;
  std::vector<uint32_t> banned_pcs;
  PcSet no_memraw_pcs;
  PcSet no_nan_deopt_pcs;
  PcSet interval_failed_pcs;  // fire entries whose interval was refused: translated without it

  // Hotness.
  PcSet flagged_exits;
  uint64_t distinct_flagged = 0;
  PcSet self_exit_evicted;
  PcSet round_faulted;  // looped entries whose run faulted: translated without the loop since
  PcMap<std::vector<uint32_t>> exit_hints;
  PcMap<InterceptRecords> intercept_records;
  PcSet intercept_evicted;
  PcMap<ExitCensus> dynamic_exit_census;
  PcMap<std::vector<std::vector<uint32_t>>> dynamic_hint_lists;
  PcMap<uint32_t> retranslations;
  PcMap<uint64_t> fault_counts;
  // Entries whose translation ran hot (see promote_to_hot_tier): their translations are the hot
  // tier's.
  PcSet hot_pcs;
  std::vector<std::pair<uint32_t, uint32_t>> substeady_pairs;  // (exit pc, ILC)
  std::unordered_map<std::pair<uint32_t, uint32_t>, uint64_t, PairHash> substeady_counts;

  // Memory identity.
  uint64_t code_epoch_seen = ~uint64_t(0);
  uint64_t layout_id_seen = 0;
  uint32_t memory_resets = 0;
  bool retired = false;  // too many resets: the hook declines everything

  // Counters.
  uint64_t boundaries = 0;
  uint32_t steps_since_native = 0;
  uint64_t native_runs = 0;
  uint64_t native_packets = 0;
  uint64_t translations_made = 0;
  uint64_t hot_compiles = 0;  // translations compiled by the hot tier
  uint64_t lookup_hits = 0;
  uint64_t lookup_misses = 0;

  // The audio calls' record of the bound services they offered the hook: rebuilt when the
  // engine's firmware world or host-call table changed.
  struct BindingCache {
    bool valid = false;
    const void* world_key = nullptr;
    uint32_t table_version = 0;
    std::vector<JitBinding> bindings;
  } harness_bindings;
  bool env_installed = false;  // the audio calls' environment was installed

  // The translator of missing keys (translate_request unless a test hands in another).
  Translator translator;
  // Emulated cycles of the audio calls made with the hook, and of those the cycles that
  // committed native runs covered.
  uint64_t call_cycles = 0;
  uint64_t native_cycles = 0;
  // SPLOOP launches (loop iterations) of those calls: made by committed native runs, and made
  // by the interpreter's loop buffer.
  uint64_t native_launches = 0;
  uint64_t interpreted_launches = 0;
  // Translations whose code came from the process-wide code maps instead of a compile.
  uint64_t translations_reused = 0;
  uint64_t translations_from_disk = 0;  // of those made, installed from the native-code cache
  // Wall time spent in requests (planning, compiling, publishing), and the distinct pcs that
  // got a translation.
  uint64_t request_ns = 0;
  PcSet translated_pcs;

  std::unique_ptr<HookDiagnostics> diagnostics;

  // What verifications keep (used only when `verify` is set).
  VerifyState verifier;
};

// The store journal of a hook in journal mode 3 (2 MiB at first), and the most journal entries
// one packet of a run's budget may need: a packet stores at most two words of each .D unit, and
// a run without a SPLOOP node takes at most twice its budget in cycles. The boundary gives such a
// run at most journal size / kJournalEntriesPerPacket packets (16,384 at first), so it never
// fills the journal: a loop that would store more commits what it ran and goes on at the next
// boundary. A SPLOOP kernel runs its loop's count: a run that fills the journal doubles it, up to
// kMaxJournalEntries (32 MiB).
inline constexpr std::size_t kJournalEntries = std::size_t{1} << 17;
inline constexpr std::size_t kMaxJournalEntries = std::size_t{1} << 21;
inline constexpr std::size_t kJournalEntriesPerPacket = 8;

// A hook in its starting state: epoch 1, an empty cache, no compiler yet (made at the first
// boundary through `factory`), a zeroed context and, with journal mode 3, a journal of
// kJournalEntries entries.
std::unique_ptr<TranslateHook> new_translate_hook(const HookSettings& settings, bool verify, JitFactory factory);

// Installs `env`; a different one makes the plain translations and the negative caches stale.
void set_translate_env(TranslateHook& hook, const translate::TranslateEnv& env);

// ORs `bits` into pc's shape refusals; true when a bit was new.
bool mark_pc_flags(TranslateHook& hook, uint32_t pc, uint8_t bits);
// pc's shape refusals (one bit test for a pc that never had one).
uint8_t pc_flags_of(const TranslateHook& hook, uint32_t pc);

// The lookup cache, then the kind's map; a map hit fills the cache.
LookupResult lookup(TranslateHook& hook, uint8_t kind_code, uint32_t pc, const KeyItems& key);

// Empties the negative cache of plain entries without a carried branch.
void clear_declined_pcs(TranslateHook& hook);
// Files pc in that cache, and in the list of entries never translated again for the hook's
// life; both move the refusal stamp.
void decline_pc(TranslateHook& hook, uint32_t pc);
void deny_at_run(TranslateHook& hook, uint32_t pc);
// The quiet-entry slot of pc, and the translation it holds for pc while its epoch and stamp
// are current (null otherwise).
inline TranslateHook::QuietEntry& quiet_slot(TranslateHook& hook, uint32_t pc) {
  return hook.quiet_entries[(pc >> 2) & (TranslateHook::kQuietEntries - 1)];
}
inline const TranslationRef* quiet_hit(TranslateHook& hook, uint32_t pc) {
  const TranslateHook::QuietEntry& q = quiet_slot(hook, pc);
  return q.pc == pc && q.epoch == hook.epoch && q.stamp == hook.refusal_stamp && q.translation ? &q.translation
                                                                                                 : nullptr;
}
// Whether the CPU's queue is the last commit's hand-over, as the commit left it.
inline bool handover_current(const TranslateHook& hook, const cpu::CpuState& cpu) {
  const PendingHandover& h = hook.handover;
  return h.queue == &cpu.pending && h.cycle == cpu.cycle && h.revision == cpu.pending.revision();
}
inline TranslateHook::HandoverEntry& handover_slot(TranslateHook& hook, uint32_t pc) {
  return hook.handover_entries[(pc >> 2) & (TranslateHook::kHandoverEntries - 1)];
}
// The hand-over entry of pc that the current hand-over (handover_current) matches, under the
// current epoch and stamp, or null: the same slots, in registers and distances, none issued
// before cycle 0 (which handover_shape refuses).
const TranslateHook::HandoverEntry* handover_hit(TranslateHook& hook, uint32_t pc);
// Whether a plain entry (with or without a carried branch) was declined before.
bool negative_cached(const TranslateHook& hook, uint32_t pc, const std::optional<CarriedBranch>& branch);
// Whether pc may never be translated.
bool denied(const TranslateHook& hook, uint32_t pc);

// Drops every translation and bumps the epoch.
void reset_translations(TranslateHook& hook);
// What a change of the memory's code epoch or layout id clears, then the compiler: kept when
// only the code epoch moved and one exists, made anew otherwise. False (the boundary declines)
// when the compiler cannot be made now or the hook has retired.
bool reset_for_new_memory(TranslateHook& hook, uint64_t code_epoch, uint64_t layout_id);
// Makes the next boundary treat the memory as never seen: it resets what reset_for_new_memory
// resets and makes a compiler when there is none, without counting a reset of the memory.
inline void forget_memory_identity(TranslateHook& hook) {
  hook.code_epoch_seen = ~uint64_t(0);
  hook.layout_id_seen = 0;
}
// True when the memory identity differs from the one the translations were made for.
inline bool memory_changed(const TranslateHook& hook, uint64_t code_epoch, uint64_t layout_id) {
  return code_epoch != hook.code_epoch_seen || layout_id != hook.layout_id_seen;
}

// ---- requests ---------------------------------------------------------------------------------

// Whether pc already holds the most keys with items that its kind's map keeps.
bool variant_capped(const TranslateHook& hook, uint8_t kind_code, uint32_t pc);
// Asks `translate` for the key unless the variant cap is reached, and files the answer (the
// translation, or none so that the key is not asked for again) in the kind's map.
TranslationRef request_translation(TranslateHook& hook, const TranslationRequest& request, const Translator& translate);

// ---- deferred hot compiles --------------------------------------------------------------------

// Whether hot compiles run on a thread of their own (not in a verifying hook, whose runs are
// compared one by one).
inline bool defers_hot_compiles(const TranslateHook& hook) {
  return hook.settings.defer_hot_compiles && !hook.verify && hook.settings.hot_cycles != 0;
}
// Translates `request` (the key of `current`, whose entry ran hot) with the hot tier. Code found
// in a cache replaces `current` at once; a compile goes to its own thread as the hook's hot job
// while `current` keeps running. Nothing when a job is already in flight.
void start_hot_compile(TranslateHook& hook, const TranslationRequest& request, const TranslationRef& current);
// Whether the hot job's compile is done, so that finishing it waits for nothing.
bool hot_compile_done(const TranslateHook& hook);
// Finishes the hot job once its compile is done (with `wait`, waits for it): its translation
// replaces the one it was made for, if that is still filed. True when a job was finished.
bool finish_hot_compile(TranslateHook& hook, bool wait);

}  // namespace quimbo::emu
