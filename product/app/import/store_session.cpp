/*
 * Puts the import library's content store behind the StoreSession interface. The function from
 * store_session_opener opens or recovers the folder and wraps the store in a session, whose
 * methods then work on that one store for the whole job. Library errors become plain texts at this
 * boundary, so the worker handles strings alone.
 */
#include "app/import/store_session.hpp"

#include <cstdio>

#include "import/archive/displays.hpp"
#include "import/pool/cache.hpp"
#include "import/store/content_store.hpp"
#include "import/store/stored_package.hpp"
#include "import/updater_import.hpp"

namespace quimbo::app {
namespace {

class ContentStoreSession final : public StoreSession {
 public:
  explicit ContentStoreSession(import::ContentStore store) : store_(std::move(store)) {}

  // The display routine is made once with the session and passed to each archive import. The
  // package returned is dropped, since the caller needs just success or the error text.
  std::expected<void, std::string> import_updater_zip(std::span<const std::uint8_t> bytes,
                                                      const std::string& path_text) override {
    auto package = import::import_updater_zip(store_.path, bytes, path_text, routine_);
    if (!package) return std::unexpected(std::move(package.error()).take_text());
    return {};
  }

  std::expected<Library, std::string> load_library() override {
    auto pool = import::load_or_build_pool(store_);
    if (!pool) return std::unexpected(std::move(pool.error()).take_text());
    // The pool is given up here: it is moved into the preset collection, from which library_of
    // keeps the catalogue entries and the presets.
    return library_of(import::collect_factory_patches(std::move(*pool)));
  }

  std::expected<std::uint64_t, std::string> count_stored_packages() override {
    auto packages = import::list_stored_packages(store_.path);
    if (!packages) return std::unexpected(std::move(packages.error()).take_text());
    return packages->size();
  }

 private:
  import::ContentStore store_;
  import::DisplayRoutine routine_ = import::engine_display_routine();
};

}  // namespace

OpenStore store_session_opener() {
  return [](const std::filesystem::path& folder) -> std::expected<std::unique_ptr<StoreSession>, std::string> {
    auto opened = import::open_or_recover_store(folder);
    if (!opened) return std::unexpected(std::move(opened.error()).take_text());
    if (!opened->moved_aside.empty())
      std::fprintf(stderr, "quimbo: the content store could not be read and was moved to %s\n",
                   opened->moved_aside.c_str());
    return std::make_unique<ContentStoreSession>(std::move(opened->store));
  };
}

Library library_of(import::CollectedPresets presets) {
  return Library{std::move(presets.catalog.entries), std::move(presets.presets)};
}

}  // namespace quimbo::app
