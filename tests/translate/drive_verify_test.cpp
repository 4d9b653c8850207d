// The node-shape driver on real code, through a hook's Jit. The first audio call of every effect
// module of the shared fixtures is stepped by the interpreter; at clean packet boundaries (no
// branch in flight, no stall, the loop buffer idle) the region there is planned and translated
// with the writes still in flight as its entry shape. The native run (run_translation, then
// commit_context_to_cpu) must leave the CPU and the memory exactly as the interpreter does over
// the same cycles from the same state: registers, pc, cycle, the writes and the branch in
// flight, and every byte of memory. Counted self-loops are also translated looped and run under
// a random packet budget, which must stop them where the interpreter is after the same cycles.
// The Jit carries the memory's bake, as the hook's does: loads and stores reach host memory in
// place, so a native run's writes are read from its store journal (direct stores bypass the
// map), and bytes are compared by their host address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "c6x_image.hpp"
#include "cpu/interp/step.hpp"
#include "emu/effect/effect_loader.hpp"
#include "emu/effect/instance.hpp"
#include "emu/image/library_path.hpp"
#include "module_files.hpp"
#include "shared_data.hpp"
#include "translate/drive/drive.hpp"
#include "translate/drive/shape_costs.hpp"
#include "translate/emit/emitter.hpp"
#include "translate/jit/hook_jit.hpp"
#include "translate/run/helpers.hpp"
#include "translate/run/run.hpp"

namespace qe = quimbo::emu;
namespace qt = quimbo::translate;
namespace cpu = quimbo::cpu;

namespace quimbo::test {
namespace {

constexpr unsigned kBoundariesPerModule = 6;
constexpr unsigned kLoopsPerModule = 3;
constexpr uint64_t kMaxCycles = 40000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kModuleStride = 8;
#else
constexpr std::size_t kModuleStride = 1;
#endif

bool clean_boundary(const cpu::CpuState& s) {
  return s.branches.empty() && s.nop_packets == 0 && s.idle_cycles == 0 && s.prot_idle == 0 && !s.deferred_pc &&
         !s.callp_link && !s.sploop.active();
}

using PendKey = std::tuple<uint64_t, unsigned, uint32_t, uint64_t>;
std::vector<PendKey> pending_of(const cpu::CpuState& s) {
  std::vector<PendKey> out;
  for (const cpu::PendingWrite& p : s.pending) out.emplace_back(p.due, p.slot(), p.value, p.issued);
  std::sort(out.begin(), out.end());
  return out;
}

struct Tally {
  std::map<std::string, uint64_t> shapes;   // translated and checked, by shape
  std::map<std::string, uint64_t> refused;  // by reason
  uint64_t runs = 0, with_entry_pends = 0, mismatches = 0, loop_iterations = 0, cycles = 0, unit_passes = 0;
  uint64_t direct_runs = 0, direct_unit_runs = 0;  // runs of translations made with the bake
  uint64_t direct_counted = 0;  // of those, translations whose call counters report direct accesses
};

// A translation's direct-memory counters (its call counters 5 to 7) as the driver hands them on:
// the stores are among the accesses; a translation made with the bake that reports some counts.
void tally_direct_counts(Tally& tally, const qt::Translation& t, const std::string& where) {
  const auto& n = t.helper_call_counts;
  EXPECT_LE(n[static_cast<std::size_t>(qt::CallCount::DirectStores)],
            n[static_cast<std::size_t>(qt::CallCount::DirectAccesses)]) << where;
  if (t.entry_arg != 0 && n[static_cast<std::size_t>(qt::CallCount::DirectAccesses)] != 0) ++tally.direct_counted;
}

// The short form of a refusal: the text before " at slot", which names the operation's family.
std::string reason_of(const std::string& error) {
  const auto at = error.find(" at slot");
  return at == std::string::npos ? error : error.substr(0, at);
}

// Fills a context from the CPU at a boundary; the writes in flight become the entry shape.
qt::JitContext context_of(const cpu::CpuState& s, std::vector<qt::EntryPend>& shape) {
  qt::JitContext jc{};
  for (unsigned r = 0; r < 32; ++r) {
    jc.a[r] = s.regs[cpu::reg_index(0, r)];
    jc.b[r] = s.regs[cpu::reg_index(1, r)];
  }
  jc.base_cycle = s.cycle;
  jc.pc = s.pc;
  jc.ilc = s.ilc;
  jc.rilc = s.rilc;
  shape.clear();
  for (const cpu::PendingWrite& p : s.pending) {
    jc.entry_pending[shape.size()] = p.value;
    shape.push_back(qt::EntryPend{static_cast<uint32_t>(p.due - s.cycle), p.slot(),
                                  static_cast<int32_t>(static_cast<int64_t>(p.issued) - static_cast<int64_t>(s.cycle))});
  }
  return jc;
}

// Steps the interpreter `cycles` cycles from s on mem, committing as the harness does.
bool interpret(cpu::CpuState& s, cpu::MemoryMap& mem, uint64_t cycles) {
  cpu::ExecCensus census;
  const uint64_t end = s.cycle + cycles;
  while (s.cycle < end) {
    cpu::commit_due_writes(s);
    if (cpu::step(s, mem, {census, false}).is_fault()) return false;
  }
  cpu::commit_due_writes(s);
  return true;
}

// The bytes a run wrote, by host address (a guest address the map does not back is kept with
// bit 63 set): their values after it and the values they replaced. The run's memory is put back
// afterwards, so that every run starts from the boundary's memory without a copy.
struct Writes {
  std::map<uint64_t, uint8_t> after, before;
};
uint64_t byte_key(cpu::MemoryMap& mem, uint32_t addr) {
  if (const uint8_t* p = mem.writable_bytes(addr, 1)) return reinterpret_cast<uint64_t>(p);
  return uint64_t{1} << 63 | addr;
}
template <class Run>
auto journaled(cpu::MemoryMap& mem, Writes& w, Run run) {
  mem.arm_journal();
  auto result = run();
  std::optional<cpu::UndoJournal> j = mem.take_journal();
  if (j) {
    for (const cpu::UndoEntry& e : j->entries)
      for (uint32_t k = 0; k < e.len; ++k) {
        w.before.emplace(byte_key(mem, e.addr + k), j->bytes[e.offset + k]);
        w.after[byte_key(mem, e.addr + k)] = mem.read_u8(e.addr + k).value_or(0);
      }
    for (auto e = j->entries.rbegin(); e != j->entries.rend(); ++e)
      if (uint8_t* p = mem.writable_bytes(e->addr, e->len)) std::memcpy(p, j->bytes.data() + e->offset, e->len);
  }
  return result;
}

// The first byte the two runs left differently.
std::string memory_difference(const Writes& want, const Writes& got) {
  std::set<uint64_t> touched;
  for (const auto& [a, v] : want.after) touched.insert(a);
  for (const auto& [a, v] : got.after) touched.insert(a);
  for (const uint64_t a : touched) {
    const auto wi = want.after.find(a), gi = got.after.find(a);
    const uint8_t w = wi != want.after.end() ? wi->second : got.before.at(a);
    const uint8_t g = gi != got.after.end() ? gi->second : want.before.at(a);
    if (w != g) {
      char text[112];
      std::snprintf(text, sizeof text, "memory at host 0x%llx: 0x%02x, interpreter 0x%02x",
                    static_cast<unsigned long long>(a), g, w);
      return text;
    }
  }
  return {};
}

// Compares the CPU and memory the native run left with the interpreter's; the first difference.
std::string difference(const cpu::CpuState& want, const Writes& want_mem, const cpu::CpuState& got,
                       const Writes& got_mem) {
  char text[160];
  for (unsigned r = 0; r < 64; ++r)
    if (want.regs[r] != got.regs[r]) {
      std::snprintf(text, sizeof text, "%c%u: 0x%08x, interpreter 0x%08x", r < 32 ? 'A' : 'B', r & 31, got.regs[r],
                    want.regs[r]);
      return text;
    }
  if (want.pc != got.pc) return "pc " + std::to_string(got.pc) + ", interpreter " + std::to_string(want.pc);
  if (want.cycle != got.cycle) return "cycle " + std::to_string(got.cycle) + ", interpreter " + std::to_string(want.cycle);
  if (pending_of(want) != pending_of(got))
    return "writes in flight: " + std::to_string(got.pending.size()) + ", interpreter " + std::to_string(want.pending.size());
  if (want.branches != got.branches) return "branches in flight differ";
  return memory_difference(want_mem, got_mem);
}

struct Runner {
  qt::Jit& jit;
  Tally& tally;
  std::mt19937& rng;
  std::vector<qt::JournalEntry> journal = std::vector<qt::JournalEntry>(1 << 16);

  // Runs t from s on a copy of mem; the committed CPU, or the exit code when it did not finish.
  uint32_t run(const qt::Translation& t, const cpu::CpuState& s, qt::JitContext jc, cpu::MemoryMap& mem,
               cpu::CpuState& out) {
    jc.journal = reinterpret_cast<uint64_t>(journal.data());
    jc.journal_capacity = static_cast<uint32_t>(journal.size());
    qt::MemFault fault{};
    const uint32_t exit = qt::run_translation(t, jc, &mem, fault);
    out = s.clone();
    out.pending.clear();
    out.branches.clear();
    last = jc;
    if (exit != 0) return exit;
    qt::commit_context_to_cpu(jc, out);
    return 0;
  }
  qt::JitContext last{};

  // run, with the bytes the run wrote taken from its store journal, then put back by the undo.
  uint32_t run_recorded(const qt::Translation& t, const cpu::CpuState& s, const qt::JitContext& jc, cpu::MemoryMap& mem,
                        cpu::CpuState& out, Writes& w) {
    const uint32_t exit = run(t, s, jc, mem, out);
    // What the hook keeps of a run that asks for the journal to be undone down to its mark.
    if (exit == 0 && (last.exit_flags & qt::kExitUndoToMark) != 0) {
      qt::JitContext undo = last;
      qt::undo_store_journal_to(undo, last.journal_mark);
    }
    const uint32_t n = std::min(last.journal_used, last.journal_capacity);
    // A predicated-off direct store writes the page table's sink, which is no guest memory.
    const qt::MemrawPages* pages = t.entry_arg != 0 && jit.memraw ? jit.memraw->pages.get() : nullptr;
    const auto in_sink = [&](uint64_t a) {
      const auto at = pages != nullptr ? reinterpret_cast<uint64_t>(pages->sink) : 0;
      return pages != nullptr && a >= at && a < at + sizeof pages->sink;
    };
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t k = 0; k < journal[i].width; ++k)
        if (!in_sink(journal[i].host_address + k))
        w.before.emplace(journal[i].host_address + k, static_cast<uint8_t>(journal[i].old_value >> (8 * k)));
    for (const auto& [a, v] : w.before) w.after[a] = *reinterpret_cast<const uint8_t*>(a);
    qt::JitContext undo = last;
    qt::undo_store_journal(undo);
    return exit;
  }

  void check(const std::string& where, const qt::RegionPlan& plan, const cpu::CpuState& s, cpu::MemoryMap& mem) {
    std::vector<qt::EntryPend> shape;
    const qt::JitContext jc = context_of(s, shape);
    if (shape.size() > qt::kMaxEntryPending) {
      ++tally.refused["more than 16 writes in flight at entry"];
      return;
    }
    if (const auto why = qt::entry_state_refusal(s)) {
      ++tally.refused[*why];
      return;
    }
    auto t = qt::translate_one_node(jit, plan, shape);
    if (!t) {
      ++tally.refused[reason_of(t.error())];
      return;
    }
    cpu::CpuState want = s.clone();
    Writes want_mem, got_mem;
    if (!journaled(mem, want_mem, [&] { return interpret(want, mem, plan.cycles); })) {
      ++tally.refused["the interpreter faults inside the region"];
      return;
    }
    cpu::CpuState got;
    const uint32_t exit = run_recorded(*t, s, jc, mem, got, got_mem);
    if (exit == static_cast<uint32_t>(qt::NativeExit::FloatDeopt) ||
        exit == static_cast<uint32_t>(qt::NativeExit::DirectMiss)) {
      // A NaN met natively, or a direct access outside the raw ranges: the hook undoes the run
      // and the interpreter runs the span. Nothing of the run may stay.
      ++tally.shapes[exit == static_cast<uint32_t>(qt::NativeExit::DirectMiss) ? "direct miss (left to the interpreter)"
                                                                                : "float deopt (left to the interpreter)"];
      for (const auto& [a, v] : got_mem.before)
        if (*reinterpret_cast<const uint8_t*>(a) != v) {
          ++tally.mismatches;
          ADD_FAILURE() << where << ": a byte the undone run wrote stays";
          break;
        }
      return;
    }
    if (t->entry_arg != 0) ++tally.direct_runs;
    tally_direct_counts(tally, *t, where);
    ++tally.runs;
    tally.cycles += plan.cycles;
    if (!shape.empty()) ++tally.with_entry_pends;
    ++tally.shapes[plan.packets.size() == 1 ? "linear (one packet)" : "linear"];
    const std::string diff = exit != 0 ? "exit code " + std::to_string(exit) : difference(want, want_mem, got, got_mem);
    if (!diff.empty()) {
      ++tally.mismatches;
      ADD_FAILURE() << where << " (" << plan.cycles << " cycles, " << shape.size() << " entry pends): " << diff;
    }
    if (qt::counted_self_loop(plan)) check_loop(where, plan, s, mem);
    if (env != nullptr && register_exit(plan)) check_unit(where, plan, s, mem, want.pc);
  }

  static bool register_exit(const qt::RegionPlan& plan) {
    for (const qt::PlannedPacket& p : plan.packets)
      for (const qt::PlannedSlot& sl : p.slots)
        if (const auto* b = std::get_if<qt::ExitBranch>(&sl.exit); b && !b->target.is_static()) return true;
    return false;
  }

  // A dispatch unit of the header and the handler its exit reached in the interpreter's run, run
  // under a generous budget: where the native run stops, the interpreter must be after the same
  // cycles, and the counts the unit publishes must be those cycles and its packets.
  void check_unit(const std::string& where, const qt::RegionPlan& plan, const cpu::CpuState& s, cpu::MemoryMap& mem,
                  uint32_t reached) {
    std::vector<qt::EntryPend> shape;
    qt::JitContext jc = context_of(s, shape);
    // Handlers may rejoin the header when nothing is in flight at entry.
    std::vector<qt::UnitRefusal> refusals;
    const uint32_t candidates[] = {reached};
    auto unit = qt::admit_unit(mem, plan.entry_pc, candidates, *env, shape.empty(), refusals);
    if (!unit || unit->nodes.size() < 2) {
      ++tally.refused["unit: not admitted" + (refusals.empty() ? std::string() : " (" + refusals.front().second + ")")];
      return;
    }
    // Nothing in flight: no entry shape at all (a unit that rejoins its header takes none).
    const auto entry = shape.empty() ? std::nullopt : std::optional(std::span<const qt::EntryPend>(shape));
    auto t = qt::translate_unit(jit, *unit, entry, *env);
    if (!t) {
      ++tally.refused["unit: " + reason_of(t.error())];
      return;
    }
    // A budget of one to four worst-case passes: a pass starts only while a whole one fits.
    const uint64_t budget = uint64_t{t->static_packets} * (1 + rng() % 4);
    jc.packet_budget = budget;
    Writes want_mem, got_mem;
    cpu::CpuState got;
    const uint32_t exit = run_recorded(*t, s, jc, mem, got, got_mem);
    ASSERT_EQ(exit, 0u) << where << ": the unit did not finish";
    if (t->entry_arg != 0) ++tally.direct_unit_runs;
    tally_direct_counts(tally, *t, where);
    const uint64_t advanced = got.cycle - s.cycle;
    EXPECT_EQ(qt::translation_cycles(*t, advanced, last), advanced) << where;
    EXPECT_GE(last.nodes_run, 1u) << where;
    EXPECT_LE(last.packets_run, budget) << where << ": the budget was exceeded";
    bool loops = false;
    for (const qt::UnitNode& n : unit->nodes)
      for (const qt::UnitEdge& e : n.edges) loops = loops || (e.target == 0 && &n != &unit->nodes[0]);
    if (loops) tally.unit_passes += last.nodes_run;
    cpu::CpuState want = s.clone();
    ASSERT_TRUE(journaled(mem, want_mem, [&] { return interpret(want, mem, advanced); })) << where;
    ++tally.shapes[last.nodes_run >= 2 ? "dispatch unit, handler run" : "dispatch unit, header only"];
    const std::string diff = difference(want, want_mem, got, got_mem);
    if (!diff.empty()) {
      ++tally.mismatches;
      ADD_FAILURE() << where << " as a unit of " << unit->nodes.size() << " nodes, " << last.nodes_run << " run: " << diff;
    }
    if (t->entry_arg != 0 && jit.memraw) check_unit_missing(where, *t, s, jc, mem);
  }

  // The same unit against a page table on which every access misses (its sink kept): a miss
  // calls the routine in a unit that loops back to its header, and otherwise rolls the pass
  // back; either way what is kept is the interpreter's, and a rolled-back first pass keeps
  // nothing.
  void check_unit_missing(const std::string& where, qt::Translation& t, const cpu::CpuState& s,
                          const qt::JitContext& jc, cpu::MemoryMap& mem) {
    qt::MemrawPages missing;
    missing.words.assign(jit.memraw->pages->words.size(), 0);
    const std::size_t sink_word = (qt::kMemrawSpillOffset + qt::kMemrawEntryBytes * jit.memraw->spill.size()) / 8;
    ASSERT_LT(sink_word, missing.words.size());
    missing.words[sink_word] = reinterpret_cast<uint64_t>(missing.sink);
    const uint64_t table = t.entry_arg;
    t.entry_arg = missing.address();
    Writes want_mem, got_mem;
    cpu::CpuState got;
    const uint32_t exit = run_recorded(t, s, jc, mem, got, got_mem);
    t.entry_arg = table;
    ASSERT_EQ(exit, 0u) << where << ": the unit did not finish with every access missing";
    const uint64_t advanced = got.cycle - s.cycle;
    cpu::CpuState want = s.clone();
    if (advanced == 0) {
      ++tally.shapes["dispatch unit, every access missing: first pass rolled back"];
      want.pending.clear();  // the hook declines the run: nothing of it is committed
      got.pending.clear();
      got.pc = want.pc;
    } else {
      ++tally.shapes["dispatch unit, every access missing: passes kept"];
      ASSERT_TRUE(journaled(mem, want_mem, [&] { return interpret(want, mem, advanced); })) << where;
    }
    const std::string diff = difference(want, want_mem, got, got_mem);
    if (!diff.empty()) {
      ++tally.mismatches;
      ADD_FAILURE() << where << " as a unit with every access missing, " << advanced << " cycles: " << diff;
    }
  }
  const qt::TranslateEnv* env = nullptr;

  // The looped translation under a random budget of one to four iterations.
  void check_loop(const std::string& where, const qt::RegionPlan& plan, const cpu::CpuState& s,
                  cpu::MemoryMap& mem) {
    std::vector<qt::EntryPend> shape;
    qt::JitContext jc = context_of(s, shape);
    const qt::NodeRef node{qt::NodeRef::Kind::Linear, &plan, nullptr};
    auto t = qt::translate_nodes(jit, std::span(&node, 1), nullptr, nullptr, nullptr, nullptr, shape, true, nullptr);
    if (!t) {
      ++tally.refused["self-loop: " + reason_of(t.error())];
      return;
    }
    const uint64_t charge = plan.packets.size();
    const uint64_t budget = charge + rng() % (4 * charge);
    jc.packet_budget = budget;
    Writes want_mem, got_mem;
    cpu::CpuState got;
    const uint32_t exit = run_recorded(*t, s, jc, mem, got, got_mem);
    ASSERT_EQ(exit, 0u) << where << ": the looped translation did not finish";
    const uint64_t advanced = got.cycle - s.cycle;
    ASSERT_EQ(advanced % plan.cycles, 0u) << where;
    const uint64_t iterations = advanced / plan.cycles;
    EXPECT_GE(iterations, 1u) << where;
    EXPECT_LE(iterations * charge, budget) << where << ": the budget was exceeded";
    EXPECT_EQ(qt::translation_cycles(*t, advanced, last), advanced) << where;
    EXPECT_EQ(qt::translation_packets(*t, advanced, last), iterations * charge) << where;
    cpu::CpuState want = s.clone();
    ASSERT_TRUE(journaled(mem, want_mem, [&] { return interpret(want, mem, advanced); })) << where;
    ++tally.shapes["self-loop"];
    tally.loop_iterations += iterations;
    const std::string diff = difference(want, want_mem, got, got_mem);
    if (!diff.empty()) {
      ++tally.mismatches;
      ADD_FAILURE() << where << " looped, " << iterations << " iteration(s): " << diff;
    }
  }
};

// Steps the first audio call of each module, offering `visit` the clean boundaries (each pc
// once, at most kBoundariesPerModule regions per module) with the state and memory there.
struct BoundaryLimits {
  unsigned firsts = kBoundariesPerModule;  // regions offered at their first visit
  unsigned loops = kLoopsPerModule;        // counted self-loops offered again at their second
};

template <class Visit>
void for_each_audio_boundary(std::size_t stride, Visit visit, BoundaryLimits limits = {}) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  std::vector<std::filesystem::path> files;
  for (const auto& f : modules_below(fixtures_dir()))
    if (!qe::is_common_library(f)) files.push_back(f);
  ASSERT_GE(files.size(), 300u);
  std::map<std::filesystem::path, qe::EngineResult<qe::LibraryImage>> libraries;
  for (std::size_t index = 0; index < files.size(); index += stride) {
    const auto& file = files[index];
    const qe::LibraryImage* lib = nullptr;
    if (const auto lp = qe::common_library_for(file)) {
      auto it = libraries.find(*lp);
      if (it == libraries.end()) it = libraries.emplace(*lp, qe::load_library_image(read_file(*lp))).first;
      if (it->second) lib = &*it->second;
    }
    auto fx = qe::open_effect_instance(read_file(file), lib, qe::OpenOptions{});
    if (!fx || fx->status == qe::EffectStatus::Muted) continue;
    qe::EffectInstance& inst = fx->instance;
    std::set<uint32_t> intercepted;
    for (const auto& h : inst.engine.retargeted) intercepted.insert(h.address);
    const qt::TranslateEnv env = qt::audio_call_env(intercepted);
    // The harness sets the call up and runs its first cycle; the test steps the rest.
    inst.cycle_budget = 1;
    inst.audio_call = qe::CallKind::Handler;
    std::array<float, 16> in{}, out{};
    for (std::size_t k = 0; k < in.size(); ++k) in[k] = 0.25f * static_cast<float>(k % 5) - 0.5f;
    (void)qe::render_block(inst, in, out);
    cpu::CpuState& s = inst.engine.cpu;
    cpu::MemoryMap& mem = inst.engine.memory;
    mem.set_lenient(inst.lenient != 0);
    std::map<uint32_t, unsigned> tried;
    cpu::ExecCensus census;
    const uint64_t end = s.cycle + kMaxCycles;
    unsigned offered = 0;
    unsigned loops = 0;
    while (s.cycle < end && (offered < limits.firsts || loops < limits.loops)) {
      cpu::commit_due_writes(s);
      if (s.pc >= qt::kEffectInterceptFrom || intercepted.contains(s.pc)) break;  // a host call
      // A pc is offered once, and a counted self-loop's head once more (entered from its own
      // back edge, with the writes the body carries around it).
      const unsigned visits = ++tried[s.pc];
      if (clean_boundary(s) && (visits == 1 ? offered < limits.firsts : visits == 2 && loops < limits.loops)) {
        std::optional<qt::Refusal> refusal;
        auto plan = qt::scan_region(mem, s.pc, env, std::nullopt, refusal);
        if (plan && (visits == 1 || qt::counted_self_loop(*plan))) {
          char where[160];
          std::snprintf(where, sizeof where, "%s: region 0x%08x at cycle %llu", file.filename().string().c_str(), s.pc,
                        static_cast<unsigned long long>(s.cycle));
          ++(visits == 1 ? offered : loops);
          visit(std::string(where), *plan, s, mem, env);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
      if (cpu::step(s, mem, {census, false}).is_fault()) break;
    }
  }
}

TEST(DriveVerify, RealAudioCallsMatchTheInterpreterThroughTheHookJit) {
  Tally tally;
  std::mt19937 rng(5);
  std::unique_ptr<qt::Jit> jit;
  std::size_t translations = 0;
  for_each_audio_boundary(kModuleStride, [&](const std::string& where, const qt::RegionPlan& plan,
                                             const cpu::CpuState& s, cpu::MemoryMap& mem, const qt::TranslateEnv& env) {
    // A fresh Jit now and then, as engines come and go.
    if (!jit || ++translations % 64 == 0) {
      auto made = qt::create_hook_jit({});
      ASSERT_TRUE(made) << made.error();
      jit = std::move(*made);
    }
    jit->memraw = qt::bake_memraw(mem, jit->bake_cache.pages ? &jit->bake_cache : nullptr);
    if (jit->memraw) jit->bake_cache = *jit->memraw;
    Runner runner{*jit, tally, rng};
    runner.env = &env;
    runner.check(where, plan, s, mem);
  });
  if (::testing::Test::HasFatalFailure()) return;
  for (const auto& [shape, n] : tally.shapes) std::printf("translated and checked %llu: %s\n", static_cast<unsigned long long>(n), shape.c_str());
  for (const auto& [why, n] : tally.refused) std::printf("refused %llu: %s\n", static_cast<unsigned long long>(n), why.c_str());
  std::printf("nodes run by units that rejoin their header %llu\n", static_cast<unsigned long long>(tally.unit_passes));
  std::printf("runs with direct memory: %llu of regions, %llu of units; %llu translations count direct accesses\n",
              static_cast<unsigned long long>(tally.direct_runs), static_cast<unsigned long long>(tally.direct_unit_runs),
              static_cast<unsigned long long>(tally.direct_counted));
  std::printf("runs %llu (%llu with writes in flight at entry), cycles %llu, self-loop iterations %llu, mismatches %llu\n",
              static_cast<unsigned long long>(tally.runs), static_cast<unsigned long long>(tally.with_entry_pends),
              static_cast<unsigned long long>(tally.cycles), static_cast<unsigned long long>(tally.loop_iterations),
              static_cast<unsigned long long>(tally.mismatches));
  EXPECT_EQ(tally.mismatches, 0u);
  EXPECT_GT(tally.runs, 300u / kModuleStride);
  EXPECT_GT(tally.with_entry_pends, 0u);
  EXPECT_GT(tally.direct_runs, tally.runs / 2);
  EXPECT_GT(tally.direct_unit_runs, 0u);
  EXPECT_GT(tally.direct_counted, 0u);
}

// Every region planned at a clean boundary of the first audio call (each pc once) is translated
// and compiled through the driver; the totals by shape and the refusals by reason are printed.
// By default every 32nd module and 24 regions of each; QUIMBO_DRIVE_CENSUS_ALL=1 takes every
// module and 64 regions of each (minutes).
TEST(DriveCensus, RegionsOfTheFirstAudioCallTranslateAndCompile) {
  const bool all = std::getenv("QUIMBO_DRIVE_CENSUS_ALL") != nullptr;
  std::map<std::string, uint64_t> shapes, refused;
  uint64_t slots = 0, code = 0;
  std::unique_ptr<qt::Jit> jit;
  std::size_t n = 0;
  for_each_audio_boundary(all ? 1 : kModuleStride * 32, [&](const std::string&, const qt::RegionPlan& plan,
                                                           const cpu::CpuState& s, cpu::MemoryMap&,
                                                           const qt::TranslateEnv&) {
    if (!jit || ++n % 256 == 0) {
      auto made = qt::create_hook_jit({});
      ASSERT_TRUE(made) << made.error();
      jit = std::move(*made);
    }
    std::vector<qt::EntryPend> shape;
    (void)context_of(s, shape);
    if (shape.size() > qt::kMaxEntryPending) shape.resize(qt::kMaxEntryPending);
    auto t = qt::translate_one_node(*jit, plan, shape);
    if (!t) {
      ++refused[reason_of(t.error())];
      return;
    }
    ++shapes[t->has_branch_state ? "linear, branch in flight" : t->branch_free ? "linear, branch-free" : "linear, exit branch"];
    slots += t->static_slots;
    code += t->code_size;
    if (qt::counted_self_loop(plan)) {
      const qt::NodeRef node{qt::NodeRef::Kind::Linear, &plan, nullptr};
      auto l = qt::translate_nodes(*jit, std::span(&node, 1), nullptr, nullptr, nullptr, nullptr, {}, true, nullptr);
      if (l) ++shapes["self-loop (empty entry shape)"];
      else ++refused["self-loop: " + l.error().substr(0, l.error().find(" ("))];
    }
  }, BoundaryLimits{all ? 64u : 24u, 0});
  uint64_t total = 0;
  for (const auto& [shape, k] : shapes) {
    total += k;
    std::printf("translated %llu: %s\n", static_cast<unsigned long long>(k), shape.c_str());
  }
  for (const auto& [why, k] : refused) std::printf("refused %llu: %s\n", static_cast<unsigned long long>(k), why.c_str());
  std::printf("slots %llu, code bytes %llu\n", static_cast<unsigned long long>(slots), static_cast<unsigned long long>(code));
  EXPECT_GT(total, 50u);  // a floor that the sanitizer builds' sample of modules meets too
  // Only families still to be lowered and self-loop shapes may refuse.
  for (const auto& [why, k] : refused)
    EXPECT_TRUE(why.find("not lowered yet") != std::string::npos || why.starts_with("self-loop")) << why;
}

// The stores of a run, counted; the one numbered `fault_at` faults instead of storing, as a store
// into a page unmapped under the running code would.
struct StoreFaults {
  uint32_t seen = 0;
  uint32_t fault_at = UINT32_MAX;
  bool take() { return seen++ == fault_at; }
};
thread_local StoreFaults g_faults;

void faulting_store(void* mem, qt::MemFault* f, uint32_t kind, uint32_t addr, uint32_t value) {
  if (g_faults.take()) {
    *f = {1, addr, 1};
    return;
  }
  qt::xl_store(mem, f, kind, addr, value);
}
void faulting_store_dw(void* mem, qt::MemFault* f, uint32_t aligned, uint32_t addr, uint32_t lo, uint32_t hi) {
  if (g_faults.take()) {
    *f = {1, addr, 1};
    return;
  }
  qt::xl_store_dw(mem, f, aligned, addr, lo, hi);
}
uint32_t fault_probe_service(uint32_t v) { return v; }

// A store that faults in the middle of a run returns the fault code and, once the hook undoes the
// run's journal, memory is exactly as it was: in a straight region, and in a self-loop whatever
// round the fault comes in (the budget covers four rounds).
TEST(DriveVerify, AStoreFaultInTheMiddleOfARunLeavesMemoryAsItWas) {
  std::vector<qt::HelperShim> helpers = qt::build_helper_table();
  for (qt::HelperShim& h : helpers) {
    if (h.name == "xl_store") h.host_function = reinterpret_cast<const void*>(&faulting_store);
    if (h.name == "xl_store_dw") h.host_function = reinterpret_cast<const void*>(&faulting_store_dw);
  }
  // A service of its own keeps these translations apart from the ordinary ones in the code maps.
  auto made = qt::create_jit(helpers, {qt::ExtraSymbol{"callback_fault_probe",
                                                       reinterpret_cast<const void*>(&fault_probe_service), 1, 1}});
  ASSERT_TRUE(made) << made.error();
  qt::Jit& jit = **made;
  Tally tally;
  std::mt19937 rng(9);
  Runner runner{jit, tally, rng};
  uint64_t faults = 0, loop_faults = 0;
  for_each_audio_boundary(kModuleStride * 4, [&](const std::string& where, const qt::RegionPlan& plan,
                                                 const cpu::CpuState& s, cpu::MemoryMap& mem, const qt::TranslateEnv&) {
    std::vector<qt::EntryPend> shape;
    qt::JitContext jc = context_of(s, shape);
    if (shape.size() > qt::kMaxEntryPending) return;
    const bool loop = qt::counted_self_loop(plan);
    const qt::NodeRef node{qt::NodeRef::Kind::Linear, &plan, nullptr};
    auto t = qt::translate_nodes(jit, std::span(&node, 1), nullptr, nullptr, nullptr, nullptr, shape, loop, nullptr);
    if (!t) return;
    jc.packet_budget = 4 * plan.packets.size();
    cpu::CpuState got;
    Writes clean;
    g_faults = StoreFaults{};
    ASSERT_EQ(journaled(mem, clean, [&] { return runner.run(*t, s, jc, mem, got); }), 0u) << where;
    const uint32_t stores = g_faults.seen;
    for (uint32_t k = 0; k < stores && k < 12; ++k) {
      Writes w;
      g_faults = StoreFaults{0, k};
      const uint32_t exit = journaled(mem, w, [&] {
        const uint32_t code = runner.run(*t, s, jc, mem, got);
        // The hook's side of a fault: the whole journal goes.
        if (code != 0) qt::undo_store_journal(runner.last);
        return code;
      });
      ++faults;
      loop_faults += loop;
      ASSERT_EQ(exit, static_cast<uint32_t>(qt::NativeExit::MemFault)) << where << ": fault at store " << k << " of " << stores;
      for (const auto& [a, v] : w.after) ASSERT_EQ(v, w.before.at(a)) << where << ": memory at " << a << " after the undo";
    }
  });
  std::printf("faults injected %llu, in self-loops %llu\n", static_cast<unsigned long long>(faults),
              static_cast<unsigned long long>(loop_faults));
  EXPECT_GT(faults, 20u);
  EXPECT_GT(loop_faults, 0u);
}

// A store fault inside a dispatch unit rolls its pass back: the run finishes (code 0) at the
// header's pc with the cycles of the completed passes only, no write and no branch in flight
// from the abandoned pass (the writes in flight are those the header was entered with), and
// asks for the journal to be undone down to the pass's mark; after that undo the CPU and memory
// are the interpreter's after those cycles. Both unit shapes: the header with the region it
// leaves to, and the two as a loop where that region branches back to the header.
TEST(DriveVerify, AStoreFaultInADispatchUnitRollsItsPassBack) {
  std::vector<qt::HelperShim> helpers = qt::build_helper_table();
  for (qt::HelperShim& h : helpers) {
    if (h.name == "xl_store") h.host_function = reinterpret_cast<const void*>(&faulting_store);
    if (h.name == "xl_store_dw") h.host_function = reinterpret_cast<const void*>(&faulting_store_dw);
  }
  auto made = qt::create_jit(helpers, {qt::ExtraSymbol{"callback_fault_probe",
                                                       reinterpret_cast<const void*>(&fault_probe_service), 1, 1}});
  ASSERT_TRUE(made) << made.error();
  qt::Jit& jit = **made;
  Tally tally;
  std::mt19937 rng(13);
  Runner runner{jit, tally, rng};
  uint64_t units = 0, rollbacks = 0, later_loop_passes = 0;
  // The unit of the header at `header` and the region it leaves to at `next` (as a loop when
  // `loop`), entered at `s`, run with a fault at each of its first six stores in turn.
  const auto check_rollbacks = [&](const std::string& where, uint32_t header, uint32_t next, bool loop,
                                   const cpu::CpuState& s, cpu::MemoryMap& mem, const qt::TranslateEnv& env) {
    std::vector<qt::EntryPend> shape;
    qt::JitContext jc = context_of(s, shape);
    if (shape.size() > qt::kMaxEntryPending) return;
    std::vector<qt::UnitRefusal> refusals;
    const uint32_t candidates[] = {next};
    auto unit = qt::admit_unit(mem, header, candidates, env, loop, refusals);
    if (!unit || unit->nodes.size() < 2) return;
    auto t = qt::translate_unit(jit, *unit, shape, env);
    if (!t) return;
    ++units;
    jc.packet_budget = 1u << 20;
    // Branch words left over from an earlier run must not survive the rollback either.
    jc.branch_due = 3;
    jc.branch_target = 0x1234;
    cpu::CpuState got;
    Writes clean;
    g_faults = StoreFaults{};
    ASSERT_EQ(journaled(mem, clean, [&] { return runner.run(*t, s, jc, mem, got); }), 0u) << where;
    const uint32_t stores = g_faults.seen;
    for (uint32_t k = 0; k < stores && k < 6; ++k) {
      Writes w;
      g_faults = StoreFaults{0, k};
      ASSERT_EQ(journaled(mem, w, [&] {
        const uint32_t code = runner.run(*t, s, jc, mem, got);
        if (runner.last.exit_flags & qt::kExitUndoToMark) qt::undo_store_journal_to(runner.last, runner.last.journal_mark);
        return code;
      }), 0u) << where;
      ++rollbacks;
      ASSERT_EQ(runner.last.exit_flags & qt::kExitUndoToMark, qt::kExitUndoToMark) << where;
      EXPECT_EQ(runner.last.pc, header) << where;
      EXPECT_EQ(runner.last.branch_due, 0u) << where << ": a branch of the abandoned pass";
      const uint64_t advanced = got.cycle - s.cycle;
      // At the head of every pass a loop has the writes it was entered with in flight.
      EXPECT_EQ(runner.last.pending_count, loop ? shape.size() : 0u) << where;
      if (loop && advanced != 0 && !shape.empty()) ++later_loop_passes;
      EXPECT_EQ(qt::translation_cycles(*t, advanced, runner.last), advanced) << where;
      // A rollback of the first pass: nothing moved, and the hook will decline.
      if (advanced == 0) {
        for (const auto& [a, v] : w.after) ASSERT_EQ(v, w.before.at(a)) << where << ": memory at " << a;
        EXPECT_EQ(got.regs, s.regs) << where;
        continue;
      }
      cpu::CpuState want = s.clone();
      Writes want_mem;
      ASSERT_TRUE(journaled(mem, want_mem, [&] { return interpret(want, mem, advanced); })) << where;
      ASSERT_EQ(difference(want, want_mem, got, w), "") << where << ": fault at store " << k;
    }
  };
  for_each_audio_boundary(kModuleStride * 2, [&](const std::string& where, const qt::RegionPlan& plan,
                                                 const cpu::CpuState& s, cpu::MemoryMap& mem, const qt::TranslateEnv& env) {
    if (!Runner::register_exit(plan)) return;
    cpu::CpuState probe = s.clone();
    Writes probe_mem;
    if (!journaled(mem, probe_mem, [&] { return interpret(probe, mem, plan.cycles); })) return;
    for (const bool loop : {false, true}) check_rollbacks(where, plan.entry_pc, probe.pc, loop, s, mem, env);
  });
  EXPECT_GT(rollbacks, 0u);
  // loop_unit_pending.s: the handler entered with the header's predicated load in flight, and
  // the two as a loop that goes round with it (a store of the sum on every pass).
  {
    constexpr uint32_t kHead = 0x0010002c, kHandler = 0x0010003c;
    C6xRun r;
    ASSERT_TRUE(load_c6x_image(repo_fixtures_dir() / "hook" / "loop_unit_pending.elf", r));
    while (r.state.pc != kHandler) {
      cpu::commit_due_writes(r.state);
      ASSERT_FALSE(cpu::step(r.state, r.mem, {r.census, false}).is_fault());
    }
    cpu::commit_due_writes(r.state);
    ASSERT_EQ(r.state.pending.size(), 1u);
    check_rollbacks("loop_unit_pending", kHandler, kHead, true, r.state, r.mem, qt::TranslateEnv{});
  }
  std::printf("units %llu, rollbacks %llu, of later passes of loops entered with writes in flight %llu\n",
              static_cast<unsigned long long>(units), static_cast<unsigned long long>(rollbacks),
              static_cast<unsigned long long>(later_loop_passes));
  EXPECT_GT(later_loop_passes, 0u);
}

}  // namespace
}  // namespace quimbo::test
