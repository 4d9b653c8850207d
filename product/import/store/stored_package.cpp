#include "import/store/stored_package.hpp"

#include <algorithm>
#include <system_error>

#include "import/store/atomic_write.hpp"
#include "import/store/content_store.hpp"
#include "import/store/store_files.hpp"

namespace quimbo::import {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Writes the record level by level: LEVEL is the nesting depth of the values being written.
class RecordWriter {
 public:
  explicit RecordWriter(bool pretty) : pretty_(pretty) { out_.reserve(1024); }

  void line(int level) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(2 * level), ' ');
  }
  void key(std::string_view k, int level, bool first) {
    if (!first) out_ += ',';
    line(level);
    detail::append_json_string(out_, k);
    out_ += pretty_ ? ": " : ":";
  }
  void text(std::string_view s) { detail::append_json_string(out_, s); }
  void id(const std::optional<ContentId>& v) {
    if (v) {
      text(v->text());
    } else {
      out_ += "null";
    }
  }
  void raw(std::string_view s) { out_ += s; }
  std::string take() { return std::move(out_); }

 private:
  bool pretty_;
  std::string out_;
};

using Fields = std::vector<const json*>;

std::expected<std::string, std::string> string_of(const json* v) {
  if (v == nullptr || !v->is_string()) {
    return std::unexpected("invalid type: " + std::string(v ? v->type_name() : "null") + ", expected a string");
  }
  return v->get<std::string>();
}

std::expected<ContentId, std::string> id_of(const json* v) {
  auto s = string_of(v);
  if (!s) return std::unexpected(s.error());
  auto id = ContentId::from_stored(*s);
  if (!id) return std::unexpected("invalid value: " + id.error().text());
  return *id;
}

std::expected<std::optional<ContentId>, std::string> optional_id_of(const json* v) {
  if (v == nullptr || v->is_null()) return std::optional<ContentId>{};
  auto id = id_of(v);
  if (!id) return std::unexpected(id.error());
  return std::optional<ContentId>(*id);
}

std::expected<StoredEffect, std::string> effect_of(const json& v) {
  constexpr std::string_view kFields[] = {"id", "name"};
  constexpr bool kRequired[] = {true, true};
  auto f = detail::struct_fields(v, "struct StoredEffect", kFields, kRequired);
  if (!f) return std::unexpected(f.error());
  auto id = id_of((*f)[0]);
  if (!id) return std::unexpected(id.error());
  auto name = string_of((*f)[1]);
  if (!name) return std::unexpected(name.error());
  return StoredEffect{std::move(*id), std::move(*name)};
}

}  // namespace

std::string stored_package_json(const StoredPackage& r, bool pretty) {
  RecordWriter w(pretty);
  w.raw("{");
  w.key("schema", 1, true);
  w.text(r.schema);
  w.key("source", 1, false);
  w.text(r.source.text());
  w.key("original_name", 1, false);
  w.text(r.original_name);
  w.key("updater", 1, false);
  w.id(r.updater);
  w.key("chain_slots", 1, false);
  w.raw(r.chain_slots ? std::to_string(*r.chain_slots) : "null");
  w.key("effects", 1, false);
  if (r.effects.empty()) {
    w.raw("[]");
  } else {
    w.raw("[");
    for (std::size_t i = 0; i < r.effects.size(); ++i) {
      if (i != 0) w.raw(",");
      w.line(2);
      w.raw("{");
      w.key("id", 3, true);
      w.text(r.effects[i].id.text());
      w.key("name", 3, false);
      w.text(r.effects[i].name);
      w.line(2);
      w.raw("}");
    }
    w.line(1);
    w.raw("]");
  }
  w.key("library", 1, false);
  w.id(r.library);
  w.key("world", 1, false);
  w.id(r.world);
  w.key("factory", 1, false);
  w.id(r.factory);
  w.key("zd2_bank", 1, false);
  w.id(r.zd2_bank);
  w.key("displays", 1, false);
  w.id(r.displays);
  w.key("problems", 1, false);
  if (r.problems.empty()) {
    w.raw("[]");
  } else {
    w.raw("[");
    for (std::size_t i = 0; i < r.problems.size(); ++i) {
      if (i != 0) w.raw(",");
      w.line(2);
      w.text(r.problems[i]);
    }
    w.line(1);
    w.raw("]");
  }
  w.line(0);
  w.raw("}");
  return w.take();
}

std::expected<StoredPackage, std::string> read_stored_package(std::string_view text) {
  auto value = detail::parse_json(text);
  if (!value) return std::unexpected(value.error());
  constexpr std::string_view kFields[] = {"schema",  "source",  "original_name", "updater",  "chain_slots", "effects",
                                          "library", "world",   "factory",       "zd2_bank", "displays",    "problems"};
  constexpr bool kRequired[] = {true, true, true, false, false, true, false, false, false, false, false, true};
  auto fields = detail::struct_fields(*value, "struct StoredPackage", kFields, kRequired);
  if (!fields) return std::unexpected(fields.error());
  const Fields& f = *fields;

  StoredPackage r;
  auto schema = string_of(f[0]);
  if (!schema) return std::unexpected(schema.error());
  r.schema = std::move(*schema);
  auto source = id_of(f[1]);
  if (!source) return std::unexpected(source.error());
  r.source = std::move(*source);
  auto name = string_of(f[2]);
  if (!name) return std::unexpected(name.error());
  r.original_name = std::move(*name);

  std::optional<ContentId>* ids[] = {&r.updater, &r.library, &r.world, &r.factory, &r.zd2_bank, &r.displays};
  const std::size_t id_fields[] = {3, 6, 7, 8, 9, 10};
  for (std::size_t i = 0; i < 6; ++i) {
    auto id = optional_id_of(f[id_fields[i]]);
    if (!id) return std::unexpected(id.error());
    *ids[i] = std::move(*id);
  }
  if (f[4] != nullptr && !f[4]->is_null()) {
    if (!f[4]->is_number_unsigned() && !(f[4]->is_number_integer() && f[4]->get<std::int64_t>() >= 0)) {
      return std::unexpected("invalid value: " + f[4]->dump() + ", expected u64");
    }
    r.chain_slots = f[4]->get<std::uint64_t>();
  }
  if (!f[5]->is_array()) return std::unexpected("invalid type: " + std::string(f[5]->type_name()) + ", expected a sequence");
  for (const json& e : *f[5]) {
    auto effect = effect_of(e);
    if (!effect) return std::unexpected(effect.error());
    r.effects.push_back(std::move(*effect));
  }
  if (!f[11]->is_array()) return std::unexpected("invalid type: " + std::string(f[11]->type_name()) + ", expected a sequence");
  for (const json& p : *f[11]) {
    auto s = string_of(&p);
    if (!s) return std::unexpected(s.error());
    r.problems.push_back(std::move(*s));
  }
  return r;
}

LoadResult<StoredPackage> write_stored_package(const fs::path& store, StoredPackage record) {
  const std::string text = stored_package_json(record, true);
  auto written = write_file_atomically(package_path(store, record.source),
                                       {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!written) return std::unexpected(std::move(written.error()));
  return record;
}

LoadResult<std::vector<StoredPackage>> list_stored_packages(const fs::path& store) {
  const fs::path folder = store / "packages";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return load_error("read " + folder.string() + ": " + ec.message());
  std::vector<fs::path> paths;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.compare(dot, std::string::npos, ".json") != 0) continue;
    paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<StoredPackage> out;
  for (const fs::path& path : paths) {
    auto text = detail::read_file_text(path);
    if (!text) return load_error("read " + path.string() + ": " + text.error().message);
    auto record = read_stored_package(*text);
    if (!record || record->schema != kStoreSchema) continue;
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace quimbo::import
