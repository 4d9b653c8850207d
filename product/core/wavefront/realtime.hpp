// Placing and prioritising the stage threads: physical cores as affinity masks, pinning a
// stage thread to a core, and asking for real-time scheduling. Nothing here fails: a refused
// request leaves the thread as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quimbo::core {

// One mask per physical core (bit i = logical processor i, processors 64 and up are left
// out), in the order of each core's lowest processor; empty when the topology cannot be read.
// Cores are grouped by the thread-sibling lists under `sysfs_cpu` and limited to the
// processors this process may run on.
std::vector<std::uint64_t> list_core_affinity_masks(
    const std::filesystem::path& sysfs_cpu = "/sys/devices/system/cpu");

// The same grouping over an explicit set of allowed processors (a test needs no real machine).
std::vector<std::uint64_t> list_core_affinity_masks(const std::filesystem::path& sysfs_cpu,
                                                    std::uint64_t allowed);

// The core mask stage k of K is pinned to: the mask at k mod cores when 1 <= cores <= K and the
// mask is not 0; nothing otherwise (more cores than stages leave the threads free).
std::optional<std::uint64_t> stage_core_mask(const std::vector<std::uint64_t>& cores,
                                             std::uint32_t k, std::uint32_t stage_count);

// Pins the calling thread for stage k of K, once per thread.
void pin_to_core(std::uint32_t k, std::uint32_t stage_count);

// Asks for SCHED_FIFO on the calling thread, else for the highest nice priority; once it
// succeeded further calls do nothing.
void promote_thread_pro_audio();

// The calling thread's flags.
bool thread_pinned();
bool thread_promoted();

// The number of logical processors this process may run on, at least 1.
unsigned logical_processor_count();

}  // namespace quimbo::core
