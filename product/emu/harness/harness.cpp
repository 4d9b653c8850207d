#include "emu/harness/harness.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "cpu/interp/launch_count.hpp"
#include "cpu/interp/step.hpp"
#include "emu/config.hpp"
#include "emu/harness/audio_translation.hpp"
#include "emu/harness/loop_watch.hpp"
#include "emu/translate_hook/attach.hpp"
#include "emu/math/kernels.hpp"
#include "formats/text.hpp"

namespace quimbo::emu {

namespace {

using cpu::CpuState;
using cpu::MemoryMap;

constexpr unsigned kArgRegs[10] = {4, 36, 6, 38, 8, 40, 10, 42, 12, 44};  // A4 B4 A6 B6 ... B12
constexpr unsigned A4 = 4, A6 = 6, A8 = 8, B3 = 35, B4 = 36, B6 = 38, B14 = 46, B15 = 47;

thread_local std::shared_ptr<FwWorld> t_fw_world;
thread_local std::shared_ptr<ServiceState> t_service_state;

using quimbo::formats::hex8;

// Moves the decode cache, the loop buffer's replay cache (its entries are checked against the
// pc and the code epoch, so they hold for any loop) and the trace list between the engine's state
// and a call's.
void move_decode_cache(CpuState& from, CpuState& to) {
  to.decode_cache = std::move(from.decode_cache);
  to.decode_front = std::move(from.decode_front);
  to.decode_epoch = from.decode_epoch;
  to.replay_cache = std::move(from.replay_cache);
  to.replay_cache_epoch = from.replay_cache_epoch;
  from.replay_cache.clear();
  to.trace = std::move(from.trace);
  from.decode_cache.clear();
  from.decode_front.invalidate();
  from.decode_front.map_size = 0;
  from.trace.reset();
}

// What a pc is: a host call (entry index, or none for a retargeted helper with no entry) or
// ordinary code.
struct HostHit {
  std::optional<std::size_t> index;
  std::string_view name;
  bool rts_helper = false;
};

std::optional<HostHit> host_hit(const Engine& e, const CpuState& w, bool rts_debug) {
  if (w.nop_packets != 0) return std::nullopt;
  const auto& rt = e.retargeted;
  if (w.branches.empty() && !rt.empty() && w.pc >= rt.front().address && w.pc <= rt.back().address) {
    const auto it = std::lower_bound(rt.begin(), rt.end(), w.pc,
                                     [](const RetargetedHelper& h, uint32_t pc) { return h.address < pc; });
    if (it != rt.end() && it->address == w.pc) {
      if (rts_debug) {
        std::string list = "[";
        for (std::size_t i = 0; i < rt.size(); ++i) {
          list += (i ? ", (" : "(") + hex8(rt[i].address) + ", " + rt[i].name + ")";
        }
        std::fprintf(stderr, "rts debug: pc=%s direct=true entries=%s]\n", hex8(w.pc).c_str(), list.c_str());
      }
      HostHit h{std::nullopt, it->name, is_rts_helper_name(it->name)};
      for (std::size_t i = 0; i < e.host_calls.entries.size(); ++i) {
        if (e.host_calls.entries[i].name == it->name) {
          h.index = i;
          break;
        }
      }
      return h;
    }
  }
  if (const auto i = host_call_index_at(e.host_calls, w.pc)) {
    const RtsNative& n = e.host_calls.entries[*i];
    return HostHit{*i, n.name, n.rts_helper};
  }
  return std::nullopt;
}

const char* callp_text(const CpuState& w) {
  if (!w.callp_link) return "none";
  return *w.callp_link == 0 ? "A3" : "B3";
}

// The store tags of a recorded host call.
const char* store_tag(uint8_t size) {
  return size == 1 ? "HELPER-STB" : size == 2 ? "HELPER-STH" : "HELPER-STW";
}

class Call {
 public:
  Call(Engine& e, uint64_t budget, CallKind kind) : e_(e), budget_(budget), kind_(kind), watch_(budget) {}

  EngineResult<CallOutcome> run(uint32_t entry, std::span<const uint32_t> args);

 private:
  // True when pc lies in the stub window or between the first and the last retargeted helper:
  // the only pcs that host_hit needs to look at. Two range compares per step.
  bool maybe_host(uint32_t pc) const {
    return uint32_t(pc - kStubBase) < stub_span_ || uint64_t(uint32_t(pc - helpers_lo_)) < helpers_span_;
  }
  // What host routines that translated code calls without a HostContext find for this thread:
  // the engine's firmware world, its service counters and its division route (which the
  // firmware layer set with the world; the harness only passes it on).
  void publish_thread_context();
  // Recomputes the two ranges from the engine's tables (at the start and after each host call,
  // which may bind entries).
  void note_host_ranges();
  void host_call(const HostHit& hit);
  EngineResult<CallOutcome> finish();
  EngineResult<CallOutcome> budget_stop();
  EngineResult<CallOutcome> fault(const cpu::CpuFault& f);

  Engine& e_;
  const uint64_t budget_;
  const CallKind kind_;
  CpuState w_;
  uint64_t steps_ = 0;
  uint64_t launches_at_start_ = 0;  // the thread's SPLOOP launch count when the call began
  // Steps at which the loop below looks past its step: the budget, or the next visit of the
  // endless-loop watch (a Record call lists every cycle, so it is never watched).
  uint64_t limit_ = 0;
  LoopWatch watch_;
  cpu::ExecCensus census_;
  std::vector<cpu::TraceStep> records_;
  cpu::ExecTrace trace_;
  uint32_t stub_span_ = 0;
  uint32_t helpers_lo_ = 0;
  uint64_t helpers_span_ = 0;  // 0: no retargeted helper
  cpu::RunStops stops_;        // the same pcs for run_checked: the stubs and each helper's address
};

bool is_retargeted_address(const void* engine, uint32_t pc) {
  const auto& rt = static_cast<const Engine*>(engine)->retargeted;
  const auto it = std::lower_bound(rt.begin(), rt.end(), pc,
                                   [](const RetargetedHelper& h, uint32_t a) { return h.address < a; });
  return it != rt.end() && it->address == pc;
}

void Call::publish_thread_context() {
  if (t_fw_world != e_.fw_world) t_fw_world = e_.fw_world;
  if (t_service_state != e_.service_state) t_service_state = e_.service_state;
  set_thread_divide_route(e_.divide_route);
}

void Call::note_host_ranges() {
  // The stub window ends at 2^32 at the latest, as host_call_index_at reads it.
  const uint64_t stubs = uint64_t(e_.host_calls.entries.size()) * kStubSize;
  stub_span_ = uint32_t(std::min<uint64_t>(stubs, (uint64_t{1} << 32) - kStubBase));
  const auto& rt = e_.retargeted;
  helpers_lo_ = rt.empty() ? 0 : rt.front().address;
  helpers_span_ = rt.empty() ? 0 : uint64_t(rt.back().address) - rt.front().address + 1;
  stops_ = cpu::RunStops{kStubBase, stub_span_, helpers_lo_, helpers_span_, &is_retargeted_address, &e_};
}

EngineResult<CallOutcome> Call::run(uint32_t entry, std::span<const uint32_t> args) {
  launches_at_start_ = cpu::sploop_launches_on_thread();
  move_decode_cache(e_.cpu, w_);
  for (std::size_t i = 0; i < args.size() && i < 10; ++i) w_.regs[kArgRegs[i]] = args[i];
  w_.regs[B3] = cpu::kReturnSentinel;
  w_.regs[B14] = e_.static_base;
  w_.regs[B15] = kStackTop;
  w_.pc = entry;

  // A bare engine has no stub window yet: the harness maps a zero-filled one.
  if (!e_.host_calls.entries.empty()) {
    const std::size_t size = (e_.host_calls.entries.size() + 1) * kStubSize;
    if (e_.memory.range_mapped(kStubBase, 1) == false) {
      if (auto r = e_.memory.map_zeroed(kStubBase, size); !r) {
        if (std::string_view(r.error().reason()).find("overlaps") == std::string_view::npos) {
          return std::unexpected(EngineError::cpu(r.error()));
        }
      }
    }
  }
  publish_thread_context();
  // Audio calls bring the translation hook up to date once the thread context is published
  // (translated code reaches the host routines through it) and before the loop below.
  if (kind_ == CallKind::Audio) prepare_audio_translation(e_);
  const bool translating = kind_ == CallKind::Audio && e_.hook != nullptr;
  const bool rts_debug = emu_config_rts_debug();

  MemoryMap& mem = e_.memory;
  limit_ = kind_ == CallKind::Record ? budget_ : watch_.next();
  note_host_ranges();
  for (;;) {
    if (kind_ == CallKind::Audio && !translating) {
      // The cycles up to the next possible host call, the return or the budget in one run; the
      // iteration below then finds the commit done and decides what the stop was.
      // The run stops at the loop watch's next look as well, so that a call that has become an
      // endless loop is seen exactly where stepping would see it.
      const uint64_t stop = std::min(limit_, budget_);
      const cpu::RunResult run = cpu::run_checked(w_, mem, census_, stop > steps_ ? stop - steps_ : 0, stops_);
      steps_ += run.steps;
      if (run.fault) return fault(*run.fault);
    }
    cpu::commit_due_writes(w_, kind_ == CallKind::Record ? &trace_.changes : nullptr);
    if (w_.pc == cpu::kReturnSentinel) return finish();
    if (maybe_host(w_.pc)) [[unlikely]] {
      if (const auto hit = host_hit(e_, w_, rts_debug)) {
        host_call(*hit);
        note_host_ranges();
        continue;
      }
    }
    if (steps_ >= limit_) {
      if (steps_ < budget_) {
        watch_.at(w_, mem, steps_, census_);
        limit_ = watch_.next();
      }
      if (steps_ >= budget_) return budget_stop();
    }
    switch (kind_) {
      case CallKind::Strict: {
        const auto r = cpu::step_strict(w_, mem);
        if (!r) return fault(r.error());
        break;
      }
      case CallKind::Record: {
        cpu::ExecCensus scratch;
        cpu::StepResult r = cpu::step_traced(w_, mem, cpu::CensusLink{scratch, false}, trace_);
        if (r.is_fault()) return fault(r.fault());
        if (r.is_traced()) records_.push_back(std::move(r.traced()));
        break;
      }
      case CallKind::Handler: {
        const cpu::StepResult r = cpu::step(w_, mem, cpu::CensusLink{census_, true});
        if (r.is_fault()) return fault(r.fault());
        break;
      }
      case CallKind::Audio: {
        // Every clean boundary is offered to the hook first; a boundary it ran natively is
        // followed by the next one without a step. The hook may chain runs up to the loop
        // watch's next look or the budget, and stops at the return and at host routines, so
        // every check above still sees each boundary it would stop at.
        if (translating) {
          if (offers_boundary(e_, w_)) {
            const uint64_t stop = std::min(limit_, budget_);
            const BoundaryResult b = offer_boundary(e_, w_, mem, budget_ - steps_, stop - steps_, stops_);
            if (b.handled) {
              steps_ += b.packets;
              if (!b.step_next) continue;
            }
          } else {
            note_interpreted_steps(e_, 1);
          }
        }
        // The census without mnemonic counts, and a result without a trace alternative.
        const auto r = cpu::step_checked(w_, mem, census_);
        if (!r) return fault(r.error());
        break;
      }
    }
    ++steps_;
  }
}

void Call::host_call(const HostHit& hit) {
  const uint32_t call_pc = w_.pc;
  const bool record = kind_ == CallKind::Record;
  const std::array<uint32_t, 64> before = w_.regs;
  std::vector<cpu::WatchCount> watch_before;
  if (record) {
    e_.memory.arm_store_log();
    watch_before = e_.memory.watch_report();
  }
  HostContext ctx{*e_.service_state, e_.fw_world.get(), e_.knobs, e_.tempo_bpm,
                  budget_ > steps_ ? budget_ - steps_ : 0, 0};
  // A retargeted helper without a table entry of its name runs nothing.
  if (hit.index) dispatch_host_call(e_.host_calls, *hit.index, w_, e_.memory, ctx);
  std::optional<std::vector<cpu::StoreRecord>> stores;
  if (const cpu::ProbeLog* p = e_.memory.probes(); p != nullptr && p->store_log) stores = e_.memory.take_store_log();
  std::vector<cpu::RegChange> changes;
  if (record) {
    for (unsigned num = 0; num < 32; ++num) {
      for (unsigned side = 0; side < 2; ++side) {
        const unsigned i = cpu::reg_index(side, num);
        if (w_.regs[i] != before[i]) changes.push_back({before[i], w_.regs[i], uint8_t(num), uint8_t(side)});
      }
    }
  }
  cpu::flush_pending_writes(w_);
  auto& q = w_.branches;
  std::erase_if(q, [&](const cpu::QueuedBranch& b) { return b.target == call_pc; });
  const uint32_t b3 = w_.regs[B3];
  const std::optional<uint32_t> hret = w_.branch_from;
  const uint32_t r = b3 != 0 ? b3 : hret.value_or(0);
  std::erase_if(q, [&](const cpu::QueuedBranch& b) { return b.target == r; });
  const char* way;
  if (q.empty()) {
    w_.pc = r;
    way = b3 != 0 ? kResumeB3 : hret ? kResumeHelperReturn : kResumeNoReturn;
  } else {
    uint64_t due = q.front().due;
    for (const cpu::QueuedBranch& b : q) due = std::min(due, b.due);
    if (hit.rts_helper && due > w_.cycle) {
      w_.pc = r;
      way = kResumeShadow;
    } else {
      uint32_t target = 0;
      for (const cpu::QueuedBranch& b : q) {
        if (b.due == due) target = b.target;
      }
      std::erase_if(q, [&](const cpu::QueuedBranch& b) { return b.due == due; });
      w_.pc = target;
      if (due > w_.cycle) w_.cycle = due;
      way = kResumePreempt;
    }
  }
  steps_ += 1 + ctx.charged;
  watch_.host_call(e_.memory, steps_);
  if (!record) return;

  cpu::TraceStep t;
  char line[320];
  std::snprintf(line, sizeof line,
                "HELPER %.*s -> ret %s [via=%s B3=%s helper_return=%s callp_link=%s A4=%s B4=%s A6=%s A8=%s B6=%s]",
                int(hit.name.size()), hit.name.data(), hex8(w_.pc).c_str(), way, hex8(b3).c_str(),
                hret ? hex8(*hret).c_str() : "none", callp_text(w_), hex8(before[A4]).c_str(),
                hex8(before[B4]).c_str(), hex8(before[A6]).c_str(), hex8(before[A8]).c_str(),
                hex8(before[B6]).c_str());
  t.notes.push_back("HELPER");
  t.texts.push_back(line);
  for (const cpu::StoreRecord& s : stores.value_or(std::vector<cpu::StoreRecord>{})) {
    t.notes.push_back(store_tag(s.size));
    t.texts.push_back(std::string(store_tag(s.size)) + " @" + hex8(s.addr) + "=" + hex8(s.value));
  }
  t.changes = std::move(changes);
  t.watched = e_.memory.watch_counts(watch_before);
  t.cycle = w_.cycle;
  t.pc = call_pc;
  records_.push_back(std::move(t));
}

EngineResult<CallOutcome> Call::finish() {
  watch_.end(e_.memory);
  cpu::flush_pending_writes(w_);
  if (!w_.branches.empty()) {
    std::stable_sort(w_.branches.begin(), w_.branches.end(),
                     [](const cpu::QueuedBranch& a, const cpu::QueuedBranch& b) { return a.due < b.due; });
    w_.pc = w_.branches.back().target;
    w_.branches.clear();
  }
  census_.cycles = w_.cycle;
  census_.slots = w_.slots_run;
  if (kind_ == CallKind::Audio) note_call_cycles(e_, w_.cycle, cpu::sploop_launches_on_thread() - launches_at_start_);
  CallOutcome out;
  out.ret = w_.regs[A4];
  e_.cpu = std::move(w_);
  e_.memory.clear_tripwires();
  e_.call_log.census = census_;
  e_.call_log.records = records_;
  out.census = std::move(census_);
  out.records = std::move(records_);
  return out;
}

EngineResult<CallOutcome> Call::budget_stop() {
  watch_.end(e_.memory);
  census_.cycles = w_.cycle;
  census_.slots = w_.slots_run;
  e_.cpu = std::move(w_);
  e_.memory.clear_tripwires();
  e_.call_log.census = std::move(census_);
  e_.call_log.records = std::move(records_);
  return std::unexpected(EngineError::budget(budget_));
}

EngineResult<CallOutcome> Call::fault(const cpu::CpuFault& f) {
  watch_.end(e_.memory);
  if (kind_ == CallKind::Record) {
    e_.cpu = std::move(w_);
    e_.call_log.records = std::move(records_);
    e_.memory.clear_tripwires();
  }
  return std::unexpected(EngineError::cpu(f));
}

}  // namespace

EngineResult<CallOutcome> call_module_function(Engine& engine, uint32_t entry, std::span<const uint32_t> args,
                                               uint64_t budget, CallKind kind) {
  Call call(engine, budget, kind);
  return call.run(entry, args);
}

std::shared_ptr<FwWorld> current_fw_world() { return t_fw_world; }
std::shared_ptr<ServiceState> current_service_state() { return t_service_state; }

}  // namespace quimbo::emu
