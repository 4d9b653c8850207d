// Pack and index files: the cache's entries live in pairs of files in one pack folder, a `.pack`
// holding entries back to back and a `.idx` listing each entry's key, offset and length. Every
// process that writes creates a pair of its own (both created exclusively; a new one when its
// index reaches the cap) and only appends to it; it holds an exclusive lock on its `.idx` for as
// long as the pair is open, which is how compaction and the folder cap in other processes tell a
// live pair from a finished one. The lock is taken before the index's header is written, so an
// unlocked index shorter than its header may be one in creation.
//
//   .pack: "ZDLPACK" 0x02 | u32 version 2 | entries
//   .idx:  "ZDLPIDX" 0x02 | u32 version 2 | records of 44 bytes: 32-byte key | u64 offset | u32 length
//
// A reader trusts the index no more than the entries: an index is read only up to a fixed size,
// and records whose entry does not lie inside the pack are dropped at load.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "translate/cache/native_entry.hpp"

namespace quimbo::translate {

inline constexpr std::size_t kPackHeaderSize = 12;
inline constexpr std::size_t kIndexRecordSize = 44;
// The largest index read: about a million entries. A longer one is read only this far.
inline constexpr std::size_t kMaxIndexBytes = kPackHeaderSize + kIndexRecordSize * (std::size_t(1) << 20);

struct RecipeKeyHash {
  std::size_t operator()(const RecipeKey& k) const noexcept {
    std::size_t h;
    __builtin_memcpy(&h, k.data(), sizeof h);  // the key is a digest: any 8 bytes will do
    return h;
  }
};

// An owned file descriptor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct PackIndexEntry {
  RecipeKey key{};
  uint64_t offset = 0;
  uint32_t length = 0;
};

// One open pair this process appends to. The `.idx` handle carries the pair's lock.
struct PackWriter {
  std::filesystem::path idx_path;
  std::filesystem::path pack_path;
  std::unordered_map<RecipeKey, std::pair<uint64_t, uint32_t>, RecipeKeyHash> index;
  FileHandle pack_file;
  FileHandle idx_file;
  uint64_t end = kPackHeaderSize;      // where the next entry goes in the .pack
  uint64_t idx_end = kPackHeaderSize;  // where the next record goes in the .idx
  // The index's largest size: readers read no further, so no record goes past it.
  std::size_t index_cap = kMaxIndexBytes;
  // A failed append could not be undone: the pair must not be appended to any more.
  bool broken = false;
  // No further record fits under the index's cap: the writer moves on to a new pair.
  bool full() const { return idx_end + kIndexRecordSize > index_cap; }
};

// One pair opened for reading: the index's records that lie inside the pack, sorted by key.
struct LoadedPack {
  std::filesystem::path idx_path;
  std::filesystem::path pack_path;
  std::vector<PackIndexEntry> records;
  FileHandle pack_file;
};

// The pair's stem: the process id, a hyphen, the clock's nanoseconds within the second as eight
// lower-case hexadecimal digits, a hyphen and a counter of the stems this process has made, so
// that two pairs made in one clock tick (or at the same point of two seconds) are named apart.
std::string pack_stem();
std::string pack_stem_at(const timespec& now);

// A new pair in `folder` (created with its parents), locked and with both headers written. Both
// files are created exclusively and never through a link: a name that is taken is tried again
// with a fresh stem (a few times), and a failure removes whatever of the pair this call made.
// `stem` names the first try (pack_stem() when empty).
std::expected<PackWriter, std::error_code> create_pack_files(const std::filesystem::path& folder,
                                                             std::string stem = {});

// Appends one entry: the bytes at the pack's end, then the index record. A failed write is
// undone by truncating back, so later records stay aligned; when that fails too the writer is
// marked broken. A full writer writes nothing. False when the entry did not reach both files.
bool append_native_entry(PackWriter& writer, const RecipeKey& key, std::span<const uint8_t> bytes);

// Every entry of `folder` whose name's extension is exactly "idx", sorted by name; empty when
// the folder cannot be read.
std::vector<std::filesystem::path> list_pack_indexes(const std::filesystem::path& folder);

// The `.pack` beside an index.
std::filesystem::path pack_path_of(const std::filesystem::path& idx_path);

enum class LoadFailure {
  io,      // a file could not be opened or read: it may be fine for someone else
  format,  // the index is too short or of another magic or version
};

// Loads an index already open as `idx` (so a caller can hold its lock meanwhile), reading at
// most `max_index_bytes` of it.
std::expected<LoadedPack, LoadFailure> load_pack_index_from(const std::filesystem::path& pack_path,
                                                           const std::filesystem::path& idx_path, int idx_fd,
                                                           std::size_t max_index_bytes = kMaxIndexBytes);
std::expected<LoadedPack, LoadFailure> load_pack_index(const std::filesystem::path& pack_path,
                                                      const std::filesystem::path& idx_path,
                                                      std::size_t max_index_bytes = kMaxIndexBytes);
// Every pair of `folder` that loads, in the order of list_pack_indexes.
std::vector<LoadedPack> load_packs(const std::filesystem::path& folder, std::size_t max_index_bytes = kMaxIndexBytes);

// Reads exactly `length` bytes at `offset` with positional reads; false on an error or an early
// end of file.
bool read_exact(int fd, uint64_t offset, uint32_t length, std::vector<uint8_t>& out);

// Tries to take the exclusive lock of an open index without waiting.
bool try_lock_index(int fd);

}  // namespace quimbo::translate
