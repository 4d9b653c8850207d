#include "core/chain/partition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quimbo::core {

std::size_t chain_stage_count(std::size_t slots, unsigned processors) {
  return std::min<std::size_t>(std::max<std::size_t>(slots, 1), std::max(processors, 1u));
}

std::vector<std::size_t> partition_stages(std::span<const double> weights, std::size_t stages) {
  const std::size_t n = weights.size();
  if (stages >= n) return std::vector<std::size_t>(n, 1);
  const std::size_t k_max = std::max<std::size_t>(stages, 1);

  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    prefix[i + 1] = prefix[i] + (weights[i] > 0.0 ? weights[i] : 0.0);

  // best[s][i]: the smallest largest-stage cost of the first i slots in s stages; cut[s][i]:
  // where the last of those s stages begins.
  const double inf = std::numeric_limits<double>::infinity();
  const std::size_t cols = n + 1;
  std::vector<double> best((k_max + 1) * cols, inf);
  std::vector<std::size_t> cut((k_max + 1) * cols, 0);
  best[0] = 0.0;
  for (std::size_t s = 1; s <= k_max; ++s) {
    for (std::size_t i = s; i <= n; ++i) {
      for (std::size_t j = s - 1; j < i; ++j) {
        const double a = best[(s - 1) * cols + j];
        const double b = prefix[i] - prefix[j];
        // The larger of the two, where a NaN loses to the number.
        const double cand = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
        if (cand < best[s * cols + i]) {
          best[s * cols + i] = cand;
          cut[s * cols + i] = j;
        }
      }
    }
  }

  std::vector<std::size_t> sizes(k_max, 0);
  std::size_t i = n;
  for (std::size_t s = k_max; s >= 1; --s) {
    const std::size_t j = cut[s * cols + i];
    sizes[s - 1] = i - j;
    i = j;
  }
  return sizes;
}

}  // namespace quimbo::core
