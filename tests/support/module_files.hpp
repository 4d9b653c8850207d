// The effect module files (.ZDL, .ZD2 in any case) below a folder, for the tests that run every
// real module.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace quimbo::test {

// Every module file below DIR, in path order.
inline std::vector<std::filesystem::path> modules_below(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
    if (e.is_regular_file() && (ext == ".ZDL" || ext == ".ZD2")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quimbo::test
