#include "emu/translate_hook/verify.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <variant>

#include "cpu/interp/sploop_engine.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/mem/probe_log.hpp"
#include "cpu/pipeline/sploop_handoff.hpp"
#include "emu/translate_hook/boundary.hpp"
#include "emu/translate_hook/hotness.hpp"
#include "translate/run/run.hpp"

namespace quimbo::emu {
namespace {

using translate::JitContext;
using translate::Translation;

inline constexpr std::size_t kVerifyJournalEntries = 65536;
// The most cycles one execute packet takes in the interpreter: its own, the 15 idle cycles after
// a NOP 16 and the stall of a protected load (4). A budget counts packets; this bounds the cycles
// a run within it can advance.
constexpr uint64_t kMaxPacketCycles = 20;

// The context a verification runs with: the CPU's registers and position, the entry's pending
// values, the budget and the translation's counter table; everything else zero, the journal
// included (the run writes only its own copy of memory).
void fill_verify_context(JitContext& ctx, const cpu::CpuState& cpu, const EntryPendingShape& pending, uint64_t budget,
                         const Translation& t) {
  std::memset(&ctx, 0, sizeof ctx);
  for (unsigned r = 0; r < 32; ++r) {
    ctx.a[r] = cpu.regs[cpu::reg_index(0, r)];
    ctx.b[r] = cpu.regs[cpu::reg_index(1, r)];
  }
  ctx.base_cycle = cpu.cycle;
  ctx.pc = cpu.pc;
  ctx.ilc = cpu.ilc;
  ctx.rilc = cpu.rilc;
  for (uint32_t i = 0; i < pending.count && i < translate::kMaxEntryPending; ++i) ctx.entry_pending[i] = pending.values[i];
  ctx.packet_budget = budget;
  ctx.exit_counters = t.context_word;
}

bool is_unit(const Translation& t) { return t.node_path.has_value(); }
// A chain that goes round inside one run: a self-loop, or a looped chain with SPLOOP nodes.
bool goes_round(const Translation& t) { return t.self_loop || (t.looped && t.node_tables.has_value()); }
// A translation whose length is known only at run time (its SPLOOP nodes run as long as the
// loop does): the interpreter replays it up to the exit the native run took, drained. One that
// goes round may pass that exit's pc in every round: it is replayed for the cycles it advanced.
bool is_drained_kind(const Translation& t) { return t.node_tables.has_value() && !is_unit(t) && !goes_round(t); }

void count_compared(VerifyCounts& c, const Translation& t, const EntryShape& shape, const JitContext& ctx,
                    uint64_t advanced, uint64_t counter_growth) {
  if (is_drained_kind(t)) ++c.dynamic_compared;
  if (t.self_loop) {
    ++c.self_loop_compared;
    if (t.static_cycles != 0 && advanced / t.static_cycles > 1) c.self_loop_extra_passes += advanced / t.static_cycles - 1;
  }
  switch (shape.kind()) {
    case EntryKind::Park: ++c.park_compared; break;
    case EntryKind::Fire: ++c.fire_compared; break;
    case EntryKind::Walk: ++c.walk_compared; break;
    case EntryKind::Cruise: ++c.cruise_compared; break;
    case EntryKind::Plain: break;
  }
  if (is_unit(t)) {
    ++c.units_compared;
    if (ctx.nodes_run > 1) c.unit_node_runs += ctx.nodes_run - 1;
    c.unit_counter_growth += counter_growth;
  } else if (t.node_count >= 2) {
    ++c.multi_node_compared;
    const uint32_t runs = t.node_tables ? ctx.nodes_run : t.node_count;
    if (runs > 1) c.multi_node_runs += runs - 1;
  }
}

// The sum of a unit's per-node counters (its exit counters over its node path).
uint64_t unit_counter_sum(const Translation& t) {
  if (!is_unit(t) || t.context_word == 0 || !t.exit_counters) return 0;
  uint64_t sum = 0;
  for (const uint32_t i : *t.node_path)
    if (i < t.exit_counter_count) sum += t.exit_counters[i];
  return sum;
}

// A bound host service the replay meets at its stub: called as the harness's intercept would be.
bool emulate_binding(const TranslateHook& hook, cpu::CpuState& s) {
  for (const JitBinding& b : hook.jit_bindings) {
    if (b.address != s.pc) continue;
    const uint32_t b3 = s.regs[cpu::reg_index(1, 3)];
    if (b3 == 0 || !s.branches.empty() || !b.handler) return false;
    cpu::flush_pending_writes(s);
    const uint32_t a4 = s.regs[cpu::reg_index(0, 4)];
    uint32_t r;
    if (b.kind == 1)
      r = reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(const_cast<void*>(b.handler))(a4, s.regs[cpu::reg_index(1, 4)]);
    else
      r = reinterpret_cast<uint32_t (*)(uint32_t)>(const_cast<void*>(b.handler))(a4);
    s.regs[cpu::reg_index(0, 4)] = r;
    s.pc = b3;
    return true;
  }
  return false;
}

std::string fault_text(const cpu::CpuFault& f) { return f.debug(); }

// Pending list for the "never drained" reason: "A3 due 120 (issued 115), ...".
std::string pending_list_text(const cpu::CpuState& s) {
  std::vector<cpu::PendingWrite> p = s.pending;
  std::stable_sort(p.begin(), p.end(), [](const cpu::PendingWrite& x, const cpu::PendingWrite& y) {
    if (x.due != y.due) return x.due < y.due;
    if (x.issued != y.issued) return x.issued < y.issued;
    return x.slot() < y.slot();
  });
  std::string out;
  for (const cpu::PendingWrite& w : p) {
    if (!out.empty()) out += ", ";
    out += verify_format("%c%u due %llu (issued %llu)", (w.side & 1) ? 'B' : 'A', unsigned(w.reg & 31),
                  (unsigned long long)w.due, (unsigned long long)w.issued);
  }
  return out;
}

const char* lowest_blocker_text(cpu::BlockerMask m) {
  for (const cpu::BlockerInfo& b : cpu::blocker_table())
    if (m & b.bit) return b.description;
  return nullptr;
}

// A copy of the CPU state without its decode cache (the part a copy would spend its time on).
cpu::CpuState light_copy(cpu::CpuState& s) {
  cpu::DecodeCacheMap cache = std::move(s.decode_cache);
  s.decode_cache.clear();
  cpu::CpuState copy = s;
  s.decode_cache = std::move(cache);
  return copy;
}

// Lends the decode cache of `owner` to `user` for a scope: the replay decodes what it meets into
// it, and the owner gets it back with those packets.
class LentDecodeCache {
 public:
  LentDecodeCache(cpu::CpuState& owner, cpu::CpuState& user) : owner_(owner), user_(user) { exchange(); }
  ~LentDecodeCache() { exchange(); }
  LentDecodeCache(const LentDecodeCache&) = delete;
  LentDecodeCache& operator=(const LentDecodeCache&) = delete;

 private:
  void exchange() {
    std::swap(owner_.decode_cache, user_.decode_cache);
    std::swap(owner_.decode_front, user_.decode_front);
    std::swap(owner_.decode_epoch, user_.decode_epoch);
    std::swap(owner_.decode_flushes, user_.decode_flushes);
    std::swap(owner_.decode_misses, user_.decode_misses);
  }
  cpu::CpuState& owner_;
  cpu::CpuState& user_;
};

// Whether a run may use the live memory under its undo journal: no read that changes later reads,
// and nothing armed that its accesses would feed or that the journal would replace. What lenient
// mode records of the run is put back after it.
bool journal_usable(const cpu::MemoryMap& m) {
  if (m.reads_have_effects()) return false;
  const cpu::ProbeLog* p = m.probes();
  return !p || (!p->journal && !p->store_log && !p->reads_instrumented() && !p->writes_instrumented());
}

// Writes `bytes` back at `a` through the map's store path, so that bytes over decoded code move
// the code epoch: a packet decoded from what a run wrote (the replay decodes what it meets into
// the CPU's cache) is never taken for the bytes put back.
void put_back(cpu::MemoryMap& mem, uint32_t a, const uint8_t* bytes, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) (void)mem.write_u8(a + k, bytes[k]);
}

// Runs `run` on `mem` with its undo journal armed, records the bytes it wrote, and puts them back.
template <class Run>
auto journaled(cpu::MemoryMap& mem, WrittenBytes& w, Run run) {
  cpu::MemoryMap::LenientRecord lenient = mem.lenient_record();
  mem.arm_journal();
  auto result = run();
  std::optional<cpu::UndoJournal> j = mem.take_journal();
  if (j) {
    for (const cpu::UndoEntry& e : j->entries)
      for (uint32_t k = 0; k < e.len; ++k) {
        w.before.emplace(e.addr + k, j->bytes[e.offset + k]);
        if (const uint8_t* p = mem.writable_bytes(e.addr + k, 1)) w.after[e.addr + k] = *p;
      }
    for (auto e = j->entries.rbegin(); e != j->entries.rend(); ++e) put_back(mem, e->addr, j->bytes.data() + e->offset, e->len);
  }
  mem.restore_lenient_record(std::move(lenient));
  return result;
}

// The guest address of a host byte of `mem`'s mappings, or none (the store sink of the page
// table, which predicated-off direct stores journal).
std::optional<uint32_t> guest_of(const cpu::MemoryMap& mem, uint64_t host) {
  for (const cpu::Mapping& m : mem.mappings()) {
    const uint64_t lo = reinterpret_cast<uint64_t>(m.data.data());
    if (host >= lo && host - lo < m.data.size()) return uint32_t(m.base + (host - lo));
  }
  return std::nullopt;
}

// The store journal of a native run: every store it made, direct or through the routines, with
// the value it replaced.
struct RunJournal {
  const translate::JournalEntry* entries = nullptr;
  uint32_t count = 0;  // entries written (clamped to the capacity)
  uint32_t keep = 0;   // those that belong to the committed result (an undo to the mark drops the rest)
};

RunJournal run_journal(const JitContext& ctx, uint32_t code) {
  RunJournal j;
  j.entries = reinterpret_cast<const translate::JournalEntry*>(ctx.journal);
  j.count = std::min(ctx.journal_used, ctx.journal_capacity);
  j.keep = j.count;
  if (code == 0 && (ctx.exit_flags & translate::kExitUndoToMark)) j.keep = std::min(ctx.journal_mark, j.count);
  return j;
}

// Puts back the journalled stores [from, to), newest first.
void undo_entries(cpu::MemoryMap& mem, const RunJournal& j, uint32_t from, uint32_t to) {
  for (uint32_t i = to; i > from; --i) {
    const translate::JournalEntry& e = j.entries[i - 1];
    const std::optional<uint32_t> a = guest_of(mem, e.host_address);
    if (!a) continue;
    const uint32_t width = std::min<uint32_t>(e.width, 4);
    uint8_t old[4];
    std::memcpy(old, &e.old_value, 4);  // little-endian host: the low bytes
    put_back(mem, *a, old, width);
  }
}

// After a native run on `mem`: the stores above the mark it asked to drop are put back; then,
// when `w` is given (the run was made on the entry memory), every byte the run wrote is recorded
// and put back. The store journal names every store translated code makes; the map's own undo
// journal, armed for the run, adds any write that reached the map without it. A byte's value
// before the run is the first the store journal saved of it, else the map's.
void settle_native_stores(cpu::MemoryMap& mem, const RunJournal& j, WrittenBytes* w) {
  std::optional<cpu::UndoJournal> mj = mem.take_journal();
  undo_entries(mem, j, j.keep, j.count);
  if (!w) return;
  const auto note = [&](uint32_t a, uint8_t old) {
    w->before.emplace(a, old);
    if (const uint8_t* p = mem.writable_bytes(a, 1)) w->after[a] = *p;
  };
  for (uint32_t i = 0; i < j.keep; ++i) {
    const translate::JournalEntry& e = j.entries[i];
    const std::optional<uint32_t> a = guest_of(mem, e.host_address);
    if (!a) continue;
    for (uint32_t k = 0; k < std::min<uint32_t>(e.width, 4); ++k) note(*a + k, uint8_t(e.old_value >> (8 * k)));
  }
  if (mj)
    for (const cpu::UndoEntry& e : mj->entries)
      for (uint32_t k = 0; k < e.len; ++k) {
        const uint8_t* p = mem.writable_bytes(e.addr + k, 1);
        const std::optional<uint32_t> a = p ? guest_of(mem, reinterpret_cast<uint64_t>(p)) : std::nullopt;
        if (a) note(*a, mj->bytes[e.offset + k]);
      }
  for (const auto& [a, old] : w->before) put_back(mem, a, &old, 1);
}

enum class Replay { Done, Stop };

struct Verification {
  TranslateHook& hook;
  cpu::CpuState& cpu;
  cpu::MemoryMap& memory;
  const Translation& t;
  const VerifyEntry& entry;
  uint32_t pc;
  std::vector<uint32_t> path;

  void line(const std::string& text) { write_verify_text(hook, text + "\n"); }
  VerifyCounts& counts() { return hook.verifier.counts; }

  // A mismatch found before any comparison (a count outside its range): reported as one.
  void report_early(const JitContext& ctx, const std::string& what) {
    write_verify_report(hook, t, cpu, ctx, {what}, {});
  }

  // Fixed count: `count` cycles (the translation's static cycles, or the bound of one whose length
  // is known only at run time). A native run that failed is a mismatch unless the interpreter
  // fails too.
  Replay fixed(cpu::CpuState& s, cpu::MemoryMap& m, bool native_failed, uint32_t code, const translate::MemFault& f,
               uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      path.push_back(s.pc);
      cpu::commit_due_writes(s);
      const auto r = cpu::step_strict(s, m);
      if (!r) {
        if (native_failed) {
          ++counts().skipped;
        } else {
          line(verify_format("translate-verify 0x%08x: interpreter replay error %s; skipping compare", pc,
                      fault_text(r.error()).c_str()));
          ++counts().replay_failures;
        }
        return Replay::Stop;
      }
    }
    cpu::commit_due_writes(s);
    if (native_failed) {
      line(verify_format("translate-verify 0x%08x: native FAULTED at 0x%08x (interp did not); ret=%u", pc, f.address, code));
      ++counts().mismatches;
      return Replay::Stop;
    }
    return Replay::Done;
  }

  // Cycle count: as many cycles as the native run advanced, with bound services emulated.
  Replay cycle_count(cpu::CpuState& s, cpu::MemoryMap& m, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      cpu::commit_due_writes(s);
      emulate_binding(hook, s);
      path.push_back(s.pc);
      const auto r = cpu::step_strict(s, m);
      if (!r) {
        line(verify_format("translate-verify 0x%08x: self-loop/cfg-unit interpreter replay error %s; skipping compare", pc,
                    fault_text(r.error()).c_str()));
        ++counts().replay_failures;
        return Replay::Stop;
      }
    }
    cpu::commit_due_writes(s);
    return Replay::Done;
  }

  // Drained exit: up to the native exit pc with nothing of the loop or the pipeline in flight
  // that the exit does not carry.
  Replay drained(cpu::CpuState& s, cpu::MemoryMap& m, const JitContext& ctx) {
    const uint64_t limit = uint64_t(t.static_cycles) + kSploopBudgetMargin;
    const uint32_t exit_pc = ctx.pc;
    const bool taken = (ctx.exit_flags & translate::kExitTakenBranch) != 0;
    uint64_t reaches = 0, steps = 0;
    bool recorded = false;
    uint64_t rec_step = 0;
    const char* rec_text = nullptr;
    std::string rec_pending;
    for (;;) {
      bool branch_due = true;
      if (taken) {
        branch_due = false;
        for (const cpu::QueuedBranch& b : s.branches) branch_due |= b.due == s.cycle;
      }
      cpu::commit_due_writes(s);
      if (s.pc == exit_pc) {
        const cpu::SploopBuffer& b = s.sploop;
        // An active loop has drained once launching stopped and its last launch has run through.
        bool loop_done = !b.active();
        if (b.active() && b.exit_t && b.dynlen) {
          const uint64_t t_now = s.cycle > b.body_start ? s.cycle - b.body_start : 0;
          const uint64_t last = b.launch_ts.empty() ? 0 : b.launch_ts.back();
          loop_done = t_now >= last + *b.dynlen;
        }
        const cpu::BlockerMask mask = cpu::quiescence_blockers(s);
        cpu::BlockerMask stop = 0x3F0;  // the loop event, NOPs, idles, CALLP, AMR
        // A branch in flight is part of the exit when the native run left one.
        if (ctx.branch_due == 0) stop |= cpu::kBlockBranch;
        // The entry itself does not count: a region may leave at its own entry pc.
        if (steps != 0 && loop_done && (mask & stop) == 0 && branch_due) return Replay::Done;
        ++reaches;
        if (!recorded) {
          rec_step = steps;
          rec_pending = pending_list_text(s);
          rec_text = lowest_blocker_text(mask);
          recorded = rec_text != nullptr;
        }
      }
      if (steps >= limit) {
        std::string why;
        if (reaches == 0)
          why = "never reached that pc";
        else if (!recorded)
          why = verify_format("reached it %llux, clean-check raced", (unsigned long long)reaches);
        else
          why = verify_format("reached it %llux but never drained (first at step %llu, blocked by: %s [%s]; cpu.cycle %llu, "
                       "region.cycles %u)",
                       (unsigned long long)reaches, (unsigned long long)rec_step, rec_text, rec_pending.c_str(),
                       (unsigned long long)s.cycle, t.static_cycles);
        line(verify_format("translate-verify 0x%08x: interpreter did not reach drained exit 0x%08x within %llu cycles -- %s; "
                    "skipping compare",
                    pc, exit_pc, (unsigned long long)limit, why.c_str()));
        ++counts().replay_failures;
        return Replay::Stop;
      }
      path.push_back(s.pc);
      const auto r = cpu::step_strict(s, m);
      ++steps;
      if (!r) {
        line(verify_format("translate-verify 0x%08x: interpreter replay error %s; skipping compare", pc,
                    fault_text(r.error()).c_str()));
        ++counts().replay_failures;
        return Replay::Stop;
      }
    }
  }

  // The planted fault of a memory lever: into the first journalled store that lies in guest memory.
  void plant_in_store(cpu::MemoryMap& m, const RunJournal& j) {
    std::optional<PlantedFault>& p = hook.verifier.planted;
    if (!p || !p->store || p->pc.value_or(pc) != pc) return;
    for (uint32_t i = 0; i < j.keep; ++i) {
      if (!guest_of(m, j.entries[i].host_address)) continue;
      *reinterpret_cast<uint8_t*>(j.entries[i].host_address) ^= uint8_t(p->mask);
      p->pc = pc;
      return;
    }
  }

  void run() {
    ++counts().verifications;
    const bool plain = std::holds_alternative<PlainEntry>(entry.shape.record);

    // 1. The native run, with a fresh context.
    const bool in_place = journal_usable(memory);
    // Code that reaches guest bytes in place runs against the memory it was baked from.
    if (t.entry_arg != 0 && !in_place) {
      ++counts().skipped;
      return;
    }
    std::optional<cpu::MemoryMap> native_copy, interp_copy;
    WrittenBytes native_writes, interp_writes;
    JitContext ctx;
    fill_verify_context(ctx, cpu, entry.pending, entry.budget, t);
    // The run gets the hook's journal (idle while nothing else runs), as a live run does: direct
    // stores and the routines journal every store into it, and it is how the run's stores are
    // found and put back.
    std::vector<translate::JournalEntry>& journal = hook.journal.empty() ? hook.verifier.journal : hook.journal;
    if (journal.empty()) journal.assign(kVerifyJournalEntries, translate::JournalEntry{});
    ctx.journal = reinterpret_cast<uint64_t>(journal.data());
    ctx.journal_capacity = uint32_t(std::min<std::size_t>(journal.size(), 0xFFFFFFFFu));
    translate::MemFault fault{};
    const uint64_t counters_before = unit_counter_sum(t);
    const auto native_run = [&](cpu::MemoryMap& m, WrittenBytes* w) {
      cpu::MemoryMap::LenientRecord lenient = m.lenient_record();
      if (w) m.arm_journal();
      const uint32_t c = translate::run_translation(t, ctx, &m, fault);
      const RunJournal j = run_journal(ctx, c);
      if (c == 0 && t.entry_arg != 0) plant_in_store(m, j);
      settle_native_stores(m, j, w);
      m.restore_lenient_record(std::move(lenient));
      return c;
    };
    uint32_t code;
    if (in_place) {
      code = native_run(memory, &native_writes);
    } else {
      native_copy.emplace(cpu::clone_memory(memory));
      code = native_run(*native_copy, nullptr);
    }
    // A store refused for want of journal room says nothing of the code under test.
    const bool journal_full = code != 0 && ctx.journal_used >= ctx.journal_capacity;
    ctx.journal_used = 0;
    const uint64_t counter_growth = unit_counter_sum(t) - counters_before;
    if (code == 2 || code > 4) {
      ++counts().skipped;
      return;
    }
    if (journal_full) {
      ++counts().skipped;
      ++counts().journal_full;
      return;
    }
    if (code == 3 || code == 4) {
      // The code declined on purpose (a direct access that missed the page table, a NaN at the
      // deopt exit), as it would live; the interpreter makes the access or computes the NaN.
      // The hook's rules see it as after a live run, so the code verified next is the code the
      // live hook would run next.
      note_declined_run(hook, *translation_ref, kind_code(entry.shape.kind()), pc, code, ctx);
      ++counts().declined;
      return;
    }
    const bool native_failed = code != 0;
    if (!native_failed && hook.verifier.planted && !hook.verifier.planted->store &&
        hook.verifier.planted->pc.value_or(pc) == pc) {
      PlantedFault& p = *hook.verifier.planted;
      p.pc = pc;
      uint32_t& r = p.reg < 32 ? ctx.a[p.reg & 31] : ctx.b[p.reg & 31];
      r ^= p.mask;
    }

    // 2. The CPU the hook would commit after a finished run.
    std::optional<cpu::CpuState> native_cpu;
    uint64_t advanced = 0;
    if (!native_failed) {
      if (plain && !entry.branch && !entry.in_sploop_drain) {
        // The run's exits feed the hook's rules as a committed run's do (the caller's reference
        // keeps the translation alive should a rule evict it).
        InstalledTranslation& it = *translation_ref;
        const bool ran_all_nodes = translate::translation_nodes_run(t, ctx) == t.node_count;
        note_flagged_run(hook, pc, it, ran_all_nodes);
        note_recorded_exit(hook, pc, it, ctx.pc, ctx.pending_count);
        note_intercepted_exit(hook, pc, it, ctx.pc, ctx.pending_count, ctx.b[3]);
        note_unexpected_exit(hook, pc, it, ctx.pc, ctx.pending_count);
        note_dynamic_exit(hook, pc, it, ctx.pc, ran_all_nodes);
      }
      if (ctx.base_cycle < cpu.cycle) {
        report_early(ctx, verify_format("cycle advance %lld is negative", (long long)(ctx.base_cycle - cpu.cycle)));
        return;
      }
      advanced = ctx.base_cycle - cpu.cycle;
      hook.verifier.quiet_until = ctx.base_cycle;
      note_hot_cycles(hook, *translation_ref, advanced, kind_code(entry.shape.kind()), pc);
      native_cpu.emplace(light_copy(cpu));
      if (entry.pending.count != 0) native_cpu->pending.clear();
      if (entry.branch) cpu::drop_branches_to(*native_cpu, entry.branch->target);
      translate::commit_context_to_cpu(ctx, *native_cpu);
      if (!plain && !finalize_native_schedule(*native_cpu, entry.shape, t, ctx, advanced)) {
        line(verify_format("translate-verify 0x%08x: CPU rejected its own reload descriptor after native replay", pc));
        ++counts().mismatches;
        return;
      }
    }

    // 3. The interpreter from the same entry, on copies.
    cpu::CpuState interp = light_copy(cpu);
    cpu::MemoryMap* interp_memory = &memory;
    if (!in_place) interp_memory = &interp_copy.emplace(cpu::clone_memory(memory));
    const auto replay = [&](auto step) {
      const LentDecodeCache lent(cpu, interp);
      if (!in_place) return step(*interp_memory);
      return journaled(memory, interp_writes, [&] { return step(memory); });
    };
    Replay r;
    const bool static_length = !goes_round(t) && !is_unit(t) && !is_drained_kind(t);
    const uint64_t cycle_bound =
        entry.budget > UINT64_MAX / kMaxPacketCycles ? UINT64_MAX : entry.budget * kMaxPacketCycles;
    if (native_failed) {
      // A translation whose length is known only at run time may fault anywhere up to the bound
      // a drained replay has (and the budget): the interpreter gets that far to meet the fault.
      uint64_t count = t.static_cycles;
      if (!static_length)
        count = std::max<uint64_t>(
            count, std::min<uint64_t>(cycle_bound, uint64_t(t.static_cycles) + kSploopBudgetMargin));
      r = replay([&](cpu::MemoryMap& m) { return fixed(interp, m, true, code, fault, count); });
    } else if (static_length) {
      r = replay([&](cpu::MemoryMap& m) { return fixed(interp, m, false, code, fault, t.static_cycles); });
    } else if (goes_round(t) || is_unit(t)) {
      // The budget counts packets: the run may take no more than the boundary allowed, as the
      // hook would charge them, while its cycles may be more (a packet idles up to
      // kMaxPacketCycles - 1 cycles after it). Both counts come from the code under test.
      const auto packets = translate::packets_within_hook_width(t, advanced, ctx);
      if (!packets) {
        report_early(ctx, packets.error());
        return;
      }
      if (*packets > entry.budget) {
        report_early(ctx, verify_format("packet count %u outside 0..=%llu", *packets, (unsigned long long)entry.budget));
        return;
      }
      if (advanced > cycle_bound) {
        report_early(ctx, verify_format("cycle advance %llu outside 0..=%llu", (unsigned long long)advanced,
                                        (unsigned long long)cycle_bound));
        return;
      }
      if (advanced == 0) {
        ++counts().skipped;
        return;
      }
      r = replay([&](cpu::MemoryMap& m) { return cycle_count(interp, m, advanced); });
    } else {
      r = replay([&](cpu::MemoryMap& m) { return drained(interp, m, ctx); });
    }
    if (r == Replay::Stop) return;

    // 4. The node count the code published, where it has a range.
    if (!is_unit(t) && t.node_count >= 2 && t.node_tables && (ctx.nodes_run < 1 || ctx.nodes_run > t.node_count)) {
      report_early(ctx, verify_format("generated code published nodes_run %u outside 1..=%u", ctx.nodes_run, t.node_count));
      return;
    }
    count_compared(counts(), t, entry.shape, ctx, advanced, counter_growth);

    // 5. Compare and report.
    const NativeEnd native{ctx, plain ? nullptr : &*native_cpu};
    MemoryEnds ends;
    if (in_place) {
      ends.native_writes = &native_writes;
      ends.interp_writes = &interp_writes;
    } else {
      ends.native = &*native_copy;
      ends.interp = &*interp_copy;
    }
    const std::vector<std::string> lines =
        compare_end_states(hook, t, cpu, memory, native, interp, ends, entry.in_sploop_drain, entry.branch);
    write_verify_report(hook, t, cpu, ctx, lines, path);
  }

  const TranslationRef& translation_ref;
};

}  // namespace

bool publish_cruiseless_tail(cpu::CpuState& cpu, const cpu::FireRecord& first, uint32_t fire_rel, uint32_t park,
                             uint32_t window, uint64_t advance, bool stage_guard) {
  const uint64_t period = uint64_t(park) + window;
  if (period == 0) return false;
  const uint64_t passes = advance / period;
  if (passes == 0) return false;
  cpu::FireRecord f = first;
  for (uint64_t i = 0; i < passes; ++i) {
    const std::optional<cpu::ReloadDescriptor> pass = cpu::pass_fire(f, fire_rel, window);
    if (!pass) return false;
    const bool last = i + 1 == passes;
    std::optional<cpu::FireRecord> next;
    if (!last) next = cpu::after_park(f, *pass, true);
    // The cycles of the passes still to come: checked, a wrapped product would place the park.
    const uint64_t one = uint64_t(pass->resume_in) + window;
    const uint64_t to_come = passes - 1 - i;
    if (to_come != 0 && one > 0xFFFFFFFFu / to_come) return false;
    const uint64_t rest = one * to_come;
    const uint64_t extra = uint64_t(pass->resume_in) + rest;
    if (extra > 0xFFFFFFFFu) return false;
    if (!cpu::publish_fire(cpu, f, fire_rel, window, 0, true, uint32_t(extra))) return false;
    const bool parked = cpu::publish_park(cpu, *pass, !last || stage_guard, uint32_t(rest));
    if (last) return parked;
    if (!parked || !next) return false;
    f = *next;
  }
  return false;
}

void verify_translation(TranslateHook& hook, cpu::CpuState& cpu, cpu::MemoryMap& memory,
                        const TranslationRef& translation, const VerifyEntry& entry) {
  if (!translation || !translation->translation.entry) return;
  // The run may evict the translation from the hook's maps; this reference keeps it alive.
  const TranslationRef hold = translation;
  Verification v{hook, cpu, memory, hold->translation, entry, cpu.pc, {}, hold};
  v.run();
}

}  // namespace quimbo::emu
