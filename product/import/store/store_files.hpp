// What the store's readers and writers share: reading a whole file, UTF-8 checks, and the JSON
// forms of its documents (strict parsing with duplicate keys refused, and the string escapes of
// its own writer). Not part of the library's surface.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quimbo::import::detail {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_utf8(std::string_view s);

struct FileReadError {
  int err = 0;          // errno, or 0 for text that is not UTF-8
  std::string message;  // the system's text
};
// The whole file as bytes.
std::expected<std::vector<std::uint8_t>, FileReadError> read_file_bytes(const std::filesystem::path& path);
// The whole file as UTF-8 text.
std::expected<std::string, FileReadError> read_file_text(const std::filesystem::path& path);

// One JSON value with JSON white space around it; a key given twice in one object is an error.
// The error is the reader's text, ending with the line and column where it knows them.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// Appends TEXT as a JSON string: \" and \\, \b \t \n \f \r, \u00xx (lower-case hex) for the
// other control characters, every other byte unchanged.
void append_json_string(std::string& out, std::string_view text);

// Reads an object (keys in any order, unknown keys skipped) or an array of the fields in order
// into a list of values by field, null where an object lacks the key. Fails naming EXPECTED
// ("struct StoredPackage") and REQUIRED fields that are missing.
std::expected<std::vector<const nlohmann::json*>, std::string> struct_fields(
    const nlohmann::json& value, std::string_view expected, std::span<const std::string_view> fields,
    std::span<const bool> required);

}  // namespace quimbo::import::detail
