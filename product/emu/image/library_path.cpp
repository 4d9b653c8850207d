/*
 * Picks the companion library for a module by climbing from its folder towards the root, looking
 * only at file names and never opening a file.
 */
#include "emu/image/library_path.hpp"

#include <algorithm>
#include <string>

#include "formats/text.hpp"

namespace quimbo::emu {

namespace fs = std::filesystem;

using formats::upper_ascii;

bool is_common_library(const fs::path& module) {
  const std::string name = upper_ascii(module.filename().string());
  return name == kCommonLibrary || name == kBassCommonLibrary;
}

std::optional<fs::path> common_library_for(const fs::path& module) {
  if (upper_ascii(module.extension().string()) != ".ZDL" || is_common_library(module)) return std::nullopt;
  std::error_code ec;
  // Made absolute first, since a bare file name has no parents to climb.
  fs::path dir = fs::absolute(module, ec).parent_path();
  for (;;) {
    for (const char* name : {kBassCommonLibrary, kCommonLibrary}) {
      const fs::path p = dir / name;
      if (fs::is_regular_file(p, ec)) return p;
    }
    // The root is its own parent, which ends the climb.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace quimbo::emu
