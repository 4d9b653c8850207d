/*
 * Reads whole files and turns the store's JSON documents into typed fields. A document passes
 * through parse_json, then struct_fields, which lists its values by field, then string_field or
 * unsigned_field for each value. The list points into the parsed value, which must outlive it.
 * Errors in a document are texts with a position, while file errors keep the errno so that callers
 * can tell their causes apart.
 */
#include "import/store/store_files.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace quimbo::import::detail {

std::expected<std::vector<std::uint8_t>, FileReadError> read_file_bytes(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // Copied at once, since later library calls may change errno.
    const int err = errno;
    return std::unexpected(FileReadError{err, std::strerror(err)});
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.insert(out.end(), buf, buf + n);
    // A short read means the end or an error, and ferror tells which. A file of exactly 65536
    // bytes takes a second read, which returns 0.
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Taken before fclose, which may set errno itself.
  const int err = errno;
  std::fclose(f);
  // Reading a folder opens fine and fails at the first read.
  if (failed) return std::unexpected(FileReadError{err, std::strerror(err)});
  return out;
}

std::expected<std::string, FileReadError> read_file_text(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  // The 0 tells callers that the system read the file and only its text is bad.
  if (!json::is_valid_utf8(text)) return std::unexpected(FileReadError{0, "stream did not contain valid UTF-8"});
  return text;
}

namespace {

using json::Value;

// The first key given twice in one object, anywhere in V, in document order.
std::optional<std::string> first_duplicate(const Value& v) {
  if (v.kind == Value::Kind::Object) {
    // Each object has its own set, so {"a":{"a":1}} passes and {"a":1,"a":2} is refused. The set
    // holds views of the keys in V, not copies.
    std::unordered_set<std::string_view> keys;
    keys.reserve(v.members.size());
    for (const json::Member& m : v.members) {
      if (!keys.insert(m.key).second) return json::at("duplicate field `" + m.key + "`", m.key_end);
      if (auto inner = first_duplicate(m.value)) return inner;
    }
  } else if (v.kind == Value::Kind::Array) {
    for (const Value& item : v.items) {
      if (auto inner = first_duplicate(item)) return inner;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Value, std::string> parse_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto duplicate = first_duplicate(*value)) return std::unexpected(std::move(*duplicate));
  return value;
}

// FIELDS and REQUIRED are parallel and must have the same length. The array form needs every
// field, optional ones included, so there an absent value has to be written as null.
std::expected<std::vector<const Value*>, std::string> struct_fields(const Value& value, std::string_view expected,
                                                                     std::span<const std::string_view> fields,
                                                                     std::span<const bool> required) {
  std::vector<const Value*> out(fields.size(), nullptr);
  if (value.kind == Value::Kind::Array) {
    if (value.items.size() != fields.size()) {
      char buf[160];
      // The precision bounds EXPECTED, as a view need not end in a zero byte; a longer message is
      // cut to fit.
      std::snprintf(buf, sizeof buf, "invalid length %zu, expected %.*s with %zu elements", value.items.size(),
                    static_cast<int>(expected.size()), expected.data(), fields.size());
      return std::unexpected(json::at(buf, value.end));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) out[i] = &value.items[i];
    return out;
  }
  if (value.kind != Value::Kind::Object) {
    return std::unexpected(
        json::at("invalid type: " + json::describe(value) + ", expected " + std::string(expected), value.end));
  }
  // parse_json refused repeated keys, so each field is found at most once.
  for (const json::Member& m : value.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == m.key) out[i] = &m.value;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A key given with the value null counts as present here; it is left to the typed reads to
    // accept or refuse it.
    if (out[i] == nullptr && required[i]) {
      return std::unexpected(json::at("missing field `" + std::string(fields[i]) + "`", value.end));
    }
  }
  return out;
}

std::expected<std::string, std::string> string_field(const Value& v) {
  if (v.kind != Value::Kind::String) {
    return std::unexpected(json::at("invalid type: " + json::describe(v) + ", expected a string", v.end));
  }
  return v.text;
}

std::expected<std::uint64_t, std::string> unsigned_field(const Value& v, std::uint64_t max, std::string_view what) {
  if (v.kind != Value::Kind::Number) {
    return std::unexpected(json::at("invalid type: " + json::describe(v) + ", expected " + std::string(what), v.end));
  }
  std::uint64_t n = 0;
  const char* end = v.text.data() + v.text.size();
  const auto r = std::from_chars(v.text.data(), end, n);
  // The whole text must be used and fit: "12.5" stops at the point, "-1" is no unsigned number,
  // and a value beyond 64 bits sets r.ec. MAX is compared last, once n holds the parsed value.
  if (!json::is_integer_text(v.text) || r.ec != std::errc{} || r.ptr != end || n > max) {
    return std::unexpected(json::at("invalid value: " + json::describe(v) + ", expected " + std::string(what), v.end));
  }
  return n;
}

}  // namespace quimbo::import::detail
