/*
 * Serves the effect pool from a snapshot on disk when it still matches the store, and otherwise
 * derives the pool and writes a new snapshot. The package list is read first because the key is a
 * hash over it; a snapshot counts only if its schema, that key and its blob paths all pass. A
 * snapshot that fails a check is passed over without a message, while a failed encoding or write
 * becomes a problem text in the pool that is returned.
 */
#include "import/pool/cache.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "import/json/reader.hpp"
#include "import/pool/build.hpp"
#include "import/pool/document.hpp"
#include "import/store/atomic_write.hpp"
#include "import/store/content_id.hpp"

namespace quimbo::import {
namespace {

namespace fs = std::filesystem;

const char kCacheProblem[] = "the effect pool could not be cached, so every start re-derives it: ";

std::optional<std::string> read_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The id is put together from the last two path parts, so blobs/ab/cd... gives "ab" and "cd..."
// behind the prefix. Comparing the path that blob_path makes from this id with the whole text ties
// it to this store: a valid id under another folder, or a path with an extra "..", fails there.
bool is_blob_path(const std::string& text, const fs::path& store) {
  const fs::path p(text);
  const std::string id = std::string(kContentIdPrefix) + p.parent_path().filename().string() + p.filename().string();
  if (p.parent_path().filename().string().size() != 2 || !is_stored_content_id(id)) return false;
  auto checked = ContentId::from_stored(id);
  return checked && blob_path(store, *checked).string() == text;
}

}  // namespace

std::string compute_pool_key(const fs::path& store, const std::vector<StoredPackage>& packages) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  const auto feed = [&](std::string_view s) { EVP_DigestUpdate(ctx.get(), s.data(), s.size()); };
  feed(kStoreSchema);
  // The length is spelled out because a view made from the literal alone would stop at the zero
  // byte and be empty.
  feed(std::string_view("\0", 1));
  feed(json::mend_utf8(store.string()));
  for (const StoredPackage& pkg : packages) {
    feed(std::string_view("\0", 1));
    feed(stored_package_json(pkg, false));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so the byte 0xA7 becomes "a7".
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 15]);
  }
  return key;
}

bool pool_paths_inside_store(const Pool& pool, const fs::path& store) {
  if (pool.catalog.entries.size() > kMaxPoolPositions || pool.banks.size() > kMaxPoolPositions) return false;
  // An absent path passes; one that is present must be a blob of the store.
  const auto optional_ok = [&](const std::optional<std::string>& p) { return !p || is_blob_path(*p, store); };
  for (const CatalogEntry& e : pool.catalog.entries) {
    if (!is_blob_path(e.path, store) || !optional_ok(e.library) || !optional_ok(e.world)) return false;
    for (const std::string& p : e.also_at) {
      if (!is_blob_path(p, store)) return false;
    }
  }
  for (const PatchBank& b : pool.banks) {
    const std::size_t n = std::visit([](const auto& v) -> std::size_t {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ZdlPatches>) {
        return v.patches.size();
      } else {
        return v.records.size();
      }
    }, b.patches);
    if (n > kMaxPoolPositions) return false;
  }
  for (const ImportedWorld& w : pool.worlds) {
    if (!is_blob_path(w.updater, store) || !optional_ok(w.image)) return false;
  }
  return true;
}

fs::path pool_document_path(const fs::path& store) { return store / "pool.json"; }

LoadResult<Pool> load_or_build_pool(const ContentStore& store, PoolOrigin* origin) {
  auto packages = list_stored_packages(store.path);
  if (!packages) return std::unexpected(std::move(packages.error()));
  const std::string key = compute_pool_key(store.path, *packages);
  const fs::path document = pool_document_path(store.path);

  if (std::optional<std::string> text = read_file(document)) {
    auto snapshot = read_snapshot(*text);
    // The cheap comparisons come first; the path check walks the whole pool and runs only when
    // schema and key match.
    if (snapshot && snapshot->schema == kPoolSchema && snapshot->key == key &&
        pool_paths_inside_store(snapshot->pool, store.path)) {
      if (origin) *origin = PoolOrigin::Cache;
      return std::move(snapshot->pool);
    }
  }

  auto built = build_pool(store.path);
  if (!built) return built;
  if (origin) *origin = PoolOrigin::Built;
  auto bytes = write_snapshot(key, *built);
  if (!bytes) {
    // The derived pool is usable without its cache, so it is returned with this text added and not
    // replaced by an error.
    built->problems.push_back(kCacheProblem + ("encode pool: " + bytes.error()));
    return built;
  }
  const ByteView view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  if (auto written = write_file_atomically(document, view); !written) {
    built->problems.push_back(kCacheProblem + written.error().text());
  }
  return built;
}

}  // namespace quimbo::import
