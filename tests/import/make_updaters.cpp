// Writes the two committed synthetic updaters into OUT_DIR: zdl_era_updater.zip (three real
// ZDL effects, the common library, the fw_zdl firmware image and a factory image) and
// zd2_era_updater.zip (three real ZD2 effects, the fw_zd2 firmware image and a PTCF factory bank).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "updater_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: import_make_updaters OUT_DIR\n");
    return 2;
  }
  namespace up = quimbo::test::updater;
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  const std::pair<const char*, std::vector<std::uint8_t>> archives[] = {
      {"zdl_era_updater.zip", up::zdl_era_zip(up::zdl_era_files(3))},
      {"zd2_era_updater.zip", up::zd2_era_zip(up::zd2_era_files(3))},
  };
  for (const auto& [name, bytes] : archives) {
    std::ofstream(out / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
    std::printf("%s: %zu bytes\n", (out / name).c_str(), bytes.size());
  }
  return 0;
}
