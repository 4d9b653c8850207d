// ZDL effect modules: a header that starts with a small tagged-chunk stream and carries the
// text "ZOOM EFFECT DLL", followed by the inner ELF object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/bytes.hpp"
#include "formats/error.hpp"

namespace quimbo::formats {

// The "SIZE" block at the start of the chunk stream.
struct ZdlSizeBlock {
  std::uint32_t length_field = 0;
  std::uint32_t header_size = 0;
  std::uint32_t body_size = 0;
  std::uint64_t rest_len = 0;             // file length - 20
  std::uint64_t expected_elf_offset = 0;  // header_size + 20
  bool operator==(const ZdlSizeBlock&) const = default;
};

struct ZdlHeader {
  std::optional<ZdlSizeBlock> size_block;
  std::string version;  // at 0x44, at most 4 bytes
  std::size_t elf_offset = 0;
  std::uint16_t word40 = 0;         // little-endian at 0x40
  std::uint16_t category_code = 0;  // big-endian at 0x42: family byte, then category number
};

struct CabinetChunk {
  std::array<std::string, 3> names;  // at data +4, +12, +20, at most 8 bytes each
  std::vector<std::uint8_t> payload;  // data from +28 to the end
  std::uint32_t tag = 0;              // "CABI" or "BCAB", first byte lowest
  std::uint32_t first_word = 0;
};

FormatResult<ZdlHeader> parse_zdl_header(Bytes bytes);
// The first "CABI" or "BCAB" chunk longer than 28 bytes in front of the inner object.
std::optional<CabinetChunk> find_cabinet_chunk(Bytes bytes);

struct ZdlCensus;
// Reads the header and the inner object and returns the symbol census (zdl_validate.hpp).
FormatResult<ZdlCensus> load_zdl(Bytes bytes);

}  // namespace quimbo::formats

#include "formats/zdl_validate.hpp"
