#include "import/store/store_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

namespace quimbo::import::detail {

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    constexpr char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::expected<std::vector<std::uint8_t>, FileReadError> read_file_bytes(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    const int err = errno;
    return std::unexpected(FileReadError{err, std::strerror(err)});
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.insert(out.end(), buf, buf + n);
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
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
  if (!is_utf8(text)) return std::unexpected(FileReadError{0, "stream did not contain valid UTF-8"});
  return text;
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key && !keys.empty() && parsed.is_string()) {
      if (!keys.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
        duplicate = "duplicate field `" + parsed.get<std::string>() + "`";
      }
    }
    return true;
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch);
    if (!duplicate.empty()) return std::unexpected(duplicate);
    return value;
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      if (const auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return std::unexpected(what);
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::expected<std::vector<const nlohmann::json*>, std::string> struct_fields(
    const nlohmann::json& value, std::string_view expected, std::span<const std::string_view> fields,
    std::span<const bool> required) {
  std::vector<const nlohmann::json*> out(fields.size(), nullptr);
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "invalid length %zu, expected %.*s with %zu elements", value.size(),
                    static_cast<int>(expected.size()), expected.data(), fields.size());
      return std::unexpected(std::string(buf));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto it = value.find(std::string(fields[i]));
    if (it != value.end()) {
      out[i] = &*it;
    } else if (required[i]) {
      return std::unexpected("missing field `" + std::string(fields[i]) + "`");
    }
  }
  return out;
}

}  // namespace quimbo::import::detail
