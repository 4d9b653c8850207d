/*
 * Opens the content store in a folder through the store library and wraps it, type-erased, in the
 * handle the App keeps.
 */
#include "app/store_import.hpp"

#include <cstdio>
#include <memory>

#include "import/store/content_store.hpp"

namespace quimbo::app {

namespace fs = std::filesystem;

std::expected<StoreHandle, std::string> open_content_store(const fs::path& folder) {
  auto opened = import::open_or_recover_store(folder);
  if (!opened) return std::unexpected(opened.error().text());
  if (!opened->moved_aside.empty())
    std::fprintf(stderr, "quimbo: the store could not be read; it was moved to %s\n", opened->moved_aside.c_str());
  // The shared_ptr<void> still remembers ContentStore's deleter, so the last copy of the handle
  // destroys it properly.
  return StoreHandle{folder, std::make_shared<import::ContentStore>(opened->store)};
}

}  // namespace quimbo::app
