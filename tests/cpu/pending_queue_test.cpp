// The bucketed queue of writes in flight against the plain issue-ordered list it replaces: the
// same writes committed in the same order, the same view, through overflowing buckets, writes
// whose cycle has passed, edits through the view and copies.
#include "cpu/state/pending_queue.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quimbo::cpu {
namespace {

// The reference: one list in issue order, scanned whole at every commit.
struct Plain {
  std::vector<PendingWrite> q;
  std::vector<PendingWrite> commit(uint64_t c) {
    std::vector<PendingWrite> done, keep;
    for (const PendingWrite& w : q) (w.due == c ? done : keep).push_back(w);
    q = keep;
    return done;
  }
};

std::vector<PendingWrite> commit(PendingQueue& q, uint64_t c) {
  std::vector<PendingWrite> done;
  q.commit(c, [&](unsigned slot, uint32_t value, uint8_t reg, uint8_t side) {
    EXPECT_EQ(slot, reg_index(side, reg));
    done.push_back(PendingWrite{c, 0, value, reg, side});
  });
  return done;
}

std::vector<PendingWrite> due_only(std::vector<PendingWrite> w) {
  for (PendingWrite& x : w) x.issued = 0;
  return w;
}

TEST(PendingQueue, MatchesTheIssueOrderedListCycleByCycle) {
  struct Case {
    const char* name;
    unsigned max_per_cycle;  // writes queued per cycle: 0..max
    unsigned max_latency;    // 1..max; above the bucket count some share a bucket with nearer ones
    bool stale;              // also writes due in the past, which never commit
    bool edits;              // reads and edits through the view between cycles
  };
  const Case cases[] = {
      {"a light load", 2, 5, false, false},
      {"overflowing buckets", 12, 2, false, false},
      {"latencies past the bucket count", 4, 40, false, false},
      {"writes due in the past", 3, 6, true, false},
      {"edits through the view", 6, 20, true, true},
  };
  for (const Case& k : cases) {
    std::mt19937 rng(7);
    PendingQueue q;
    Plain ref;
    uint64_t seen = 0;
    for (uint64_t c = 100; c < 3000; ++c) {
      const std::vector<PendingWrite> got = commit(q, c);
      const std::vector<PendingWrite> want = ref.commit(c);
      ASSERT_EQ(got.size(), want.size()) << k.name << " cycle " << c;
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i].value, want[i].value) << k.name << " cycle " << c << " write " << i;
      seen += got.size();
      const unsigned n = rng() % (k.max_per_cycle + 1);
      for (unsigned i = 0; i < n; ++i) {
        uint64_t due = c + 1 + rng() % k.max_latency;
        if (k.stale && rng() % 16 == 0) due = c - 1 - rng() % 20;
        const PendingWrite w{due, c, uint32_t(rng()), uint8_t(rng() % 4), uint8_t(rng() % 2)};
        q.push_back(w);
        ref.q.push_back(w);
      }
      if (k.edits && rng() % 8 == 0) {
        for (PendingWrite& w : q) w.value ^= 1;
        for (PendingWrite& w : ref.q) w.value ^= 1;
        if (!q.empty() && rng() % 2) {
          q.erase(q.begin(), q.begin() + 1);
          ref.q.erase(ref.q.begin());
        }
      }
      ASSERT_EQ(q.size(), ref.q.size()) << k.name << " cycle " << c;
      if (c % 37 == 0) {
        ASSERT_EQ(q, ref.q) << k.name << " cycle " << c;
        const PendingQueue copy = q;
        ASSERT_EQ(copy, ref.q) << k.name << " cycle " << c;
        for (uint64_t d = c + 1; d < c + 4; ++d) {
          std::vector<PendingWrite> visited, expected;
          q.for_each_due(d, [&](const PendingWrite& w) { visited.push_back(w); });
          for (const PendingWrite& w : ref.q)
            if (w.due == d) expected.push_back(w);
          ASSERT_EQ(visited, expected) << k.name << " cycle " << c << " due " << d;
        }
      }
    }
    EXPECT_GT(seen, 1000u) << k.name;
    EXPECT_EQ(due_only(q), due_only(ref.q)) << k.name;
  }
}

TEST(PendingQueue, AssignmentsClearAndMovesKeepIssueOrder) {
  PendingQueue q = {{5, 1, 10, 3, 0}, {4, 2, 11, 2, 1}, {5, 3, 12, 3, 0}};
  q.push_back({4, 3, 13, 2, 1});
  EXPECT_EQ(q.size(), 4u);
  const std::vector<PendingWrite> at4 = commit(q, 4);
  ASSERT_EQ(at4.size(), 2u);
  EXPECT_EQ(at4[0].value, 11u);  // issue order: the later write to B2 lands last
  EXPECT_EQ(at4[1].value, 13u);
  const std::vector<PendingWrite> rest = q;
  EXPECT_EQ(rest, (std::vector<PendingWrite>{{5, 1, 10, 3, 0}, {5, 3, 12, 3, 0}}));
  PendingQueue moved = std::move(q);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(moved, rest);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(commit(moved, 5).empty());
  moved = rest;
  EXPECT_EQ(commit(moved, 5).size(), 2u);
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace quimbo::cpu
