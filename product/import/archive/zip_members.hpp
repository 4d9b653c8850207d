// The members of an updater .zip held in memory, read under fixed limits, with every reader
// failure turned into one sentence for the user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "import/load_error.hpp"
#include "import/store/content_id.hpp"

namespace quimbo::import {

inline constexpr std::uint64_t kMaxArchiveBytes = 268'435'456;  // 256 MiB
inline constexpr std::uint64_t kMaxArchiveMembers = 4096;
inline constexpr std::uint64_t kMaxMemberBytes = 33'554'432;  // 32 MiB
// The sum of the inflated sizes of the members taken in. Real updaters inflate to a few tens of
// MiB; 1 GiB is far above them and keeps a crafted archive (4096 members of 32 MiB) from
// taking 128 GiB.
inline constexpr std::uint64_t kMaxInflatedBytes = 1'073'741'824;

struct ZipMember {
  std::string name;  // as stored: folders, separators and letter case unchanged
  std::vector<std::uint8_t> bytes;
};

// "there is nothing here to import -- ..."
const std::string& nothing_here_text();
// "this import has {count} {unit} and Quimbo takes at most {limit}. There is no setting for it
// -- the input itself has to be smaller."
std::string import_limit_text(std::uint64_t count, std::string_view unit, std::uint64_t limit);

// The members in central-directory order, without directories, symbolic links, macOS debris
// ("__MACOSX/..." and "._*") and members declaring more than 32 MiB. Each member's content
// is checked against its declared size while it inflates, and the declared sizes of the members
// taken in may not sum to more than kMaxInflatedBytes.
LoadResult<std::vector<ZipMember>> read_zip_members(ByteView archive);

}  // namespace quimbo::import
