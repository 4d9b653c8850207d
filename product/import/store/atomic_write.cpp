/*
 * Replaces a file by writing a side file in the same folder, syncing it, renaming it over the
 * target and then syncing the folder. The order matters: the data must be on disk before the name
 * points to it, and the folder sync comes last because it records the rename. If the plain rename
 * fails over a regular file, the old file is moved aside first and put back should the second
 * rename fail too.
 */
#include "import/store/atomic_write.hpp"

#include "import/json/reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace quimbo::import {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

LoadResult<void> fail(const char* what, const fs::path& path, const std::string& reason) {
  return load_error(std::string(what) + path.string() + ": " + reason);
}

// Creates or truncates PATH, writes every byte and forces them to stable storage, so that the
// rename that follows never makes a name refer to data still only in the page cache.
int write_synced(const fs::path& path, ByteView bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the cause is saved first.
      const int err = errno;
      ::close(fd);
      return err;
    }
    // write() may take fewer bytes than it was given; the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

// Makes the rename itself durable. File systems that cannot sync a folder say EINVAL; that is
// no failure of the write.
int sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent path, which stands for the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err == EINVAL ? 0 : err;
}

}  // namespace

// Staying in the target's folder keeps the rename within one file system. For pool.json, process
// 42 and "tmp" the name is .pool.json.42.tmp.
fs::path atomic_side_path(const fs::path& target, std::string_view suffix) {
  std::string name = target.filename().string();
  if (name.empty() || !json::is_valid_utf8(name)) name = "blob";
  return target.parent_path() / ("." + name + "." + std::to_string(::getpid()) + "." + std::string(suffix));
}

LoadResult<void> write_file_atomically(const fs::path& target, ByteView bytes) {
  if (!target.has_filename()) return load_error(target.string() + " has no parent directory");
  const fs::path parent = target.parent_path();
  const fs::path tmp = atomic_side_path(target, "tmp");
  if (const int err = write_synced(tmp, bytes); err != 0) return fail("write ", tmp, errno_text(err));

  std::error_code first;
  fs::rename(tmp, target, first);
  if (first) {
    std::error_code ec;
    // Only an existing regular file is worth moving aside; for a folder or a missing target the
    // first error stands.
    if (!fs::is_regular_file(fs::status(target, ec))) {
      fs::remove(tmp, ec);
      return fail("could not finish writing ", target, first.message());
    }
    const fs::path old = atomic_side_path(target, "old");
    fs::remove(old, ec);
    std::error_code aside;
    fs::rename(target, old, aside);
    if (aside) return fail("could not finish writing ", target, aside.message());
    std::error_code last;
    fs::rename(tmp, target, last);
    if (last) {
      fs::rename(old, target, ec);
      fs::remove(tmp, ec);
      return fail("could not finish writing ", target, last.message());
    }
    fs::remove(old, ec);
  }
  // The target already holds the new bytes here, so this failure means only that the rename might
  // not survive a crash.
  if (const int err = sync_folder(parent); err != 0) {
    return fail("could not finish writing ", target, errno_text(err));
  }
  return {};
}

}  // namespace quimbo::import
