// The cache across processes: a writer killed at a random moment, two writers sharing one
// folder and compacting at once, compaction beside a live writer, and the folder cap beside a
// pair in creation. The writers are
// translate_cache_child processes, spawned without a shell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <utime.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "cache_fixture.hpp"
#include "translate/cache/pack_files.hpp"

extern char** environ;

namespace {

using namespace quimbo::test;

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  FILE* out = nullptr;  // its standard output
  std::string line() {
    char buf[64];
    if (!out || !std::fgets(buf, sizeof buf, out)) return {};
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int wait() {
    if (in >= 0) ::close(in), in = -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) std::fclose(out), out = nullptr;
    return status;
  }
};

Child spawn(const fs::path& root, uint32_t first, uint32_t count, const char* mode, std::size_t code) {
  int to[2], from[2];
  EXPECT_EQ(::pipe(to), 0);
  EXPECT_EQ(::pipe(from), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  posix_spawn_file_actions_addclose(&fa, to[1]);
  posix_spawn_file_actions_addclose(&fa, from[0]);
  const std::string args[] = {CACHE_CHILD_PATH, root.string(), std::to_string(first), std::to_string(count), mode,
                              std::to_string(code)};
  char* argv[7];
  for (int i = 0; i < 6; ++i) argv[i] = const_cast<char*>(args[i].c_str());
  argv[6] = nullptr;
  Child c;
  EXPECT_EQ(::posix_spawn(&c.pid, CACHE_CHILD_PATH, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(to[0]);
  ::close(from[1]);
  c.in = to[1];
  c.out = ::fdopen(from[0], "r");
  return c;
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// How many of the keys first .. first + n - 1 a fresh cache finds, each checked whole.
uint32_t found(const fs::path& root, uint32_t first, uint32_t n, std::size_t code) {
  auto cache = cache_over(root);
  uint32_t hits = 0;
  for (uint32_t i = first; i < first + n; ++i) {
    auto e = cache->lookup(key_of(i));
    if (e) {
      EXPECT_EQ(*e, sample_entry(i, code)) << i;
      ++hits;
    }
  }
  return hits;
}

TEST(NativeCacheProcesses, AWriterKilledAtARandomMomentLosesOnlyTheEntryInFlight) {
  ScratchRoot s;
  constexpr std::size_t kCode = 256 * 1024;  // long writes, so kills often land inside one
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<std::pair<uint32_t, int64_t>> rounds;  // first key, last key reported on disk
  for (uint32_t round = 0; round < 6; ++round) {
    const uint32_t first = round * 100000;
    Child c = spawn(s.root, first, 5000, "plain", kCode);
    const int lines = std::uniform_int_distribution<int>(0, 12)(rng);
    int64_t last = int64_t(first) - 1;  // none reported yet
    for (int i = 0; i < lines; ++i) {
      std::string l = c.line();
      if (l.empty()) break;
      last = std::stoll(l);
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
    ::kill(c.pid, SIGKILL);
    for (std::string l; !(l = c.line()).empty();) last = std::stoll(l);
    const int status = c.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    rounds.push_back({first, last});
  }
  for (const auto& [first, last] : rounds) {
    const uint32_t done = static_cast<uint32_t>(last - int64_t(first) + 1);
    const uint32_t hits = found(s.root, first, done + 1, kCode);
    EXPECT_GE(hits, done) << "from " << first << ": every entry reported on disk is found";
    EXPECT_LE(hits, done + 1);
    EXPECT_EQ(found(s.root, first, done, kCode), done);
  }
}

TEST(NativeCacheProcesses, TwoWritersShareAFolderAndCompactAtOnce) {
  ScratchRoot s;
  for (uint32_t p = 0; p < 9; ++p) {
    auto w = qt::create_pack_files(s.pack_dir());
    ASSERT_TRUE(w);
    for (uint32_t i = 0; i < 30; ++i) {
      const uint32_t k = 1000000 + p * 100 + i;
      qt::append_native_entry(*w, key_of(k), *qt::serialise_native_entry(key_of(k), sample_entry(k)));
    }
  }
  Child a = spawn(s.root, 0, 200, "prune", 64);
  Child b = spawn(s.root, 10000, 200, "prune", 64);
  EXPECT_TRUE(exited_ok(a.wait()));
  EXPECT_TRUE(exited_ok(b.wait()));
  EXPECT_EQ(found(s.root, 0, 200, 64), 200u);
  EXPECT_EQ(found(s.root, 10000, 200, 64), 200u);
  for (uint32_t p = 0; p < 9; ++p) EXPECT_EQ(found(s.root, 1000000 + p * 100, 30, 64), 30u) << "pair " << p;
  // The old pairs are gone: what is left are the writers' own and the compacted ones.
  EXPECT_LE(qt::list_pack_indexes(s.pack_dir()).size(), 4u);
}

TEST(NativeCacheProcesses, CompactionSparesAWriterThatIsStillRunning) {
  ScratchRoot s;
  for (uint32_t p = 0; p < 8; ++p) {
    auto w = qt::create_pack_files(s.pack_dir());
    ASSERT_TRUE(w);
    const uint32_t k = 5000 + p;
    qt::append_native_entry(*w, key_of(k), *qt::serialise_native_entry(key_of(k), sample_entry(k)));
  }
  Child c = spawn(s.root, 0, 20, "hold", 64);
  std::string l;
  while (!(l = c.line()).empty() && l != "ready") {
  }
  ASSERT_EQ(l, "ready");
  auto cache = cache_over(s.root);
  cache->prune();
  EXPECT_TRUE(cache->counters().compacted);
  const std::string child_stem = std::to_string(c.pid) + "-";
  bool child_pair = false;
  for (const auto& p : qt::list_pack_indexes(s.pack_dir()))
    child_pair |= p.filename().string().starts_with(child_stem);
  EXPECT_TRUE(child_pair);
  EXPECT_TRUE(exited_ok(c.wait()));
  EXPECT_EQ(found(s.root, 0, 40, 64), 40u);
  EXPECT_EQ(found(s.root, 5000, 8, 64), 8u);
}

// A pair another process has just created exclusively but not yet locked (its index still
// empty, its header not written) is not a dead pair: a folder cap in another process leaves it,
// while it still drops finished pairs and an empty index left long ago.
TEST(NativeCacheProcesses, TheFolderCapSparesAPairInCreation) {
  ScratchRoot s;
  const fs::path dir = s.pack_dir();
  fs::create_directories(dir);
  auto made = [&](const std::string& stem) {
    for (const char* ext : {".pack", ".idx"}) {
      const int fd = ::open((dir / (stem + ext)).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0);
      ::close(fd);
    }
    return dir / (stem + ".idx");
  };
  const fs::path creating = made("7-00000001-0");
  const fs::path abandoned = made("7-00000002-0");
  const time_t long_ago = ::time(nullptr) - 3600;
  const utimbuf times{long_ago, long_ago};
  ASSERT_EQ(::utime(abandoned.c_str(), &times), 0);
  fs::path finished;
  {
    auto w = qt::create_pack_files(dir);
    ASSERT_TRUE(w);
    qt::append_native_entry(*w, key_of(1), *qt::serialise_native_entry(key_of(1), sample_entry(1)));
    finished = w->idx_path;
  }
  Child c = spawn(s.root, 0, 0, "cap", 64);
  EXPECT_TRUE(exited_ok(c.wait()));
  EXPECT_TRUE(fs::exists(creating));
  EXPECT_TRUE(fs::exists(qt::pack_path_of(creating)));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(finished));
  EXPECT_FALSE(fs::exists(qt::pack_path_of(finished)));
}

}  // namespace
