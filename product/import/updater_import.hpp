// Importing one firmware-updater .zip into the content store: scan, store every kept file as a
// blob, derive the knob displays, write the package record. An archive imported before is read
// back, not imported again.
#pragma once

#include <filesystem>
#include <string_view>

#include "import/archive/displays.hpp"
#include "import/load_error.hpp"
#include "import/store/content_id.hpp"
#include "import/store/stored_package.hpp"

namespace quimbo::import {

// The last non-empty piece of SOURCE split at "/" and "\"; "" when there is none.
std::string original_name_of(std::string_view source);

// Imports ARCHIVE (named by SOURCE, usually its file name) into the store folder STORE. ROUTINE
// runs the effects' display routines (engine_display_routine() in the application).
LoadResult<StoredPackage> import_updater_zip(const std::filesystem::path& store, ByteView archive,
                                             std::string_view source, const DisplayRoutine& routine);

}  // namespace quimbo::import
