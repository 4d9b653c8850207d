// The initial-flash factory image of the ZDL-era pedals: a block of 0x4000 bytes (100 patches,
// a 128 x 24 splash) or 0x3000 bytes (50 patches, a 128 x 48 splash) ending with "1.00".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/bytes.hpp"
#include "formats/error.hpp"
#include "formats/patch.hpp"

namespace quimbo::formats {

// The splash bitmap: one byte (0 or 1) per pixel, row-major.
struct Splash {
  std::vector<std::uint8_t> pixels;
  std::size_t width = 128;
  std::size_t height = 0;  // 24 or 48

  bool operator==(const Splash&) const = default;
};

// The pedal name stored in an image: the byte at 0x3C00 and the text from 0x3C01.
struct PedalName {
  std::uint8_t byte = 0;
  std::string text;

  bool operator==(const PedalName&) const = default;
};

struct FactoryImage {
  std::vector<Patch> patches;  // empty when no geometry was established or the image is too short
  std::string version;         // the last four bytes ("1.00")
  std::vector<std::string> problems;  // non-fatal irregularities, in the order met
  std::vector<std::uint8_t> image;    // a copy of the whole image
  std::optional<Splash> splash;       // only for 0x3000- and 0x4000-byte images
  std::optional<PedalName> pedal_name;
  std::size_t record_len = 0;  // the record length used for the bank
};

// An image found in a payload, and where.
struct FoundFactoryImage {
  std::uint64_t offset = 0;
  FactoryImage image;
};

// True when the bank from 0x400 holds COUNT well-formed records of RECORD_LEN bytes: inside the
// image, last byte 0, ten printable name bytes at NAME_OFFSET.
bool patch_geometry_fits(Bytes image, std::size_t record_len, std::size_t name_offset, std::size_t count);

// The slot count (4 to 8) whose records fit the bank of a 0x3000-byte image.
std::optional<PatchLayout> ms_patch_geometry(Bytes image);

// The first initial-flash image in PAYLOAD, by the position of its "1.00" trailer.
std::optional<FoundFactoryImage> find_initial_flash_image(Bytes payload);

// Reads an image; only a missing "1.00" trailer fails.
FormatResult<FactoryImage> parse_initial_flash_image(Bytes image);

}  // namespace quimbo::formats
