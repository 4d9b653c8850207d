// Replacing a file so that no reader ever sees it half-written, and so that a crash leaves
// either the old or the new content under the target's name.
#pragma once

#include <filesystem>

#include "import/load_error.hpp"
#include "import/store/content_id.hpp"

namespace quimbo::import {

// Writes BYTES to the temporary ".{name}.{pid}.tmp" beside TARGET, syncs it, renames it over
// TARGET (moving an old file aside to ".{name}.{pid}.old" when the plain rename is refused) and
// syncs the folder. The target's folder must exist. Fails with "{} has no parent directory",
// "write {}: {}" or "could not finish writing {}: {}".
LoadResult<void> write_file_atomically(const std::filesystem::path& target, ByteView bytes);

// The side-file name ".{name}.{pid}.{suffix}" of TARGET ({name} is "blob" when the target has no
// last component or one that is not UTF-8).
std::filesystem::path atomic_side_path(const std::filesystem::path& target, std::string_view suffix);

}  // namespace quimbo::import
