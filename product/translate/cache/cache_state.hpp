// The cache's machinery as an object, so tests and benchmarks can run several caches over
// folders of their own in one process; the functions of native_cache.hpp use one instance that
// lives as long as the process.
//
// Locks: the progress mutex covers the writer's queue and its counters; the cache mutex covers
// this process's own pairs (the writer's appends, the lookups' reads of them, compaction); the
// loaded mutex covers which root's loaded pairs are current. Nothing holds two at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "translate/cache/native_entry.hpp"
#include "translate/cache/pack_files.hpp"

namespace quimbo::translate {

struct NativeCacheOptions {
  // Worked out afresh on every use; none means the cache reads and writes no files. A store
  // goes under the root in force when it was made; when the root changes, lookups search the
  // new root's pairs and the writer moves to a new pair there.
  std::function<std::optional<std::filesystem::path>()> root;
  std::size_t index_cap_bytes = kMaxIndexBytes;         // what an index may hold, read or written
  std::size_t queue_cap_bytes = std::size_t(64) << 20;  // entries waiting for the writer
  uint64_t folder_cap_bytes = uint64_t(1) << 30;        // all pairs of the pack folder
  std::size_t compaction_threshold = 8;                 // loaded packs
  std::chrono::milliseconds flush_limit{5000};          // what pruning waits for the writer
  int failure_limit = 3;                 // consecutive failed creations or appends before writes stop
  std::chrono::seconds young_file{60};   // an unreadable index younger than this may be in creation
  bool start_writer = true;              // false: behave as if the thread could not be started
  // Run on the writer thread before each message is handled (a stand-in for a failing disk).
  std::function<void()> before_write{};
};

struct NativeCacheCounters {
  uint64_t sent = 0;     // messages queued for the writer
  uint64_t written = 0;  // messages the writer has finished with, written or not
  uint64_t dropped = 0;  // stores refused: not storable, queue full, or disk stores off
  uint64_t appended = 0; // entries that reached both files
  std::size_t peak_queue_bytes = 0;
  bool stores_off = false;  // the writer could not start, or writes failed too often
  bool compacted = false;
};

class NativeCache {
 public:
  explicit NativeCache(NativeCacheOptions options);
  // Stops and joins the writer after it has handled what was queued.
  ~NativeCache();
  NativeCache(const NativeCache&) = delete;
  NativeCache& operator=(const NativeCache&) = delete;

  std::optional<NativeEntry> lookup(const RecipeKey& key);
  void store(const RecipeKey& key, const NativeEntry& entry);
  void store_bytes(const RecipeKey& key, std::vector<uint8_t> bytes);
  // Waits until the writer has handled every queued message, at most `limit`; false on timeout.
  bool flush(std::chrono::milliseconds limit);
  // Prunes the root in force now, or the one given (taken when the prune was asked for).
  void prune();
  void prune(const std::optional<std::filesystem::path>& root);
  NativeCacheCounters counters() const;

  std::optional<std::filesystem::path> root() const;

 private:
  struct Message {
    RecipeKey key;
    std::vector<uint8_t> bytes;
    std::optional<std::filesystem::path> root;  // in force when the entry was stored
  };
  // The pairs of one root that existed when the cache first searched it.
  struct Loaded {
    std::optional<std::filesystem::path> root;
    std::vector<LoadedPack> packs;
    std::atomic<bool> compaction_done{false};
  };
  void spawn_writer();
  void writer_loop();
  void handle(const Message& m);
  std::shared_ptr<Loaded> loaded_for(const std::optional<std::filesystem::path>& root);
  void compact(const std::filesystem::path& root);
  void cap_folder(const std::filesystem::path& root);
  void tidy_root(const std::filesystem::path& root);

  NativeCacheOptions opt_;

  mutable std::mutex progress_mu_;
  std::condition_variable progress_cv_;
  std::deque<Message> queue_;
  std::size_t queued_bytes_ = 0;
  NativeCacheCounters counts_;
  bool stopping_ = false;
  bool spawned_ = false;
  std::thread thread_;

  std::mutex cache_mu_;
  std::optional<PackWriter> writer_;
  std::optional<std::filesystem::path> writer_root_;  // the root of writer_ and full_
  std::vector<PackWriter> full_;  // this process's pairs that reached the index cap, still searched
  int failures_ = 0;
  bool writes_off_ = false;

  // Built on first need and again when the root changes; searched without a lock.
  std::mutex loaded_mu_;
  std::shared_ptr<Loaded> loaded_;
  std::atomic<bool> compacted_{false};
};

}  // namespace quimbo::translate
