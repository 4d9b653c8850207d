/*
 * Detects a call that has settled into an endless loop and advances it close to its step budget by
 * arithmetic, leaving the cycle, step and census counts that stepping would have given. The run
 * loop calls at() when its step count reaches the next look, and at() moves from idle to searching
 * for a repeated core state, then to confirming it over one more period. Confirmation also needs
 * memory and probe counts to stand still, which is why a store log is armed for that period. A
 * host call abandons a window in progress, and end() must run on every exit so that a log armed
 * here is not left behind.
 */
#include "emu/harness/loop_watch.hpp"

#include "cpu/interp/launch_count.hpp"

namespace quimbo::emu {

namespace {

// Sums the counts rather than taking the map's size, since another hit on a known key leaves the
// size unchanged.
template <class Map>
std::uint64_t count_sum(const Map& m) {
  std::uint64_t n = 0;
  for (const auto& [key, count] : m) n += count;
  return n;
}

// Adds PERIODS times what each count of NOW gained since START.
template <class Map>
void scale_counts(Map& now, const Map& start, std::uint64_t periods) {
  for (auto& [key, count] : now) {
    const auto it = start.find(key);
    // A key missing at the start counts from 0. With 5 at the start, 7 now and 10 periods, the
    // result is 7 + 10 * 2 = 27.
    count += periods * (count - (it == start.end() ? 0 : it->second));
  }
}

}  // namespace

bool LoopWatch::watchable(const cpu::CpuState& w, const cpu::MemoryMap& mem) {
  // The time-stamp counter, a running loop buffer and scripted reads make the next steps depend
  // on more than the state compared; a trace would miss the skipped lines.
  return !w.trace && !w.tsc_running && !w.sploop.active() && !mem.has_read_intercepts();
}

// Due and issue times are stored relative to the current cycle, because absolute ones differ on
// every pass of a loop. A branch due at 105 in cycle 100 and one due at 115 in cycle 110 both give
// 5.
void LoopWatch::take(Core& into, const cpu::CpuState& w) {
  into.regs = w.regs;
  into.control = {w.amr, w.csr,  w.ifr,   w.ier,    w.istp,  w.irp,   w.nrp, w.ilc,
                  w.rilc, w.tsch, w.gfpgfr, w.gplya, w.gplyb, w.tsc_running, 0, 0};
  into.pending = w.pending;
  for (cpu::PendingWrite& p : into.pending) p.due -= w.cycle, p.issued -= w.cycle;
  into.branches = w.branches;
  for (cpu::QueuedBranch& b : into.branches) b.due -= w.cycle;
  into.deferred_pc = w.deferred_pc;
  into.callp_link = w.callp_link;
  into.branch_from = w.branch_from;
  into.sploop_body_start = w.sploop.body_start;
  into.pc = w.pc;
  into.slot_pc = w.slot_pc;
  into.nop_packets = w.nop_packets;
  into.idle_cycles = w.idle_cycles;
  into.prot_idle = w.prot_idle;
}

// Compares without building a second Core. The control list must keep the order used in take(),
// and a field added to one function must be added to the other, or loops are missed or wrongly
// found.
bool LoopWatch::same(const Core& a, const cpu::CpuState& w) {
  if (a.pc != w.pc || a.regs != w.regs || a.slot_pc != w.slot_pc || a.nop_packets != w.nop_packets ||
      a.idle_cycles != w.idle_cycles || a.prot_idle != w.prot_idle || a.deferred_pc != w.deferred_pc ||
      a.callp_link != w.callp_link || a.branch_from != w.branch_from ||
      a.sploop_body_start != w.sploop.body_start || a.pending.size() != w.pending.size() ||
      a.branches.size() != w.branches.size()) {
    return false;
  }
  const std::array<std::uint32_t, 16> control = {w.amr,  w.csr,  w.ifr,    w.ier,   w.istp,  w.irp,
                                                 w.nrp,  w.ilc,  w.rilc,   w.tsch,  w.gfpgfr, w.gplya,
                                                 w.gplyb, w.tsc_running, 0,       0};
  if (a.control != control) return false;
  for (std::size_t i = 0; i < a.pending.size(); ++i) {
    const cpu::PendingWrite& p = a.pending[i];
    const cpu::PendingWrite& q = w.pending[i];
    if (p.due != q.due - w.cycle || p.issued != q.issued - w.cycle || p.value != q.value || p.reg != q.reg ||
        p.side != q.side)
      return false;
  }
  for (std::size_t i = 0; i < a.branches.size(); ++i) {
    const cpu::QueuedBranch& b = a.branches[i];
    const cpu::QueuedBranch& c = w.branches[i];
    if (b.due != c.due - w.cycle || b.target != c.target || b.issued_pc != c.issued_pc) return false;
  }
  return true;
}

// Summarises what a period could change outside the core. Without a probe log, only the code epoch
// is filled in.
LoopWatch::Marks LoopWatch::marks(const cpu::MemoryMap& mem) {
  Marks m;
  m.code_epoch = mem.code_epoch();
  if (const cpu::ProbeLog* p = mem.probes()) {
    m.lenient_reads = p->lenient_reads;
    m.lenient_writes = p->lenient_writes;
    m.probe_sum = count_sum(p->probe_counts);
    m.misaligned_sum = count_sum(p->misaligned);
    m.read_hits = count_sum(p->read_hits);
    m.write_hits = count_sum(p->write_hits);
    m.zero_reads = p->zero_reads.size();
    m.stores = p->store_log ? p->store_log->size() : 0;
    m.tripped = p->tripwire_hit.has_value();
  }
  return m;
}

void LoopWatch::at(cpu::CpuState& w, cpu::MemoryMap& mem, std::uint64_t& steps, cpu::ExecCensus& census) {
  switch (phase_) {
    case Phase::Idle:
      if (steps < next_) return;  // a host call moved the next window on
      // The stores are seen through the probe log's store log; without a probe log (a call made
      // outside lenient mode) creating one would change what the call leaves behind.
      if (!watchable(w, mem) || mem.probes() == nullptr) {
        next_ = steps + kWindowGap;
        return;
      }
      phase_ = Phase::Search;
      window_end_ = steps + 3 * kMaxPeriod;
      take(snapshot_, w);
      snapshot_steps_ = steps;
      power_ = 1;
      next_ = steps + 1;
      return;
    case Phase::Search:
      if (same(snapshot_, w)) {
        begin_confirm(w, mem, steps, census);
      } else {
        search(w, steps);
      }
      return;
    case Phase::Confirm:
      confirm(w, mem, steps, census);
      return;
  }
}

// With a snapshot at step 100, it moves at 101 and 103 while the distance limit grows to 4. A loop
// of period 3 then matches at 106.
void LoopWatch::search(const cpu::CpuState& w, std::uint64_t steps) {
  if (steps >= window_end_) {
    phase_ = Phase::Idle;
    next_ = steps + kWindowGap;
    return;
  }
  // Brent: the kept state moves to the current one whenever the distance reaches a power of
  // two, so a loop of any period up to kMaxPeriod is met within the window.
  if (steps - snapshot_steps_ == power_) {
    take(snapshot_, w);
    snapshot_steps_ = steps;
    if (power_ < kMaxPeriod) power_ *= 2;
  }
  next_ = steps + 1;
}

void LoopWatch::begin_confirm(const cpu::CpuState& w, cpu::MemoryMap& mem, std::uint64_t steps,
                              const cpu::ExecCensus& census) {
  // Checked again because the search may have run on into a state that cannot be watched.
  if (!watchable(w, mem) || mem.probes() == nullptr) {
    stop_window(mem, steps);
    return;
  }
  period_ = steps - snapshot_steps_;
  if (!mem.probes()->store_log) {
    mem.arm_store_log();
    // Set only when the log was armed here, so a log that someone else armed is never taken away.
    armed_store_log_ = true;
  }
  phase_ = Phase::Confirm;
  // The snapshot itself stays: its times are relative and it has just matched the current state.
  // The marks below are read after arming, so both readings count stores in the same log.
  snapshot_steps_ = steps;
  start_cycle_ = w.cycle;
  start_marks_ = marks(mem);
  start_census_ = census;
  start_misses_ = w.decode_misses;
  start_flushes_ = w.decode_flushes;
  start_replayed_ = w.replayed_packets;
  start_slots_ = w.slots_run;
  start_launches_ = cpu::sploop_launches_on_thread();
  next_ = steps + period_;
}

void LoopWatch::confirm(cpu::CpuState& w, cpu::MemoryMap& mem, std::uint64_t& steps, cpu::ExecCensus& census) {
  // Must come before disarm(), since taking the log would lose the store count being compared.
  const bool endless = watchable(w, mem) && same(snapshot_, w) && marks(mem) == start_marks_;
  disarm(mem);
  if (!endless) {
    stop_window(mem, steps);
    return;
  }
  // The last period changed nothing but the counters, so every later one repeats it.
  skip_periods(w, steps, census, (budget_ - steps) / period_);
  phase_ = Phase::Idle;
  next_ = budget_;
}

void LoopWatch::skip_periods(cpu::CpuState& w, std::uint64_t& steps, cpu::ExecCensus& census,
                             std::uint64_t periods) const {
  // Worked out before w.cycle moves. Queued writes and branches shift by the same amount, so each
  // stays as far from the current cycle as before.
  const std::uint64_t cycles = periods * (w.cycle - start_cycle_);
  w.cycle += cycles;
  for (cpu::PendingWrite& p : w.pending) p.due += cycles, p.issued += cycles;
  for (cpu::QueuedBranch& b : w.branches) b.due += cycles;
  w.decode_misses += periods * (w.decode_misses - start_misses_);
  w.decode_flushes += periods * (w.decode_flushes - start_flushes_);
  w.replayed_packets += periods * (w.replayed_packets - start_replayed_);
  w.slots_run += periods * (w.slots_run - start_slots_);
  // The thread's count is raised too, because the harness reports a call's launches as a
  // difference of that count.
  cpu::add_sploop_launches_on_thread(periods * (cpu::sploop_launches_on_thread() - start_launches_));
  scale_counts(census.by_mnemonic, start_census_.by_mnemonic, periods);
  scale_counts(census.unimplemented, start_census_.unimplemented, periods);
  scale_counts(census.unimplemented_at, start_census_.unimplemented_at, periods);
  census.packets += periods * (census.packets - start_census_.packets);
  census.cycles += periods * (census.cycles - start_census_.cycles);
  steps += periods * period_;
}

void LoopWatch::stop_window(cpu::MemoryMap& mem, std::uint64_t steps) {
  disarm(mem);
  phase_ = Phase::Idle;
  next_ = steps + kWindowGap;
}

// A host routine may change registers or memory outside the stepped code, so a snapshot taken
// before it proves nothing about a loop.
void LoopWatch::host_call(cpu::MemoryMap& mem, std::uint64_t steps) {
  if (phase_ != Phase::Idle) stop_window(mem, steps);
}

void LoopWatch::end(cpu::MemoryMap& mem) { disarm(mem); }

// May be called repeatedly: the flag makes later calls do nothing.
void LoopWatch::disarm(cpu::MemoryMap& mem) {
  if (!armed_store_log_) return;
  (void)mem.take_store_log();
  armed_store_log_ = false;
}

}  // namespace quimbo::emu
