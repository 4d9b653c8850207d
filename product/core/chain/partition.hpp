// Splitting a chain's slots into contiguous stages by their cost weights.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quimbo::core {

// K = min(max(slots, 1), processors), a processor count of 0 counting as 1.
std::size_t chain_stage_count(std::size_t slots, unsigned processors);

// The number of slots of each stage, in stage order. With at least as many stages as slots,
// one slot per stage (none for no slots). Otherwise exactly `stages` contiguous stages that
// minimise the largest stage cost; a weight that is not positive (a NaN included) costs
// nothing, and among equally good splits the later stages take more slots.
std::vector<std::size_t> partition_stages(std::span<const double> weights, std::size_t stages);

}  // namespace quimbo::core
