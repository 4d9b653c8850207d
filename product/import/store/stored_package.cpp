/*
 * Turns package records into JSON and back, writes each to a file named after its source identity,
 * and lists the records of a store. Writing mends the text to UTF-8 first, because a file that is
 * not UTF-8 cannot be read back. The keys written must match the field table of the reader, which
 * finds its values by position in that table. Listing returns only records of the current schema.
 */
#include "import/store/stored_package.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "import/json/writer.hpp"
#include "import/store/atomic_write.hpp"
#include "import/store/content_store.hpp"
#include "import/store/store_files.hpp"

namespace quimbo::import {

namespace fs = std::filesystem;
using json::Value;

namespace {

// An absent identity is written as null rather than left out, so every record has the same keys.
void write_id(json::Writer& w, const std::optional<ContentId>& id) {
  if (id) {
    w.string(id->text());
  } else {
    w.null();
  }
}

using Fields = std::vector<const Value*>;

// Takes only the stored form, so a record whose identity has upper-case digits is refused on
// reading.
std::expected<ContentId, std::string> id_of(const Value& v) {
  auto s = detail::string_field(v);
  if (!s) return std::unexpected(s.error());
  auto id = ContentId::from_stored(*s);
  // from_stored knows nothing of the document, so the position is added here.
  if (!id) return std::unexpected(json::at("invalid value: " + id.error().text(), v.end));
  return *id;
}

// A missing key and a null both mean no identity. Any other value must be a valid one: a malformed
// string is an error, not an absence.
std::expected<std::optional<ContentId>, std::string> optional_id_of(const Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<ContentId>{};
  auto id = id_of(*v);
  if (!id) return std::unexpected(id.error());
  return std::optional<ContentId>(*id);
}

// Being read through struct_fields, an effect may also be an array of its identity and name, in
// that order.
std::expected<StoredEffect, std::string> effect_of(const Value& v) {
  constexpr std::string_view kFields[] = {"id", "name"};
  constexpr bool kRequired[] = {true, true};
  auto f = detail::struct_fields(v, "struct StoredEffect", kFields, kRequired);
  if (!f) return std::unexpected(f.error());
  auto id = id_of(*(*f)[0]);
  if (!id) return std::unexpected(id.error());
  auto name = detail::string_field(*(*f)[1]);
  if (!name) return std::unexpected(name.error());
  return StoredEffect{std::move(*id), std::move(*name)};
}

// Hands back V itself when it is an array, so that the caller can walk its items. ERROR is set
// only when the result is null.
const Value* array_field(const Value& v, std::string& error) {
  if (v.kind == Value::Kind::Array) return &v;
  error = json::at("invalid type: " + json::describe(v) + ", expected a sequence", v.end);
  return nullptr;
}

}  // namespace

// Writes the strings as they are given; write_stored_package mends them before it calls this.
std::string stored_package_json(const StoredPackage& r, bool pretty) {
  json::Writer w(pretty ? json::Layout::Pretty : json::Layout::Compact);
  w.buffer().reserve(1024);
  w.begin_object();
  w.key("schema");
  w.string(r.schema);
  w.key("source");
  w.string(r.source.text());
  w.key("original_name");
  w.string(r.original_name);
  w.key("updater");
  write_id(w, r.updater);
  w.key("chain_slots");
  // Zero slots is written as 0 and stays distinct from null, which means that the count is not
  // known to the record.
  if (r.chain_slots) {
    w.u64(*r.chain_slots);
  } else {
    w.null();
  }
  w.key("effects");
  w.begin_array();
  for (const StoredEffect& e : r.effects) {
    w.begin_object();
    w.key("id");
    w.string(e.id.text());
    w.key("name");
    w.string(e.name);
    w.end_object();
  }
  w.end_array();
  w.key("library");
  write_id(w, r.library);
  w.key("world");
  write_id(w, r.world);
  w.key("factory");
  write_id(w, r.factory);
  w.key("zd2_bank");
  write_id(w, r.zd2_bank);
  w.key("displays");
  write_id(w, r.displays);
  w.key("problems");
  w.begin_array();
  for (const std::string& p : r.problems) w.string(p);
  w.end_array();
  w.end_object();
  return w.take();
}

std::expected<StoredPackage, std::string> read_stored_package(std::string_view text) {
  auto value = detail::parse_json(text);
  if (!value) return std::unexpected(value.error());
  // The indexes into f below are positions in this table. Moving or adding a name means changing
  // kRequired, those indexes and id_fields with it, and it changes the order expected of a record
  // in array form.
  constexpr std::string_view kFields[] = {"schema",  "source",  "original_name", "updater",  "chain_slots", "effects",
                                          "library", "world",   "factory",       "zd2_bank", "displays",    "problems"};
  // True at positions 0, 1, 2, 5 and 11, the ones read below without a null check.
  constexpr bool kRequired[] = {true, true, true, false, false, true, false, false, false, false, false, true};
  auto fields = detail::struct_fields(*value, "struct StoredPackage", kFields, kRequired);
  if (!fields) return std::unexpected(fields.error());
  const Fields& f = *fields;

  StoredPackage r;
  auto schema = detail::string_field(*f[0]);
  if (!schema) return std::unexpected(schema.error());
  r.schema = std::move(*schema);
  auto source = id_of(*f[1]);
  if (!source) return std::unexpected(source.error());
  r.source = std::move(*source);
  auto name = detail::string_field(*f[2]);
  if (!name) return std::unexpected(name.error());
  r.original_name = std::move(*name);

  std::optional<ContentId>* ids[] = {&r.updater, &r.library, &r.world, &r.factory, &r.zd2_bank, &r.displays};
  // Runs in step with ids: entry 1 pairs the library with position 6. Positions 4 and 5 are left
  // out because they hold the slot count and the effects.
  const std::size_t id_fields[] = {3, 6, 7, 8, 9, 10};
  for (std::size_t i = 0; i < 6; ++i) {
    auto id = optional_id_of(f[id_fields[i]]);
    if (!id) return std::unexpected(id.error());
    *ids[i] = std::move(*id);
  }
  // Optional like the identities, so a missing key or a null leaves chain_slots empty.
  if (f[4] != nullptr && !f[4]->is_null()) {
    auto slots = detail::unsigned_field(*f[4], UINT64_MAX, "u64");
    if (!slots) return std::unexpected(slots.error());
    r.chain_slots = *slots;
  }
  std::string error;
  const Value* effects = array_field(*f[5], error);
  if (effects == nullptr) return std::unexpected(error);
  for (const Value& e : effects->items) {
    auto effect = effect_of(e);
    if (!effect) return std::unexpected(effect.error());
    r.effects.push_back(std::move(*effect));
  }
  const Value* problems = array_field(*f[11], error);
  if (problems == nullptr) return std::unexpected(error);
  for (const Value& p : problems->items) {
    auto s = detail::string_field(p);
    if (!s) return std::unexpected(s.error());
    r.problems.push_back(std::move(*s));
  }
  return r;
}

// RECORD is taken by value, so mending leaves the caller's own copy alone. A record already stored
// for the same source is replaced.
LoadResult<StoredPackage> write_stored_package(const fs::path& store, StoredPackage record) {
  // The file is UTF-8 text, so a name that is not (an archive's file name in another encoding)
  // is written with U+FFFD for its damaged bytes; the record handed back says the same.
  const auto mend = [](std::string& s) {
    if (!json::is_valid_utf8(s)) s = json::mend_utf8(s);
  };
  mend(record.schema);
  mend(record.original_name);
  for (StoredEffect& e : record.effects) mend(e.name);
  for (std::string& p : record.problems) mend(p);
  const std::string text = stored_package_json(record, true);
  // The packages folder must exist already; open_store makes it, and nothing here does.
  auto written = write_file_atomically(package_path(store, record.source),
                                       {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!written) return std::unexpected(std::move(written.error()));
  return record;
}

LoadResult<std::vector<StoredPackage>> list_stored_packages(const fs::path& store) {
  const fs::path folder = store / "packages";
  std::error_code ec;
  // A missing folder is an error here, not an empty list.
  fs::directory_iterator it(folder, ec);
  if (ec) return load_error("read " + folder.string() + ": " + ec.message());
  std::vector<fs::path> paths;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // The name must end in ".json" with something before it. A side file left by a write ends in
    // ".tmp" or ".old" and is passed over.
    if (dot == std::string::npos || dot == 0 || name.compare(dot, std::string::npos, ".json") != 0) continue;
    paths.push_back(it->path());
  }
  // A folder is listed in no particular order; sorting by file name gives the same result for the
  // same files.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<StoredPackage> out;
  for (const fs::path& path : paths) {
    auto text = detail::read_file_text(path);
    // A file that cannot be read, or is not UTF-8, ends the whole listing with an error.
    if (!text) return load_error("read " + path.string() + ": " + text.error().message);
    auto record = read_stored_package(*text);
    // A document that does not parse, or has another schema, is left out and the rest are still
    // listed. The order of the tests matters, as record has no value to look at when parsing
    // failed.
    if (!record || record->schema != kStoreSchema) continue;
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace quimbo::import
