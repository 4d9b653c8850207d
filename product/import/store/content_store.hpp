// The content-addressed store: a folder holding index.json, blobs/<2 hex>/<62 hex> (each file
// exactly the stored bytes), packages/<64 hex>.json and the pool's cache. No lock, no handle,
// no cache: every operation works on the folder's contents directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "import/load_error.hpp"
#include "import/store/content_id.hpp"

namespace quimbo::import {

// The store generation of this build; a store is usable only when its index holds these.
inline constexpr std::string_view kStoreSchema = "quimbo-store-4";
inline constexpr std::uint32_t kStoreNormalization = 1;
inline constexpr std::uint32_t kStoreGetstrAbi = 2;

// A store folder that open_store has checked. Holds the path as the caller gave it.
struct ContentStore {
  std::filesystem::path path;
};

// The index.json document.
struct StoreIndex {
  std::string schema;
  std::uint32_t normalization = 0;
  std::uint32_t getstr_abi = 0;
};

// The whole text of this build's index.json.
std::string store_index_json();
// Parses index.json: an object with the three keys (others skipped, none twice) or an array of
// the three values. The error is the JSON reader's text.
std::expected<StoreIndex, std::string> parse_store_index(std::string_view text);

// Creates blobs/ and packages/ (and the folder), writes the index when there is none, and
// checks the generation of an existing one. Never deletes or rewrites anything.
LoadResult<ContentStore> open_store(const std::filesystem::path& store);

// What opening at start-up did.
struct StoreOpening {
  ContentStore store;
  // Set when an unreadable index made the old store move aside: where it now lies.
  std::filesystem::path moved_aside;
};
// open_store for the application's start-up. When the index is not a valid document (its
// content is broken), the whole store folder is renamed to "<store>.broken-<UTC date-time>"
// beside it and a fresh store is opened; nothing is deleted. Every other failure (permission,
// input/output, another store generation) is returned as it is, with the store left alone.
LoadResult<StoreOpening> open_or_recover_store(const std::filesystem::path& store);

// The store folder inside the application's data folder.
std::filesystem::path store_folder(const std::filesystem::path& data_folder);
// The data folder: $XDG_DATA_HOME when set and absolute, else $HOME/.local/share; then
// Quimbo/WIP. Empty when neither variable helps.
std::filesystem::path default_data_folder();

// <store>/blobs/<2 hex>/<62 hex>. Only checked identities reach a path.
std::filesystem::path blob_path(const std::filesystem::path& store, const ContentId& id);
// <store>/packages/<64 hex>.json
std::filesystem::path package_path(const std::filesystem::path& store, const ContentId& id);

// Stores BYTES under their identity. A blob file that exists with the right length counts as
// present and is not written again; one of another length (cut short by a crash) is rewritten.
LoadResult<ContentId> put_blob(const std::filesystem::path& store, ByteView bytes);

// The whole blob, checked against its identity. Fails with "read {}: {}" (the blob's path and
// the system's text, or "content does not match its identity" for a damaged blob).
LoadResult<std::vector<std::uint8_t>> read_blob(const std::filesystem::path& store, const ContentId& id);

}  // namespace quimbo::import
