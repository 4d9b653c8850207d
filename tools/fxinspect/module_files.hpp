// Module files for the commands that take FILE|DIR arguments: the effect modules below a folder,
// and the companion library images, loaded once per path.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "emu/image/elf.hpp"
#include "formats/text.hpp"

namespace fxinspect {

inline bool is_module_path(const std::filesystem::path& p) {
  const std::string ext = quimbo::formats::upper_ascii(p.extension().string());
  return ext == ".ZDL" || ext == ".ZD2";
}

// Each argument as it is, or, for a folder, the module files below it in path order.
inline std::vector<std::filesystem::path> expand_modules(const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const std::string& a : args) {
    std::error_code ec;
    if (fs::is_directory(a, ec)) {
      std::vector<fs::path> found;
      for (const auto& e : fs::recursive_directory_iterator(a, ec)) {
        if (e.is_regular_file() && is_module_path(e.path())) found.push_back(e.path());
      }
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else {
      files.emplace_back(a);
    }
  }
  return files;
}

// The library images, loaded once per path.
struct Libraries {
  std::map<std::filesystem::path, quimbo::emu::EngineResult<quimbo::emu::LibraryImage>> loaded;
  const quimbo::emu::EngineResult<quimbo::emu::LibraryImage>& get(const std::filesystem::path& p) {
    auto it = loaded.find(p);
    if (it == loaded.end()) {
      const std::vector<unsigned char> bytes = read_bytes(p);
      it = loaded.emplace(p, quimbo::emu::load_library_image(bytes)).first;
    }
    return it->second;
  }
  static std::vector<unsigned char> read_bytes(const std::filesystem::path& p) {
    std::vector<unsigned char> out;
    if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
      unsigned char buf[65536];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
      std::fclose(f);
    }
    return out;
  }
};

}  // namespace fxinspect
