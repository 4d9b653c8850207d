#include "cpu/interp/sploop_engine.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "cpu/isa/listing.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "cpu/interp/launch_count.hpp"
#include "cpu/interp/trace.hpp"

namespace quimbo::cpu {
namespace {

constexpr uint32_t kMax = 0xFFFFFFFFu;
// SPLOOPD launches during its first cycles without reading ILC.
constexpr uint32_t kDelayedFreeCycles = 4;

const char* bool_text(bool b) { return b ? "true" : "false"; }
// The debug form of an optional bool.
const char* opt_bool_text(bool present, bool value) {
  return !present ? "None" : (value ? "Some(true)" : "Some(false)");
}

uint32_t sat_add(uint32_t a, uint32_t b) { return a > kMax - b ? kMax : a + b; }

// Appends one formatted line to the state's trace list (callers test s.trace first, so the
// text is built only when it is kept).
[[gnu::format(printf, 2, 3)]] void trace_line(CpuState& s, const char* fmt, ...) {
  char buf[320];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  s.trace->emplace_back(buf);
}

// The launches made on this thread while counting is on (launch_count.hpp).
thread_local uint64_t t_launches = 0;
std::atomic<bool> g_count_launches{false};

uint32_t last_launch(const SploopBuffer& b) { return b.launch_ts.empty() ? 0 : b.launch_ts.back(); }

void launch(SploopBuffer& b, uint32_t t) {
  b.launched += 1;
  b.launch_ts.push_back(t);
  if (g_count_launches.load(std::memory_order_relaxed)) [[unlikely]]
    ++t_launches;
}

// Makes a loop active for a Begin event; the body's first packet executes in `body_start`.
void install(CpuState& s, const SploopEvent& ev, uint64_t body_start) {
  SploopBuffer& b = s.sploop;
  std::vector<std::optional<SpPacket>> sched;
  if (s.spare_storage) {
    sched = std::move(s.spare_storage->sched);
    b.launch_ts = std::move(s.spare_storage->launch_ts);
    s.spare_storage.reset();
  }
  sched.clear();
  b.launch_ts.clear();
  b.sched = std::move(sched);
  b.dynlen.reset();
  b.resume_pc.reset();
  b.exit_t.reset();
  b.pass_end_t.reset();
  b.park_until.reset();
  b.body_start = body_start;
  b.ii = std::max<uint32_t>(ev.ii, 1);
  b.fstgfcyc = 0;
  b.launched = 0;
  b.next_boundary = 0;
  b.cond = ev.cond;
  b.reload_cond = ev.reload_cond;
  b.delayed = ev.delayed;
  b.cond_exit_armed = false;
  b.resumed = false;
  b.reload_pending = false;
  b.landing_refetch = false;
}

void install_line(CpuState& s, const char* what, const SploopEvent& ev, uint64_t body_start,
                  uint32_t body_pc) {
  if (!s.trace) return;
  trace_line(s, "cycle %" PRIu64 " %s ii=%u delayed=%s cond=%s reload_cond=%s body_start=%" PRIu64
                " body_pc=0x%08x ilc=%u",
             s.cycle, what, unsigned(ev.ii), bool_text(ev.delayed), optional_pred_debug(ev.cond).c_str(),
             optional_pred_debug(ev.reload_cond).c_str(), body_start, unsigned(body_pc), unsigned(s.ilc));
}

// Step 3 of the tick: the launch decision at a launch boundary.
[[gnu::noinline]] void launch_boundary(CpuState& s, uint32_t t) {
  SploopBuffer& b = s.sploop;
  b.next_boundary = t + b.ii;
  if (b.reload_pending) return;
  if (b.cond.is_absent()) {
    if (b.delayed && t < kDelayedFreeCycles) {
      launch(b, t);
      if (s.trace) trace_line(s, "cycle %" PRIu64 " t=%u LAUNCH#%u (SPLOOPD unconditional)", s.cycle, t, b.launched);
      return;
    }
    if (s.ilc != 0) {
      const uint32_t old = s.ilc;
      s.ilc -= 1;
      launch(b, t);
      if (s.trace) trace_line(s, "cycle %" PRIu64 " t=%u LAUNCH#%u (ilc %u -> %u)", s.cycle, t, b.launched, old, s.ilc);
      return;
    }
    b.pass_end_t = t;
    const bool has_reload = !b.reload_cond.is_absent();
    const bool holds = has_reload && s.pred_holds(b.reload_cond);
    if (holds && s.rilc != 0) {
      b.reload_pending = true;
      if (s.trace)
        trace_line(s, "cycle %" PRIu64 " t=%u RELOAD-PENDING (awaiting SPMASKR; launched=%u rilc=%u)", s.cycle, t,
                   b.launched, s.rilc);
    } else {
      b.exit_t = t;
      if (s.trace)
        trace_line(s, "cycle %" PRIu64 " t=%u EXIT (ilc=0; launched=%u; reload_pred=%s rilc=%u)", s.cycle, t,
                   b.launched, opt_bool_text(has_reload, holds), s.rilc);
    }
    return;
  }
  // SPLOOPW: the condition decides; the boundary after the first failure ends the loop.
  if (b.cond_exit_armed) {
    b.exit_t = t;
    if (s.trace) trace_line(s, "cycle %" PRIu64 " t=%u EXIT (SPLOOPW drain; launched=%u)", s.cycle, t, b.launched);
    return;
  }
  const bool holds = s.pred_holds(b.cond);
  if (!holds) b.cond_exit_armed = true;
  launch(b, t);
  if (s.trace)
    trace_line(s, "cycle %" PRIu64 " t=%u LAUNCH#%u (SPLOOPW cond=%s holds=%s)", s.cycle, t, b.launched,
               pred_debug(b.cond).c_str(), bool_text(holds));
}

// Makes `e` the replay entry of the recorded packet `entry` over its decoded packet: what a
// replay runs is worked out here once, not at every replay.
void fill_replay_entry(ReplayEntry& e, const SpPacket& entry, SharedPacket packet) {
  const DecodedPacket& p = *packet;
  const std::size_t n = p.size();
  const uint32_t unmasked = ~uint32_t(entry.masked) & ((uint32_t{1} << n) - 1);
  e.unmasked = uint16_t(unmasked);
  e.run = uint16_t(unmasked & ~uint32_t(p.replay_skip));
  e.in_order = p.order.has_value();
  // A skipped slot after the last one that runs still leaves its pc.
  e.tail = false;
  e.tail_pc = 0;
  if (unmasked != 0) {
    const unsigned last = 31 - unsigned(std::countl_zero(unmasked));
    e.tail = ((p.replay_skip >> last) & 1u) != 0;
    e.tail_pc = p.insns[last].pc;
  }
  e.packet = std::move(packet);
  e.key = replay_key(entry.pc, entry.masked);
}

// The replay entry of the recorded packet at buffer index k when the replay cache misses: the
// packet from the decode cache's front table or the decode cache, its entry then kept in the
// replay cache when the decode cache holds the packet too. The entry of a packet the decode
// cache does not keep is made in `held`.
[[gnu::noinline]] std::expected<const ReplayEntry*, CpuFault> replay_miss(CpuState& s, MemoryMap& mem,
                                                                          const SpPacket& entry, uint32_t k,
                                                                          ReplayEntry& held) {
  if (s.replay_cache_epoch != mem.code_epoch()) {
    s.replay_cache.clear();
    s.replay_cache_epoch = mem.code_epoch();
  }
  SharedPacket packet;
  if (DecodedPacket* front = decode_front_lookup(s, mem.code_epoch(), entry.pc)) {
    packet_add_ref(front);
    packet = SharedPacket::adopt(front);
  } else {
    auto got = decode_packet_cached(s, mem, entry.pc);
    if (!got) return std::unexpected(got.error());
    if (!got->cached) {
      fill_replay_entry(held, entry, std::move(got->packet));
      return &held;
    }
    packet = std::move(got->packet);
  }
  if (s.replay_cache.size() <= k) s.replay_cache.resize(std::size_t(k) + 1);
  fill_replay_entry(s.replay_cache[k], entry, std::move(packet));
  return &s.replay_cache[k];
}

// The listing of one replayed instruction.
[[gnu::noinline]] void trace_replayed(ExecTrace& trace, const ResolvedInsn& in, const CpuState& s) {
  trace.sp_mnemonics.push_back(in.text);
  char head[32];
  std::snprintf(head, sizeof head, "sp|0x%04x| ", unsigned(in.pc));
  trace.sp_texts.push_back(head + listing_text(Insn{in.op, in.pred_z, in.pred_creg}, s));
}

// One replayed slot that is not skipped: a false predicate runs nothing but a BNOP's NOP cycles.
[[gnu::always_inline]] inline ExecResult replay_slot(CpuState& s, MemoryMap& mem, const ResolvedInsn& in) {
  if (in.pred_creg - 1u < 6u) {
    const bool nonzero = s.regs[kPredRegIndex[in.pred_creg]] != 0;
    if (nonzero == (in.pred_z != 0)) {
      s.idle_cycles = std::max<uint32_t>(s.idle_cycles, in.layout.false_idle);
      return {};
    }
  }
  return in.handler(s, mem, in);
}

// The slots of a replayed packet one by one in execution order (a packet with stores moved
// last, or a traced replay). `unmasked`: bit i, slot i is not masked by the recorded SPMASK.
[[gnu::noinline]] ExecResult replay_slots_in_order(CpuState& s, MemoryMap& mem, ExecTrace* trace,
                                                   const DecodedPacket& p, uint32_t unmasked) {
  const std::size_t n = p.size();
  for (std::size_t pos = 0; pos < n; ++pos) {
    const std::size_t i = p.exec_index(pos);
    if (((unmasked >> i) & 1u) == 0) continue;
    const ResolvedInsn& in = p.insns[i];
    s.slot_pc = in.pc;
    if ((p.replay_skip >> i) & 1u) continue;  // NOP, the loop's control, unimplemented
    if (trace) trace_replayed(*trace, in, s);
    if (auto r = replay_slot(s, mem, in); !r) return r;
    ++s.slots_run;
  }
  return {};
}

// Runs the slots of one replayed packet. `entry` is the recorded packet at buffer index k. The
// replay cache holds its entry for the current code epoch, or replay_miss makes it (in `held`
// when the decode cache does not keep the packet). The slots run in program order are added to
// `ran` (the tick adds them to the state's count once).
[[gnu::always_inline]] inline ExecResult replay_packet(CpuState& s, MemoryMap& mem, ExecTrace* trace,
                                                       const SpPacket& entry, uint32_t k, uint64_t& ran,
                                                       ReplayEntry& held) {
  const ReplayEntry* e = nullptr;
  if (s.replay_cache_epoch == mem.code_epoch() && k < s.replay_cache.size() &&
      s.replay_cache[k].key == replay_key(entry.pc, entry.masked)) [[likely]]
    e = &s.replay_cache[k];
  if (e == nullptr) [[unlikely]] {
    const auto miss = replay_miss(s, mem, entry, k, held);
    if (!miss) return std::unexpected(miss.error());
    e = *miss;
  }
  // The packet stays held while its slots run: nothing they do touches the replay cache.
  const DecodedPacket& p = *e->packet;
  if (e->in_order || trace) [[unlikely]]
    return replay_slots_in_order(s, mem, trace, p, e->unmasked);
  // Program order: the slots that run are the unmasked bits without the skipped ones. Each sets
  // slot_pc before it runs.
  for (uint32_t run = e->run; run != 0; run &= run - 1) {
    const ResolvedInsn& in = p.insns[std::countr_zero(run)];
    s.slot_pc = in.pc;
    if (auto r = replay_slot(s, mem, in); !r) [[unlikely]]
      return r;
    ++ran;
  }
  if (e->tail) s.slot_pc = e->tail_pc;
  return {};
}

}  // namespace

uint64_t sploop_launches_on_thread() noexcept { return t_launches; }
void add_sploop_launches_on_thread(uint64_t n) noexcept { t_launches += n; }
void set_sploop_launches_on_thread(uint64_t n) noexcept { t_launches = n; }
void count_sploop_launches(bool on) noexcept { g_count_launches.store(on, std::memory_order_relaxed); }

KernelStage split_fstgfcyc(uint32_t field, uint32_t ii) {
  uint32_t nb = 0;  // ceil(log2 ii)
  while (nb < 6 && (uint32_t{1} << nb) < ii) ++nb;
  const uint32_t fstg_bits = 6 - nb;
  const uint32_t high = (field & 0x3F) >> nb;
  uint32_t fstg = 0;
  for (uint32_t i = 0; i < fstg_bits; ++i) fstg |= ((high >> i) & 1u) << (fstg_bits - 1 - i);
  return KernelStage{fstg, field & ((uint32_t{1} << nb) - 1)};
}

uint32_t epilog_offset(uint32_t field, uint32_t ii) {
  if (field == 0) return 0;
  const KernelStage k = split_fstgfcyc(field, ii);
  return k.fcyc + ii * k.fstg;
}

std::optional<uint32_t> sploop_exit_time(const SploopBuffer& b) {
  if (!b.dynlen || (!b.exit_t && !b.pass_end_t)) return std::nullopt;
  if (b.park_until) return *b.park_until;
  const uint32_t end = b.pass_end_t ? *b.pass_end_t : *b.exit_t;
  const uint32_t base = std::max(end, *b.dynlen);
  if (b.reload_pending) {
    if (b.fstgfcyc != 0) {
      const KernelStage k = split_fstgfcyc(b.fstgfcyc, b.ii);
      const uint32_t stage_time = k.fcyc + b.ii * (k.fstg > 0 ? k.fstg - 1 : 0);
      return std::max({base, stage_time, last_launch(b) + *b.dynlen});
    }
    return base + uint32_t(b.landing_refetch);
  }
  return base + epilog_offset(b.fstgfcyc, b.ii) + uint32_t(b.landing_refetch);
}

uint32_t sploop_next_time(const SploopBuffer& b, uint32_t end) {
  const uint32_t base = std::max(end, b.dynlen.value_or(0));
  return sat_add(sat_add(base, epilog_offset(b.fstgfcyc, b.ii)), uint32_t(b.landing_refetch));
}

uint32_t sploop_drain_time(const SploopBuffer& b, uint32_t pass_end, uint32_t last) {
  if (b.fstgfcyc == 0) return sploop_next_time(b, pass_end);
  const uint32_t dynlen = b.dynlen.value_or(0);
  const KernelStage k = split_fstgfcyc(b.fstgfcyc, b.ii);
  const uint64_t stage_time = uint64_t(k.fcyc) + uint64_t(b.ii) * (k.fstg > 0 ? k.fstg - 1 : 0);
  const uint32_t stage = stage_time > kMax ? kMax : uint32_t(stage_time);
  return std::max({std::max(pass_end, dynlen), stage, sat_add(last, dynlen)});
}

namespace {

// Step 4 of the tick, once the kernel is known and launching has ended: fetching resumes at the
// exit time.
[[gnu::noinline]] void resume_fetch(CpuState& s, uint32_t t) {
  SploopBuffer& b = s.sploop;
  const auto r = sploop_exit_time(b);
  if (!r || t < *r) return;
  b.resumed = true;
  b.park_until.reset();
  b.landing_refetch = false;
  if (b.resume_pc && !(s.sploop_event && s.sploop_event->is_begin())) s.pc = *b.resume_pc;
  if (s.trace) {
    const KernelStage k = split_fstgfcyc(b.fstgfcyc, b.ii);
    trace_line(s,
               "cycle %" PRIu64 " t=%u RESUME fetch pc=0x%08x (threshold=%u exit_t=%u dynlen=%u fstg=%u fcyc=%u "
               "offset=%u)",
               s.cycle, t, unsigned(b.resume_pc.value_or(0)), *r, b.pass_end_t ? *b.pass_end_t : *b.exit_t, *b.dynlen,
               b.fstgfcyc ? k.fstg : 0, b.fstgfcyc ? k.fcyc : 0, epilog_offset(b.fstgfcyc, b.ii));
  }
}

}  // namespace

ExecResult sploop_tick_active(CpuState& s, MemoryMap& mem, ExecTrace* trace) {
  SploopBuffer& b = s.sploop;
  // 1. A Begin parked behind a loop that has retired since: install it now.
  if (!b.active()) {
    if (!s.sploop_event || !s.sploop_event->is_begin()) return {};
    const SploopEvent ev = *s.sploop_event;
    s.sploop_event.reset();
    install_line(s, "INSTALL-DEFERRED", ev, s.cycle, s.pc);
    install(s, ev, s.cycle);
  }
  // 2.
  if (s.cycle < b.body_start) return {};
  const uint32_t t = static_cast<uint32_t>(s.cycle - b.body_start);

  // 3. Launch boundary.
  if (!b.exit_t && t == b.next_boundary) launch_boundary(s, t);

  // 4. Resume of fetching after the kernel.
  if (!b.resumed && b.dynlen && (b.exit_t || b.pass_end_t)) resume_fetch(s, t);

  // 5. Stall recording and the replay length.
  uint32_t len = 0;
  if (b.dynlen) {
    len = std::min(static_cast<uint32_t>(b.sched->size()), *b.dynlen);
  } else {
    if (s.idle_cycles != 0 || s.prot_idle != 0) b.sched->push_back(std::nullopt);
    len = static_cast<uint32_t>(b.sched->size());
  }

  // 6. The launches that have finished form a prefix of launch_ts; launch 0 is the fetched
  // iteration and never replays.
  // The count is searched from last tick's: t moves on by one and len by at most one, so it
  // grows by a step or two; it is searched again whenever the list it came from has changed
  // below it (a new loop, a retried tick, a list written from outside).
  const auto& ts = b.launch_ts;
  const auto finished_at = [&](uint32_t s0) { return uint32_t(s0 + len) <= t; };
  std::size_t finished = s.sploop_finished_hint;
  if (finished > ts.size() || (finished > 0 && !finished_at(ts[finished - 1]))) [[unlikely]]
    finished = std::size_t(std::partition_point(ts.begin(), ts.end(), finished_at) - ts.begin());
  while (finished < ts.size() && finished_at(ts[finished])) ++finished;
  s.sploop_finished_hint = finished;
  const std::size_t first = std::max<std::size_t>(finished, 1);

  // 7. Retire test.
  const bool done = b.resumed && b.exit_t && b.dynlen && t >= uint32_t(last_launch(b) + *b.dynlen);

  // 9. A loop that exits before its first launch and before its kernel retires at once.
  if (b.exit_t && b.launched == 0 && !b.dynlen) {
    if (s.trace) trace_line(s, "cycle %" PRIu64 " t=%u RETIRE (zero launches)", s.cycle, t);
    sploop_clear(s);
    return {};
  }

  // 10. Replay. The schedule and the launch list stay in place while the replays run: no
  // replayed slot reaches the loop buffer, since the loop's own instructions (SPLOOP, SPKERNEL,
  // SPMASK and SPMASKR) are never replayed and only fetched packets are recorded.
  if (first < ts.size()) {
    ExecResult result;
    ReplayEntry held;
    uint64_t replayed = 0, ran = 0;
    // A launch replays buffer index t - s0 while that is inside the body and the buffer.
    const std::vector<std::optional<SpPacket>>& sched = *b.sched;
    const uint64_t limit = std::min<uint64_t>(sched.size(), b.dynlen ? uint64_t(*b.dynlen) : UINT64_MAX);
    const uint32_t* const starts = b.launch_ts.data();
    const std::size_t launches = b.launch_ts.size();
    const std::optional<SpPacket>* const rows = sched.data();
    for (std::size_t i = first; i < launches; ++i) {
      const uint32_t s0 = starts[i];
      const uint32_t k = t - s0;
      if (t < s0 || k >= limit || !rows[k]) continue;
      ++replayed;
      result = replay_packet(s, mem, trace, *rows[k], k, ran, held);
      if (!result) [[unlikely]]
        break;
    }
    s.replayed_packets += replayed;
    s.slots_run += ran;
    if (!result) return result;
  }

  // 11.
  if (done) {
    if (s.trace) trace_line(s, "cycle %" PRIu64 " t=%u RETIRE (launched=%u)", s.cycle, t, b.launched);
    sploop_clear(s);
  }
  return {};
}

uint32_t finish_packet(CpuState& s, uint32_t next_pc) {
  if (!s.sploop_event) return next_pc;
  const SploopEvent ev = *s.sploop_event;
  s.sploop_event.reset();
  SploopBuffer& b = s.sploop;
  if (ev.is_begin()) {
    if (!b.active()) {
      install_line(s, "INSTALL", ev, s.cycle + 1, next_pc);
      install(s, ev, s.cycle + 1);
    } else {
      if (s.trace)
        trace_line(s, "cycle %" PRIu64 " PARK %s at pc 0x%08x (previous loop draining)", s.cycle, ev.debug().c_str(),
                   unsigned(next_pc));
      s.sploop_event = ev;  // installed by the tick once the old loop retires
    }
    return next_pc;
  }
  if (b.active() && !b.dynlen) {
    b.dynlen = static_cast<uint32_t>(b.sched->size());
    b.resume_pc = next_pc;
    b.fstgfcyc = ev.fstgfcyc;
    if (s.trace)
      trace_line(s, "cycle %" PRIu64 " KERNEL dynlen=%u resume_pc=0x%08x fstgfcyc=%u (ii=%u)", s.cycle, *b.dynlen,
                 unsigned(next_pc), unsigned(b.fstgfcyc), unsigned(b.ii));
  }
  return next_pc;  // a Kernel without a loop being recorded is dropped
}

void sploop_branch_landing(CpuState& s, uint64_t cycle) {
  s.nop_packets = 0;
  s.idle_cycles = 0;
  s.prot_idle = 0;
  s.deferred_pc.reset();
  SploopBuffer& b = s.sploop;
  if (!b.active() || b.reload_cond.is_absent() || !b.dynlen || !b.resume_pc || s.pc != *b.resume_pc ||
      cycle < b.body_start)
    return;
  const uint32_t t = static_cast<uint32_t>(cycle - b.body_start);
  const uint32_t last = last_launch(b);
  const uint32_t drain_end = last + *b.dynlen;
  const bool ended = b.exit_t || b.pass_end_t;
  const bool on_grid = b.ii == 0 ? t == last : (t - last) % b.ii == 0;

  if (!ended) {
    b.resumed = false;
    b.park_until.reset();
    b.pass_end_t.reset();
    b.landing_refetch = true;
    if (s.trace)
      trace_line(s, "cycle %" PRIu64 " t=%u LANDING-PARK (mid-launch; no fire; unpark at pass-end resume + 1)", cycle,
                 t);
    return;
  }
  if (drain_end <= t || (last <= t && on_grid && t + 2 * b.ii > drain_end)) {
    if (b.exit_t) return;
    b.resumed = false;
    b.pass_end_t.reset();
    if (b.reload_pending) {
      b.reload_pending = false;
      if (s.rilc == 0) {
        b.exit_t = t;
      } else {
        s.ilc = s.rilc - 1;
        launch(b, t);
        b.next_boundary = t + b.ii;
        if (s.trace)
          trace_line(s,
                     "cycle %" PRIu64 " t=%u RELOAD#%u start (outer-branch landing; ilc <- rilc-1 = %u; first replay "
                     "t=%u)",
                     cycle, t, b.launched, s.ilc, t);
      }
    }
    return;
  }
  // A landing while the buffer still drains: fetching waits until the drain allows it.
  const std::size_t n = b.launch_ts.size();
  const bool irregular = n < 2 || b.launch_ts[n - 1] - b.launch_ts[n - 2] != b.ii;
  const uint32_t unpark = drain_end + (b.fstgfcyc != 0 ? uint32_t(irregular) : uint32_t(0) - b.ii);
  b.resumed = false;
  b.park_until = unpark;
  if (s.trace) {
    if (unpark == kMax)
      trace_line(s, "cycle %" PRIu64 " t=%u LANDING-PARK (mid-launch; no fire; unpark at pass-end resume + 1)", cycle,
                 t);
    else
      trace_line(s, "cycle %" PRIu64 " t=%u LANDING-PARK (buffer draining; no fire; unpark t=%u)", cycle, t, unpark);
  }
}

void sploop_spmaskr_reload(CpuState& s) {
  SploopBuffer& b = s.sploop;
  if (!b.active() || !b.reload_pending || s.cycle < b.body_start) return;
  const uint32_t t = static_cast<uint32_t>(s.cycle - b.body_start);
  b.reload_pending = false;
  const bool has_cond = !b.reload_cond.is_absent();
  const bool holds = s.pred_holds(b.reload_cond);
  if (s.rilc != 0 && holds) {
    b.pass_end_t.reset();
    s.ilc = s.rilc - 1;
    launch(b, t + 1);
    b.next_boundary = t + b.ii + 1;
    if (s.trace)
      trace_line(s, "cycle %" PRIu64 " t=%u RELOAD#%u start (SPMASKR; ilc <- rilc-1 = %u; first replay t=%u)", s.cycle,
                 t, b.launched, s.ilc, t + 1);
  } else {
    b.exit_t = t;
    if (s.trace)
      trace_line(s, "cycle %" PRIu64 " t=%u RELOAD-SKIP (rilc=%u pred=%s) -> EXIT", s.cycle, t, s.rilc,
                 opt_bool_text(has_cond, holds));
  }
}

std::expected<LaunchRun, uint8_t> launch_run_summary(const SploopBuffer& b, uint32_t t, uint32_t len) {
  const auto& ts = b.launch_ts;
  const std::size_t n = ts.size();
  if (n == 0) return std::unexpected(uint8_t{0});
  LaunchRun r;
  r.last = ts.back();
  std::size_t run = 1;
  while (run < n && ts[n - run] - ts[n - run - 1] == b.ii) ++run;
  r.run_len = static_cast<uint32_t>(run);
  const uint64_t span = uint64_t(b.ii) * (run - 1);
  if (span > r.last) return std::unexpected(uint8_t{1});
  r.run_start = r.last - static_cast<uint32_t>(span);
  std::size_t f = std::partition_point(ts.begin(), ts.end(), [&](uint32_t s0) { return uint32_t(s0 + len) <= t; }) -
                  ts.begin();
  f = std::max<std::size_t>(f, 1);
  r.segments = 1;
  for (std::size_t i = f + 1; i < n; ++i)
    if (ts[i] - ts[i - 1] != b.ii) ++r.segments;
  if (f < n - run) {
    r.first_active = ts[f];
    r.before_run = static_cast<uint32_t>((n - run) - f);
  } else {
    r.first_active = r.last;
    r.before_run = 0;
  }
  return r;
}

void drop_branches_to(CpuState& s, uint32_t target) {
  std::erase_if(s.branches, [&](const QueuedBranch& q) { return q.target == target; });
}

}  // namespace quimbo::cpu
