#include "translate/cache/native_cache.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "translate/cache/cache_state.hpp"

namespace quimbo::translate {
namespace fs = std::filesystem;

namespace {

std::mutex g_root_mu;
std::optional<fs::path> g_root;
bool g_root_cleared = false;

// The smallest real-time clock reading of a file, for "how old is it".
bool older_than(const struct stat& st, std::chrono::seconds age) {
  return std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) > age;
}

// A real directory, not a link to one.
bool is_own_dir(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_pair_extension(const std::string& name) {
  auto ends = [&](const char* ext) {
    std::size_t n = std::strlen(ext);
    return name.size() > n && name.compare(name.size() - n, n, ext) == 0;
  };
  return ends(".pack") || ends(".idx");
}

fs::path pack_dir_of(const fs::path& root) { return root / "2" / "pack"; }

// An index that another process has made exclusively but not yet locked: it is locked before its
// header is written, so an unlocked one that is shorter than its header and young is one in
// creation, not a dead pair.
bool in_creation(int idx_fd, std::chrono::seconds young) {
  struct stat st{};
  return ::fstat(idx_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < kPackHeaderSize && !older_than(st, young);
}

bool fsync_path(const fs::path& p) {
  FileHandle fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

// Counts one message as finished however its handling ends.
struct WrittenGuard {
  std::mutex& mu;
  std::condition_variable& cv;
  NativeCacheCounters& counts;
  std::size_t& queued;
  std::size_t size;
  ~WrittenGuard() {
    {
      std::lock_guard lock(mu);
      ++counts.written;
      queued -= size;
    }
    cv.notify_all();
  }
};

}  // namespace

void set_native_cache_root(const fs::path& root) {
  std::lock_guard lock(g_root_mu);
  g_root = root;
  g_root_cleared = false;
}

void clear_native_cache_root() {
  std::lock_guard lock(g_root_mu);
  g_root.reset();
  g_root_cleared = true;
}

std::optional<fs::path> native_cache_root() {
  {
    std::lock_guard lock(g_root_mu);
    if (g_root) return g_root;
    if (g_root_cleared) return std::nullopt;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "Quimbo" / "native";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".local" / "share" / "Quimbo" / "native";
  return std::nullopt;
}

namespace {
NativeCache& process_cache() {
  // Never destroyed: detached users (the writer, late lookups) may run until the process ends.
  static NativeCache* cache = new NativeCache(NativeCacheOptions{.root = [] { return native_cache_root(); }});
  return *cache;
}
}  // namespace

std::optional<NativeEntry> lookup_native_entry(const RecipeKey& key) { return process_cache().lookup(key); }
void store_native_entry(const RecipeKey& key, const NativeEntry& entry) { process_cache().store(key, entry); }
void prune_native_cache() { process_cache().prune(); }
void prune_native_cache(const std::optional<fs::path>& root) { process_cache().prune(root); }

// ---- the object --------------------------------------------------------------------------------

NativeCache::NativeCache(NativeCacheOptions options) : opt_(std::move(options)) {}

NativeCache::~NativeCache() {
  {
    std::lock_guard lock(progress_mu_);
    stopping_ = true;
  }
  progress_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<fs::path> NativeCache::root() const { return opt_.root ? opt_.root() : std::nullopt; }

NativeCacheCounters NativeCache::counters() const {
  std::lock_guard lock(progress_mu_);
  NativeCacheCounters c = counts_;
  c.compacted = compacted_.load();
  return c;
}

void NativeCache::spawn_writer() {
  // Called with the progress mutex held.
  if (spawned_) return;
  spawned_ = true;
  try {
    if (!opt_.start_writer) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    thread_ = std::thread([this] { writer_loop(); });
    // Linux allows 15 characters.
    ::pthread_setname_np(thread_.native_handle(), "quimbo-ncache");
  } catch (const std::system_error&) {
    counts_.stores_off = true;  // the cache works on for lookups; nothing is written
  }
}

void NativeCache::store(const RecipeKey& key, const NativeEntry& entry) {
  auto bytes = serialise_native_entry(key, entry);
  if (!bytes) {
    std::lock_guard lock(progress_mu_);
    ++counts_.dropped;
    return;
  }
  store_bytes(key, std::move(*bytes));
}

void NativeCache::store_bytes(const RecipeKey& key, std::vector<uint8_t> bytes) {
  std::optional<fs::path> where = root();
  {
    std::lock_guard lock(progress_mu_);
    spawn_writer();
    if (counts_.stores_off || stopping_ || queued_bytes_ + bytes.size() > opt_.queue_cap_bytes) {
      ++counts_.dropped;
      return;
    }
    queued_bytes_ += bytes.size();
    counts_.peak_queue_bytes = std::max(counts_.peak_queue_bytes, queued_bytes_);
    ++counts_.sent;
    queue_.push_back(Message{key, std::move(bytes), std::move(where)});
  }
  progress_cv_.notify_all();
}

void NativeCache::writer_loop() {
  for (;;) {
    Message m;
    {
      std::unique_lock lock(progress_mu_);
      progress_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued is done
      m = std::move(queue_.front());
      queue_.pop_front();
    }
    WrittenGuard guard{progress_mu_, progress_cv_, counts_, queued_bytes_, m.bytes.size()};
    try {
      if (opt_.before_write) opt_.before_write();
      handle(m);
    } catch (...) {
      // Lost like any failed write; the guard still counts it.
    }
  }
}

void NativeCache::handle(const Message& m) {
  bool turned_off = false;
  bool ok = false;
  {
    std::lock_guard lock(cache_mu_);
    if (writes_off_) return;
    if (writer_root_ != m.root) {
      // The root changed: this process's pairs there are finished; the next pair goes here.
      writer_.reset();
      full_.clear();
      writer_root_ = m.root;
    }
    if (writer_ && writer_->broken) writer_.reset();
    if (writer_ && writer_->full() && writer_->idx_end > kPackHeaderSize) {
      full_.push_back(std::move(*writer_));  // its entries stay findable here
      writer_.reset();
    }
    if (!writer_) {
      if (!m.root) return;  // no cache root: nothing is written, and that is no failure
      if (auto w = create_pack_files(pack_dir_of(*m.root))) {
        writer_ = std::move(*w);
        writer_->index_cap = opt_.index_cap_bytes;
      }
    }
    if (writer_) ok = append_native_entry(*writer_, m.key, m.bytes);
    failures_ = ok ? 0 : failures_ + 1;
    if (failures_ >= opt_.failure_limit) writes_off_ = turned_off = true;
  }
  std::lock_guard lock(progress_mu_);
  if (ok) ++counts_.appended;
  if (turned_off) counts_.stores_off = true;  // a full disk gets no new pair per message
}

std::optional<NativeEntry> NativeCache::lookup(const RecipeKey& key) {
  const std::optional<fs::path> r = root();
  std::vector<uint8_t> bytes;
  bool found = false;
  {
    std::lock_guard lock(cache_mu_);
    auto search = [&](const PackWriter& w) {
      auto it = w.index.find(key);
      return it != w.index.end() && read_exact(w.pack_file.get(), it->second.first, it->second.second, bytes);
    };
    if (r && writer_root_ == r) {
      found = writer_ && search(*writer_);
      for (auto w = full_.rbegin(); !found && w != full_.rend(); ++w) found = search(*w);
    }
  }
  if (!found) {
    const std::shared_ptr<Loaded> loaded = loaded_for(r);
    for (const LoadedPack& lp : loaded->packs) {
      auto it = std::lower_bound(lp.records.begin(), lp.records.end(), key,
                                 [](const PackIndexEntry& e, const RecipeKey& k) { return e.key < k; });
      if (it == lp.records.end() || it->key != key) continue;
      if (!read_exact(lp.pack_file.get(), it->offset, it->length, bytes)) continue;
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  // The first source that holds the key decides: a damaged copy is a miss.
  return parse_native_entry(key, bytes);
}

std::shared_ptr<NativeCache::Loaded> NativeCache::loaded_for(const std::optional<fs::path>& root) {
  std::lock_guard lock(loaded_mu_);
  if (!loaded_ || loaded_->root != root) {
    auto fresh = std::make_shared<Loaded>();
    fresh->root = root;
    if (root) fresh->packs = load_packs(pack_dir_of(*root), opt_.index_cap_bytes);
    loaded_ = std::move(fresh);
  }
  return loaded_;
}

bool NativeCache::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(progress_mu_);
  spawn_writer();
  return progress_cv_.wait_for(lock, limit, [&] { return counts_.sent == counts_.written; });
}

void NativeCache::prune() { prune(root()); }

void NativeCache::prune(const std::optional<fs::path>& root) {
  // The wait is bounded: pruning also runs at shut-down, and a stuck disk must not hang it.
  bool flushed = flush(opt_.flush_limit);
  if (!root) return;
  const std::shared_ptr<Loaded> loaded = loaded_for(root);
  if (flushed && loaded->packs.size() >= opt_.compaction_threshold && !loaded->compaction_done.exchange(true)) {
    compacted_ = true;
    compact(*root);
  }
  if (flushed) cap_folder(*root);
  tidy_root(*root);
}

// Merges every finished pair of the pack folder into one new pair. A pair is finished when no
// process holds its lock; each candidate is locked while it is copied and deleted, so two
// compacting processes never share one. A candidate is deleted only when every entry it holds
// that can be read back whole is in the new pair, and only after the new pair is on disk.
void NativeCache::compact(const fs::path& root) {
  const fs::path dir = pack_dir_of(root);
  std::lock_guard lock(cache_mu_);
  std::optional<fs::path> own;
  if (writer_ && writer_root_ == root) own = writer_->idx_path;

  std::vector<fs::path> candidates;
  for (auto& p : list_pack_indexes(dir))
    if (!own || p != *own) candidates.push_back(std::move(p));
  if (candidates.empty()) return;

  auto fresh = create_pack_files(dir);
  if (!fresh) return;
  // Readers read an index only up to the cap: a compacted pair must stop there too, or the
  // records past it would be lost with the pairs they were copied from.
  fresh->index_cap = opt_.index_cap_bytes;
  std::unordered_set<RecipeKey, RecipeKeyHash> copied;
  struct Done {
    fs::path idx, pack;
    FileHandle lock;  // held until the pair is gone
  };
  std::vector<Done> deletable;
  std::vector<uint8_t> bytes;
  for (const fs::path& idx : candidates) {
    if (idx == fresh->idx_path) continue;
    FileHandle fd(::open(idx.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || !try_lock_index(fd.get())) continue;  // gone, a link, or a live writer's pair
    const fs::path pack = pack_path_of(idx);
    auto lp = load_pack_index_from(pack, idx, fd.get(), opt_.index_cap_bytes);
    if (!lp) {
      // A pair of another format is dead weight once it is old enough not to be one in creation;
      // one that could not be read is left for a later try.
      struct stat st{};
      if (lp.error() == LoadFailure::format && ::fstat(fd.get(), &st) == 0 && older_than(st, opt_.young_file))
        deletable.push_back({idx, pack, std::move(fd)});
      continue;
    }
    bool complete = true;
    for (const PackIndexEntry& r : lp->records) {
      if (copied.contains(r.key)) continue;
      if (!read_exact(lp->pack_file.get(), r.offset, r.length, bytes)) {
        complete = false;
        continue;
      }
      if (!parse_native_entry(r.key, bytes)) continue;  // damaged for good: not worth keeping
      if (append_native_entry(*fresh, r.key, bytes))
        copied.insert(r.key);
      else
        complete = false;
    }
    if (complete) deletable.push_back({idx, pack, std::move(fd)});
  }
  const bool synced = ::fsync(fresh->pack_file.get()) == 0 && ::fsync(fresh->idx_file.get()) == 0 &&
                      fsync_path(dir);
  const bool empty = fresh->idx_end == kPackHeaderSize;
  const fs::path fresh_idx = fresh->idx_path, fresh_pack = fresh->pack_path;
  { PackWriter closing = std::move(*fresh); }  // closes the new pair and releases its lock
  std::error_code ec;
  if (empty) {
    fs::remove(fresh_idx, ec);
    fs::remove(fresh_pack, ec);
  }
  if (!synced) return;
  for (Done& d : deletable) {
    if (::unlink(d.idx.c_str()) == 0) ::unlink(d.pack.c_str());
  }
}

// Drops the oldest finished pairs until the pack folder fits its cap.
void NativeCache::cap_folder(const fs::path& root) {
  const fs::path dir = pack_dir_of(root);
  struct Pair {
    fs::path idx;
    uint64_t bytes;
    timespec mtime;
  };
  std::vector<Pair> pairs;
  uint64_t total = 0;
  for (const fs::path& idx : list_pack_indexes(dir)) {
    struct stat si{}, sp{};
    if (::lstat(idx.c_str(), &si) != 0 || !S_ISREG(si.st_mode)) continue;
    uint64_t b = static_cast<uint64_t>(si.st_size);
    if (::lstat(pack_path_of(idx).c_str(), &sp) == 0 && S_ISREG(sp.st_mode)) b += static_cast<uint64_t>(sp.st_size);
    total += b;
    pairs.push_back({idx, b, si.st_mtim});
  }
  if (total <= opt_.folder_cap_bytes) return;
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.idx < b.idx;
  });
  for (const Pair& p : pairs) {
    if (total <= opt_.folder_cap_bytes) break;
    FileHandle fd(::open(p.idx.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || !try_lock_index(fd.get())) continue;  // ours or another live process's
    if (in_creation(fd.get(), opt_.young_file)) continue;
    if (::unlink(p.idx.c_str()) == 0) {
      ::unlink(pack_path_of(p.idx).c_str());
      total -= p.bytes;
    }
  }
}

// Removes what earlier cache generations left in the root: only inside a real folder named
// "native" given by an absolute path, only real folders named by a generation number other than
// the current "2", and inside them only our own pair files; links are never followed and
// nothing else is touched.
void NativeCache::tidy_root(const fs::path& root) {
  if (!root.is_absolute() || root.filename() != "native" || !is_own_dir(root)) return;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "2" || name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const fs::path gen = it->path();
    if (!is_own_dir(gen)) continue;
    const fs::path pack = gen / "pack";
    if (is_own_dir(pack)) {
      std::error_code ec2;
      for (fs::directory_iterator f(pack, ec2), fend; !ec2 && f != fend; f.increment(ec2)) {
        struct stat st{};
        const std::string fname = f->path().filename().string();
        if (has_pair_extension(fname) && ::lstat(f->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
          ::unlink(f->path().c_str());
      }
      ::rmdir(pack.c_str());  // only when now empty
    }
    ::rmdir(gen.c_str());
  }
}

}  // namespace quimbo::translate
