/*
 * Checks how a chain's slots are cut into stages: chain_stage_count picks the number of stages,
 * and partition_stages returns the size of each consecutive run in slot order. A sweep compares
 * the heaviest stage with the best that an exhaustive search finds. That search proves only the
 * cost, so the choice between equally good splits is held by the fixed examples alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "core/chain/partition.hpp"

namespace quimbo::core {
namespace {

using Sizes = std::vector<std::size_t>;

// On a tie the earlier stages get fewer slots: three equal weights in two stages could be 1+2 or
// 2+1, both with a heaviest stage of 2, and 1+2 is expected. Asking for more stages than slots
// gives one slot per stage.
TEST(Partition, ExamplesAndTieBreaks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> weights;
    std::size_t stages;
    Sizes sizes;
  } const cases[] = {
      {{1, 1, 1}, 2, {1, 2}},
      {{1, 1, 1, 1}, 2, {2, 2}},
      {{2, 1, 1}, 2, {1, 2}},
      {{1, 1, 1, 1, 1, 1}, 4, {1, 1, 2, 2}},
      {{1, 1, 1, 1, 1, 1}, 1, {6}},
      {{5, 1, 1, 1, 1, 1}, 2, {1, 5}},
      {{1, 1, 1, 1, 1, 5}, 2, {5, 1}},
      {{3, -2, nan, 3}, 2, {1, 3}},  // negative and NaN weights are free
      {{1, 2, 3}, 3, {1, 1, 1}},     // as many stages as slots
      {{1, 2}, 5, {1, 1}},
      {{}, 1, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(partition_stages(c.weights, c.stages), c.sizes)
        << c.weights.size() << " slots in " << c.stages;
}

// The smaller of slots and processors, but at least 1 even when either is zero.
TEST(Partition, StageCount) {
  EXPECT_EQ(chain_stage_count(0, 8), 1u);
  EXPECT_EQ(chain_stage_count(6, 0), 1u);
  EXPECT_EQ(chain_stage_count(6, 4), 4u);
  EXPECT_EQ(chain_stage_count(3, 8), 3u);
}

double largest_stage(const std::vector<double>& w, const Sizes& sizes) {
  double worst = 0, cost = 0;
  std::size_t i = 0;
  for (std::size_t s : sizes) {
    cost = 0;
    // The index runs on from one run to the next. NaN > 0 is false, so NaN counts as zero, like a
    // negative weight.
    for (std::size_t e = i + s; i < e; ++i) cost += w[i] > 0 ? w[i] : 0;
    worst = std::max(worst, cost);
  }
  return worst;
}

// Every split of n slots into exactly k non-empty runs, the best largest stage cost.
double brute_best(const std::vector<double>& w, std::size_t k) {
  // Stays infinite if no split exists, so k must lie between 1 and the number of slots.
  double best = std::numeric_limits<double>::infinity();
  Sizes sizes;
  std::function<void(std::size_t)> go = [&](std::size_t left) {
    // With k - 1 runs chosen, the last one must take all that is left.
    if (sizes.size() == k - 1) {
      if (left == 0) return;
      sizes.push_back(left);
      best = std::min(best, largest_stage(w, sizes));
      sizes.pop_back();
      return;
    }
    // Stopping below left keeps at least one slot for the runs still to come. Three slots in two
    // runs give 1+2, then 2+1.
    for (std::size_t s = 1; s < left; ++s) {
      sizes.push_back(s);
      go(left - s);
      sizes.pop_back();
    }
  };
  go(w.size());
  return best;
}

// Chains of 1 to 6 slots on machines of 1 to 8 processors: K stages of contiguous, non-empty
// runs covering every slot, whose heaviest stage is as light as any split can make it.
TEST(Partition, OneToSixSlotsOnOneToEightProcessors) {
  const std::vector<std::vector<double>> weight_sets = {
      {1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}, {0.3, 2.5, 0.7, 1.1, 4.0, 0.2},
      {1, 0, 0, 1, 0, 1}};
  for (const auto& all : weight_sets) {
    for (std::size_t n = 1; n <= 6; ++n) {
      const std::vector<double> w(all.begin(), all.begin() + static_cast<long>(n));
      for (unsigned p = 1; p <= 8; ++p) {
        const std::size_t k = chain_stage_count(n, p);
        ASSERT_EQ(k, std::min<std::size_t>(n, p));
        const Sizes sizes = partition_stages(w, k);
        ASSERT_EQ(sizes.size(), k) << n << " slots, " << p << " processors";
        std::size_t total = 0;
        for (std::size_t s : sizes) {
          EXPECT_GE(s, 1u);
          total += s;
        }
        EXPECT_EQ(total, n);
        // Different splits may add the same weights in another order, so the costs are compared
        // with a small tolerance for rounding.
        EXPECT_DOUBLE_EQ(largest_stage(w, sizes), brute_best(w, k))
            << n << " slots, " << p << " processors";
      }
    }
  }
}

}  // namespace
}  // namespace quimbo::core
