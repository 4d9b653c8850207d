// The zip member reader and the updater archive scan over whole archives. An input is
//   byte 0, bit 7 set:        the rest, as the archive itself;
//   byte 0, bits 7, 6 = 0, 1: an edit script (firmware_fuzz_input.hpp) over a firmware payload
//                             sample, stored as the one member of a sound archive, so that
//                             the scan rather than the checksum meets the damage;
//   otherwise:                an edit script over a sample archive (stored and deflated
//                             members, folders, debris).
// Every failure must be one of the sentences the import gives, every member within its limits.
#include "firmware_samples.hpp"
#include "import/archive/updater_scan.hpp"
#include "import/archive/zip_members.hpp"
#include "zip_writer.hpp"

namespace {

using namespace quimbo;
namespace zw = test::zip;

const std::vector<fuzz::Buf>& archive_samples() {
  static const std::vector<fuzz::Buf> samples = [] {
    const fuzz::Buf payload = fuzz::payload_samples().front();
    std::vector<fuzz::Buf> out;
    out.push_back(zw::archive({zw::stored("FW.BIN", payload)}));
    out.push_back(zw::archive({zw::folder("Updater/"), zw::deflated("Updater/FW.BIN", payload),
                               zw::stored("__MACOSX/._FW.BIN", {1, 2}), zw::deflated("ReadMe.txt", {'h', 'i'})}));
    out.push_back(zw::archive({zw::stored("A.BIN", payload), zw::stored("B.BIN", payload)}));
    return out;
  }();
  return samples;
}

bool starts(const std::string& text, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Buf archive;
  if (size > 0 && (data[0] & 0xC0) == 0x40) {
    fuzz::Buf script(data, data + size);
    script[0] &= 0x3F;
    archive = zw::archive({zw::stored("FW.BIN", fuzz::payload_from(script.data(), script.size(), fuzz::payload_samples()))});
  } else {
    archive = fuzz::payload_from(data, size, archive_samples());
  }

  const auto members = import::read_zip_members(archive);
  if (members) {
    std::uint64_t total = 0;
    for (const import::ZipMember& m : *members) {
      fuzz::require(m.bytes.size() <= import::kMaxMemberBytes);
      total += m.bytes.size();
    }
    fuzz::require(total <= import::kMaxInflatedBytes);
  } else {
    fuzz::require(starts(members.error().text(), {"there is nothing here", "this import has ", "not a readable zip: ",
                                                  "member ", "cannot decompress "}));
  }

  const auto scan = import::scan_updater_archive(archive);
  if (!scan) {
    fuzz::require(!scan.error().text().empty());
    return 0;
  }
  fuzz::require(members.has_value());
  for (const auto& [name, bytes] : scan->block_files) {
    fuzz::require(!bytes.empty() && bytes.size() <= import::kMaxMemberBytes);
    fuzz::require(scan->block_kinds.contains(import::ContentId::of(bytes)));
  }
  return 0;
}
