#include "translate/run/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xmmintrin.h>

#include "cpu/host_float_mode.hpp"
#include "translate/run/helpers.hpp"

namespace quimbo::translate {
namespace {

thread_local JitContext* t_running = nullptr;

// Registers the context as this thread's running one for a scope; a translation that runs inside
// a host routine called from another one (a firmware service) hands the outer one back after.
class RunningScope {
 public:
  explicit RunningScope(JitContext* ctx) : outer_(t_running) { t_running = ctx; }
  ~RunningScope() { t_running = outer_; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  JitContext* outer_;
};

[[noreturn]] void stop(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::abort();
}

constexpr uint64_t kHookWidth = uint64_t{1} << 32;

// Whether the translation's entry correction applies to this run: present, and not an exit that
// carries a taken branch and a held stage guard at once.
bool correction_applies(const Translation& t, const JitContext& ctx) {
  return t.entry_correction.tag == 1 && (ctx.exit_flags & 3u) != 3u;
}

// The self-loop's packet correction b and the number of whole rounds the run made.
uint64_t self_loop_b(const Translation& t, const JitContext& ctx) {
  if (!correction_applies(t, ctx) || !t.entry_correction.flag) return 0;
  return t.entry_correction.packets;
}
uint64_t self_loop_rounds(const Translation& t, uint64_t advanced, uint64_t b) {
  return t.cycles_per_round == 0 ? 0 : (advanced + b) / t.cycles_per_round;
}

// nodes_run of a translation with per-node tables, checked against its range and the tables.
uint32_t checked_nodes_run(const Translation& t, const JitContext& ctx) {
  const uint32_t n = ctx.nodes_run;
  if (n < 1 || n > t.node_count) {
    char text[96];
    std::snprintf(text, sizeof text, "generated code published nodes_run %u outside 1..=%u", n, t.node_count);
    stop(text);
  }
  for (const std::vector<uint64_t>& table : *t.node_tables)
    if (n >= table.size()) stop("a per-node table is shorter than the translation's node count");
  return n;
}

void restore(const JournalEntry& e) {
  auto* p = reinterpret_cast<uint8_t*>(e.host_address);
  const uint32_t v = e.old_value;
  switch (e.width) {
    case 1: p[0] = static_cast<uint8_t>(v); break;
    case 2: {
      const uint16_t h = static_cast<uint16_t>(v);
      std::memcpy(p, &h, 2);
      break;
    }
    default: std::memcpy(p, &v, 4); break;
  }
}

// Restores entries [from, to) newest first. `to` is already clamped to the capacity.
void restore_range(const JitContext& ctx, uint32_t from, uint32_t to) {
  const auto* entries = reinterpret_cast<const JournalEntry*>(ctx.journal);
  for (uint32_t i = to; i > from; --i) restore(entries[i - 1]);
}

uint32_t journal_count(const JitContext& ctx) {
  return ctx.journal_used < ctx.journal_capacity ? ctx.journal_used : ctx.journal_capacity;
}

}  // namespace

JitContext* running_context() { return t_running; }

uint32_t run_translation(const Translation& t, JitContext& ctx, void* memory, MemFault& fault) {
  ctx.exit_counters = t.context_word;
  const RunningScope running(&ctx);
  if (t.float_mode) {
    const cpu::HostFloatModeGuard mode(cpu::HostFloatMode::Translated);
    return t.entry(&ctx, memory, &fault, t.entry_arg);
  }
  // Code without float arithmetic runs in the caller's mode. The control word is still given
  // back exactly as found, but written only when the run changed it: a write of the word costs
  // more than a short run's commit.
  const uint32_t saved = _mm_getcsr();
  const uint32_t code = t.entry(&ctx, memory, &fault, t.entry_arg);
  if (_mm_getcsr() != saved) _mm_setcsr(saved);
  return code;
}

uint32_t run_translation(const Translation& t, JitContext& ctx, void* memory, MemFault& fault,
                         cpu::TranslatedModeLatch& latch) {
  if (t.float_mode) latch.hold();
  if (!latch.held()) return run_translation(t, ctx, memory, fault);
  ctx.exit_counters = t.context_word;
  const RunningScope running(&ctx);
  const uint32_t code = t.entry(&ctx, memory, &fault, t.entry_arg);
  latch.settle();
  return code;
}

void commit_context_to_cpu(const JitContext& ctx, cpu::CpuState& cpu) {
  static_assert(cpu::reg_index(1, 0) == 32);
  std::memcpy(cpu.regs.data(), ctx.a, sizeof ctx.a);
  std::memcpy(cpu.regs.data() + 32, ctx.b, sizeof ctx.b);
  const uint64_t cycle = ctx.base_cycle;
  cpu.cycle = cycle;
  cpu.pc = ctx.pc;
  cpu.ilc = ctx.ilc;
  cpu.rilc = ctx.rilc;
  if (ctx.exit_flags & kExitTakenBranch) cpu.branch_from = ctx.fallthrough_pc;
  const uint32_t n = ctx.pending_count < kMaxPendingSlots ? ctx.pending_count : uint32_t(kMaxPendingSlots);
  for (uint32_t i = 0; i < n; ++i) {
    const PendingSlot& p = ctx.pending[i];
    const int64_t issued = static_cast<int64_t>(cycle) + p.issued;
    cpu.pending.push_back(cpu::PendingWrite{cycle + p.due, issued > 0 ? static_cast<uint64_t>(issued) : 0,
                                            p.value, static_cast<uint8_t>(p.reg & 31),
                                            static_cast<uint8_t>(p.reg < 32 ? 0 : 1)});
  }
  if (ctx.branch_due != 0)
    cpu.branches.push_back(cpu::QueuedBranch{cycle + ctx.branch_due, ctx.branch_target, ctx.branch_pc});
}

void undo_store_journal(JitContext& ctx) {
  if (ctx.journal != 0) restore_range(ctx, 0, journal_count(ctx));
  ctx.journal_used = 0;
}

void undo_store_journal_to(JitContext& ctx, uint32_t mark) {
  const uint32_t n = journal_count(ctx);
  if (ctx.journal != 0 && mark < n) restore_range(ctx, mark, n);
  ctx.journal_used = 0;
}

uint32_t translation_nodes_run(const Translation& t, const JitContext& ctx) {
  if (t.dynamic) return ctx.nodes_run;
  if (!t.node_tables) return t.node_count;
  return checked_nodes_run(t, ctx);
}

uint64_t translation_cycles(const Translation& t, uint64_t advanced, const JitContext& ctx) {
  if (t.dynamic) return ctx.slots_run;
  if (t.self_loop) {
    const bool applies = correction_applies(t, ctx);
    const uint64_t b = self_loop_b(t, ctx);
    const uint64_t c = applies ? t.entry_correction.cycles : 0;
    const uint64_t whole = self_loop_rounds(t, advanced, b) * t.static_cycles;
    if (whole < c) stop("self-loop cycle count is below its entry correction");
    return whole - c;
  }
  if (!t.node_tables) {
    const uint64_t c = correction_applies(t, ctx) ? t.entry_correction.cycles : 0;
    if (t.static_cycles < c) stop("static cycle count is below its entry correction");
    return t.static_cycles - c;
  }
  const uint32_t n = checked_nodes_run(t, ctx);
  // The word is the cycles beyond the tables' static count; an exit that stopped short of it (a
  // SPLOOP node's short-count path) publishes it below zero, so the sum wraps to the exact count.
  return ctx.slots_run + (*t.node_tables)[2][n];
}

std::expected<uint32_t, const char*> packets_within_hook_width(const Translation& t, uint64_t advanced,
                                                               const JitContext& ctx) {
  using Fail = std::unexpected<const char*>;
  if (t.dynamic) {
    if (ctx.packets_run >= kHookWidth) return Fail("cfg-unit packet count exceeds hook width");
    return static_cast<uint32_t>(ctx.packets_run);
  }
  if (t.self_loop) {
    const uint64_t b = self_loop_b(t, ctx);
    const uint64_t whole = self_loop_rounds(t, advanced, b) * t.static_packets;
    if (whole < b || whole - b >= kHookWidth) return Fail("self-loop packet count exceeds hook width");
    return static_cast<uint32_t>(whole - b);
  }
  if (!t.node_tables) {
    const uint32_t b = correction_applies(t, ctx) && t.entry_correction.flag ? t.entry_correction.packets : 0;
    if (t.static_packets < b) return Fail("static packet count is below its entry correction");
    return t.static_packets - b;
  }
  const uint32_t n = checked_nodes_run(t, ctx);
  const std::array<std::vector<uint64_t>, 3>& tables = *t.node_tables;
  // Every cycle beyond the tables' static count is one packet, and the static count may be
  // above the advance (an exit of a SPLOOP node's short-count path), so the packets are the
  // advance plus the static packets less the static cycles, summed before anything is taken off.
  const uint64_t with_packets = advanced + tables[1][n];
  uint64_t taken = tables[0][n];
  if (t.looped) {
    // Each whole round before the exit's ran the tables' static cycles, of which only the static
    // packets were packets. The rounds are bounded by the packet budget, far below 2^32.
    if (ctx.rounds_run >= kHookWidth) return Fail("looped chain round count exceeds hook width");
    taken += ctx.rounds_run * (tables[0].back() - tables[1].back());
  }
  if (with_packets < taken || with_packets - taken >= kHookWidth)
    return Fail("dynamic translation packet count exceeds hook width");
  return static_cast<uint32_t>(with_packets - taken);
}

uint32_t translation_packets(const Translation& t, uint64_t advanced, const JitContext& ctx) {
  const auto n = packets_within_hook_width(t, advanced, ctx);
  if (!n) stop(n.error());
  return *n;
}

uint64_t path_cycle_sum(std::span<const uint64_t> values, const Translation& t) {
  uint64_t sum = 0;
  if (!t.node_path) return 0;
  for (const uint32_t i : *t.node_path) {
    if (i >= values.size()) stop("a node of the translation's path lies outside its value table");
    sum += values[i];
  }
  return sum;
}

}  // namespace quimbo::translate
