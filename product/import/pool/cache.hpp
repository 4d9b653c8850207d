// The effect pool as the import worker asks for it: read from pool.json in the store folder
// when the document is current (same schema, same key over the store's path and every package
// record, every blob path inside the store), otherwise derived again and cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "import/load_error.hpp"
#include "import/pool/records.hpp"
#include "import/store/content_store.hpp"
#include "import/store/stored_package.hpp"

namespace quimbo::import {

// The 64 lower-case hex digits of the SHA-256 over "quimbo-store-4", 0x00, the store folder's
// path text (bytes that are not UTF-8 become U+FFFD), then 0x00 and the compact JSON of each
// package record in listing order.
std::string compute_pool_key(const std::filesystem::path& store, const std::vector<StoredPackage>& packages);

// True when every blob path in POOL is a blob of STORE in the store's own name form
// (<store>/blobs/<2 hex>/<62 hex>) and no list is longer than the pool can name.
bool pool_paths_inside_store(const Pool& pool, const std::filesystem::path& store);

enum class PoolOrigin : std::uint8_t { Cache, Built };

// The store's pool. Fails only when the packages cannot be listed; a cache that cannot be read
// is derived again silently, one that cannot be written adds a last problem to the pool.
LoadResult<Pool> load_or_build_pool(const ContentStore& store, PoolOrigin* origin = nullptr);

// pool.json in STORE.
std::filesystem::path pool_document_path(const std::filesystem::path& store);

// How many effect modules the pool derivations of this process have loaded (a cached pool
// loads none).
std::uint64_t pool_modules_loaded();

}  // namespace quimbo::import
