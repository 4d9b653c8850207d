#include "cpu/pipeline/sploop_interval.hpp"

#include <algorithm>

namespace quimbo::cpu {
namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;

// What the publishing operations may change, kept so that a refused pass puts the CPU back as it
// was before the first one. The launch list only grows while passes are published, so its old
// length is enough to undo it; nothing here allocates.
class Undo {
 public:
  explicit Undo(const CpuState& s)
      : ilc_(s.ilc),
        nop_packets_(s.nop_packets),
        idle_cycles_(s.idle_cycles),
        prot_idle_(s.prot_idle),
        deferred_pc_(s.deferred_pc),
        launched_(s.sploop.launched),
        exit_t_(s.sploop.exit_t),
        resumed_(s.sploop.resumed),
        pass_end_t_(s.sploop.pass_end_t),
        reload_pending_(s.sploop.reload_pending),
        next_boundary_(s.sploop.next_boundary),
        launch_count_(s.sploop.launch_ts.size()),
        park_until_(s.sploop.park_until),
        landing_refetch_(s.sploop.landing_refetch) {}

  void restore(CpuState& s) const {
    s.ilc = ilc_;
    s.nop_packets = nop_packets_;
    s.idle_cycles = idle_cycles_;
    s.prot_idle = prot_idle_;
    s.deferred_pc = deferred_pc_;
    SploopBuffer& b = s.sploop;
    b.launched = launched_;
    b.exit_t = exit_t_;
    b.resumed = resumed_;
    b.pass_end_t = pass_end_t_;
    b.reload_pending = reload_pending_;
    b.next_boundary = next_boundary_;
    b.launch_ts.resize(std::min(b.launch_ts.size(), launch_count_));
    b.park_until = park_until_;
    b.landing_refetch = landing_refetch_;
  }

 private:
  uint32_t ilc_, nop_packets_, idle_cycles_, prot_idle_;
  std::optional<uint32_t> deferred_pc_;
  uint32_t launched_;
  std::optional<uint32_t> exit_t_;
  bool resumed_;
  std::optional<uint32_t> pass_end_t_;
  bool reload_pending_;
  uint32_t next_boundary_;
  std::size_t launch_count_;
  std::optional<uint32_t> park_until_;
  bool landing_refetch_;
};

// The loop fields the publishing operations write; a new one must be kept by Undo above.
static_assert(sizeof(SploopBuffer) == 144, "a new SploopBuffer member must be kept by the interval's undo record");

// A pass's cruise behind its fire window, and where its branch lands.
struct PassCruise {
  CruiseRecord cruise;
  LandingRecord landing;
};

// The cruise after the window of the pass `f`: the launches the window fired (k, from loop time
// a every ii), the launches left, and how the cruise ends: still launching (kind 4), or, when the
// pass ends exactly where the window does, with the pass end (kind 1).
std::optional<PassCruise> pass_cruise(const FireRecord& f, uint32_t fire_rel, const IntervalPlan& plan,
                                      bool delayed) {
  const uint64_t ii = f.ii, window = plan.window;
  if (ii == 0 || window <= uint64_t(fire_rel) + 1) return std::nullopt;
  const uint64_t k = (window - fire_rel - 1 + ii - 1) / ii;
  if (k > f.launches) return std::nullopt;
  const uint64_t left = f.launches - k;
  const uint64_t boundary = uint64_t(f.origin) + window;
  const uint64_t a = uint64_t(f.origin) + fire_rel + 1;
  const uint64_t last = a + (k - 1) * ii;
  const uint64_t next = a + k * ii;
  const uint64_t drained = std::min(last + f.dynlen, kMax32);
  if (boundary > kMax32 || next > kMax32 || drained <= boundary || boundary < 4 || next < boundary) return std::nullopt;
  const uint64_t end = left * ii + next - boundary;
  if (end > kMax32 || f.at > UINT64_MAX - window) return std::nullopt;
  uint8_t kind = 4;
  uint64_t span = end;
  if (end == 0) {
    if (next != boundary || !plan.exact_close) return std::nullopt;
    kind = 1;
    span = drained - boundary;
  }
  const bool past_drain = kind == 1;
  if (past_drain) span = kMax32;
  PassCruise p;
  p.cruise = CruiseRecord{.at = f.at + window,
                          .end = uint32_t(boundary),
                          .ii = f.ii,
                          .dynlen = f.dynlen,
                          .last = uint32_t(last),
                          .next_boundary = uint32_t(next),
                          .ilc = uint32_t(left),
                          .idle = 0,
                          .due = 0,
                          .target = 0,
                          .span = uint32_t(span),
                          .kind = kind,
                          .delayed = delayed,
                          .past_drain = past_drain};
  p.landing = LandingRecord{.at = f.at + window,
                            .origin = uint32_t(boundary),
                            .ii = f.ii,
                            .dynlen = f.dynlen,
                            .first = uint32_t(last),
                            .count = uint32_t(k),
                            .base = uint32_t(last),
                            .settled = 0,
                            .kind = 0,
                            .early = true};
  return p;
}

}  // namespace

IntervalPasses interval_pass_count(const IntervalPlan& plan, bool self_loop, uint64_t advance, bool head) {
  if (!self_loop) return head ? IntervalPasses{1, false} : IntervalPasses{0, true};
  const uint64_t head_cycles = uint64_t(plan.length.value_or(0)) + plan.window;
  uint64_t period = head_cycles + plan.park.value_or(0);
  if (period == 0) period = 1;
  if (head) return {advance / period, false};
  return {(advance > head_cycles ? advance - head_cycles : 0) / period, true};
}

bool publish_interval(CpuState& cpu, const FireRecord& first, uint32_t fire_rel, const IntervalPlan& plan,
                      const IntervalContext& context, IntervalRefusal& reason, void* observer_context,
                      IntervalObserver observer) {
  // A cruise-less tail is published elsewhere; here it is an ordinary refusal.
  if (!plan.length) {
    reason = IntervalRefusal::kCruise;
    return false;
  }
  const uint64_t passes = context.full_passes + (context.partial ? 1 : 0);
  if (passes == 0 || passes < context.full_passes) return false;
  const Undo undo(cpu);
  const auto refuse = [&](IntervalRefusal r) {
    undo.restore(cpu);
    reason = r;
    return false;
  };
  if (passes > kMaxIntervalPasses) return refuse(IntervalRefusal::kFire);

  const uint32_t length = *plan.length, window = plan.window;
  FireRecord f = first;
  uint64_t covered = 0;  // cycles of the passes published so far, this one included
  for (uint64_t i = 0; i < passes; ++i) {
    const bool more = i + 1 < passes;
    const bool park_guard = more || context.park_guard;
    const bool with_park = more || !context.partial;

    std::optional<PassCruise> pc = pass_cruise(f, fire_rel, plan, cpu.sploop.delayed);
    if (!pc) return refuse(IntervalRefusal::kCruise);
    std::optional<ReloadDescriptor> park;
    bool park_reloads = false;
    if (with_park) {
      park = park_at_landing(f, pc->landing, length, cpu.rilc != 0 && park_guard);
      if (!park) return refuse(IntervalRefusal::kPark);
      park_reloads = more || context.close_guard;
    }
    if (observer) observer(observer_context, f, park ? &*park : nullptr);

    std::optional<FireRecord> next;
    std::optional<ExpectedBranch> branch;
    if (more) {
      if (park) next = after_park(f, *park, true);
    } else {
      branch = context.branch;
    }

    // The cycles behind this pass's cruise and park, in 64 bits: a run that did not get that far
    // is not these passes.
    covered += uint64_t(length) + window + (with_park ? plan.park.value_or(0) : 0);
    if (covered > context.advance) return refuse(IntervalRefusal::kFire);
    const uint64_t rest = context.advance - covered;
    const uint64_t tail = rest + (park ? park->resume_in : 0);
    if (uint64_t(length) + tail > kMax32) return refuse(IntervalRefusal::kFire);

    if (!publish_fire(cpu, f, fire_rel, window, 0, false, uint32_t(length + tail)))
      return refuse(IntervalRefusal::kFire);
    if (pc->cruise.kind == 1) pc->cruise.kind = cpu.rilc != 0 && park_guard ? 1 : 0;
    if (!publish_cruise(cpu, pc->cruise, length, context.exit_pc, branch, more || context.landing, uint32_t(tail)))
      return refuse(IntervalRefusal::kCruise);
    if (park && !publish_park(cpu, *park, park_reloads, uint32_t(rest))) return refuse(IntervalRefusal::kPark);
    if (!more) return true;
    if (!next) return refuse(IntervalRefusal::kFire);
    f = *next;
  }
  return refuse(IntervalRefusal::kFire);
}

}  // namespace quimbo::cpu
