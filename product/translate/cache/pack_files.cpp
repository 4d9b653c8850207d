/*
 * Creates, appends to, lists and loads the paired pack and index files. create_pack_files hands
 * out a writer that is locked and has both headers in place; append_native_entry then moves its
 * two end offsets forward, and writes an index record only after the entry's bytes. Loading runs
 * the other way: list_pack_indexes finds the indexes, load_pack_index opens one, and
 * load_pack_index_from checks its records against the pack's size and sorts them by key. Reads and
 * writes of file contents are positional, so no descriptor's seek position matters.
 */
#include "translate/cache/pack_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quimbo::translate {
namespace {

constexpr uint8_t kPackHeader[12] = {'Z', 'D', 'L', 'P', 'A', 'C', 'K', 0x02, 2, 0, 0, 0};
constexpr uint8_t kIndexHeader[12] = {'Z', 'D', 'L', 'P', 'I', 'D', 'X', 0x02, 2, 0, 0, 0};

// Reads errno, so it must run before any other call that could change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes all of `data` at `offset`, continuing after partial and interrupted writes.
bool write_exact(int fd, uint64_t offset, std::span<const uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so EIO is stored for last_error, which would otherwise report
      // a stale code.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Low byte first whatever the host's byte order: 300 in four bytes is 2C 01 00 00. get_le starts
// at the highest byte, so it ends with 0x01 << 8 | 0x2C, which is 300 again.
void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep -1.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
FileHandle::~FileHandle() { reset(); }
void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Cleared so that a later reset or the destructor cannot close the same number again, which may
  // by then belong to another file.
  fd_ = -1;
}

std::string pack_stem_at(const timespec& now) {
  static std::atomic<uint32_t> made{0};
  // Threads share the counter; relaxed order is enough because only the distinctness of the
  // numbers counts.
  const uint32_t serial = made.fetch_add(1, std::memory_order_relaxed);
  const uint32_t nanos = now.tv_sec < 0 ? 0 : static_cast<uint32_t>(now.tv_nsec);
  char buf[48];
  // Process 4242 at 255 nanoseconds, making its first stem, gets "4242-000000ff-0".
  std::snprintf(buf, sizeof buf, "%ld-%08x-%u", static_cast<long>(::getpid()), nanos, serial);
  return buf;
}

std::string pack_stem() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return pack_stem_at(ts);
}

std::expected<PackWriter, std::error_code> create_pack_files(const std::filesystem::path& folder,
                                                             std::string stem) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  constexpr int kTries = 4;
  // Attempts run from 0 to 3: a taken name on the first three leads to another round, on the
  // fourth to the error.
  for (int attempt = 0;; ++attempt) {
    if (stem.empty() || attempt > 0) stem = pack_stem();
    PackWriter w;
    w.pack_path = folder / (stem + ".pack");
    w.idx_path = folder / (stem + ".idx");
    w.pack_file = FileHandle(::open(w.pack_path.c_str(), kFlags, 0644));
    if (!w.pack_file) {
      if (errno == EEXIST && attempt + 1 < kTries) continue;
      return std::unexpected(last_error());
    }
    w.idx_file = FileHandle(::open(w.idx_path.c_str(), kFlags, 0644));
    if (!w.idx_file) {
      const std::error_code err = last_error();
      ::unlink(w.pack_path.c_str());  // made exclusively by this call: ours to remove
      if (err == std::errc::file_exists && attempt + 1 < kTries) continue;
      return std::unexpected(err);
    }
    // The lock marks the pair live for other processes' compaction; it may wait for a compaction
    // that met the empty index in the moment between its creation and this lock.
    bool ok = true;
    while (::flock(w.idx_file.get(), LOCK_EX) != 0)
      if (errno != EINTR) {
        ok = false;
        break;
      }
    ok = ok && write_exact(w.pack_file.get(), 0, kPackHeader) && write_exact(w.idx_file.get(), 0, kIndexHeader);
    if (ok) return w;
    // Saved before the unlinks, which may overwrite errno. The short circuit above leaves the
    // errno of the first step that failed.
    const std::error_code err = last_error();
    ::unlink(w.idx_path.c_str());
    ::unlink(w.pack_path.c_str());
    return std::unexpected(err);
  }
}

bool append_native_entry(PackWriter& w, const RecipeKey& key, std::span<const uint8_t> bytes) {
  // Refused before a byte is written, so both files and both offsets stay as they were.
  if (w.broken || w.full() || bytes.size() > kMaxNativeEntrySize) return false;
  if (!write_exact(w.pack_file.get(), w.end, bytes)) {
    // Cuts off a partly written tail. The end offset has not moved, so the next entry starts where
    // this one would have.
    if (::ftruncate(w.pack_file.get(), static_cast<off_t>(w.end)) != 0) w.broken = true;
    return false;
  }
  uint8_t rec[kIndexRecordSize];
  std::memcpy(rec, key.data(), 32);
  put_le(rec + 32, w.end, 8);
  put_le(rec + 40, bytes.size(), 4);
  // Set before the index write, so a failure there does not lose the entry here. A repeated key
  // points to the newest copy; the older bytes stay in the pack.
  w.index[key] = {w.end, static_cast<uint32_t>(bytes.size())};
  w.end += bytes.size();
  if (!write_exact(w.idx_file.get(), w.idx_end, rec)) {
    // The entry stays findable in this process but unlisted for others; the index goes back to
    // its last whole record so the next one lands aligned.
    if (::ftruncate(w.idx_file.get(), static_cast<off_t>(w.idx_end)) != 0) w.broken = true;
    return false;
  }
  w.idx_end += kIndexRecordSize;
  return true;
}

std::vector<std::filesystem::path> list_pack_indexes(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;  // ".idx" has no extension
    if (name.compare(dot + 1, std::string::npos, "idx") == 0) out.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives load_packs a repeatable order.
  std::sort(out.begin(), out.end());
  return out;
}

std::filesystem::path pack_path_of(const std::filesystem::path& idx_path) {
  std::filesystem::path p = idx_path;
  p.replace_extension("pack");
  return p;
}

std::expected<LoadedPack, LoadFailure> load_pack_index_from(const std::filesystem::path& pack_path,
                                                           const std::filesystem::path& idx_path, int idx_fd,
                                                           std::size_t max_index_bytes) {
  struct stat st{};
  if (::fstat(idx_fd, &st) != 0) return std::unexpected(LoadFailure::io);
  if (!S_ISREG(st.st_mode)) return std::unexpected(LoadFailure::format);
  // With the default cap this is at most 46137356 bytes, which fits the 32-bit length read_exact
  // takes.
  const std::size_t size = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), max_index_bytes);
  if (size < kPackHeaderSize) return std::unexpected(LoadFailure::format);
  std::vector<uint8_t> data;
  if (!read_exact(idx_fd, 0, static_cast<uint32_t>(size), data)) return std::unexpected(LoadFailure::io);
  if (std::memcmp(data.data(), kIndexHeader, 12) != 0) return std::unexpected(LoadFailure::format);

  LoadedPack lp;
  lp.idx_path = idx_path;
  lp.pack_path = pack_path;
  lp.pack_file = FileHandle(::open(pack_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!lp.pack_file) return std::unexpected(LoadFailure::io);
  struct stat ps{};
  if (::fstat(lp.pack_file.get(), &ps) != 0) return std::unexpected(LoadFailure::io);
  // A pack that is not a regular file counts as empty, so all its records are dropped below.
  const uint64_t pack_size = S_ISREG(ps.st_mode) ? static_cast<uint64_t>(ps.st_size) : 0;

  // The division ignores a torn last record: 110 bytes less the 12-byte header leave 98, which is
  // two records and 10 spare bytes.
  const std::size_t count = (size - kPackHeaderSize) / kIndexRecordSize;
  lp.records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* r = data.data() + kPackHeaderSize + i * kIndexRecordSize;
    PackIndexEntry e;
    std::memcpy(e.key.data(), r, 32);
    e.offset = get_le(r + 32, 8);
    e.length = static_cast<uint32_t>(get_le(r + 40, 4));
    // An entry shorter than the smallest one, longer than the largest, or not wholly inside the
    // pack, cannot be read.
    if (e.offset < kPackHeaderSize || e.length < kMinNativeEntrySize || e.length > kMaxNativeEntrySize ||
        e.offset > pack_size ||
        e.length > pack_size - e.offset)
      continue;
    // The offset was compared with the size before the subtraction, so that cannot wrap. In a pack
    // of 1000 bytes, offset 800 with length 200 passes and length 201 does not.
    lp.records.push_back(e);
  }
  // Stable, so records with equal keys keep the order in which they were appended.
  std::stable_sort(lp.records.begin(), lp.records.end(),
                   [](const PackIndexEntry& a, const PackIndexEntry& b) { return a.key < b.key; });
  return lp;
}

std::expected<LoadedPack, LoadFailure> load_pack_index(const std::filesystem::path& pack_path,
                                                      const std::filesystem::path& idx_path,
                                                      std::size_t max_index_bytes) {
  FileHandle idx(::open(idx_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // O_NOFOLLOW makes open fail with ELOOP when the name is a symbolic link; that is reported as a
  // bad format, not as a read error.
  if (!idx) return std::unexpected(errno == ELOOP ? LoadFailure::format : LoadFailure::io);
  return load_pack_index_from(pack_path, idx_path, idx.get(), max_index_bytes);
}

std::vector<LoadedPack> load_packs(const std::filesystem::path& folder, std::size_t max_index_bytes) {
  std::vector<LoadedPack> out;
  // A pair that fails to load is skipped without a word, so the result can be shorter than the
  // list.
  for (const auto& idx : list_pack_indexes(folder))
    if (auto lp = load_pack_index(pack_path_of(idx), idx, max_index_bytes)) out.push_back(std::move(*lp));
  return out;
}

bool read_exact(int fd, uint64_t offset, uint32_t length, std::vector<uint8_t>& out) {
  // The vector has its full size even when the read fails, so the return value, not the size,
  // tells whether the bytes are there.
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool try_lock_index(int fd) {
  // False covers a lock held elsewhere as well as other errors; only an interrupted call is
  // repeated.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace quimbo::translate
