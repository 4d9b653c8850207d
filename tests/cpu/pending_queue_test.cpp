// The bucketed queue of writes in flight against the plain issue-ordered list it replaces: the
// same writes committed in the same order, the same view, through overflowing buckets, writes
// whose cycle has passed, edits through the view and copies; the flush and the unordered walk
// against the list sorted; copies and moves that allocate nothing.
#include "cpu/state/pending_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <utility>
#include <vector>

// Every allocation of this program goes through the operator new below, so a test can count the
// allocations of a stretch of code.
namespace {
std::atomic<uint64_t> g_allocations{0};
}
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The form that returns null instead of throwing (std::stable_sort's buffer) and the matching
// deletes, so that every allocation and release pairs malloc with free (the sanitizers check the
// pairing).
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
        std::vector<std::pair<uint64_t, PendingWrite>> walked;
        q.for_each_write([&](const PendingWrite& w, uint64_t o) { walked.emplace_back(o, w); });
        std::sort(walked.begin(), walked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        ASSERT_EQ(walked.size(), ref.q.size()) << k.name << " cycle " << c;
        for (std::size_t i = 0; i < walked.size(); ++i) {
          ASSERT_EQ(walked[i].second, ref.q[i]) << k.name << " cycle " << c << " write " << i;
          if (i > 0) {
            ASSERT_NE(walked[i].first, walked[i - 1].first) << k.name << " cycle " << c;
          }
        }
        // The flush of a copy: registers as a stable sort by due cycle leaves them.
        PendingQueue flushed = q;
        std::array<uint32_t, 64> regs{}, want{};
        regs.fill(7);
        want.fill(7);
        flushed.flush(regs);
        std::vector<PendingWrite> sorted = ref.q;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const PendingWrite& a, const PendingWrite& b) { return a.due < b.due; });
        for (const PendingWrite& w : sorted) want[w.slot()] = w.value;
        ASSERT_EQ(regs, want) << k.name << " cycle " << c;
        ASSERT_TRUE(flushed.empty()) << k.name << " cycle " << c;
        ASSERT_TRUE(commit(flushed, c + 1).empty()) << k.name << " cycle " << c;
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

// Every change of the contents moves the revision, reads do not; a queue assigned the contents
// it had before still has a revision of its own.
TEST(PendingQueue, RevisionMovesWithEveryChange) {
  PendingQueue q = {{5, 1, 10, 3, 0}, {4, 2, 11, 2, 1}};
  q.push_back({6, 3, 12, 4, 0});  // into buckets
  const struct {
    const char* what;
    void (*change)(PendingQueue&);
  } changes[] = {
      {"a queued write", [](PendingQueue& p) { p.queue(7, 3, 13, 5, 1); }},
      {"a commit that lands a write", [](PendingQueue& p) { p.commit(4, [](unsigned, uint32_t, uint8_t, uint8_t) {}); }},
      {"write access", [](PendingQueue& p) { p[0].value = 99; }},
      {"clearing", [](PendingQueue& p) { p.clear(); }},
      {"a flush", [](PendingQueue& p) {
         std::array<uint32_t, 64> regs{};
         p.flush(regs);
       }},
      {"assigning the same contents", [](PendingQueue& p) { p = PendingQueue(p); }},
  };
  for (const auto& c : changes) {
    PendingQueue p = q;
    const PendingQueue::Revision before = p.revision();
    (void)p.view();
    (void)p.size();
    p.for_each_write([](const PendingWrite&, uint64_t) {});
    EXPECT_EQ(p.revision(), before) << c.what << ": reads";
    c.change(p);
    EXPECT_NE(p.revision(), before) << c.what;
  }
  // A commit of a cycle nothing is due in changes nothing.
  PendingQueue p = q;
  const PendingQueue::Revision before = p.revision();
  p.commit(9, [](unsigned, uint32_t, uint8_t, uint8_t) {});
  EXPECT_EQ(p.revision(), before);
}

TEST(PendingQueue, CopiesAndMovesOfAGrownQueueAllocateNothing) {
  // Both forms: writes in buckets (queued) and in the view (assigned), each with an overflowing
  // bucket, so the overflow list is carried too.
  std::vector<PendingWrite> list;
  for (uint32_t i = 0; i < 12; ++i) list.push_back({20 + (i % 3) * 16, 10, 100 + i, uint8_t(i), uint8_t(i & 1)});
  for (const bool bucketed : {true, false}) {
    PendingQueue src;
    if (bucketed) {
      for (const PendingWrite& w : list) src.push_back(w);
    } else {
      src = list;
    }
    PendingQueue a, b;
    a = src;  // the targets grow once
    b = src;
    a = std::move(b);
    b = a;
    const uint64_t before = g_allocations.load();
    ASSERT_GT(before, 0u) << "the counting operator new is not in use";
    for (int round = 0; round < 4; ++round) {
      a = src;
      b = std::move(a);
      a = std::move(b);
      PendingQueue c(std::move(a));
      a = std::move(c);
    }
    EXPECT_EQ(g_allocations.load() - before, 0u) << (bucketed ? "bucketed" : "view");
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(a, list) << (bucketed ? "bucketed" : "view");
    EXPECT_EQ(src, list);
    // A copy that queues and commits before its view is read still gathers a fresh view.
    PendingQueue d = src;
    const PendingWrite late{21, 11, 999, 30, 1};
    d.push_back(late);
    std::vector<PendingWrite> with_late = list;
    with_late.push_back(late);
    EXPECT_EQ(d, with_late) << (bucketed ? "bucketed" : "view");
    PendingQueue e = src;
    e.push_back(late);
    EXPECT_EQ(commit(e, 21), (std::vector<PendingWrite>{{21, 0, 999, 30, 1}}));
    EXPECT_EQ(e, list) << (bucketed ? "bucketed" : "view");
    // The moved queue commits as the source would.
    for (uint64_t c = 20; c <= 52; c += 16) EXPECT_EQ(commit(a, c), commit(src, c)) << c;
    EXPECT_TRUE(a.empty());
  }
}

}  // namespace
}  // namespace quimbo::cpu
