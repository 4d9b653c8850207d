/*
 * Opens the store folder, recovers it at start-up, and writes and reads blobs named by the hash of
 * their bytes. Both ways of opening go through one check that makes the folders, writes or reads
 * the index and sorts a failure as content or system. Only recovery looks at that sort, to decide
 * whether the folder may be moved aside. Blob paths come from the identity alone, so writing and
 * reading agree on a file without any list of blobs.
 */
#include "import/store/content_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "import/json/writer.hpp"
#include "import/store/atomic_write.hpp"
#include "import/store/store_files.hpp"

namespace quimbo::import {

namespace fs = std::filesystem;
using detail::FileReadError;

namespace {

// Why opening failed: the store's content is broken or of another generation, or the system
// refused (permission, input/output), which says nothing about the content.
enum class OpenFailure : std::uint8_t { Content, System };

// The message for the caller together with the sort of failure, so that recovery need not read the
// text to choose what to do.
struct OpenError {
  OpenFailure failure;
  EffectLoadError error;
};

std::unexpected<OpenError> open_error(OpenFailure failure, std::string message) {
  return std::unexpected(OpenError{failure, EffectLoadError::other(std::move(message))});
}

std::string decimal(std::uint64_t v) { return std::to_string(v); }

// The folders come first because write_file_atomically needs the index's folder to exist; making
// blobs/ also makes the store folder itself. A folder that is already there is no error, so
// opening again changes nothing.
std::expected<ContentStore, OpenError> open_store_checked(const fs::path& store) {
  for (const char* sub : {"blobs", "packages"}) {
    std::error_code ec;
    const fs::path folder = store / sub;
    fs::create_directories(folder, ec);
    if (ec) return open_error(OpenFailure::System, "create " + folder.string() + ": " + ec.message());
  }
  const fs::path index = store / "index.json";
  auto text = detail::read_file_text(index);
  if (!text) {
    // Only a missing index means a new store. After any other error an index may well be there,
    // and writing a fresh one would replace it.
    if (text.error().err == ENOENT) {
      const std::string fresh = store_index_json();
      auto written = write_file_atomically(
          index, {reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()});
      if (!written) return std::unexpected(OpenError{OpenFailure::System, std::move(written.error())});
      return ContentStore{store};
    }
    // Text that is not UTF-8, or a folder where the index belongs, is broken content; any other
    // error is the system's.
    const bool content = text.error().err == 0 || text.error().err == EISDIR;
    return open_error(content ? OpenFailure::Content : OpenFailure::System,
                      "read " + index.string() + ": " + text.error().message);
  }
  const auto parsed = parse_store_index(*text);
  if (!parsed) return open_error(OpenFailure::Content, index.string() + ": " + parsed.error());
  std::string reason;
  // The first field that differs gives the reason, and later ones are not compared. An empty
  // reason means that all three agree.
  if (parsed->schema != kStoreSchema) {
    reason = "schema " + parsed->schema + " is not " + std::string(kStoreSchema);
  } else if (parsed->normalization != kStoreNormalization) {
    reason = "normalization " + decimal(parsed->normalization) + " is not " + decimal(kStoreNormalization);
  } else if (parsed->getstr_abi != kStoreGetstrAbi) {
    reason = "getstr-abi " + decimal(parsed->getstr_abi) + " is not " + decimal(kStoreGetstrAbi);
  }
  if (!reason.empty()) {
    return open_error(OpenFailure::Content, "the store at " + store.string() + " was written by a different build (" +
                                                reason + "); reset it to re-import");
  }
  return ContentStore{store};
}

// The time to the second, without colons or spaces, so that it can be part of a file name. The
// text takes 16 characters and a terminator, which fit the buffer. Two calls within one second
// give the same stamp, which is why the caller also numbers its names.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

// The keys must stay the ones parse_store_index requires; a store written with another spelling
// would fail to open the next time.
std::string store_index_json() {
  json::Writer w(json::Layout::Pretty);
  w.begin_object();
  w.key("schema");
  w.string(kStoreSchema);
  w.key("normalization");
  w.u64(kStoreNormalization);
  w.key("getstr_abi");
  w.u64(kStoreGetstrAbi);
  w.end_object();
  return w.take();
}

std::expected<StoreIndex, std::string> parse_store_index(std::string_view text) {
  auto value = detail::parse_json(text);
  if (!value) return std::unexpected(value.error());
  constexpr std::string_view kFields[] = {"schema", "normalization", "getstr_abi"};
  constexpr bool kRequired[] = {true, true, true};
  // All three fields are required, so none of the pointers read below is null. Their positions
  // follow kFields.
  auto fields = detail::struct_fields(*value, "struct Index", kFields, kRequired);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  StoreIndex index;
  auto schema = detail::string_field(*f[0]);
  if (!schema) return std::unexpected(schema.error());
  index.schema = std::move(*schema);
  // The limit is the largest 32-bit value, so the casts below lose nothing: 4294967295 is taken
  // and 4294967296 is an error.
  auto norm = detail::unsigned_field(*f[1], 0xFFFFFFFFu, "u32");
  if (!norm) return std::unexpected(norm.error());
  auto abi = detail::unsigned_field(*f[2], 0xFFFFFFFFu, "u32");
  if (!abi) return std::unexpected(abi.error());
  index.normalization = static_cast<std::uint32_t>(*norm);
  index.getstr_abi = static_cast<std::uint32_t>(*abi);
  return index;
}

LoadResult<ContentStore> open_store(const fs::path& store) {
  auto opened = open_store_checked(store);
  if (!opened) return std::unexpected(std::move(opened.error().error));
  return std::move(*opened);
}

// Tries a plain opening first. A system failure is returned with the folder left in place, since
// it says nothing about the content; a content failure goes on to the rename.
LoadResult<StoreOpening> open_or_recover_store(const fs::path& store) {
  auto opened = open_store_checked(store);
  if (opened) return StoreOpening{std::move(*opened), {}};
  if (opened.error().failure == OpenFailure::System) return std::unexpected(std::move(opened.error().error));
  // The content is unusable: keep it whole under a dated name beside the store and start afresh.
  const std::string stamp = utc_stamp();
  fs::path aside;
  // The first name tried has no number, the next ends in "-2", then "-3". Once "-1001" is found
  // taken too, the search stops and the error from the first opening is returned.
  for (int n = 1;; ++n) {
    aside = store;
    aside += ".broken-" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
    std::error_code ec;
    // The status of the name itself is asked for, not of what a link points to, so a dangling link
    // also counts as taken.
    if (!fs::exists(fs::symlink_status(aside, ec))) break;
    if (n > 1000) return std::unexpected(std::move(opened.error().error));
  }
  std::error_code ec;
  fs::rename(store, aside, ec);
  if (ec) {
    return load_error(opened.error().error.text() + "; moving the store aside to " + aside.string() +
                      " failed: " + ec.message());
  }
  // The name is free again after the rename, so this makes new folders and a new index. Should it
  // fail, the old store stays under its new name.
  auto fresh = open_store(store);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return StoreOpening{std::move(*fresh), aside};
}

fs::path store_folder(const fs::path& data_folder) { return data_folder / "store"; }

// A relative XDG_DATA_HOME is passed over as if unset, and so is an empty one. HOME only has to be
// non-empty.
fs::path default_data_folder() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".local" / "share";
  } else {
    return {};
  }
  return base / "Quimbo" / "WIP";
}

// Digits "ab12..." give blobs/ab/12..., which spreads the blobs over at most 256 folders for
// lower-case identities. The digits keep their case, so an upper-case identity gives another path
// than the one put_blob uses.
fs::path blob_path(const fs::path& store, const ContentId& id) {
  const std::string_view hex = id.hex();
  return store / "blobs" / std::string(hex.substr(0, 2)) / std::string(hex.substr(2));
}

fs::path package_path(const fs::path& store, const ContentId& id) {
  return store / "packages" / (std::string(id.hex()) + ".json");
}

LoadResult<ContentId> put_blob(const fs::path& store, ByteView bytes) {
  ContentId id = ContentId::of(bytes);
  const fs::path path = blob_path(store, id);
  // A present blob of the right length is taken as written: blobs only appear by the rename of a
  // complete, synced file. One of another length (cut short by a crash before syncing was done,
  // or damaged since) is written again.
  struct stat st{};
  // A failed stat, anything but a regular file, or another size goes on to the write.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size()) {
    return id;
  }
  std::error_code ec;
  // The two-digit folder is made on first use, because open_store makes only blobs/ and the write
  // needs the parent to exist.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return load_error("create " + path.parent_path().string() + ": " + ec.message());
  auto written = write_file_atomically(path, bytes);
  if (!written) return std::unexpected(std::move(written.error()));
  return id;
}

LoadResult<std::vector<std::uint8_t>> read_blob(const fs::path& store, const ContentId& id) {
  const fs::path path = blob_path(store, id);
  auto bytes = detail::read_file_bytes(path);
  if (!bytes) return load_error("read " + path.string() + ": " + bytes.error().message);
  // The hash is taken again over what was read, so damage that keeps the length is found here.
  if (ContentId::of(*bytes).hex() != id.hex()) {
    return load_error("read " + path.string() + ": content does not match its identity");
  }
  return std::move(*bytes);
}

}  // namespace quimbo::import
