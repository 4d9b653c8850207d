// The import worker's store: the content store, the updater import and the effect pool of the
// import library, behind the StoreSession the worker uses.
#pragma once

#include "app/import/import_worker.hpp"
#include "import/pool/presets.hpp"

namespace quimbo::app {

// Opens the store folder for one import job. A store whose index cannot be read is moved aside
// and a fresh one opened (the store library's recovery; nothing is deleted), with a line on
// standard error naming where the old one went.
OpenStore store_session_opener();

// The library an import hands over: the pool's catalogue and its factory presets, whose rows
// become rack rows when the user picks one.
Library library_of(import::CollectedPresets presets);

}  // namespace quimbo::app
