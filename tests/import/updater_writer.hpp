// Synthetic firmware-updater archives for the import tests, built from the containers' layouts
// (fw_writer.hpp) around real effect modules: a firmware payload (the BIN with its block file
// system, then a TIPA image and an initial-flash factory image behind it) in a .zip, and for the
// ZD2 era a member with a PTCF factory bank.
#pragma once

#include <algorithm>
#include <filesystem>
#include <stdexcept>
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

inline std::uint32_t le32_at(const Bytes& b, std::size_t at) {
  return std::uint32_t(b.at(at)) | std::uint32_t(b.at(at + 1)) << 8 | std::uint32_t(b.at(at + 2)) << 16 |
         std::uint32_t(b.at(at + 3)) << 24;
}

// The era's TIPA image: the committed synthetic firmware of tests/fixtures/fwworld (fw_zdl with
// the state-table writer, fw_zd2 with the service-table writer), which the slot loader accepts.
// The pedal's own image starts with its fast internal-RAM segment (0x11xxxxxx), which is how the
// import tells it from the other TIPA images of a package, so the segments are rewritten with
// those in front; header, contents, entry and trailer stay as they are.
enum class Era { zdl, zd2 };
inline Bytes world_image(Era era) {
  const Bytes image = read_file(repo_fixtures_dir() / "fwworld" / (era == Era::zdl ? "fw_zdl.tipa" : "fw_zd2.tipa"));
  constexpr std::size_t kHeader = 8;  // after "TIPA"
  std::vector<fw::TipaSeg> segs;
  std::size_t at = 4 + kHeader;
  while (image.at(at) == 0x01) {  // segment records: 01 'YSX', load, size, data
    const std::uint32_t load = le32_at(image, at + 4), size = le32_at(image, at + 8);
    segs.push_back({load, Bytes(image.begin() + std::ptrdiff_t(at + 12), image.begin() + std::ptrdiff_t(at + 12 + size))});
    at += 12 + size;
  }
  if (image.at(at) != 0x06) throw std::runtime_error("world_image: no entry record after the segments");
  const std::uint32_t entry = le32_at(image, at + 4);
  std::stable_partition(segs.begin(), segs.end(), [](const fw::TipaSeg& s) { return (s.load >> 24) == 0x11; });
  return fw::tipa_image(Bytes(image.begin() + 4, image.begin() + 4 + kHeader), segs, entry,
                        Bytes(image.begin() + std::ptrdiff_t(at + 8), image.end()));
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
inline Bytes firmware_payload(const std::vector<File>& files, Era era = Era::zdl, bool world = true,
                              bool factory = true) {
  Bytes out = firmware_bin(files);
  if (world) fw::append(out, world_image(era));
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
  return zip::archive({zip::deflated("Updater/FirmwareUpdater.bin", firmware_payload(files, Era::zd2, true, false)),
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
