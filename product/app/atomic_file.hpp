// Replacing a file so that a crash leaves either the old contents or the new, never a mix: the
// content store's atomic write, with the application's error text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quimbo::app {

// Writes BYTES to ".{name}.{pid}.tmp" beside PATH, flushes it to disk, renames it over PATH and
// flushes the folder. On failure PATH is left as it was and the error is the store's text
// ("write {path}: {error}" when the temporary file cannot be written, "could not finish writing
// {path}: {error}" when it cannot replace PATH).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quimbo::app
