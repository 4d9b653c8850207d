#include "formats/fw_image.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formats/bytes.hpp"
#include "formats/tipa.hpp"

namespace quimbo::formats {
namespace {

constexpr std::uint8_t kStartPattern[6] = {0x55, 0xAA, 0x00, 0x01, 0x04, 0x00};
constexpr std::uint64_t kDataArea = 0xA000;  // first data block, from the start pattern
constexpr std::uint64_t kBlockSize = 4096;
constexpr std::uint64_t kBlockHeader = 6;
constexpr std::uint16_t kChainEnd = 0xFFFF;
constexpr std::uint64_t kTableRoom = 0x2000;  // a table and its entries span at most this
constexpr std::uint64_t kEntrySize = 32;

std::optional<std::uint64_t> find_start_pattern(Bytes payload) {
  const auto* begin = payload.data();
  const auto* end = begin + payload.size();
  const auto* at = std::search(begin, end, std::begin(kStartPattern), std::end(kStartPattern));
  if (at == end) return std::nullopt;
  return static_cast<std::uint64_t>(at - begin);
}

// The BIN's position, block count and table position (relative to the start pattern).
struct BinLayout {
  std::uint64_t start;
  std::uint16_t block_count;
  std::uint64_t table;
};

FormatResult<BinLayout> locate_bin(Bytes payload) {
  const std::optional<std::uint64_t> start = find_start_pattern(payload);
  if (!start) return parse_error("firmware BIN start pattern not found");
  const Bytes bin = payload.subspan(*start);
  const std::uint64_t e = bin.size();
  if (e < 10) return parse_error("firmware payload too short");

  // A header has byte 1 = A5 and byte 5 = FF; one whose byte 4 is also FF is taken at once,
  // otherwise the last candidate is used.
  std::optional<std::uint64_t> table;
  for (std::uint64_t k = 0; k <= 0x6000; k += 0x2000) {
    const std::uint64_t t = k + 0x3000;
    if (t + 8 > e) break;
    if (bin[t + 1] == 0xA5 && bin[t + 5] == 0xFF) {
      table = t;
      if (bin[t + 4] == 0xFF) break;
    }
  }
  if (!table) return parse_error("no valid firmware file table found");
  return BinLayout{*start, le16(bin, 8), *table};
}

// The name of a table entry: the 12 bytes at entry offset 8 up to the first 00 or FF, without
// the bytes outside 0x20..0x7E, trimmed of spaces at both ends.
std::string entry_name(Bytes entry) {
  std::string name;
  for (std::size_t i = 8; i < 20; ++i) {
    const std::uint8_t c = entry[i];
    if (c == 0x00 || c == 0xFF) break;
    if (c >= 0x20 && c <= 0x7E) name.push_back(static_cast<char>(c));
  }
  const auto first = name.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return name.substr(first, name.find_last_not_of(' ') - first + 1);
}

std::uint64_t block_position(const FirmwareBin& bin, std::uint16_t block) {
  return bin.start + kDataArea + kBlockSize * block;
}

}  // namespace

FormatResult<FirmwareBin> parse_firmware_bin(Bytes payload) {
  const FormatResult<BinLayout> layout = locate_bin(payload);
  if (!layout) return std::unexpected(layout.error());
  const Bytes bin = payload.subspan(layout->start);
  const std::uint64_t table_end = std::min<std::uint64_t>(layout->table + kTableRoom, bin.size());

  FirmwareBin out;
  for (std::uint64_t at = layout->table + 8; at + kEntrySize <= table_end; at += kEntrySize) {
    const Bytes raw = bin.subspan(at, kEntrySize);
    std::string name = entry_name(raw);
    if (name.empty()) continue;
    FirmwareFileEntry& entry = out.entries.emplace_back();
    entry.name = std::move(name);
    std::copy(raw.begin(), raw.end(), entry.raw.begin());
    entry.size = le32(raw, 4);
    entry.first_block = le16(raw, 0);
  }
  out.bytes.assign(payload.begin(), payload.end());
  out.start = layout->start;
  out.block_count = layout->block_count;
  return out;
}

std::expected<std::uint64_t, std::string> block_chain_size(const FirmwareBin& bin, const FirmwareFileEntry& entry) {
  const Bytes payload(bin.bytes);
  const std::uint64_t len = payload.size();
  // Every block inside the payload, the chain ended within B + 1 blocks. A block's count is
  // bounded by the end of the payload, not by the block size.
  std::uint64_t total = 0;
  std::uint32_t taken = 0;
  for (std::uint16_t block = entry.first_block;;) {
    const std::uint64_t p = block_position(bin, block);
    if (p + kBlockHeader > len) return std::unexpected("block address out of range");
    const std::uint64_t count = le16(payload, p + 4);
    if (p + kBlockHeader + count > len) return std::unexpected("block data out of range");
    total += count;
    const std::uint16_t next = le16(payload, p + 2);
    if (next == kChainEnd) return total;
    if (++taken > bin.block_count) return std::unexpected("block chain loop detected");
    block = next;
  }
}

std::expected<std::vector<std::uint8_t>, std::string> read_block_chain(const FirmwareBin& bin,
                                                                        const FirmwareFileEntry& entry) {
  // Walk the chain first: nothing is allocated for a chain that fails, and a sound one gets
  // exactly its size, never the table's word for it.
  const auto total = block_chain_size(bin, entry);
  if (!total) return std::unexpected(total.error());
  if (*total != entry.size) {
    char msg[96];
    std::snprintf(msg, sizeof msg, ": chain size %llu != table size %u", static_cast<unsigned long long>(*total),
                  entry.size);
    return std::unexpected(entry.name + msg);
  }
  const Bytes payload(bin.bytes);
  std::vector<std::uint8_t> out;
  out.reserve(*total);
  for (std::uint16_t block = entry.first_block;;) {
    const std::uint64_t p = block_position(bin, block);
    const auto* data = payload.data() + p + kBlockHeader;
    out.insert(out.end(), data, data + le16(payload, p + 4));
    block = le16(payload, p + 2);
    if (block == kChainEnd) return out;
  }
}

std::vector<UpdaterRegion> list_updater_regions(Bytes payload) {
  return list_updater_regions(payload, find_initial_flash_image(payload));
}

std::vector<UpdaterRegion> list_updater_regions(Bytes payload, const std::optional<FoundFactoryImage>& initial_flash) {
  std::vector<UpdaterRegion> regions;
  const std::uint64_t len = payload.size();
  if (const FormatResult<BinLayout> bin = locate_bin(payload)) {
    const std::uint64_t end = std::min(len, bin->start + kDataArea + kBlockSize * bin->block_count);
    regions.push_back({std::nullopt, bin->start, end - bin->start, UpdaterRegionKind::Bin});
  } else if (const std::optional<std::uint64_t> start = find_start_pattern(payload)) {
    regions.push_back({std::nullopt, *start, len - *start, UpdaterRegionKind::Bin});
  }
  if (initial_flash) {
    regions.push_back(
        {std::nullopt, initial_flash->offset, initial_flash->image.image.size(), UpdaterRegionKind::InitialFlash});
  }
  for (const TipaLocation& t : find_tipa_images(payload)) {
    regions.push_back({t.first_load, t.offset, t.length, UpdaterRegionKind::Tipa});
  }
  std::stable_sort(regions.begin(), regions.end(), [](const UpdaterRegion& a, const UpdaterRegion& b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.kind < b.kind;
  });
  return regions;
}

}  // namespace quimbo::formats
