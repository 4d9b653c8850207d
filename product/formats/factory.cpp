/*
 * Recognises factory images by their trailer, decodes the splash, patch bank and pedal name, and
 * can search a larger payload for such an image. The image size selects the splash position and
 * the patch layout; for 0x3000 bytes the slot count is found by testing which record length fits.
 * The search applies the same geometry tests before it parses a candidate, because the parser
 * itself insists only on the trailer.
 */
#include "formats/factory.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formats/bytes.hpp"

namespace quimbo::formats {
namespace {

constexpr std::size_t kLargeImage = 0x4000;
constexpr std::size_t kSmallImage = 0x3000;
constexpr std::size_t kBankOffset = 0x400;
constexpr std::size_t kPedalNameOffset = 0x3C00;
constexpr std::size_t kPedalNameMax = 14;
constexpr std::size_t kSplashWidth = 128;
constexpr char kTrailer[] = "1.00";
constexpr std::size_t kTrailerLen = 4;

// The layout of the 0x4000-byte images (and of any other size but 0x3000).
const PatchLayout kWideLayout{91, 112, 5, 101};
constexpr std::size_t kWidePatches = 100;
constexpr std::size_t kSmallPatches = 50;

bool printable(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }

// Pages of 8 rows: byte i is column i % 128 of page i / 128, bit b the pixel in row
// 8 * (i / 128) + b.
Splash decode_splash(Bytes src, std::size_t rows) {
  // SRC must hold rows / 8 pages of 128 bytes, or the writes run past the pixels: 768 bytes for 48
  // rows, 384 for 24. Bit 3 of byte 130 is column 2 of page 1, so it sets row 11.
  Splash splash;
  splash.height = rows;
  splash.pixels.assign(kSplashWidth * rows, 0);
  for (std::size_t i = 0; i < src.size(); ++i) {
    const std::size_t column = i % kSplashWidth;
    const std::size_t page = i / kSplashWidth;
    for (std::size_t b = 0; b < 8; ++b) {
      if ((src[i] >> b) & 1) splash.pixels[(8 * page + b) * kSplashWidth + column] = 1;
    }
  }
  return splash;
}

std::string fmt(const char* format, auto... args) {
  // Longer messages are cut to 159 characters.
  char buf[160];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace

bool patch_geometry_fits(Bytes image, std::size_t record_len, std::size_t name_offset, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t at = kBankOffset + std::uint64_t{k} * record_len;
    // A zero record length must be refused here, before the next line subtracts 1 from it.
    if (!fits(image.size(), at, record_len) || record_len == 0) return false;
    if (image[at + record_len - 1] != 0) return false;
    if (!fits(image.size(), at + name_offset, kPatchNameBytes)) return false;
    for (std::size_t i = 0; i < kPatchNameBytes; ++i) {
      if (!printable(image[at + name_offset + i])) return false;
    }
  }
  return true;
}

// Tries the slot counts upwards and takes the first that fits. The name starts 11 bytes before the
// record's end: ten name bytes, then the closing zero.
std::optional<PatchLayout> ms_patch_geometry(Bytes image) {
  for (std::size_t s = 4; s <= 8; ++s) {
    const std::size_t r = 14 + kSlotBytes * s;
    if (patch_geometry_fits(image, r, r - 11, kSmallPatches)) return PatchLayout{std::nullopt, r, s, r - 11};
  }
  return std::nullopt;
}

FormatResult<FactoryImage> parse_initial_flash_image(Bytes image) {
  const std::size_t n = image.size();
  // The length test comes first so that the comparison never starts before the image.
  if (n < kTrailerLen || std::memcmp(image.data() + n - kTrailerLen, kTrailer, kTrailerLen) != 0) {
    return parse_error(fmt("not an initial-flash image: %zu bytes, no \"%s\" trailer", n, kTrailer));
  }
  FactoryImage out;
  out.version.assign(reinterpret_cast<const char*>(image.data() + n - kTrailerLen), kTrailerLen);

  if (n == kSmallImage) {
    out.splash = decode_splash(image.subspan(0, 768), 48);
  } else if (n == kLargeImage) {
    out.splash = decode_splash(image.subspan(0x100, 384), 24);
  } else {
    // An unknown size costs only the splash; the bank is still read with the wide layout.
    out.problems.push_back(fmt("splash: geometry not established for a %zu-byte image", n));
  }

  std::optional<PatchLayout> layout;
  std::size_t count = kWidePatches;
  if (n == kSmallImage) {
    layout = ms_patch_geometry(image);
    count = kSmallPatches;
    if (!layout) {
      out.problems.push_back(fmt("patch bank: no MS slot count in [4, 5, 6, 7, 8] yields %zu well-formed "
                                 "patches at 0x%zx",
                                 kSmallPatches, kBankOffset));
    }
  } else {
    layout = kWideLayout;
  }
  if (layout) {
    const std::size_t r = layout->unpacked_len;
    out.record_len = r;
    // The wide bank needs 100 * 112 + 0x400 = 12224 bytes. A shorter image yields no patches at
    // all, not a partial bank.
    if (n < r * count + kBankOffset) {
      out.problems.push_back(
          fmt("patch bank: image too short for %zu patches of %zu at 0x%zx", count, r, kBankOffset));
    } else {
      out.patches.reserve(count);
      for (std::size_t k = 0; k < count; ++k) {
        out.patches.push_back(read_patch_record(image.subspan(kBankOffset + k * r, r), *layout));
      }
    }
  }

  // The offset lies beyond a 0x3000-byte image, so those never get a pedal name. The text ends at
  // the first unprintable byte or after 14 characters.
  if (n > kPedalNameOffset && image[kPedalNameOffset] >= 1 && image[kPedalNameOffset] <= 127) {
    std::string text;
    for (std::size_t i = kPedalNameOffset + 1; i < n && text.size() < kPedalNameMax && printable(image[i]); ++i) {
      text.push_back(static_cast<char>(image[i]));
    }
    if (!text.empty()) out.pedal_name = PedalName{image[kPedalNameOffset], std::move(text)};
  }

  out.image.assign(image.begin(), image.end());
  return out;
}

std::optional<FoundFactoryImage> find_initial_flash_image(Bytes payload) {
  const auto* begin = payload.data();
  const auto* end = begin + payload.size();
  // Each search resumes one byte after the last hit, so a "1.00" that is merely text in the
  // payload does not end the search.
  for (const auto* at = std::search(begin, end, kTrailer, kTrailer + kTrailerLen); at != end;
       at = std::search(at + 1, end, kTrailer, kTrailer + kTrailerLen)) {
    // The trailer closes the image, so its start is counted back from here: with e = 0x5000, a
    // large image starts at 0x1000 and a small one at 0x2000. The large size is tried first.
    const std::size_t e = static_cast<std::size_t>(at - begin) + kTrailerLen;
    if (e >= kLargeImage) {
      const Bytes img = payload.subspan(e - kLargeImage, kLargeImage);
      if (patch_geometry_fits(img, kWideLayout.unpacked_len, kWideLayout.name_offset, kWidePatches)) {
        if (auto parsed = parse_initial_flash_image(img)) return FoundFactoryImage{e - kLargeImage, std::move(*parsed)};
      }
    }
    if (e >= kSmallImage) {
      const Bytes img = payload.subspan(e - kSmallImage, kSmallImage);
      // Without this test, any 0x3000 bytes that end in the trailer would parse and be returned.
      if (ms_patch_geometry(img)) {
        if (auto parsed = parse_initial_flash_image(img)) return FoundFactoryImage{e - kSmallImage, std::move(*parsed)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace quimbo::formats
