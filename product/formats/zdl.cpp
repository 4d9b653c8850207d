/*
 * Reads a ZDL module's header, locates its inner ELF object by searching for the ELF magic, and
 * passes that object on for a symbol census. The cabinet lookup is independent of the header
 * parser: it repeats the magic search over the whole input and walks the tagged chunks in front of
 * the object.
 */
#include "formats/zdl.hpp"

#include <algorithm>
#include <string_view>

#include "formats/bytes.hpp"
#include "formats/elf.hpp"
#include "formats/zdl_validate.hpp"

namespace quimbo::formats {

namespace {

constexpr std::size_t kWindow = 512;
constexpr std::string_view kMagic = "ZOOM EFFECT DLL";
constexpr std::uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};

// The first position of NEEDLE wholly inside HAYSTACK.
std::optional<std::size_t> find_bytes(Bytes haystack, Bytes needle) {
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  if (it == haystack.end()) return std::nullopt;
  return static_cast<std::size_t>(it - haystack.begin());
}

Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool tag_byte(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9'); }

}  // namespace

FormatResult<ZdlHeader> parse_zdl_header(Bytes bytes) {
  // At least 72 bytes are needed, as the version field ends at 0x44 + 4 = 0x48. This also covers
  // the SIZE block, which ends at byte 20.
  if (bytes.size() <= 0x47) return parse_error("ZDL too short for header");
  // Both magics must lie wholly within the first 512 bytes, or the input is refused.
  const Bytes window = bytes.first(std::min(bytes.size(), kWindow));
  if (!find_bytes(window, as_bytes(kMagic))) return parse_error("not a ZDL: missing ZOOM EFFECT DLL magic");
  const auto elf_offset = find_bytes(window, kElfMagic);
  if (!elf_offset) return parse_error("not a ZDL: inner ELF header not found");

  ZdlHeader h;
  h.elf_offset = *elf_offset;
  h.word40 = le16(bytes, 0x40);
  h.category_code = static_cast<std::uint16_t>(bytes[0x42] << 8 | bytes[0x43]);
  h.version = latin1_field(bytes, 0x44, 4);
  // The block is optional; without the tag, size_block stays empty and parsing still succeeds.
  if (bytes[4] == 'S' && bytes[5] == 'I' && bytes[6] == 'Z' && bytes[7] == 'E') {
    ZdlSizeBlock sb;
    sb.length_field = le32(bytes, 8);
    sb.header_size = le32(bytes, 12);
    sb.body_size = le32(bytes, 16);
    sb.rest_len = bytes.size() - 20;
    // The sum is widened to 64 bits so that a large header_size cannot wrap; 100 gives 120. The
    // result is recorded beside the offset actually found, and a difference is no error here.
    sb.expected_elf_offset = std::uint64_t{sb.header_size} + 20;
    h.size_block = sb;
  }
  return h;
}

std::optional<CabinetChunk> find_cabinet_chunk(Bytes bytes) {
  const auto elf_offset = find_bytes(bytes, kElfMagic);
  if (!elf_offset) return std::nullopt;
  // The first tag stands at 4. Each round moves t on by at least the 8 header bytes, so the walk
  // ends even with zero-length chunks: a chunk at 4 with 8 data bytes leads to 20.
  std::uint64_t t = 4;
  while (true) {
    const std::uint64_t data = t + 8;
    if (data > *elf_offset) return std::nullopt;  // the ELF magic's 4 bytes follow, so t..t+8 is readable
    if (!tag_byte(bytes[t]) || !tag_byte(bytes[t + 1]) || !tag_byte(bytes[t + 2]) || !tag_byte(bytes[t + 3])) {
      return std::nullopt;
    }
    const std::uint32_t length = le32(bytes, t + 4);
    if (!fits(bytes.size(), data, length)) return std::nullopt;
    const std::uint32_t tag = le32(bytes, t);
    // The data opens with a 4-byte word and three 8-byte names, 28 bytes together, so a longer
    // chunk has a non-empty payload. A shorter one is passed over and the walk goes on.
    if ((tag == 0x49424143u /* CABI */ || tag == 0x42414342u /* BCAB */) && length > 28) {
      CabinetChunk c;
      for (std::size_t i = 0; i < 3; ++i) c.names[i] = latin1_field(bytes, data + 4 + 8 * i, 8);
      c.payload.assign(bytes.begin() + data + 28, bytes.begin() + data + length);
      c.tag = tag;
      c.first_word = le32(bytes, data);
      return c;
    }
    t = data + length;
  }
}

FormatResult<ZdlCensus> load_zdl(Bytes bytes) {
  auto header = parse_zdl_header(bytes);
  if (!header) return std::unexpected(header.error());
  if (bytes.size() < header->elf_offset) return parse_error("elf_offset is past the end of the file");
  auto elf = parse_elf32(bytes.subspan(header->elf_offset));
  if (!elf) return std::unexpected(elf.error());
  return census_zdl_symbols(bytes.size(), *header, *elf);
}

}  // namespace quimbo::formats
