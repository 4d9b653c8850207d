// What the store's readers and writers share: reading a whole file, UTF-8 checks, and the
// reading of its JSON documents over the shared strict reader (duplicate keys refused, records
// as objects or arrays). Not part of the library's surface.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "import/json/reader.hpp"

namespace quimbo::import::detail {

struct FileReadError {
  int err = 0;          // errno, or 0 for text that is not UTF-8
  std::string message;  // the system's text
};
// The whole file as bytes.
std::expected<std::vector<std::uint8_t>, FileReadError> read_file_bytes(const std::filesystem::path& path);
// The whole file as UTF-8 text.
std::expected<std::string, FileReadError> read_file_text(const std::filesystem::path& path);

// One JSON value with JSON white space around it; a key given twice in any object is an error.
// The error is the reader's text, ending with the line and column.
std::expected<json::Value, std::string> parse_json(std::string_view text);

// Reads an object (keys in any order, unknown keys skipped) or an array of the fields in order
// into a list of values by field, null where an object lacks the key. Fails naming EXPECTED
// ("struct StoredPackage") and REQUIRED fields that are missing, with the value's position.
std::expected<std::vector<const json::Value*>, std::string> struct_fields(
    const json::Value& value, std::string_view expected, std::span<const std::string_view> fields,
    std::span<const bool> required);

// The typed reads of the store's fields; failures name the value and where it ends.
std::expected<std::string, std::string> string_field(const json::Value& v);
// An integer of at most MAX, written without fraction, exponent or sign; WHAT names the type in
// the message ("u32").
std::expected<std::uint64_t, std::string> unsigned_field(const json::Value& v, std::uint64_t max,
                                                         std::string_view what);

}  // namespace quimbo::import::detail
