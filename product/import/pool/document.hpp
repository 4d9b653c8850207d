// pool.json: the pool's compact JSON form, written by our own writer (pinned key order and
// float texts) and read back strictly: a repeated field, a missing required field, a value of
// the wrong type or range fails the whole read. Unknown keys are skipped; records may also be
// given as arrays of their field values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "import/json/reader.hpp"
#include "import/pool/records.hpp"

namespace quimbo::import {

// Appends the pool's compact JSON to OUT. The one failure is a path that is not UTF-8
// ("path contains invalid UTF-8 characters"); OUT is then left as it was.
std::expected<void, std::string> serialize_pool(const Pool& pool, std::string& out);

// One catalogue entry in its pool.json form (for tools that list the catalogue).
std::expected<std::string, std::string> catalog_entry_json(const CatalogEntry& entry);
// {"problems":[...]} in the document's string form.
std::string problems_json(const std::vector<std::string>& problems);

// Reads one Pool from a parsed JSON value.
std::expected<Pool, std::string> deserialize_pool(const json::Value& value);

// The whole document: {"schema":"quimbo-pool-2","key":KEY,"pool":...}.
std::expected<std::string, std::string> write_snapshot(std::string_view key, const Pool& pool);

// Reads the whole document (any schema text; the caller compares it).
std::expected<Snapshot, std::string> read_snapshot(std::string_view text);

}  // namespace quimbo::import
