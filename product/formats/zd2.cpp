/*
 * Reads a ZD2 module in stages. The header parser checks the magic, copies the fixed fields and
 * indexes the chunk stream without copying chunk data. Chunks are then looked up by tag: DATA is
 * handed to the ELF reader and on to the descriptor table search, while INFO yields category and
 * cost. Chunk offsets count from the start of the file, so later steps need the same bytes that
 * the header was parsed from.
 */
#include "formats/zd2.hpp"

#include "formats/bytes.hpp"
#include "formats/elf.hpp"
#include "formats/text.hpp"

namespace quimbo::formats {

namespace {

constexpr std::size_t kHeaderSize = 0x80;
constexpr std::size_t kTrailerSize = 16;

bool tag_byte(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9'); }

}  // namespace

FormatResult<Zd2Header> parse_zd2_header(Bytes bytes) {
  // The smallest accepted size is 144, the 128-byte header plus the 16-byte trailer, so end below
  // is never less than pos.
  if (bytes.size() <= 143) return parse_error("ZD2 too short for a header");
  if (bytes[0] != 'Z' || bytes[1] != 'D' || bytes[2] != 'L' || bytes[3] != 'F') {
    return parse_error("not a ZD2: missing ZDLF magic");
  }
  Zd2Header h;
  h.word04 = le64(bytes, 0x04);
  h.word0c = le32(bytes, 0x0C);
  h.flags_a = {bytes[0x10] != 0, bytes[0x12] != 0, bytes[0x14] != 0};
  h.flags_b = {bytes[0x18] != 0, bytes[0x28] != 0, bytes[0x38] != 0};
  h.byte58 = bytes[0x58];
  h.short_text = latin1_field(bytes, 0x59, 5);
  h.family = bytes[0x5F];
  h.effect_id = le32(bytes, 0x60);
  h.name = latin1_field(bytes, 0x64, 11);
  h.long_text = latin1_field(bytes, 0x6F, 17);

  const std::size_t end = bytes.size() - kTrailerSize;
  std::size_t pos = kHeaderSize;
  while (true) {
    // pos never passes end, so the subtraction cannot wrap. The stream must finish exactly at the
    // trailer; one to seven left-over bytes are an error.
    if (end - pos < 8) {
      if (pos == end) break;
      return parse_error("ZD2 chunk stream ends at " + hex(pos) + ", " + std::to_string(end - pos) +
                         " bytes short of the 16-byte trailer");
    }
    const Bytes tag = bytes.subspan(pos, 4);
    if (!tag_byte(tag[0]) || !tag_byte(tag[1]) || !tag_byte(tag[2]) || !tag_byte(tag[3])) {
      return parse_error("ZD2 chunk tag at " + hex(pos) + " is not a printable tag: " + tag_byte_list(tag));
    }
    const std::uint32_t length = le32(bytes, pos + 4);
    // Comparing with the space left avoids an overflowing sum. In a 200-byte file end is 184, so a
    // first chunk at 128 may hold at most 184 - 128 - 8 = 48 bytes.
    if (std::uint64_t{length} > end - pos - 8) {
      return parse_error("ZD2 chunk " + tag_text(le32(bytes, pos)) + " at " + hex(pos) + " declares " +
                         std::to_string(length) + " bytes, past the end of the stream");
    }
    h.chunks.push_back(Chunk{pos + 8, length, le32(bytes, pos)});
    pos += 8 + std::size_t{length};
  }
  return h;
}

std::optional<Chunk> find_chunk(const Zd2Header& header, std::uint32_t tag) {
  for (const Chunk& c : header.chunks) {
    if (c.tag == tag) return c;
  }
  return std::nullopt;
}

FormatResult<DllTable> load_zd2(Bytes bytes) {
  auto header = parse_zd2_header(bytes);
  if (!header) return std::unexpected(wrap_error("ZD2 header: ", header.error()));
  const auto data = find_chunk(*header, chunk_tag("DATA"));
  if (!data) return parse_error("no DATA chunk");
  auto elf = parse_elf32(bytes.subspan(data->data_offset, data->length));
  if (!elf) return std::unexpected(wrap_error("inner ELF: ", elf.error()));
  auto table = find_dll_table(*elf);
  // Problems of the ELF object go in front of the table's own, keeping the order in which the
  // stages ran.
  if (table && !elf->problems.empty()) {
    table->problems.insert(table->problems.begin(), elf->problems.begin(), elf->problems.end());
  }
  return table;
}

std::optional<Zd2Info> read_zd2_info(Bytes bytes, const Zd2Header& header) {
  const auto info = find_chunk(header, chunk_tag("INFO"));
  // The header comes in separately from the bytes, so the chunk's bounds are checked again here.
  // The 20 bytes cover the last field read, the cost word at 16 to 19.
  if (!info || info->length < 20 || !fits(bytes.size(), info->data_offset, info->length)) return std::nullopt;
  const Bytes data = bytes.subspan(info->data_offset, info->length);
  Zd2Info out;
  out.category_name = latin1_field(data, 4, 3);
  out.text = latin1_field(data, 7, 9);
  out.cpu_cost = cpu_cost_from_bits(le32(data, 16));
  return out;
}

}  // namespace quimbo::formats
