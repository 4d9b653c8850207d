// The typed reads of pool.json's fields over the shared JSON reader, with that document's
// message texts ("invalid type: {found}, expected {what}").
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "import/json/reader.hpp"

namespace quimbo::import::json {

// What a value is, in pool.json's messages: "null", "boolean `true`", "integer `5`",
// "string \"x\"", "a sequence", "a map", ...
std::string found(const Value& v);

// Integer readers: the number must be written as an integer (no fraction, no exponent) and fit.
std::expected<std::uint64_t, std::string> read_u64(const Value& v);
std::expected<std::int64_t, std::string> read_i64(const Value& v);
// An unsigned integer of at most MAX.
std::expected<std::uint64_t, std::string> read_uint(const Value& v, std::uint64_t max);
// Any JSON number, converted to the nearest float or double.
std::expected<float, std::string> read_f32(const Value& v);
std::expected<double, std::string> read_f64(const Value& v);
std::expected<bool, std::string> read_bool(const Value& v);
std::expected<std::string, std::string> read_string(const Value& v);

}  // namespace quimbo::import::json
