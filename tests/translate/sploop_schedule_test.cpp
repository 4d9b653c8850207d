// The SPLOOP slot schedules against brute force. The references below walk the definitions
// literally, launch by launch and cycle by cycle, in 64-bit (128-bit where a product could
// overflow) arithmetic: a launch at s issues body row t - s at every time t with s <= t and
// t - s < the body length. The schedule queries must give the same rows in the same order (run
// by run, the earlier launch first) and the same slot totals for random plans, huge launch
// counts, times near 2^32 and ii 1 to 14; a table pins the edge cases, including those where
// 32-bit time used to wrap.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "translate/plan/sploop_schedule.hpp"

namespace quimbo::translate {
namespace {

using Rows = std::vector<uint32_t>;
using i128 = __int128;

// ---- reference ------------------------------------------------------------------------------

// A launch run as the definitions give it: launch k at first + k x ii, k = 0 .. count - 1. A
// run with ii 0 holds its first launch alone (the queries' rule for a spacing no planner makes).
struct RefRun {
  i128 first = 0;
  uint64_t count = 0;
  uint32_t ii = 0;
  uint64_t launches() const { return ii == 0 ? std::min<uint64_t>(count, 1) : count; }
};

// Every candidate launch time from t - R + 1 to t, tested for membership of the run.
void ref_rows_by_time(const RefRun& run, i128 t, uint32_t rows, Rows& out) {
  for (i128 s = t - rows + 1; s <= t; ++s) {
    const i128 off = s - run.first;
    if (off < 0) continue;
    const bool member = run.ii == 0 ? (off == 0 && run.count > 0)
                                    : (off % run.ii == 0 && off / run.ii < i128(run.count));
    if (member) out.push_back(uint32_t(t - s));
  }
}

// Every launch of the run, in order (only for runs of a few thousand launches).
void ref_rows_by_launch(const RefRun& run, i128 t, uint32_t rows, Rows& out) {
  for (uint64_t k = 0; k < run.launches(); ++k) {
    const i128 s = run.first + i128(k) * run.ii;
    if (s <= t && t - s < rows) out.push_back(uint32_t(t - s));
  }
}

constexpr uint64_t kWalkable = 20000;

Rows ref_rows(const std::vector<RefRun>& runs, i128 t, uint32_t rows, bool by_launch) {
  Rows out;
  for (const RefRun& r : runs) (by_launch ? ref_rows_by_launch : ref_rows_by_time)(r, t, rows, out);
  return out;
}

bool walkable(const std::vector<RefRun>& runs) {
  for (const RefRun& r : runs)
    if (r.launches() > kWalkable) return false;
  return true;
}

std::vector<RefRun> ref_fire(const SpLoopFire& f) {
  const i128 d = i128(f.fire_start) + 1;
  uint64_t n = 0;
  if (f.ii == 0) {
    n = d < f.fire_end ? 1 : 0;
  } else if (d < f.fire_end) {
    n = uint64_t((i128(f.fire_end) - d + f.ii - 1) / f.ii);  // the l with d + ii x (l - 1) < fire_end
  }
  return {{d, n, f.ii}};
}

std::vector<RefRun> ref_park(const SpLoopPark& p) {
  const auto& d = p.descriptor;
  const i128 b_first = i128(d.last_launch) - i128(d.run_len == 0 ? 0 : d.run_len - 1) * d.ii;
  return {{d.first_active, d.before_run, d.ii}, {b_first, d.run_len, d.ii}, {d.next_boundary, d.ahead, d.ii}};
}

uint64_t ref_extra(const CruiseRequest& r, uint32_t window) {
  if (r.ii == 0 || r.mode != 4 || r.extra_first < r.origin) return 0;
  const i128 reach = i128(r.origin) + window - r.extra_first;
  if (reach <= 0) return 0;
  uint64_t h = 0;
  while (i128(h) * r.ii < reach) ++h;  // ceil(reach / ii), counted
  return h > r.launch_budget ? 0 : h;
}

std::vector<RefRun> ref_cruise(const SpLoopCruise& c) {
  const auto& r = c.request;
  const i128 last_first = i128(r.last_time) - i128(r.last_count == 0 ? 0 : r.last_count - 1) * r.ii;
  return {{r.stop_first, r.stop_count, r.ii}, {last_first, r.last_count, r.ii}, {r.extra_first, ref_extra(r, c.cycles), r.ii}};
}

uint64_t live(const std::vector<SpLoopBodyRow>& body, uint32_t row) { return body.at(row).live_slots(); }

uint64_t ref_walk_count(const SpLoopWalk& w) {
  const uint64_t rows = w.body.size();
  if (rows == 0 || w.launches <= 1 || w.ii == 0) return 0;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 1; j < w.launches && i >= uint64_t(w.ii) * j; ++j) sum += live(w.body, uint32_t(i - w.ii * j));
  return sum;
}

uint64_t ref_cruise_count(const SpLoopCruise& c) {
  uint64_t sum = 0;
  const auto runs = ref_cruise(c);
  for (uint32_t cycle = 0; cycle < c.cycles; ++cycle)
    for (uint32_t row : ref_rows(runs, i128(cycle) + c.request.origin, c.request.dynlen, false)) sum += live(c.body, row);
  return sum;
}

// ---- plans ----------------------------------------------------------------------------------

// A body of `rows` rows with the given live and masked slot counts per row.
std::vector<SpLoopBodyRow> body_of(const std::vector<std::pair<int, int>>& live_masked) {
  std::vector<SpLoopBodyRow> body;
  for (auto [l, m] : live_masked) {
    SpLoopBodyRow row;
    row.kind = l + m > 0 ? SpLoopBodyRow::kPacket : SpLoopBodyRow::kIdle;
    for (int i = 0; i < l + m; ++i) row.slots.push_back({PlannedSlot{}, i >= l});
    body.push_back(std::move(row));
  }
  return body;
}

std::vector<SpLoopBodyRow> random_body(std::mt19937_64& rng, uint32_t rows) {
  std::vector<std::pair<int, int>> lm;
  for (uint32_t i = 0; i < rows; ++i) lm.push_back({int(rng() % 9), int(rng() % 3)});
  return body_of(lm);
}

uint32_t random_time(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return uint32_t(rng() % 200);
    case 1: return 0xFFFFFFFFu - uint32_t(rng() % 300);
    case 2: return 0x80000000u - 150 + uint32_t(rng() % 300);
    default: return uint32_t(rng());
  }
}

uint32_t random_count(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return uint32_t(rng() % 3);
    case 1: return uint32_t(rng() % 20);
    case 2: return uint32_t(rng() % 3000);
    case 3: return 0xFFFFFFFFu - uint32_t(rng() % 4);
    case 4: return 0x80000000u + uint32_t(rng() % 1000);
    default: return uint32_t(rng() % 100000);
  }
}

// The times worth asking about: around the runs' launches, and some anywhere.
std::vector<i128> times_near(std::mt19937_64& rng, const std::vector<RefRun>& runs, uint32_t rows) {
  std::vector<i128> t;
  for (const RefRun& r : runs) {
    if (r.launches() == 0) continue;
    const i128 last = r.first + i128(r.launches() - 1) * r.ii;
    for (i128 base : {r.first, last, r.first + i128(r.launches() / 2) * r.ii})
      for (int k = 0; k < 3; ++k) t.push_back(base - 2 + i128(rng() % (rows + 4)));
  }
  t.push_back(random_time(rng));
  return t;
}

// The u32 cycle that puts loop time t at origin + cycle, when one does.
std::optional<uint32_t> cycle_for(i128 t, uint32_t origin) {
  const i128 c = t - origin;
  if (c < 0 || c > 0xFFFFFFFF) return std::nullopt;
  return uint32_t(c);
}

// ---- random plans against the reference -----------------------------------------------------

// The random cases must mostly ask about cycles in which rows issue, or they prove little.
void expect_mostly_issuing(int asked, int issued) {
  EXPECT_GT(asked, 1000);
  EXPECT_GT(issued * 3, asked) << issued << " of " << asked;
}

TEST(SploopSchedule, FireMatchesBruteForce) {
  std::mt19937_64 rng(11);
  int asked = 0, issued = 0;
  for (int n = 0; n < 3000; ++n) {
    SpLoopFire f;
    f.ii = 1 + uint32_t(rng() % 14);
    f.body = random_body(rng, 1 + uint32_t(rng() % 70));
    f.fire_start = random_time(rng);
    const uint64_t span = rng() % 3 == 0 ? rng() % 40 : rng() % (kWalkable * f.ii);
    f.fire_end = uint32_t(std::min<uint64_t>(uint64_t(f.fire_start) + 1 + span, 0xFFFFFFFFu));
    if (rng() % 8 == 0) f.fire_end = uint32_t(rng());  // often before the start: no launch
    const auto runs = ref_fire(f);
    const uint32_t rows = uint32_t(f.body.size());
    for (i128 t : times_near(rng, runs, rows)) {
      const auto c = cycle_for(t, 0);
      if (!c) continue;
      const Rows got = fire_slots_at(f, *c);
      ++asked;
      issued += !got.empty();
      ASSERT_EQ(got, ref_rows(runs, *c, rows, false)) << "fire ii " << f.ii << " start " << f.fire_start << " end "
                                                      << f.fire_end << " cycle " << *c;
      if (walkable(runs)) {
        ASSERT_EQ(got, ref_rows(runs, *c, rows, true));
      }
    }
  }
  expect_mostly_issuing(asked, issued);
}

TEST(SploopSchedule, ParkMatchesBruteForce) {
  std::mt19937_64 rng(12);
  int asked = 0, issued = 0;
  for (int n = 0; n < 3000; ++n) {
    SpLoopPark p;
    auto& d = p.descriptor;
    d.ii = 1 + uint32_t(rng() % 14);
    d.dynlen = 1 + uint32_t(rng() % 70);
    p.body = random_body(rng, d.dynlen);
    d.t = random_time(rng);
    d.resume_in = rng() % 4 == 0 ? uint32_t(rng() % 500) : uint32_t(rng());
    d.first_active = random_time(rng);
    d.before_run = random_count(rng);
    d.last_launch = random_time(rng);
    d.run_len = random_count(rng);
    d.next_boundary = random_time(rng);
    d.ahead = random_count(rng);
    const auto runs = ref_park(p);
    const bool by_launch = walkable(runs);
    for (i128 t : times_near(rng, runs, d.dynlen)) {
      const auto c = cycle_for(t, d.t);
      if (!c) continue;
      const Rows want = *c >= d.resume_in ? Rows{} : ref_rows(runs, t, d.dynlen, false);
      const Rows got = park_slots_at(p, *c);
      ++asked;
      issued += !got.empty();
      ASSERT_EQ(got, want) << "park ii " << d.ii << " origin " << d.t << " cycle " << *c;
      if (by_launch && *c < d.resume_in) {
        ASSERT_EQ(got, ref_rows(runs, t, d.dynlen, true));
      }
    }
  }
  expect_mostly_issuing(asked, issued);
}

SpLoopCruise random_cruise(std::mt19937_64& rng, uint32_t max_window) {
  SpLoopCruise c;
  auto& r = c.request;
  r.ii = 1 + uint32_t(rng() % 14);
  r.dynlen = 1 + uint32_t(rng() % 70);
  c.body = random_body(rng, r.dynlen);
  r.origin = random_time(rng);
  r.stop_first = random_time(rng);
  r.stop_count = random_count(rng);
  r.last_time = random_time(rng);
  r.last_count = random_count(rng);
  r.extra_first = rng() % 2 ? r.origin + uint32_t(rng() % 300) : random_time(rng);
  r.launch_budget = random_count(rng);
  r.mode = uint8_t(rng() % 2 ? 4 : rng() % 6);
  c.cycles = uint32_t(rng() % max_window);
  return c;
}

TEST(SploopSchedule, CruiseMatchesBruteForce) {
  std::mt19937_64 rng(13);
  int asked = 0, issued = 0;
  for (int n = 0; n < 3000; ++n) {
    const SpLoopCruise c = random_cruise(rng, 400);
    const auto& r = c.request;
    const auto runs = ref_cruise(c);
    const bool by_launch = walkable(runs);
    for (i128 t : times_near(rng, runs, r.dynlen)) {
      const auto cycle = cycle_for(t, r.origin);
      if (!cycle) continue;
      const Rows got = cruise_slots_at(c, *cycle);
      ++asked;
      issued += !got.empty();
      ASSERT_EQ(got, ref_rows(runs, t, r.dynlen, false)) << "cruise ii " << r.ii << " origin " << r.origin << " cycle "
                                                         << *cycle << " mode " << int(r.mode);
      if (by_launch) {
        ASSERT_EQ(got, ref_rows(runs, t, r.dynlen, true));
      }
    }
  }
  expect_mostly_issuing(asked, issued);
}

TEST(SploopSchedule, SlotCountsMatchBruteForce) {
  std::mt19937_64 rng(14);
  for (int n = 0; n < 800; ++n) {
    const SpLoopCruise c = random_cruise(rng, 1000);
    ASSERT_EQ(cruise_slot_count(c), ref_cruise_count(c))
        << "cruise ii " << c.request.ii << " origin " << c.request.origin << " window " << c.cycles;

    SpLoopWalk w;
    w.ii = 1 + uint32_t(rng() % 14);
    w.body = random_body(rng, uint32_t(rng() % 71));
    w.launches = random_count(rng);
    ASSERT_EQ(walk_slot_count(w), ref_walk_count(w)) << "walk ii " << w.ii << " launches " << w.launches;
  }
}

// ---- the edge cases -------------------------------------------------------------------------

SpLoopFire fire(uint32_t ii, uint32_t start, uint32_t end, uint32_t rows) {
  return {body_of(std::vector<std::pair<int, int>>(rows, {1, 0})), ii, start, end, {}, 0, false, cpu::Pred::absent()};
}

SpLoopPark park(uint32_t ii, uint32_t rows, uint32_t origin, uint32_t cycles) {
  SpLoopPark p;
  p.body = body_of(std::vector<std::pair<int, int>>(rows, {1, 0}));
  p.descriptor.ii = ii;
  p.descriptor.dynlen = rows;
  p.descriptor.t = origin;
  p.descriptor.resume_in = cycles;
  return p;
}

SpLoopCruise cruise(uint32_t ii, uint32_t rows, uint32_t origin, uint32_t window) {
  SpLoopCruise c;
  c.body = body_of(std::vector<std::pair<int, int>>(rows, {1, 0}));
  c.request.ii = ii;
  c.request.dynlen = rows;
  c.request.origin = origin;
  c.cycles = window;
  return c;
}

TEST(SploopSchedule, FireEdgeCases) {
  // Launches at 1, 3, 5: at cycle 5 they issue rows 4, 2, 0, the earlier launch first.
  EXPECT_EQ(fire_slots_at(fire(2, 0, 7, 5), 5), (Rows{4, 2, 0}));
  // fire_end excludes a launch at it.
  EXPECT_EQ(fire_slots_at(fire(2, 0, 5, 5), 5), (Rows{4, 2}));
  // fire_start 0xFFFFFFFF: the first launch is at 2^32, after every u32 cycle (32-bit arithmetic
  // put it at 0 and issued row 3 at cycle 3).
  EXPECT_EQ(fire_slots_at(fire(1, 0xFFFFFFFFu, 0xFFFFFFFFu, 5), 3), Rows{});
  // A fire reaching the top of the time range: its launches run from 0xFFFFFF01 every 14 cycles
  // up to 0xFFFFFFFD. In 32 bits the next one, 0xFFFFFF01 + 19 x 14, wrapped to 0xB, still
  // below fire_end, and went on issuing rows (row 2 at cycle 13).
  EXPECT_EQ(fire_slots_at(fire(14, 0xFFFFFF00u, 0xFFFFFFFFu, 8), 13), Rows{});
  EXPECT_EQ(fire_slots_at(fire(14, 0xFFFFFF00u, 0xFFFFFFFFu, 8), 0xFFFFFFFEu), (Rows{1}));
  // ii 0 takes the first launch alone (the loop of the definition would never end).
  EXPECT_EQ(fire_slots_at(fire(0, 0, 7, 5), 3), (Rows{2}));
}

TEST(SploopSchedule, ParkEdgeCases) {
  SpLoopPark p = park(2, 6, 100, 10);
  p.descriptor.last_launch = 104;
  p.descriptor.run_len = 3;  // 100, 102, 104
  // At or past the park's span nothing issues.
  EXPECT_EQ(park_slots_at(p, 10), Rows{});
  EXPECT_EQ(park_slots_at(p, 0xFFFFFFFFu), Rows{});
  EXPECT_EQ(park_slots_at(p, 4), (Rows{4, 2, 0}));

  // Run A counted from 0xFFFFFF00 with 100 launches of ii 14: 32-bit launch times k x ii wrapped
  // into the small times (launch 19 at 0xA) and issued row 2 at cycle 12 of a park at origin 0.
  SpLoopPark a = park(14, 8, 0, 1000);
  a.descriptor.first_active = 0xFFFFFF00u;
  a.descriptor.before_run = 100;
  EXPECT_EQ(park_slots_at(a, 12), Rows{});
  // Near 2^32 itself the run is found: t = 0xFFFFFF00 + 3.
  SpLoopPark a2 = a;
  a2.descriptor.t = 0xFFFFFF00u;
  EXPECT_EQ(park_slots_at(a2, 3), (Rows{3}));
  // ... and past it: the launch at 0xFFFFFF00 + 19 x 14 = 2^32 + 10 issues row 1 at t = 2^32 + 11.
  EXPECT_EQ(park_slots_at(a2, 0x100 + 11), (Rows{1}));

  // Run B ending at 5 with 4 launches of ii 3 reaches back before time 0 (at -4); nothing is
  // moved: the launches at 2 and 5 issue rows 3 and 0 at time 5.
  SpLoopPark b = park(3, 4, 0, 20);
  b.descriptor.last_launch = 5;
  b.descriptor.run_len = 4;
  EXPECT_EQ(park_slots_at(b, 5), (Rows{3, 0}));
}

TEST(SploopSchedule, CruiseEdgeCases) {
  // Mode 4 opens the extra run: from 10, ii 4, over a window ending at 30 it needs 5 launches
  // (10, 14, 18, 22, 26).
  SpLoopCruise c = cruise(4, 3, 0, 30);
  c.request.mode = CruiseRequest::kLaunching;
  c.request.extra_first = 10;
  c.request.launch_budget = 5;
  EXPECT_EQ(extra_launches(c.request, c.cycles), 5u);
  EXPECT_EQ(cruise_slots_at(c, 28), (Rows{2}));
  // A budget short of what the run needs leaves no extra run at all.
  c.request.launch_budget = 4;
  EXPECT_EQ(extra_launches(c.request, c.cycles), 0u);
  EXPECT_EQ(cruise_slots_at(c, 28), Rows{});
  // Other modes never open it.
  c.request.launch_budget = 100;
  for (uint8_t mode : {0, 1, 2, 3, 5}) {
    c.request.mode = mode;
    EXPECT_EQ(extra_launches(c.request, c.cycles), 0u) << int(mode);
  }

  // The last run of 5 launches ending at 10 with ii 4 starts at -6. Clamping its start to 0
  // used to shift the whole run (launches 0 .. 16); it stays ending at 10.
  SpLoopCruise last = cruise(4, 3, 0, 20);
  last.request.last_time = 10;
  last.request.last_count = 5;
  EXPECT_EQ(cruise_slots_at(last, 10), (Rows{0}));
  EXPECT_EQ(cruise_slots_at(last, 12), (Rows{2}));
  EXPECT_EQ(cruise_slots_at(last, 16), Rows{});

  // An origin near 2^32: cycle 0x11 is loop time 2^32 + 1, where the stop run's launches at
  // 0xFFFFFFFE, 0xFFFFFFFF and 2^32 issue rows 3, 2, 1 (32-bit time saw t = 1 and the third
  // launch wrapped to 0: row 1 alone).
  SpLoopCruise high = cruise(1, 4, 0xFFFFFFF0u, 64);
  high.request.stop_first = 0xFFFFFFFEu;
  high.request.stop_count = 3;
  EXPECT_EQ(cruise_slots_at(high, 0x11), (Rows{3, 2, 1}));
  EXPECT_EQ(cruise_slots_at(high, 0x20), Rows{});
}

TEST(SploopSchedule, SlotTotals) {
  // A walk with a single launch (the fetched one) replays nothing.
  SpLoopWalk one{body_of({{3, 0}, {2, 0}, {1, 0}}), 1, 1};
  EXPECT_EQ(walk_slot_count(one), 0u);
  // Launch 1 replays rows 0..1, launch 2 row 0: masked slots are not counted.
  SpLoopWalk w{body_of({{3, 5}, {2, 1}, {1, 4}}), 1, 3};
  EXPECT_EQ(walk_slot_count(w), (3u + 2u) + 3u);
  // Launches beyond the body add nothing, however many.
  w.launches = 0xFFFFFFFFu;
  EXPECT_EQ(walk_slot_count(w), (3u + 2u) + 3u);

  // A cruise over a stop run of 2^32 - 1 launches of ii 1 and a window of 2^32 - 1 cycles from
  // origin 0, body of 4 rows with one live slot each: launch s issues min(4, window - s) slots.
  SpLoopCruise c = cruise(1, 4, 0, 0xFFFFFFFFu);
  c.request.stop_first = 0;
  c.request.stop_count = 0xFFFFFFFFu;
  const uint64_t window = 0xFFFFFFFFu;
  EXPECT_EQ(cruise_slot_count(c), (window - 3) * 4 + 3 + 2 + 1);
  // Masked slots do not count in the cruise either.
  SpLoopCruise m = cruise(2, 2, 0, 10);
  m.body = body_of({{1, 3}, {2, 2}});
  m.request.stop_first = 0;
  m.request.stop_count = 2;  // launches 0 and 2, both whole inside the window
  EXPECT_EQ(cruise_slot_count(m), 2u * 3u);
}

}  // namespace
}  // namespace quimbo::translate
