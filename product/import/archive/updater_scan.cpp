/*
 * Sorts the contents of an updater ZIP into the pieces an import needs: the firmware image,
 * optional patch bank, factory set and world image, and the files of the firmware's own block file
 * system. Exactly one member must carry the firmware mark. Searches over the members run first,
 * because the firmware's bytes are then moved out and the members dropped before the descent into
 * the file system. Ambiguous pieces and exceeded overall limits end the scan with an error, while
 * a single unreadable block file becomes a problem text and the scan goes on.
 */
#include "import/archive/updater_scan.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formats/descent.hpp"
#include "formats/text.hpp"
#include "formats/tipa.hpp"
#include "formats/zd2_patch.hpp"
#include "formats/zdl.hpp"
#include "import/archive/zip_members.hpp"

namespace quimbo::import {

namespace {

using Buffer = std::vector<std::uint8_t>;

constexpr std::uint8_t kFirmwareMark[] = {0x55, 0xAA, 0x00, 0x01, 0x04, 0x00};
constexpr std::uint8_t kZd2Mark[] = {'.', 'Z', 'D', '2'};
constexpr std::uint64_t kMaxBlockFiles = 4096;
constexpr std::uint8_t kWorldLoadTop = 0x11;

bool contains(ByteView hay, std::span<const std::uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

using formats::upper_ascii;

bool ends_with_upper(std::string_view name, std::string_view suffix) { return upper_ascii(name).ends_with(suffix); }

void insert_block_file(std::map<ContentId, ArchiveFileKind>& kinds, ByteView bytes, ArchiveFileKind kind) {
  // try_emplace keeps the kind already held for the same bytes, so the order of the calls decides
  // which kind wins.
  kinds.try_emplace(ContentId::of(bytes), kind);
}

std::string no_firmware_text(const std::vector<ZipMember>& members) {
  std::string text = "no member of this archive holds a ZDL-era firmware image. It holds:";
  const std::size_t shown = std::min<std::size_t>(members.size(), 4);
  for (std::size_t i = 0; i < shown; ++i) {
    text += "\n  " + members[i].name + " (" + std::to_string(members[i].bytes.size()) + " bytes)";
  }
  if (members.size() > 4) text += "\n  ... and " + std::to_string(members.size() - 4) + " more";
  return text;
}

// A candidate found in one member: where, and its bytes.
struct Candidate {
  std::string label;  // "{member}+{offset}"
  Buffer bytes;
};

// Adds BYTES unless an earlier candidate holds the same bytes.
template <class Extra>
void add_distinct(std::vector<Candidate>& found, std::vector<Extra>& extras, Candidate c, Extra extra) {
  // FOUND and EXTRAS grow together, so an index means the same candidate in both. Comparing the
  // bytes lets one bank that sits in two members count once instead of raising the only-one error.
  for (const Candidate& f : found) {
    if (f.bytes == c.bytes) return;
  }
  found.push_back(std::move(c));
  extras.push_back(std::move(extra));
}

std::string label(const ZipMember& m, std::uint64_t offset) { return m.name + "+" + std::to_string(offset); }

std::vector<std::string> labels(const std::vector<Candidate>& found) {
  std::vector<std::string> out;
  for (const Candidate& c : found) out.push_back(c.label);
  return out;
}

std::optional<Buffer> find_world(const std::vector<ZipMember>& members) {
  for (const ZipMember& m : members) {
    for (const formats::TipaLocation& at : formats::find_tipa_images(m.bytes)) {
      // The top byte of the load address picks the image: 0x11800000 >> 24 is 0x11. The first
      // match in member order is taken, with no check for a second one.
      if ((at.first_load >> 24) != kWorldLoadTop) continue;
      const auto image = formats::parse_tipa(ByteView(m.bytes).subspan(at.offset));
      if (!image || image->segments.empty()) continue;
      // The parser was given the rest of the member, so the image's own length is needed to cut
      // off what follows it.
      const std::uint64_t length = image->image_length();
      const auto begin = m.bytes.begin() + static_cast<std::ptrdiff_t>(at.offset);
      return Buffer(begin, begin + static_cast<std::ptrdiff_t>(length));
    }
  }
  return std::nullopt;
}

}  // namespace

// Bytes compare as unsigned, so 0x80 and above sort after ASCII even where char is signed; maps
// built with this order iterate the same way on either kind of platform.
bool ByteOrder::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

ArchiveFileKind classify_archive_file(std::string_view name) {
  const auto slash = name.rfind('/');
  std::string_view stem = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (stem.ends_with(".ZDL")) stem.remove_suffix(4);
  const std::string upper_stem = upper_ascii(stem);
  // Libraries are tested before the suffixes, as dir/CMN_DRV.ZDL would otherwise be classed as a
  // ZDL effect.
  if (upper_stem == "CMN_DRV" || upper_stem == "CMN_BASS") return ArchiveFileKind::Library;
  if (ends_with_upper(name, ".ZDL")) return ArchiveFileKind::ZdlEffect;
  if (ends_with_upper(name, ".ZD2")) return ArchiveFileKind::Zd2Effect;
  return ArchiveFileKind::Other;
}

std::string only_one_error(std::string_view what, const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) joined += (i == 0 ? "" : ", ") + names[i];
  return "this archive holds " + std::to_string(names.size()) + " " + std::string(what) +
         ", and an import can take only one: " + joined;
}

LoadResult<ArchiveScan> scan_updater_archive(ByteView archive) {
  if (archive.empty()) return load_error(nothing_here_text());
  if (archive.size() > kMaxArchiveBytes) return load_error(import_limit_text(archive.size(), "bytes", kMaxArchiveBytes));
  auto read = read_zip_members(archive);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<ZipMember>& members = *read;
  if (members.empty()) return load_error(nothing_here_text());

  // These point into MEMBERS, so the vector must not change size until the firmware's bytes have
  // been moved out.
  std::vector<ZipMember*> firmware_members;
  for (ZipMember& m : members) {
    if (contains(m.bytes, kFirmwareMark)) firmware_members.push_back(&m);
  }
  if (firmware_members.empty()) return load_error(no_firmware_text(members));
  if (firmware_members.size() > 1) {
    std::vector<std::string> names;
    for (const ZipMember* m : firmware_members) names.push_back(m->name);
    return load_error(only_one_error("firmware images", names));
  }
  ZipMember& firmware = *firmware_members.front();

  ArchiveScan scan;
  if (contains(firmware.bytes, kZd2Mark)) {
    std::vector<Candidate> runs;
    std::vector<int> unused;
    for (const ZipMember& m : members) {
      for (const formats::Zd2Bank& bank : formats::find_zd2_banks(m.bytes)) {
        // A run whose slots would reach past the member's end is cut there, which keeps the end
        // iterator below in range.
        const std::uint64_t end = std::min<std::uint64_t>(
            m.bytes.size(), bank.start + formats::kPtcfSlotBytes * static_cast<std::uint64_t>(bank.patches.size()));
        Buffer run(m.bytes.begin() + static_cast<std::ptrdiff_t>(bank.start),
                   m.bytes.begin() + static_cast<std::ptrdiff_t>(end));
        add_distinct(runs, unused, Candidate{label(m, bank.start), std::move(run)}, 0);
      }
    }
    if (runs.size() > 1) return load_error(only_one_error("ZD2 factory patch banks", labels(runs)));
    if (runs.size() == 1) {
      scan.zd2_bank = std::move(runs.front().bytes);
      for (const formats::Zd2BankEntry& e : formats::parse_zd2_bank_run(*scan.zd2_bank, 0)) {
        // The longest chain in the bank sets chain_slots: patches with 3, 6 and 5 effect ids give
        // 6. Without a bank it is not set here.
        const std::uint64_t n = e.patch.effect_ids.size();
        scan.chain_slots = std::max(scan.chain_slots.value_or(0), n);
      }
    }
  }
  {
    std::vector<Candidate> images;
    std::vector<formats::FactoryImage> parsed;
    for (const ZipMember& m : members) {
      auto found = formats::find_initial_flash_image(m.bytes);
      if (!found) continue;
      // A copy, because found->image is moved in the call below and the evaluation order of its
      // arguments is not fixed.
      Buffer raw = found->image.image;
      add_distinct(images, parsed, Candidate{label(m, found->offset), std::move(raw)}, std::move(found->image));
    }
    if (images.size() > 1) return load_error(only_one_error("factory patch sets", labels(images)));
    if (images.size() == 1) scan.factory = std::move(parsed.front());
  }

  scan.world = find_world(members);
  // Every search over the members is done: the firmware's bytes move into the scan and the
  // other members go before the block file system is read.
  scan.firmware = std::move(firmware.bytes);
  // FIRMWARE refers into MEMBERS and must not be used after this; later steps read scan.firmware.
  members.clear();
  members.shrink_to_fit();

  auto descent = formats::descend_updater_firmware(scan.firmware);
  if (!descent) return load_error(descent.error().text());
  if (descent->records.size() > kMaxBlockFiles) {
    return load_error(import_limit_text(descent->records.size(), "members", kMaxBlockFiles));
  }
  struct Seen {
    std::string name;
    std::uint16_t block;
  };
  std::map<std::string, Seen> seen;  // by the upper-cased name
  for (formats::DescentRecord& record : descent->records) {
    // Names that differ only in case collide, so Amp.ZDL and AMP.ZDL end the whole import. The
    // name is entered before the data is looked at, so an unreadable or empty file still claims
    // it.
    const auto [earlier, fresh] = seen.try_emplace(upper_ascii(record.name), Seen{record.name, record.first_block});
    if (!fresh) {
      return load_error("duplicate block-file identity " + formats::quoted(record.name) + ": " + earlier->second.name +
                        "\n at block " + std::to_string(earlier->second.block) + " and " + record.name +
                        "\n at block " + std::to_string(record.first_block));
    }
    if (!record.data) {
      // A chain that cannot be followed: the file is lost, the rest of the import goes ahead.
      scan.problems.push_back(record.name + ": " + record.data.error().text());
      continue;
    }
    Buffer& bytes = *record.data;
    if (bytes.empty()) {
      scan.problems.push_back(record.name + ": extracted zero bytes");
      continue;
    }
    if (bytes.size() > kMaxMemberBytes) {
      scan.problems.push_back(record.name + " is " + std::to_string(bytes.size()) + " bytes, over the " +
                              std::to_string(kMaxMemberBytes) +
                              "-byte limit for one file, so it was skipped and the rest of this import went ahead.");
      continue;
    }
    // Must come before the insert below, which moves BYTES away and would leave the wrong content
    // to identify.
    insert_block_file(scan.block_kinds, bytes, classify_archive_file(record.name));
    // A module that does not load is reported but still kept in block_files, as there is no skip
    // here.
    if (ends_with_upper(record.name, ".ZDL")) {
      if (auto module = formats::load_zdl(bytes); !module) {
        scan.problems.push_back(record.name + ": " + module.error().text());
      }
    }
    scan.block_files.insert_or_assign(record.name, std::move(bytes));
  }
  // These follow the block files, so content equal to one of those keeps the block file's kind.
  if (scan.factory) insert_block_file(scan.block_kinds, scan.factory->image, ArchiveFileKind::FactorySet);
  if (scan.zd2_bank) insert_block_file(scan.block_kinds, *scan.zd2_bank, ArchiveFileKind::Zd2Bank);
  if (scan.world) insert_block_file(scan.block_kinds, *scan.world, ArchiveFileKind::FirmwareImage);
  return scan;
}

}  // namespace quimbo::import
