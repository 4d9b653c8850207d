/*
 * Finds the shared library for a module by climbing from the module's directory to the root. The
 * module's own name is compared in upper case, while the disk is probed with the constants as
 * spelled.
 */
#include "emu/library_path.hpp"

#include <algorithm>
#include <string>

namespace quimbo::emu {

namespace fs = std::filesystem;

namespace {
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}
}  // namespace

bool is_common_library(const fs::path& module) {
  const std::string name = upper(module.filename().string());
  return name == kCommonLibrary || name == kBassCommonLibrary;
}

std::optional<fs::path> common_library_for(const fs::path& module) {
  if (upper(module.extension().string()) != ".ZDL" || is_common_library(module)) return std::nullopt;
  std::error_code ec;
  fs::path dir = fs::absolute(module, ec).parent_path();
  // The nearest directory wins, and kBassCommonLibrary wins within one. A root is its own parent,
  // which ends the loop.
  for (;;) {
    for (const char* name : {kBassCommonLibrary, kCommonLibrary}) {
      const fs::path p = dir / name;
      if (fs::is_regular_file(p, ec)) return p;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace quimbo::emu
