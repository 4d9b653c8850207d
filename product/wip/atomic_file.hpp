// Replacing a file so that a crash leaves either the old contents or the new, never a mix.
// (The content store has its own copy of this; the two are meant to become one.)
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quimbo::wip {

// Writes BYTES to ".{name}.{pid}.tmp" beside PATH, flushes it to disk, renames it over PATH and
// flushes the folder. On failure the temporary file is removed, PATH is left as it was and the
// error is "write {path}: {system error text}".
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quimbo::wip
