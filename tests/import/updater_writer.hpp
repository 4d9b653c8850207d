// Synthetic firmware-updater archives for the import tests, built from the containers' layouts
// (fw_writer.hpp) around real effect modules: a firmware payload (the BIN with its block file
// system, then a TIPA image and an initial-flash factory image behind it) in a .zip, and for the
// ZD2 era a member with a PTCF factory bank.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fw_writer.hpp"
#include "shared_data.hpp"
#include "zip_writer.hpp"

namespace quimbo::test::updater {

using Bytes = std::vector<std::uint8_t>;

struct File {
  std::string name;
  Bytes bytes;
};

// The modules of a fixture folder whose names end in EXTENSION, in name order, at most LIMIT.
inline std::vector<File> fixture_modules(const std::filesystem::path& dir, std::string_view extension,
                                         std::size_t limit = SIZE_MAX) {
  std::vector<std::filesystem::path> paths;
  if (std::filesystem::is_directory(dir)) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().extension() == extension) paths.push_back(e.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<File> out;
  for (const auto& p : paths) {
    if (out.size() == limit) break;
    out.push_back({p.filename().string(), read_file(p)});
  }
  return out;
}

// A BIN whose file table lists FILES, stored as block chains.
inline Bytes firmware_bin(const std::vector<File>& files) {
  fw::BinWriter w;
  w.lead(0x100).table_header(0x3000);
  std::uint16_t next = 0;
  for (const File& f : files) next = w.file(f.name, f.bytes, next);
  return w.bytes();
}

inline Bytes world_image() {
  return fw::tipa_image(fw::Bytes{0x01, 0x02, 0x03, 0x04},
                        {{0x11800000, fw::Bytes(96, 0x3C)}, {0x11820000, fw::Bytes(40, 0x5A)}}, 0x11800000,
                        fw::Bytes(16, 0xEE));
}

inline Bytes factory_image() {
  fw::FlashImage f;
  f.patches.push_back(fw::ZdlPatch{"Clean", {fw::ZdlSlot{true, 0x01000010, 1, {}}}, 100, {}});
  f.patches.push_back(fw::ZdlPatch{"Lead", {fw::ZdlSlot{true, 0x01000020, 1, {}}}, 100, {}});
  return fw::initial_flash_image(f);
}

inline Bytes zd2_bank() {
  return fw::ptcf_bank({fw::factory_ptcf("FIRST", {0x01000010, 0x01000020, 0x01000030}),
                        fw::factory_ptcf("SECOND", {0x01000010, 0x01000020, 0x01000030, 0x01000040}),
                        fw::factory_ptcf("THIRD", {0x01000010, 0x01000020})});
}

// The firmware payload: a little lead, the BIN, then the world and the factory image.
inline Bytes firmware_payload(const std::vector<File>& files, bool world = true, bool factory = true) {
  Bytes out = firmware_bin(files);
  if (world) fw::append(out, world_image());
  if (factory) fw::append(out, factory_image());
  return out;
}

// A ZDL-era updater: a readme, the firmware payload inside the updater program.
inline Bytes zdl_era_zip(const std::vector<File>& files) {
  return zip::archive({zip::deflated("ReadMe.txt", fw::text_bytes("Firmware updater for a multi-effects pedal.\n")),
                       zip::folder("Updater/"),
                       zip::deflated("Updater/FirmwareUpdater.exe", firmware_payload(files))});
}

// A ZD2-era updater: the firmware payload without a factory image, and the patch bank in a
// member of its own.
inline Bytes zd2_era_zip(const std::vector<File>& files) {
  Bytes presets(0x80, 0x00);
  fw::append(presets, zd2_bank());
  return zip::archive({zip::deflated("Updater/FirmwareUpdater.bin", firmware_payload(files, true, false)),
                       zip::deflated("Updater/Presets.dat", presets)});
}

// The modules of the two eras' synthetic updaters: real ZDL effects with the common library (in
// name order; past the guitar builds, the bass builds of MS-60B/ whose names are still free),
// and real ZD2 effects.
inline std::vector<File> zdl_era_files(std::size_t effects = 3) {
  std::vector<File> files = fixture_modules(fixtures_dir() / "zdl", ".ZDL");
  for (File& bass : fixture_modules(fixtures_dir() / "zdl" / "MS-60B", ".ZDL")) {
    const bool taken = std::any_of(files.begin(), files.end(), [&](const File& f) { return f.name == bass.name; });
    if (!taken && bass.name != "CMN_BASS.ZDL") files.push_back(std::move(bass));
  }
  std::vector<File> out;
  for (File& f : files) {
    if (f.name == "CMN_DRV.ZDL") out.insert(out.begin(), std::move(f));
  }
  for (File& f : files) {
    if (out.size() > effects) break;
    if (!f.name.empty() && f.name != "CMN_DRV.ZDL") out.push_back(std::move(f));
  }
  out.push_back({"VERSION.TXT", fw::text_bytes("1.20\n")});
  return out;
}

inline std::vector<File> zd2_era_files(std::size_t effects = 3) {
  std::vector<File> out = fixture_modules(fixtures_dir() / "zd2" / "G1_FOUR", ".ZD2", effects);
  out.push_back({"VERSION.TXT", fw::text_bytes("2.00\n")});
  return out;
}

}  // namespace quimbo::test::updater
