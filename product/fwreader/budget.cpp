/*
 * Works out how much room a firmware leaves for effect modules and how long and costly an effect
 * chain may be. storage_budget follows the block chain of each fixed file and subtracts the total
 * from the usable blocks. chain_budget first settles the slot count, then searches one or more
 * memory images for a ceiling, and returns an error text if either is missing or the ceilings
 * disagree.
 */
#include "fwreader/budget.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "formats/bytes.hpp"
#include "formats/text.hpp"
#include "formats/zd2_patch.hpp"
#include "fwreader/locate.hpp"

namespace quimbo::fwreader {
namespace {

constexpr std::uint64_t kDataArea = 0xA000;
constexpr std::uint64_t kBlockSize = 4096;
constexpr std::uint64_t kBlockHeader = 6;
constexpr std::uint16_t kChainEnd = 0xFFFF;
constexpr std::uint64_t kReservedBlocks = 10;
constexpr std::uint64_t kTableEntries = 255;

bool ends_with_zdl(std::string_view name) {
  return formats::upper_ascii(name).ends_with(".ZDL");
}

// Blocks in the chain from FIRST, walking at most BLOCKS + 1 of them.
std::uint64_t chain_length(formats::Bytes bytes, std::uint64_t bin_start, std::uint16_t first, std::uint64_t blocks) {
  // The first block is counted before its header is read, so a file whose chain starts outside the
  // bytes still costs one block.
  std::uint64_t length = 1;
  std::uint64_t block = first;
  for (;;) {
    const std::uint64_t at = bin_start + kDataArea + kBlockSize * block;
    if (!formats::fits(bytes.size(), at, kBlockHeader)) break;
    const std::uint16_t next = formats::le16(bytes, static_cast<std::size_t>(at + 2));
    // The length test ends a chain that loops: with 100 blocks the walk stops at a length of 101.
    if (next == kChainEnd || length > blocks) break;
    ++length;
    block = next;
  }
  return length;
}

const char kNoGeometry[] = "no chain slot geometry found in this firmware";
const char kNoCeiling[] = "no chain ceiling found in this firmware";

}  // namespace

bool is_fixed_firmware_file(std::string_view name) {
  return !ends_with_zdl(name) || formats::is_common_zdl_name(name);
}

Storage storage_budget(const formats::FirmwareBin& bin, formats::Bytes bytes) {
  const std::uint64_t blocks = bin.block_count;
  std::uint64_t used = 0;
  std::uint64_t fixed = 0;
  for (const formats::FirmwareFileEntry& e : bin.entries) {
    if (!is_fixed_firmware_file(e.name)) continue;
    ++fixed;
    used += chain_length(bytes, bin.start, e.first_block, blocks);
  }
  const std::uint64_t count = blocks < kReservedBlocks ? 0 : blocks - kReservedBlocks;
  Storage s;
  // Unsigned subtraction would wrap, so both shortfalls are caught first. With 1000 blocks and 300
  // used, count is 990 and 689 remain.
  s.data_blocks = count < 2 || used > count - 1 ? 0 : count - 1 - used;
  s.max_files = fixed > kTableEntries ? 0 : kTableEntries - fixed;
  return s;
}

std::expected<ChainLimits, std::string> chain_budget(formats::Bytes bytes, formats::Model model,
                                                     std::optional<std::uint64_t> stored_slots,
                                                     std::optional<formats::Bytes> world_image) {
  std::uint64_t slots = 0;
  // A stored count wins over anything the model or the factory banks would give.
  if (stored_slots) {
    slots = *stored_slots;
  } else if (const formats::ModelInfo* info = formats::model_info(model); info && info->zd2 != 0) {
    // Tells a firmware without patches, which is an error, from patches that hold no effects,
    // which give 0 slots.
    bool any = false;
    for (const formats::Zd2Bank& bank : formats::find_zd2_banks(bytes)) {
      for (const formats::PtcfPatch& p : bank.patches) {
        any = true;
        slots = std::max<std::uint64_t>(slots, p.effect_ids.size());
      }
    }
    if (!any) return std::unexpected(kNoGeometry);
  } else if (const formats::ZdlPatchGeometry* g = formats::zdl_patch_geometry(model)) {
    slots = g->slot_count;
  } else {
    return std::unexpected(kNoGeometry);
  }

  std::vector<formats::Bytes> images;
  if (world_image) {
    images.push_back(*world_image);
  } else {
    for (const formats::UpdaterRegion& r : formats::list_updater_regions(bytes)) {
      if (r.kind == formats::UpdaterRegionKind::Tipa) {
        images.push_back(bytes.subspan(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length)));
      }
    }
    if (images.empty()) images.push_back(bytes);
  }

  bool collected = false;
  std::vector<std::uint32_t> distinct;  // the bit patterns of the usable ceilings
  for (formats::Bytes image : images) {
    const std::optional<float> c = locate_firmware_anchors(image).chain_ceiling;
    if (!c) continue;
    collected = true;
    // An unusable value is skipped without failing the whole search, so another image can still
    // supply the ceiling. NaN is refused as not finite.
    if (!std::isfinite(*c) || !(*c > 0)) continue;
    const auto bits = std::bit_cast<std::uint32_t>(*c);
    // Several images may repeat the same constant, so equal bit patterns count once. Only values
    // that differ make the result ambiguous, and then no choice is made.
    if (std::find(distinct.begin(), distinct.end(), bits) == distinct.end()) distinct.push_back(bits);
  }
  if (!collected || distinct.empty()) return std::unexpected(kNoCeiling);
  if (distinct.size() > 1) return std::unexpected(std::to_string(distinct.size()) + " different chain ceilings found in this firmware");
  // Going through the bits and widening to double loses nothing.
  return ChainLimits{slots, static_cast<double>(std::bit_cast<float>(distinct.front()))};
}

}  // namespace quimbo::fwreader
