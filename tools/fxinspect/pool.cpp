// pool --data DIR: the effect pool of a data folder as the application sees it (read from
// pool.json when current, else derived and cached): one JSON line per catalogue entry in its
// pool.json form, then one line with the pool's problems.
#include <cstdio>
#include <filesystem>
#include <string>

#include "commands.hpp"
#include "import/pool/cache.hpp"
#include "import/pool/document.hpp"
#include "import/store/content_store.hpp"

namespace fxinspect {

int pool(const Args& args) {
  namespace qi = quimbo::import;
  namespace fs = std::filesystem;
  if (args.size() != 2 || args[0] != "--data") {
    std::fprintf(stderr, "usage: fxinspect pool --data DIR\n");
    return 2;
  }
  const fs::path store = qi::store_folder(args[1]);
  std::error_code ec;
  if (!fs::is_directory(store, ec)) {
    std::fprintf(stderr, "fxinspect pool: no content store at %s\n", store.string().c_str());
    return 1;
  }
  qi::PoolOrigin origin = qi::PoolOrigin::Built;
  auto pool = qi::load_or_build_pool(qi::ContentStore{store}, &origin);
  if (!pool) {
    std::fprintf(stderr, "fxinspect pool: %s\n", pool.error().text().c_str());
    return 1;
  }
  for (const qi::CatalogEntry& e : pool->catalog.entries) {
    auto line = qi::catalog_entry_json(e);
    std::printf("%s\n", line ? line->c_str() : ("{\"error\":\"" + line.error() + "\"}").c_str());
  }
  std::printf("%s\n", qi::problems_json(pool->problems).c_str());
  std::fprintf(stderr, "%zu effects, %zu banks, %zu worlds, %s\n", pool->catalog.entries.size(), pool->banks.size(),
               pool->worlds.size(), origin == qi::PoolOrigin::Cache ? "read from pool.json" : "derived");
  return 0;
}

}  // namespace fxinspect
