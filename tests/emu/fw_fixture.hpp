// The synthetic firmware images of tests/fixtures/fwworld: their bytes and their routine
// addresses (from the nm listing beside each image).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shared_data.hpp"

namespace quimbo::test {

inline std::filesystem::path fw_fixture(const std::string& name) { return repo_fixtures_dir() / "fwworld" / name; }

inline std::vector<unsigned char> fw_image(const std::string& stem) { return read_file(fw_fixture(stem + ".tipa")); }

inline std::map<std::string, std::uint32_t> fw_symbols(const std::string& stem) {
  std::map<std::string, std::uint32_t> out;
  std::ifstream in(fw_fixture(stem + ".syms"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string addr, kind, name;
    if (fields >> addr >> kind >> name) out[name] = std::uint32_t(std::stoul(addr, nullptr, 16));
  }
  return out;
}

}  // namespace quimbo::test
