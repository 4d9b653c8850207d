#include "translate/plan/sploop_schedule.hpp"

#include <cstdio>
#include <cstdlib>

namespace quimbo::translate {
namespace {

[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

}  // namespace

LaunchRun fire_run(const SpLoopFire& fire) {
  return LaunchRun::before(int64_t{fire.fire_start} + 1, fire.fire_end, fire.ii);
}

std::vector<uint32_t> fire_slots_at(const SpLoopFire& fire, uint32_t cycle) {
  std::vector<uint32_t> rows;
  append_rows_at(fire_run(fire), cycle, uint32_t(fire.body.size()), rows);
  return rows;
}

std::vector<uint32_t> park_slots_at(const SpLoopPark& park, uint32_t cycle) {
  std::vector<uint32_t> rows;
  if (cycle >= park.cycles()) return rows;
  const int64_t t = int64_t{cycle} + park.origin();
  for (const LaunchRun& run : {park.run_a(), park.run_b(), park.run_c()}) append_rows_at(run, t, park.dynlen(), rows);
  return rows;
}

std::vector<uint32_t> cruise_slots_at(const SpLoopCruise& cruise, uint32_t cycle) {
  std::vector<uint32_t> rows;
  const int64_t t = int64_t{cycle} + cruise.request.origin;
  for (const LaunchRun& run : {cruise.stop_run(), cruise.last_run(), cruise.extra_run()})
    append_rows_at(run, t, cruise.request.dynlen, rows);
  return rows;
}

std::vector<uint64_t> live_prefix(const std::vector<SpLoopBodyRow>& body) {
  std::vector<uint64_t> prefix(body.size() + 1, 0);
  for (std::size_t i = 0; i < body.size(); ++i) prefix[i + 1] = prefix[i] + body[i].live_slots();
  return prefix;
}

uint64_t walk_slot_count(const SpLoopWalk& walk) {
  // Launch j >= 1 starts at ii x j and replays the rows up to the end of the body.
  const std::vector<uint64_t> prefix = live_prefix(walk.body);
  const uint64_t rows = walk.body.size();
  const LaunchRun run{0, walk.launches, walk.ii};
  const LaunchRange later = launches_between(run, 1, int64_t(rows) - 1);
  uint64_t sum = 0;
  for (uint64_t j = later.lo; !later.empty() && j <= later.hi; ++j) sum += prefix[rows - j * walk.ii];
  return sum;
}

uint64_t cruise_slot_count(const SpLoopCruise& cruise) {
  // The rows cruise_slots_at names index the body: plan_sploop_cruise refuses a request whose
  // dynlen differs from the body, so a plan that disagrees was made by hand, wrongly.
  if (cruise.request.dynlen != cruise.body.size()) broken_invariant("a cruise's rows lie outside its body");
  const std::vector<uint64_t> prefix = live_prefix(cruise.body);
  const int64_t lo = cruise.request.origin, hi = lo + int64_t{cruise.cycles};
  uint64_t sum = 0;
  for (const LaunchRun& run : {cruise.stop_run(), cruise.last_run(), cruise.extra_run()})
    sum += run_live_slots(run, lo, hi, prefix);
  return sum;
}

}  // namespace quimbo::translate
