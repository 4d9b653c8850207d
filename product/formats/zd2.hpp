// ZD2 effect modules: a 128-byte header starting "ZDLF", a stream of tagged chunks and a
// 16-byte trailer. The "DATA" chunk holds the inner ELF object, "INFO" the category and cost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/bytes.hpp"
#include "formats/dll.hpp"
#include "formats/error.hpp"

namespace quimbo::formats {

// A four-character tag as the 32-bit value its bytes form, first byte lowest.
constexpr std::uint32_t chunk_tag(std::string_view four) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(four[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(four[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(four[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(four[3])) << 24;
}

struct Chunk {
  std::size_t data_offset = 0;  // file offset of the first data byte (the tag's offset + 8)
  std::size_t length = 0;
  std::uint32_t tag = 0;
};

struct Zd2Header {
  std::string short_text;  // 0x59, at most 5 bytes
  std::string name;        // 0x64, at most 11 bytes, untrimmed
  std::string long_text;   // 0x6f, at most 17 bytes
  std::vector<Chunk> chunks;
  std::uint64_t word04 = 0;
  std::uint32_t word0c = 0;
  std::uint32_t effect_id = 0;
  std::array<bool, 3> flags_a{};  // bytes 0x10, 0x12, 0x14 non-zero
  std::array<bool, 3> flags_b{};  // bytes 0x18, 0x28, 0x38 non-zero
  std::uint8_t family = 0;        // 0x5f
  std::uint8_t byte58 = 0;
};

FormatResult<Zd2Header> parse_zd2_header(Bytes bytes);
// The effect's descriptor table, read from the object in the first "DATA" chunk.
FormatResult<DllTable> load_zd2(Bytes bytes);

// The first chunk with TAG, if any.
std::optional<Chunk> find_chunk(const Zd2Header& header, std::uint32_t tag);

// What the first "INFO" chunk says about the effect.
struct Zd2Info {
  std::string category_name;  // at most 3 bytes, untrimmed (for example "DYN")
  std::string text;           // at most 9 bytes, not used
  std::optional<float> cpu_cost;  // absent when NaN, infinite or negative
};
// Absent when there is no "INFO" chunk, or the first one is shorter than 20 bytes or does not
// lie inside BYTES.
std::optional<Zd2Info> read_zd2_info(Bytes bytes, const Zd2Header& header);

}  // namespace quimbo::formats
