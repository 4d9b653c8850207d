// The cache object: lookups through the own pair and the loaded packs, the writer's counts and
// its failures, compaction, the folder cap and the tidy step.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "cache_fixture.hpp"
#include "translate/cache/pack_files.hpp"

namespace {

using namespace quimbo::test;
using std::chrono::seconds;

// Writes a finished pair holding entries `first` .. `first + n - 1` (closed again: no lock).
fs::path finished_pair(const fs::path& dir, uint32_t first, uint32_t n) {
  auto w = qt::create_pack_files(dir);
  EXPECT_TRUE(w);
  for (uint32_t i = first; i < first + n; ++i)
    qt::append_native_entry(*w, key_of(i), *qt::serialise_native_entry(key_of(i), sample_entry(i)));
  return w->idx_path;
}

// Renames a pair, for a fixed path order.
fs::path renamed(const fs::path& idx, const std::string& stem) {
  const fs::path to = idx.parent_path() / (stem + ".idx");
  fs::rename(idx, to);
  fs::rename(qt::pack_path_of(idx), qt::pack_path_of(to));
  return to;
}

qt::NativeCacheOptions options(const std::function<void(qt::NativeCacheOptions&)>& set) {
  qt::NativeCacheOptions o;
  set(o);
  return o;
}

std::size_t pair_count(const fs::path& dir) { return qt::list_pack_indexes(dir).size(); }

TEST(NativeCache, StoredEntriesAreFoundInThisProcessAndTheNext) {
  ScratchRoot s;
  {
    auto cache = cache_over(s.root);
    EXPECT_FALSE(cache->lookup(key_of(1)));  // loads the (empty) folder before the pair exists
    for (uint32_t i = 0; i < 20; ++i) cache->store(key_of(i), sample_entry(i));
    ASSERT_TRUE(cache->flush(seconds(30)));
    auto c = cache->counters();
    EXPECT_EQ(c.sent, 20u);
    EXPECT_EQ(c.written, 20u);
    EXPECT_EQ(c.appended, 20u);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(cache->lookup(key_of(i)), sample_entry(i)) << i;
    EXPECT_FALSE(cache->lookup(key_of(99)));
  }
  auto next = cache_over(s.root);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(next->lookup(key_of(i)), sample_entry(i)) << i;
}

// Translating threads store and look up while another thread prunes: every store is counted,
// every stored entry is found afterwards (run under the thread sanitizer in the tsan build).
TEST(NativeCache, ThreadsStoreLookUpAndPruneAtOnce) {
  ScratchRoot s;
  for (uint32_t p = 0; p < 8; ++p) finished_pair(s.pack_dir(), 10000 + p * 10, 3);
  auto cache = cache_over(s.root);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = t * 100; i < t * 100 + 100; ++i) {
        cache->store(key_of(i), sample_entry(i));
        (void)cache->lookup(key_of(i > 0 ? i - 1 : 10000));
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) cache->prune();
  });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(cache->flush(seconds(30)));
  EXPECT_EQ(cache->counters().sent, 400u);
  EXPECT_EQ(cache->counters().written, 400u);
  for (uint32_t i = 0; i < 400; ++i) EXPECT_EQ(cache->lookup(key_of(i)), sample_entry(i)) << i;
  auto next = cache_over(s.root);
  for (uint32_t p = 0; p < 8; ++p) EXPECT_TRUE(next->lookup(key_of(10000 + p * 10))) << p;
}

TEST(NativeCache, WithoutARootNothingIsReadOrWritten) {
  qt::NativeCache cache(qt::NativeCacheOptions{});
  cache.store(key_of(1), sample_entry(1));
  ASSERT_TRUE(cache.flush(seconds(10)));
  auto c = cache.counters();
  EXPECT_EQ(c.sent, 1u);
  EXPECT_EQ(c.written, 1u);
  EXPECT_EQ(c.appended, 0u);
  EXPECT_FALSE(c.stores_off);
  EXPECT_FALSE(cache.lookup(key_of(1)));
  cache.prune();
}

// The pack folder cannot be made while "2" is a file: each entry is lost and retried with the
// next, until three failures in a row turn disk stores off; later stores are refused at once.
TEST(NativeCache, RepeatedWriteFailuresTurnStoresOff) {
  ScratchRoot s;
  write_file(s.root / "2", {1});
  auto cache = cache_over(s.root);
  cache->store(key_of(1), sample_entry(1));
  ASSERT_TRUE(cache->flush(seconds(10)));
  fs::remove(s.root / "2");
  cache->store(key_of(2), sample_entry(2));
  ASSERT_TRUE(cache->flush(seconds(10)));
  EXPECT_FALSE(cache->lookup(key_of(1))) << "lost";
  EXPECT_TRUE(cache->lookup(key_of(2))) << "the next entry made the pair";

  ScratchRoot t;
  write_file(t.root / "2", {1});
  auto stuck = cache_over(t.root);
  for (uint32_t i = 0; i < 5; ++i) {
    stuck->store(key_of(i), sample_entry(i));
    ASSERT_TRUE(stuck->flush(seconds(10)));
  }
  auto c = stuck->counters();
  EXPECT_TRUE(c.stores_off);
  EXPECT_EQ(c.sent, 3u);
  EXPECT_EQ(c.written, 3u);
  EXPECT_EQ(c.dropped, 2u);
}

TEST(NativeCache, AWriterThatCannotStartTurnsStoresOffAndPruningReturns) {
  ScratchRoot s;
  finished_pair(s.pack_dir(), 1, 1);
  auto cache = cache_over(s.root, options([](auto& o) { o.start_writer = false; }));
  cache->store(key_of(2), sample_entry(2));
  cache->prune();
  auto c = cache->counters();
  EXPECT_TRUE(c.stores_off);
  EXPECT_EQ(c.sent, 0u);
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_TRUE(cache->lookup(key_of(1))) << "lookups still work";
}

// The names of this process's threads, as the kernel keeps them (at most 15 characters).
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}

TEST(NativeCache, TheWriterThreadTakesItsShortName) {
  ScratchRoot s;
  auto cache = cache_over(s.root);
  cache->store(key_of(1), sample_entry(1));
  ASSERT_TRUE(cache->flush(seconds(10)));
  const auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "quimbo-ncache"), names.end());
}

// A message whose handling throws is still counted as handled, so a flush (and pruning, which
// flushes) returns; the writer goes on with the next message.
TEST(NativeCache, AThrowOnTheWriterStillCountsItsMessage) {
  ScratchRoot s;
  std::atomic<int> throws{0};
  qt::NativeCacheOptions o;
  o.root = [&]() -> std::optional<fs::path> { return s.root; };
  o.before_write = [&] {
    if (throws.fetch_add(1) < 2) throw std::runtime_error("disk gone");
  };
  qt::NativeCache cache(std::move(o));
  for (uint32_t i = 0; i < 3; ++i) cache.store(key_of(i), sample_entry(i));
  ASSERT_TRUE(cache.flush(seconds(10))) << "a message that threw was never counted";
  auto c = cache.counters();
  EXPECT_EQ(c.sent, 3u);
  EXPECT_EQ(c.written, 3u);
  EXPECT_EQ(c.appended, 1u);
  EXPECT_TRUE(cache.lookup(key_of(2)));
}

TEST(NativeCache, TheQueueIsCappedByBytes) {
  ScratchRoot s;
  auto cache = cache_over(s.root, options([](auto& o) { o.queue_cap_bytes = 100; }));
  cache->store(key_of(1), sample_entry(1));  // about 400 bytes: over the cap
  ASSERT_TRUE(cache->flush(seconds(10)));
  EXPECT_EQ(cache->counters().dropped, 1u);
  EXPECT_EQ(cache->counters().sent, 0u);
}

// The first source holding a key decides: own pair, then loaded packs in path order; a damaged
// copy there is a miss even if a later pack is sound, but an unreadable own copy falls through.
TEST(NativeCache, TheFirstSourceThatHoldsAKeyDecides) {
  ScratchRoot s;
  const fs::path a = renamed(finished_pair(s.pack_dir(), 1, 2), "a");  // keys 1, 2
  renamed(finished_pair(s.pack_dir(), 1, 3), "b");                     // keys 1, 2, 3
  // Damage key 1's entry in the first pair.
  auto pack = read_file(qt::pack_path_of(a));
  pack[20] ^= 1;
  write_file(qt::pack_path_of(a), pack);
  auto cache = cache_over(s.root);
  EXPECT_FALSE(cache->lookup(key_of(1)));
  EXPECT_TRUE(cache->lookup(key_of(2)));
  EXPECT_TRUE(cache->lookup(key_of(3)));
}

TEST(NativeCache, CompactionRunsOncePastEightPacksAndSparesLivePairs) {
  ScratchRoot s;
  const fs::path dir = s.pack_dir();
  for (uint32_t p = 0; p < 7; ++p) finished_pair(dir, p * 10, 5);
  {
    auto seven = cache_over(s.root);
    seven->prune();
    EXPECT_FALSE(seven->counters().compacted);
    EXPECT_EQ(pair_count(dir), 7u);
  }
  finished_pair(dir, 70, 5);
  finished_pair(dir, 70, 5);  // the same keys again
  auto live = qt::create_pack_files(dir);  // another process's pair, still open and locked
  ASSERT_TRUE(live);
  qt::append_native_entry(*live, key_of(500), *qt::serialise_native_entry(key_of(500), sample_entry(500)));
  {
    auto cache = cache_over(s.root);
    cache->store(key_of(900), sample_entry(900));
    cache->prune();
    EXPECT_TRUE(cache->counters().compacted);
    // Left: the live pair, this process's own pair and the new one.
    EXPECT_EQ(pair_count(dir), 3u);
    EXPECT_TRUE(fs::exists(live->idx_path));
    finished_pair(dir, 1000, 1);
    cache->prune();  // once per process, whatever the count
    EXPECT_EQ(pair_count(dir), 4u);
  }
  auto after = cache_over(s.root);
  for (uint32_t p = 0; p < 8; ++p)
    for (uint32_t i = p * 10; i < p * 10 + 5; ++i) EXPECT_EQ(after->lookup(key_of(i)), sample_entry(i)) << i;
  EXPECT_TRUE(after->lookup(key_of(500)));
  EXPECT_TRUE(after->lookup(key_of(900)));
}

// A key whose first copy is damaged keeps its sound later copy; a candidate that could not be
// read is kept; an old index of another format is removed, a young one kept (it may be one in
// creation).
TEST(NativeCache, CompactionKeepsEverySoundEntryAndDeletesOnlyWhatItCopied) {
  ScratchRoot s;
  const fs::path dir = s.pack_dir();
  const fs::path first = renamed(finished_pair(dir, 1, 3), "0");
  for (uint32_t p = 1; p < 8; ++p) finished_pair(dir, p == 1 ? 1 : p * 10, 3);
  auto pack = read_file(qt::pack_path_of(first));
  pack[20] ^= 1;  // key 1's first copy
  write_file(qt::pack_path_of(first), pack);
  write_file(dir / "old.idx", {'x'});
  write_file(dir / "old.pack", {});
  write_file(dir / "young.idx", {});
  const time_t hour_ago = ::time(nullptr) - 3600;
  utimbuf old_times{hour_ago, hour_ago};
  ::utime((dir / "old.idx").c_str(), &old_times);
  write_file(dir / "noread.idx", read_file(first));
  write_file(dir / "noread.pack", {});
  ::chmod((dir / "noread.idx").c_str(), 0);
  const bool root_reads_anything = ::access((dir / "noread.idx").c_str(), R_OK) == 0;

  auto cache = cache_over(s.root);
  cache->prune();
  ASSERT_TRUE(cache->counters().compacted);
  EXPECT_FALSE(fs::exists(dir / "old.idx"));
  EXPECT_FALSE(fs::exists(dir / "old.pack"));
  EXPECT_TRUE(fs::exists(dir / "young.idx"));
  if (!root_reads_anything) {
    EXPECT_TRUE(fs::exists(dir / "noread.idx"));
  }
  EXPECT_FALSE(fs::exists(first));
  auto after = cache_over(s.root);
  EXPECT_EQ(after->lookup(key_of(1)), sample_entry(1)) << "the sound second copy survives";
  for (uint32_t p = 2; p < 8; ++p) EXPECT_TRUE(after->lookup(key_of(p * 10))) << p;
}

TEST(NativeCache, TheFolderCapDropsTheOldestFinishedPairsFirst) {
  ScratchRoot s;
  const fs::path dir = s.pack_dir();
  std::vector<fs::path> pairs;
  for (uint32_t p = 0; p < 4; ++p) {
    pairs.push_back(finished_pair(dir, p * 10, 4));
    const time_t t = ::time(nullptr) - 1000 + p * 100;
    utimbuf times{t, t};
    ::utime(pairs.back().c_str(), &times);
  }
  const uint64_t one = fs::file_size(pairs[0]) + fs::file_size(qt::pack_path_of(pairs[0]));
  // The oldest is live: it stays, and the next oldest go instead.
  auto live = qt::create_pack_files(dir);
  ASSERT_TRUE(live);
  fs::remove(pairs[0]);
  fs::rename(live->idx_path, pairs[0]);
  fs::rename(qt::pack_path_of(live->idx_path), qt::pack_path_of(pairs[0]));
  const time_t t = ::time(nullptr) - 2000;
  utimbuf times{t, t};
  ::utime(pairs[0].c_str(), &times);

  auto cache = cache_over(s.root, options([&](auto& o) { o.folder_cap_bytes = 2 * one + 50; }));
  cache->prune();
  EXPECT_TRUE(fs::exists(pairs[0]));
  EXPECT_FALSE(fs::exists(pairs[1]));
  EXPECT_FALSE(fs::exists(qt::pack_path_of(pairs[1])));
  EXPECT_TRUE(fs::exists(pairs[2]));
  EXPECT_TRUE(fs::exists(pairs[3]));
}

TEST(NativeCache, TheTidyStepRemovesOnlyOldGenerationsPairFiles) {
  ScratchRoot s, outside;
  finished_pair(s.pack_dir(), 1, 1);
  fs::create_directories(s.root / "1" / "pack");
  write_file(s.root / "1" / "pack" / "9-0.pack", {1});
  write_file(s.root / "1" / "pack" / "9-0.idx", {1});
  fs::create_directories(s.root / "7" / "pack");
  write_file(s.root / "7" / "pack" / "9-0.idx", {1});
  write_file(s.root / "7" / "notes.txt", {1});  // not ours: it and its folder stay
  write_file(s.root / "stray", {1});
  write_file(s.root / "2" / "notes", {1});
  fs::create_directories(s.root / "2" / "Pack");
  write_file(outside.root / "keep.idx", {1});
  fs::create_directories(outside.root / "pack");
  write_file(outside.root / "pack" / "keep.pack", {1});
  fs::create_directory_symlink(outside.root, s.root / "3");
  fs::create_directories(s.root / "4");
  fs::create_directory_symlink(outside.root / "pack", s.root / "4" / "pack");

  auto cache = cache_over(s.root);
  cache->prune();
  EXPECT_FALSE(fs::exists(s.root / "1"));
  EXPECT_FALSE(fs::exists(s.root / "7" / "pack"));
  EXPECT_TRUE(fs::exists(s.root / "7" / "notes.txt"));
  EXPECT_TRUE(fs::exists(s.root / "stray"));
  EXPECT_TRUE(fs::exists(s.root / "2" / "notes"));
  EXPECT_TRUE(fs::exists(s.root / "2" / "Pack"));
  EXPECT_TRUE(fs::is_symlink(s.root / "3"));
  EXPECT_TRUE(fs::exists(outside.root / "keep.idx"));
  EXPECT_TRUE(fs::exists(outside.root / "pack" / "keep.pack"));
  EXPECT_TRUE(cache->lookup(key_of(1)));

  // A root that is a link, or not named "native", is not tidied at all.
  ScratchRoot t;
  fs::create_directories(t.root / "1");
  fs::create_directory_symlink(t.root, t.top / "link");
  cache_over(t.top / "link")->prune();
  EXPECT_TRUE(fs::exists(t.root / "1"));
  fs::rename(t.root, t.top / "other");
  cache_over(t.top / "other")->prune();
  EXPECT_TRUE(fs::exists(t.top / "other" / "1"));
}

// At the index cap the writer moves on to a new pair: every entry stays findable in this
// process and in the next, which reads each index only up to the same cap.
TEST(NativeCache, TheWriterRollsToANewPairAtTheIndexCap) {
  ScratchRoot s;
  const auto capped = [](auto& o) { o.index_cap_bytes = qt::kPackHeaderSize + 3 * qt::kIndexRecordSize; };
  {
    auto cache = cache_over(s.root, options(capped));
    for (uint32_t i = 0; i < 10; ++i) cache->store(key_of(i), sample_entry(i));
    ASSERT_TRUE(cache->flush(seconds(30)));
    EXPECT_EQ(cache->counters().appended, 10u);
    EXPECT_EQ(pair_count(s.pack_dir()), 4u);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(cache->lookup(key_of(i)), sample_entry(i)) << i;
  }
  for (const fs::path& idx : qt::list_pack_indexes(s.pack_dir()))
    EXPECT_LE(fs::file_size(idx), qt::kPackHeaderSize + 3 * qt::kIndexRecordSize) << idx;
  auto next = cache_over(s.root, options(capped));
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(next->lookup(key_of(i)), sample_entry(i)) << i;
}

// A root set again holds for everything from then on: lookups search the new root's pairs (not
// the ones loaded for the first), stores made after the change go to a pair in the new root,
// and the ones made before stay under the first.
TEST(NativeCache, ARootSetAgainHoldsForLookupsAndStoresFromThenOn) {
  ScratchRoot a, b;
  finished_pair(b.pack_dir(), 500, 2);
  auto root = std::make_shared<fs::path>(a.root);
  qt::NativeCacheOptions o;
  o.root = [root] { return std::optional<fs::path>(*root); };
  qt::NativeCache cache(std::move(o));
  EXPECT_FALSE(cache.lookup(key_of(500)));  // loads a's (empty) folder
  for (uint32_t i = 0; i < 3; ++i) cache.store(key_of(i), sample_entry(i));
  ASSERT_TRUE(cache.flush(seconds(30)));
  EXPECT_EQ(cache.lookup(key_of(0)), sample_entry(0));

  *root = b.root;
  EXPECT_EQ(cache.lookup(key_of(500)), sample_entry(500));
  EXPECT_FALSE(cache.lookup(key_of(0))) << "a's pair is not searched under b";
  for (uint32_t i = 10; i < 13; ++i) cache.store(key_of(i), sample_entry(i));
  ASSERT_TRUE(cache.flush(seconds(30)));
  EXPECT_EQ(cache.lookup(key_of(10)), sample_entry(10));

  auto in_a = cache_over(a.root), in_b = cache_over(b.root);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(in_a->lookup(key_of(i)), sample_entry(i)) << i;
    EXPECT_FALSE(in_b->lookup(key_of(i))) << i;
    EXPECT_EQ(in_b->lookup(key_of(10 + i)), sample_entry(10 + i)) << i;
    EXPECT_FALSE(in_a->lookup(key_of(10 + i))) << i;
  }
}

// A prune given its root prunes that root, whatever root is in force when it runs.
TEST(NativeCache, APruneGivenItsRootTidiesThatRoot) {
  ScratchRoot a, b;
  fs::create_directories(a.root / "1");
  fs::create_directories(b.root / "1");
  auto cache = cache_over(b.root);
  cache->prune(a.root);
  EXPECT_FALSE(fs::exists(a.root / "1"));
  EXPECT_TRUE(fs::exists(b.root / "1"));
  cache->prune(std::nullopt);  // only flushes
  EXPECT_TRUE(fs::exists(b.root / "1"));
}

}  // namespace
