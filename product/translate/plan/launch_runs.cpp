#include "translate/plan/launch_runs.hpp"

#include <algorithm>

namespace quimbo::translate {
namespace {

// Launches this far before time 0 never issue a row at a time a plan asks about (those are at
// or after 0, and a body is far shorter), so a run reaching further back is cut there. This
// keeps every launch time inside int64 whatever the u32 fields of a plan hold.
constexpr int64_t kEarliest = -(int64_t{1} << 40);

int64_t floor_div(int64_t a, int64_t b) {  // b > 0
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
int64_t ceil_div(int64_t a, int64_t b) {  // b > 0
  const int64_t q = a / b;
  return (a % b != 0 && a > 0) ? q + 1 : q;
}

// The live slots of rows [from, to) of the body (0 <= from <= to <= rows).
uint64_t live_between(std::span<const uint64_t> prefix, int64_t from, int64_t to) {
  return prefix[std::size_t(to)] - prefix[std::size_t(from)];
}

}  // namespace

LaunchRun LaunchRun::ending_at(int64_t last, uint64_t count, uint32_t ii) {
  if (count == 0) return {last, 0, ii};
  if (ii == 0 || last < kEarliest) return {last, 1, ii};
  const uint64_t reach = uint64_t((last - kEarliest) / ii);  // launches before `last` kept
  const uint64_t kept = std::min<uint64_t>(count - 1, reach);
  return {last - int64_t(kept) * ii, kept + 1, ii};
}

LaunchRun LaunchRun::before(int64_t first, int64_t end, uint32_t ii) {
  if (end <= first) return {first, 0, ii};
  if (ii == 0) return {first, 1, ii};
  return {first, uint64_t(ceil_div(end - first, ii)), ii};
}

LaunchRange launches_between(const LaunchRun& run, int64_t from, int64_t to) {
  const uint64_t n = run.launches();
  if (n == 0 || from > to) return {};
  if (run.ii == 0) return (from <= run.first && run.first <= to) ? LaunchRange{0, 0} : LaunchRange{};
  const int64_t lo = std::max<int64_t>(ceil_div(from - run.first, run.ii), 0);
  const int64_t hi = floor_div(to - run.first, run.ii);
  if (hi < lo) return {};
  return {uint64_t(lo), std::min<uint64_t>(uint64_t(hi), n - 1)};
}

void append_rows_at(const LaunchRun& run, int64_t t, uint32_t rows, std::vector<uint32_t>& out) {
  if (rows == 0) return;
  const LaunchRange r = launches_between(run, t - rows + 1, t);
  for (uint64_t k = r.lo; !r.empty() && k <= r.hi; ++k)
    out.push_back(uint32_t(t - (run.first + int64_t(k) * run.ii)));
}

uint64_t run_live_slots(const LaunchRun& run, int64_t lo, int64_t hi, std::span<const uint64_t> prefix) {
  if (prefix.size() < 2 || hi <= lo) return 0;
  const int64_t rows = int64_t(prefix.size() - 1);
  // The live slots a launch at s issues inside [lo, hi).
  const auto one = [&](int64_t s) {
    const int64_t from = std::max(s, lo) - s, to = std::min(s + rows, hi) - s;
    return from < to ? live_between(prefix, from, to) : 0;
  };
  const auto edge = [&](int64_t from, int64_t to) {
    uint64_t sum = 0;
    const LaunchRange r = launches_between(run, from, to);
    for (uint64_t k = r.lo; !r.empty() && k <= r.hi; ++k) sum += one(run.first + int64_t(k) * run.ii);
    return sum;
  };
  // Launches starting in [lo - rows + 1, lo) are cut at the front, those in [lo, hi - rows]
  // issue the whole body, and those in [max(lo, hi - rows + 1), hi) are cut at the back.
  uint64_t sum = edge(lo - rows + 1, lo - 1);
  const LaunchRange full = launches_between(run, lo, hi - rows);
  if (!full.empty()) sum += (full.hi - full.lo + 1) * prefix.back();
  sum += edge(std::max(lo, hi - rows + 1), hi - 1);
  return sum;
}

}  // namespace quimbo::translate
