// Launch runs: the arithmetic under every SPLOOP schedule query.
//
// A software-pipelined loop issues, in each cycle t, body row t - s for every launch s with
// s <= t < s + R (R the body length). The launches a plan knows come in runs: `count` launches
// spaced `ii` apart from `first`. The queries here find the launches of a run that contribute
// to a cycle, or to a span of cycles, by division instead of walking every launch, so their cost
// depends on the body length and not on the launch count. Times are signed 64-bit: the u32 loop
// times of the plans are widened before anything is added, so no sum or product wraps.
//
// A run with ii 0 holds its first launch alone. No planner makes one (the core stores an
// encoded ii of 0 as 1); taking it as one launch keeps every query finite and every row list
// no longer than the body.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quimbo::translate {

struct LaunchRun {
  int64_t first = 0;   // time of the first launch
  uint64_t count = 0;  // number of launches
  uint32_t ii = 0;     // spacing

  // `count` launches spaced ii apart, the last at `last`.
  static LaunchRun ending_at(int64_t last, uint64_t count, uint32_t ii);
  // The launches at first, first + ii, ... that lie before `end`.
  static LaunchRun before(int64_t first, int64_t end, uint32_t ii);

  // The launches that actually exist (ii 0 keeps one).
  uint64_t launches() const { return ii == 0 && count > 0 ? 1 : count; }
};

// The index range [lo, hi] of the launches of `run` whose time lies in [from, to]; empty
// (lo > hi) when none does.
struct LaunchRange {
  uint64_t lo = 1;
  uint64_t hi = 0;
  bool empty() const { return lo > hi; }
};
LaunchRange launches_between(const LaunchRun& run, int64_t from, int64_t to);

// Appends the body rows that the run issues at time t (body length `rows`), the earlier
// launch first.
void append_rows_at(const LaunchRun& run, int64_t t, uint32_t rows, std::vector<uint32_t>& out);

// The live slots that the run issues over the cycles [lo, hi). `prefix` holds the running sums
// of the body's live slots: prefix[i] = live slots of rows 0 .. i - 1, so it has one entry more
// than the body has rows.
uint64_t run_live_slots(const LaunchRun& run, int64_t lo, int64_t hi, std::span<const uint64_t> prefix);

}  // namespace quimbo::translate
