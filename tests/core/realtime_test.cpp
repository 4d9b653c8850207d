#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/wavefront/realtime.hpp"

namespace quimbo::core {
namespace {

namespace fs = std::filesystem;

// A fake /sys/devices/system/cpu: `online`, and per processor its thread-sibling list.
struct FakeSysfs {
  fs::path root;
  explicit FakeSysfs(const std::string& name, const std::string& online,
                     const std::vector<std::string>& siblings) {
    root = fs::temp_directory_path() / ("quimbo-sysfs-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream(root / "online") << online << "\n";
    for (std::size_t c = 0; c < siblings.size(); ++c) {
      const fs::path dir = root / ("cpu" + std::to_string(c)) / "topology";
      fs::create_directories(dir);
      if (!siblings[c].empty()) std::ofstream(dir / "thread_siblings_list") << siblings[c] << "\n";
    }
  }
  ~FakeSysfs() { fs::remove_all(root); }
};

TEST(Realtime, PhysicalCoresFromTopology) {
  // Four cores of two threads each, siblings numbered n and n + 4.
  FakeSysfs smt("smt", "0-7", {"0,4", "1,5", "2,6", "3,7", "0,4", "1,5", "2,6", "3,7"});
  EXPECT_EQ(list_core_affinity_masks(smt.root, ~0ull),
            (std::vector<std::uint64_t>{0x11, 0x22, 0x44, 0x88}));
  // Limited to the processors the process may use; a core with none left is not listed.
  EXPECT_EQ(list_core_affinity_masks(smt.root, 0x0F), (std::vector<std::uint64_t>{0x1, 0x2, 0x4, 0x8}));
  EXPECT_EQ(list_core_affinity_masks(smt.root, 0x03), (std::vector<std::uint64_t>{0x1, 0x2}));

  FakeSysfs plain("plain", "0-1", {"0", "1"});
  EXPECT_EQ(list_core_affinity_masks(plain.root, ~0ull), (std::vector<std::uint64_t>{0x1, 0x2}));
  FakeSysfs broken("broken", "0-1", {"0", ""});
  EXPECT_TRUE(list_core_affinity_masks(broken.root, ~0ull).empty());
  EXPECT_TRUE(list_core_affinity_masks(fs::path("/nonexistent/cpu"), ~0ull).empty());
}

TEST(Realtime, StageCoreChoice) {
  const std::vector<std::uint64_t> four = {0x11, 0x22, 0x44, 0x88};
  EXPECT_FALSE(stage_core_mask(four, 0, 3));  // more cores than stages: threads stay free
  // 4 cores, K = 6: stages 0 and 4 share core 0.
  const std::uint64_t expect[] = {0x11, 0x22, 0x44, 0x88, 0x11};
  for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(stage_core_mask(four, k, 6), expect[k]) << k;
  for (std::uint32_t k = 0; k < 6; ++k) EXPECT_EQ(stage_core_mask({0x3}, k, 6), 0x3u);  // one core
  EXPECT_FALSE(stage_core_mask({}, 0, 6));
  EXPECT_FALSE(stage_core_mask({0x0, 0x2}, 0, 6));
}

// On this machine, whatever it allows: pinning and promotion never fail, happen at most once
// per thread, and a new thread starts with both flags clear.
TEST(Realtime, BestEffortOnThisMachine) {
  std::thread t([] {
    EXPECT_FALSE(thread_pinned());
    EXPECT_FALSE(thread_promoted());
    pin_to_core(0, 64);
    const bool pinned = thread_pinned();
    pin_to_core(1, 64);
    EXPECT_EQ(thread_pinned(), pinned);
    promote_thread_pro_audio();
    const bool promoted = thread_promoted();
    promote_thread_pro_audio();
    EXPECT_EQ(thread_promoted(), promoted);
    if (pinned) {
      cpu_set_t set;
      ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
      EXPECT_GE(CPU_COUNT(&set), 1);
    }
  });
  t.join();
  EXPECT_GE(logical_processor_count(), 1u);
}

}  // namespace
}  // namespace quimbo::core
