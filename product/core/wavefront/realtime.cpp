/*
 * Groups logical processors into one bit mask per physical core from sysfs text, then uses the
 * masks to place the calling thread, and separately raises its scheduling priority. When pinning,
 * the sibling lists are narrowed to the allowed processors, one mask is picked for the stage, and
 * the kernel is asked to apply it. Two thread-local flags record success, so a refused request is
 * tried again on the next call and a granted one is not repeated.
 */
#include "core/wavefront/realtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <system_error>

namespace quimbo::core {
namespace {

thread_local bool t_pinned = false;
thread_local bool t_promoted = false;

// Parses a sysfs cpu list such as "0-3,8,10-11" into a mask of the processors below 64.
std::optional<std::uint64_t> parse_cpu_list(const std::string& text) {
  std::uint64_t mask = 0;
  std::size_t pos = 0;
  bool any = false;
  auto number = [&](unsigned long& out) {
    std::size_t start = pos;
    out = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      out = out * 10 + static_cast<unsigned long>(text[pos] - '0');
      // Stops a long digit string before it can overflow; the whole list is then rejected.
      if (out > 1'000'000) return false;
      ++pos;
    }
    return pos > start;
  };
  while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) {
    unsigned long lo = 0, hi = 0;
    if (!number(lo)) return std::nullopt;
    hi = lo;
    if (pos < text.size() && text[pos] == '-') {
      ++pos;
      if (!number(hi) || hi < lo) return std::nullopt;
    }
    // "0-3,8,10-11" sets 0xF, 0x100 and 0xC00, giving 0xD0F. Numbers from 64 up are parsed but set
    // no bit, so a list of only those yields mask 0 rather than nullopt.
    for (unsigned long c = lo; c <= hi && c < 64; ++c) mask |= std::uint64_t{1} << c;
    any = true;
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
  if (!any) return std::nullopt;
  return mask;
}

std::optional<std::string> read_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::uint64_t allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity cannot be read, all bits are set, so the later AND removes nothing.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return ~std::uint64_t{0};
  std::uint64_t mask = 0;
  for (int c = 0; c < 64; ++c)
    if (CPU_ISSET(c, &set)) mask |= std::uint64_t{1} << c;
  return mask;
}

}  // namespace

std::vector<std::uint64_t> list_core_affinity_masks(const std::filesystem::path& sysfs_cpu,
                                                    std::uint64_t allowed) {
  std::vector<std::uint64_t> cores;
  const auto online = read_line(sysfs_cpu / "online");
  if (!online) return cores;
  const auto online_mask = parse_cpu_list(*online);
  if (!online_mask) return cores;
  std::uint64_t seen = 0;
  for (int c = 0; c < 64; ++c) {
    const std::uint64_t bit = std::uint64_t{1} << c;
    // Siblings "0,4" read for processor 0 put 0x11 into seen, so processor 4 is skipped and the
    // core is listed once.
    if (!(*online_mask & bit) || (seen & bit)) continue;
    const auto dir = sysfs_cpu / ("cpu" + std::to_string(c)) / "topology";
    auto siblings = read_line(dir / "thread_siblings_list");
    if (!siblings) siblings = read_line(dir / "core_cpus_list");
    const auto mask = siblings ? parse_cpu_list(*siblings) : std::nullopt;
    if (!mask || !(*mask & bit)) return {};  // a topology we cannot read is no topology
    seen |= *mask;
    // A core with no allowed processor is dropped, not listed as 0. Siblings 0x11 with allowed
    // 0x0F leave 0x01.
    const std::uint64_t usable = *mask & allowed & *online_mask;
    if (usable != 0) cores.push_back(usable);
  }
  return cores;
}

std::vector<std::uint64_t> list_core_affinity_masks(const std::filesystem::path& sysfs_cpu) {
  return list_core_affinity_masks(sysfs_cpu, allowed_processors());
}

std::optional<std::uint64_t> stage_core_mask(const std::vector<std::uint64_t>& cores,
                                             std::uint32_t k, std::uint32_t stage_count) {
  // The empty check also keeps the modulo below from dividing by zero. With 3 cores and 4 stages,
  // stage 3 shares the mask of stage 0.
  if (cores.empty() || cores.size() > stage_count) return std::nullopt;
  const std::uint64_t mask = cores[k % cores.size()];
  if (mask == 0) return std::nullopt;
  return mask;
}

void pin_to_core(std::uint32_t k, std::uint32_t stage_count) {
  // The affinity query reports the calling thread's own mask, so after a pin a new list would hold
  // just the pinned core.
  if (t_pinned) return;
  const auto mask = stage_core_mask(list_core_affinity_masks(), k, stage_count);
  if (!mask) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < 64; ++c)
    if (*mask & (std::uint64_t{1} << c)) CPU_SET(c, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0) t_pinned = true;
}

void promote_thread_pro_audio() {
  if (t_promoted) return;
  sched_param param{};
  // Linux reports 99 as the FIFO maximum, which gives 49; an error result of -1 halves to 0 and is
  // raised to 1.
  param.sched_priority = std::max(1, sched_get_priority_max(SCHED_FIFO) / 2);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
    t_promoted = true;
    return;
  }
  // Without the real-time privilege, the highest nice level the system allows this thread.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20) == 0) t_promoted = true;
}

bool thread_pinned() { return t_pinned; }
bool thread_promoted() { return t_promoted; }

unsigned logical_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Reached when the affinity query fails or counts nothing; this counts online processors
  // regardless of affinity.
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace quimbo::core
