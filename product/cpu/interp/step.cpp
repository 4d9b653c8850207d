#include "cpu/interp/step.hpp"

#include <algorithm>

#include "cpu/mem/memory_map.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "cpu/interp/sploop_engine.hpp"

namespace quimbo::cpu {
namespace {

constexpr uint32_t kProtectedLoadStall = 4;

using CycleResult = std::expected<uint32_t, CpuFault>;

// The two slot executors. Strict: an unimplemented slot is its Decode fault. Census: it is
// counted and skipped, and executed slots are counted under their mnemonic when asked.
struct StrictSlots {
  static constexpr bool kCensus = false;
  void packet() {}
};
// kTexts false: the census never counts mnemonics (step_checked), so no slot tests for it.
template <bool kTexts>
struct CensusSlotsOf {
  static constexpr bool kCensus = true;
  ExecCensus& census;
  bool count_texts;
  void packet() { ++census.packets; }
  bool texts() const { return kTexts && count_texts; }
};
using CensusSlots = CensusSlotsOf<true>;

// Tracing of a cycle. Untraced cycles carry no trace test at all; a traced cycle passes its
// trace to the SPLOOP tick (which lists the replayed instructions), lists the fetched packet
// before running it and keeps the packet for the cycle's record.
struct Untraced {
  static constexpr bool kOn = false;
};
struct Tracing {
  static constexpr bool kOn = true;
  ExecTrace& trace;
  SharedPacket executed;  // the packet this cycle executed; empty for a cycle without one
  uint32_t executed_pc = 0;
};

// Runs one slot.
template <class Slots>
[[gnu::always_inline]] inline ExecResult run_slot(CpuState& s, MemoryMap& mem, const DecodedPacket& p,
                                                  std::size_t i, Slots& slots) {
  const ResolvedInsn& in = p.insns[i];
  s.slot_pc = in.pc;
  if (in.cls == InsnClass::Unimplemented) [[unlikely]] {
    if constexpr (Slots::kCensus) {
      census_slot(slots.census, in.pc, in.word, nullptr, false);
      return {};
    } else {
      return std::unexpected(in.fault());
    }
  }
  if constexpr (Slots::kCensus) {
    if (slots.texts()) census_slot(slots.census, in.pc, in.word, in.text, true);
  }
  if (in.pred_creg - 1u < 6u) {
    const bool nonzero = s.regs[kPredRegIndex[in.pred_creg]] != 0;
    if (nonzero == (in.pred_z != 0)) {
      // False predicate: nothing runs, except that a BNOP still counts its NOP cycles and a
      // SPLOOPW, whose condition is its own, is not tested here (both settled at resolution).
      if (!in.layout.own_condition) {
        s.idle_cycles = std::max<uint32_t>(s.idle_cycles, in.layout.false_idle);
        return {};
      }
    }
  }
  return in.handler(s, mem, in);
}

template <class Slots, class Tracer>
[[gnu::always_inline]] inline CycleResult run_cycle(CpuState& s, MemoryMap& mem, Slots slots, Tracer& tracer) {
  s.branch_events.clear();
  if (s.pc == kReturnSentinel) return 0u;  // returned: nothing runs, the cycle is not counted

  ExecTrace* tick_trace = nullptr;
  if constexpr (Tracer::kOn) tick_trace = &tracer.trace;
  if (auto r = sploop_tick(s, mem, tick_trace); !r) [[unlikely]]
    return std::unexpected(r.error());

  if (s.prot_idle > 0) {
    if (--s.prot_idle == 0 && s.deferred_pc) {
      s.pc = *s.deferred_pc;
      s.deferred_pc.reset();
    }
    ++s.cycle;
    return 0u;
  }
  if (s.idle_cycles > 0) {
    --s.idle_cycles;
    ++s.cycle;
    return 0u;
  }
  if (!sploop_fetch_allowed(s)) [[unlikely]] {
    ++s.cycle;
    return 0u;
  }

  // Most fetches hit the front table; its packet is held by the decode cache, which nothing in
  // the rest of the cycle looks up again (a store into code only moves the epoch, and the cache
  // is flushed at the next lookup). A packet from the slow path is held by `held`, since the
  // cache may not keep it.
  SharedPacket held;
  DecodedPacket* fetched = decode_front_lookup(s, mem.code_epoch(), s.pc);
  if (fetched == nullptr) [[unlikely]] {
    auto slow = decoded_packet_at(s, mem, s.pc);
    if (!slow) [[unlikely]]
      return std::unexpected(slow.error());
    held = std::move(*slow);
    fetched = held.get();
  }
  const DecodedPacket& p = *fetched;
  const uint32_t old_pc = s.pc;

  if (s.nop_packets > 0) {
    // One of CALLP's implied NOPs: the packet is fetched and passed over.
    --s.nop_packets;
    s.pc = p.next_pc;
    slots.packet();
    ++s.cycle;
    return p.next_pc - old_pc;
  }

  if constexpr (Tracer::kOn) {
    // Listed from the registers as the packet reads them; a slot that has no implementation
    // ends the traced run before the packet has any effect.
    if (auto f = trace_packet(tracer.trace, p.resolved(), s)) return std::unexpected(*f);
    packet_add_ref(fetched);
    tracer.executed = SharedPacket::adopt(fetched);
    tracer.executed_pc = old_pc;
  }
  if (s.sploop.active()) [[unlikely]]
    sploop_record_packet(s, p.masked, old_pc);
  const std::size_t n = p.size();
  if (!p.order) {
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = run_slot(s, mem, p, i, slots); !r) [[unlikely]]
        return std::unexpected(r.error());
    }
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      if (auto r = run_slot(s, mem, p, (*p.order)[k], slots); !r) [[unlikely]]
        return std::unexpected(r.error());
    }
  }

  s.slots_run += p.work;

  if (s.callp_link) {
    uint32_t& link = s.regs[reg_index(*s.callp_link, 3)];
    if constexpr (Tracer::kOn) {
      if (link != p.next_pc) tracer.trace.changes.push_back(RegChange{link, p.next_pc, 3, uint8_t(*s.callp_link & 1)});
    }
    link = p.next_pc;
    s.callp_link.reset();
  }
  const uint32_t next_pc = s.sploop_event ? finish_packet(s, p.next_pc) : p.next_pc;
  if (p.prot_load) [[unlikely]] {  // a load of a protected fetch packet ran
    s.prot_idle = std::max(s.prot_idle, kProtectedLoadStall);
    s.deferred_pc = next_pc;
  }
  if (s.prot_idle == 0) s.pc = next_pc;
  ++s.cycle;
  slots.packet();
  return s.pc - old_pc;
}

// Writes the pending entries due in cycle c and removes them, keeping the others in order.
// LOG receives every write that changes its register (the traced path).
template <bool kLog>
[[gnu::always_inline]] inline void commit_writes(CpuState& s, uint64_t c, std::vector<RegChange>* log) {
  s.pending.commit(c, [&](unsigned slot, uint32_t value, uint8_t reg, uint8_t side) {
    uint32_t& r = s.regs[slot];
    if constexpr (kLog) {
      if (r != value) log->push_back(RegChange{r, value, reg, side});
    } else {
      (void)log, (void)reg, (void)side;
    }
    r = value;
  });
}

[[gnu::noinline]] void commit_writes_logged(CpuState& s, uint64_t c, std::vector<RegChange>& log) {
  commit_writes<true>(s, c, &log);
}

// Lands the branches due in cycle c, if any.
[[gnu::noinline]] void land_branches(CpuState& s, uint64_t c) {
  auto& branches = s.branches;
  auto landing = std::find_if(branches.begin(), branches.end(), [c](const QueuedBranch& b) { return b.due == c; });
  if (landing == branches.end()) return;
  auto keep = landing;
  for (auto it = landing; it != branches.end(); ++it) {
    if (it->due != c) {
      *keep++ = *it;
      continue;
    }
    // In queue order: the last landing decides the pc.
    s.branch_from = s.pc;
    s.pc = it->target;
  }
  branches.erase(keep, branches.end());
  s.nop_packets = 0;
  s.idle_cycles = 0;
  s.prot_idle = 0;
  s.deferred_pc.reset();
  sploop_branch_landing(s, c);
}

}  // namespace

void commit_due_writes(CpuState& s, std::vector<RegChange>* log) {
  const uint64_t c = s.cycle;
  if (log) [[unlikely]]
    commit_writes_logged(s, c, *log);
  else
    commit_writes<false>(s, c, nullptr);
  if (!s.branches.empty()) land_branches(s, c);
}

StepResult step(CpuState& s, MemoryMap& mem, CensusLink census) {
  Untraced untraced;
  const CycleResult r = run_cycle(s, mem, CensusSlots{census.census, census.count_texts}, untraced);
  if (!r) [[unlikely]]
    return StepResult::fault(r.error());
  return StepResult::advanced(*r);
}

std::expected<uint32_t, CpuFault> step_strict(CpuState& s, MemoryMap& mem) {
  Untraced untraced;
  return run_cycle(s, mem, StrictSlots{}, untraced);
}

std::expected<uint32_t, CpuFault> step_checked(CpuState& s, MemoryMap& mem, ExecCensus& census) {
  Untraced untraced;
  return run_cycle(s, mem, CensusSlotsOf<false>{census, false}, untraced);
}

RunResult run_checked(CpuState& s, MemoryMap& mem, ExecCensus& census, uint64_t max_steps, const RunStops& stops) {
  RunResult out;
  Untraced untraced;
  for (;;) {
    commit_writes<false>(s, s.cycle, nullptr);
    if (!s.branches.empty()) land_branches(s, s.cycle);
    if (s.pc == kReturnSentinel || out.steps >= max_steps || stops.stops_at(s.pc)) [[unlikely]]
      return out;
    const CycleResult r = run_cycle(s, mem, CensusSlotsOf<false>{census, false}, untraced);
    if (!r) [[unlikely]] {
      out.fault = r.error();
      return out;
    }
    ++out.steps;
  }
}

StepResult step_traced(CpuState& s, MemoryMap& mem, CensusLink census, ExecTrace& trace) {
  const uint64_t cycle = s.cycle;
  const uint32_t pc = s.pc;
  Tracing tracing{trace, {}};
  const CycleResult r = run_cycle(s, mem, CensusSlots{census.census, census.count_texts}, tracing);
  if (!r) [[unlikely]] {
    // The cycle did not happen: drop what it listed, so that a retry of the same cycle lists it
    // once. Committed changes stay staged; the commit of a retried cycle finds nothing new.
    trace.mnemonics.clear();
    trace.texts.clear();
    trace.sp_mnemonics.clear();
    trace.sp_texts.clear();
    return StepResult::fault(r.error());
  }
  if (tracing.executed) {
    const DecodedPacket& p = *tracing.executed;
    return StepResult::traced(trace_cycle_packet(trace, s, p.slots.span(), cycle, tracing.executed_pc));
  }
  return StepResult::traced(trace_cycle(trace, s, cycle, pc));
}

void flush_pending_writes(CpuState& s) { s.pending.flush(s.regs); }

std::optional<EarliestBranch> earliest_branch(const CpuState& s) {
  if (s.branches.empty()) return std::nullopt;
  EarliestBranch e{s.branches.front().due, s.branches.front().target};
  for (const QueuedBranch& b : s.branches) {
    if (b.due < e.due) e = {b.due, b.target};
    else if (b.due == e.due) e.target = b.target;
  }
  return e;
}

}  // namespace quimbo::cpu
