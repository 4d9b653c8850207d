#include "formats/tipa.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "formats/bytes.hpp"

namespace quimbo::formats {
namespace {

constexpr std::uint8_t kSegmentTag = 0x01;
constexpr std::uint8_t kEntryTag = 0x06;
constexpr std::uint64_t kSegmentHeader = 12;  // tag, "YSX", load address, length
constexpr std::uint64_t kEntryRecord = 8;     // tag, "YSX", entry address

bool record_at(Bytes b, std::uint64_t at, std::uint8_t tag) {
  return b[at] == tag && b[at + 1] == 'Y' && b[at + 2] == 'S' && b[at + 3] == 'X';
}

// An accepted run: where its first segment record starts and where its entry record lies.
struct Run {
  std::uint64_t start;
  std::uint64_t entry_record;
};

// Walks segment runs over their record headers only. The walk from a segment record depends on
// nothing but that record's position (a run that reaches it continues exactly as a run that
// starts there), so the outcome of every record position walked through is remembered, and no
// position is walked twice: finding the first accepted run among all candidate starts costs
// time linear in the range, however the records are crafted.
class RunWalker {
 public:
  // REMEMBER_ACCEPTED: whether accepted walks are remembered too; a caller that stops at the
  // first accepted run does not need them.
  RunWalker(Bytes bytes, bool remember_accepted) : b_(bytes), remember_accepted_(remember_accepted) {}

  // The first candidate start s >= FROM (s + 12 < the range length) whose run walks to an
  // entry record.
  std::optional<Run> first_accepted(std::uint64_t from) {
    const std::uint64_t len = b_.size();
    for (std::uint64_t s = from; s + kSegmentHeader < len; ++s) {
      const void* hit = std::memchr(b_.data() + s, kSegmentTag, len - kSegmentHeader - s);
      if (hit == nullptr) break;
      s = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - b_.data());
      if (!record_at(b_, s, kSegmentTag)) continue;
      const std::uint64_t end = outcome(s);
      if (end != kAbandoned) return Run{s, end};
    }
    return std::nullopt;
  }

 private:
  static constexpr std::uint64_t kAbandoned = ~std::uint64_t{0};

  // From the segment record at AT (which has room for its header): the position of the entry
  // record that the run walks to, or kAbandoned.
  std::uint64_t outcome(std::uint64_t at) {
    const std::uint64_t len = b_.size();
    path_.clear();
    std::uint64_t result = kAbandoned;
    std::uint64_t c = at;
    for (;;) {
      if (const auto known = memo_.find(c); known != memo_.end()) {
        result = known->second;
        break;
      }
      path_.push_back(c);
      const std::uint64_t n = le32(b_, c + 8);
      if (n == 0 || !fits(len, c + kSegmentHeader, n)) break;  // zero length, or past the end
      c += kSegmentHeader + n;
      if (c + kSegmentHeader <= len && record_at(b_, c, kSegmentTag)) continue;
      if (c + kEntryRecord <= len && record_at(b_, c, kEntryTag)) result = c;
      break;
    }
    if (result == kAbandoned || remember_accepted_) {
      for (std::uint64_t p : path_) memo_.emplace(p, result);
    }
    return result;
  }

  Bytes b_;
  bool remember_accepted_;
  std::unordered_map<std::uint64_t, std::uint64_t> memo_;
  std::vector<std::uint64_t> path_;
};

}  // namespace

std::uint64_t TipaImage::image_length() const {
  std::uint64_t n = header.size() + kEntryRecord;
  for (const TipaSegment& s : segments) n += kSegmentHeader + s.length;
  return n;
}

FormatResult<TipaImage> parse_tipa(Bytes bytes) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "TIPA", 4) != 0) {
    return parse_error("not a TIPA image: no TIPA magic");
  }
  RunWalker walker(bytes, false);
  const std::optional<Run> run = walker.first_accepted(4);
  if (!run) return parse_error("not a TIPA image: no segment run walks to an entry record");

  // The run is known to be sound: copy it.
  TipaImage image;
  image.header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(run->start));
  std::size_t count = 0;
  for (std::uint64_t c = run->start; c < run->entry_record; c += kSegmentHeader + le32(bytes, c + 8)) ++count;
  image.segments.reserve(count);
  for (std::uint64_t c = run->start; c < run->entry_record;) {
    TipaSegment seg;
    seg.load_address = le32(bytes, c + 4);
    seg.length = le32(bytes, c + 8);
    seg.source_offset = c + kSegmentHeader;
    const auto* data = bytes.data() + seg.source_offset;
    seg.bytes.assign(data, data + seg.length);
    c = seg.source_offset + seg.length;
    image.segments.push_back(std::move(seg));
  }
  image.entry = le32(bytes, run->entry_record + 4);
  image.trailer.assign(bytes.begin() + static_cast<std::ptrdiff_t>(run->entry_record + kEntryRecord), bytes.end());
  return image;
}

std::vector<TipaLocation> find_tipa_images(Bytes payload) {
  std::vector<TipaLocation> found;
  // Run starts and acceptance do not depend on where the "TIPA" stands (every range runs to
  // the end of the payload), so one walker serves all occurrences. For an occurrence at d the
  // image is the first accepted run from d + 4; the last one found still answers while it
  // lies at or after d + 4, and otherwise the search resumes from d + 4, past everything
  // searched before.
  RunWalker walker(payload, true);
  std::optional<Run> last;
  const std::uint8_t magic[4] = {'T', 'I', 'P', 'A'};
  const auto* begin = payload.data();
  const auto* end = begin + payload.size();
  for (const auto* at = std::search(begin, end, magic, magic + 4); at != end;
       at = std::search(at + 1, end, magic, magic + 4)) {
    const auto d = static_cast<std::uint64_t>(at - begin);
    if (!last || last->start < d + 4) {
      last = walker.first_accepted(d + 4);
      if (!last) break;  // no run starts at or after d + 4: no later occurrence has one either
    }
    found.push_back({d, last->entry_record + kEntryRecord - d, le32(payload, last->start + 4)});
  }
  return found;
}

}  // namespace quimbo::formats
