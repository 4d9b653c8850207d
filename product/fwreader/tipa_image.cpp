/*
 * Turns the bytes of a TIPA image into sorted instruction records and function ranges. The
 * segments are mapped into a guest memory map first, because decoding fetches through it; those in
 * a code window are then decoded one by one and kept if they hold the entry address or are dense
 * in calls. Sorting comes after the kept records are joined, and function starts are taken last,
 * since a call in one code segment may target another.
 */
#include "fwreader/tipa_image.hpp"

#include <algorithm>
#include <set>

#include "cpu/isa/branch_target.hpp"
#include "cpu/mem/memory_map.hpp"

namespace quimbo::fwreader {

std::expected<std::vector<formats::TipaSegment>, std::string> load_tipa_segment_map(formats::Bytes image) {
  auto parsed = formats::parse_tipa(image);
  if (!parsed) return std::unexpected("TIPA parse failed: " + parsed.error().text());
  return std::move(parsed->segments);
}

bool in_code_window(std::uint32_t load_address) {
  return std::any_of(std::begin(kCodeWindows), std::end(kCodeWindows),
                     [load_address](const CodeWindow& w) { return load_address >= w.lo && load_address <= w.hi; });
}

std::uint32_t callp_target(std::uint32_t pc, std::int32_t cst21) {
  return cpu::branch_target(pc, cpu::BranchDisplacement{cst21, 2});
}

namespace {

// The sum is 64-bit because a segment ending at the top of the address space would wrap to 0 in 32
// bits.
std::uint64_t end_of(const formats::TipaSegment& s) { return std::uint64_t{s.load_address} + s.length; }

bool inside(const formats::TipaSegment& s, std::uint32_t address) {
  return address >= s.load_address && address < end_of(s);
}

template <class Fn>
void for_each_callp_target(std::span<const DecodedInsnRecord> records, Fn&& fn) {
  for (const DecodedInsnRecord& r : records)
    if (r.op)
      if (const auto* c = r.op->get_if<cpu::op::CallP>()) fn(callp_target(r.pc, c->cst21));
}

// Counts distinct targets, so repeated calls to one function add nothing, and RECORDS hold just
// this segment's own calls. Five targets in 6400 bytes give 5 * 1024 / 6400 = 0.8 per KiB and
// pass; the same five in 8192 bytes give 0.625 and fail. The length test also keeps the divisor
// away from zero.
bool dense_in_calls(const formats::TipaSegment& seg, std::span<const DecodedInsnRecord> records) {
  if (seg.length < kMinCodeBytes) return false;
  std::set<std::uint32_t> targets;
  for_each_callp_target(records, [&](std::uint32_t t) {
    if (inside(seg, t)) targets.insert(t);
  });
  const double per_kib = static_cast<double>(targets.size()) * 1024.0 / static_cast<double>(seg.length);
  return targets.size() >= kMinCallTargets && per_kib >= kMinCallTargetsPerKib;
}

}  // namespace

FirmwareCode build_firmware_code(std::vector<formats::TipaSegment> segments, std::uint32_t entry) {
  FirmwareCode view;
  view.entry = entry;
  view.segments = std::move(segments);

  cpu::MemoryMap mem;
  // These point into view.segments, which must not grow or be reassigned while the pointers are in
  // use.
  std::vector<const formats::TipaSegment*> mapped;
  for (const formats::TipaSegment& seg : view.segments)
    if (mem.map_region(seg.load_address, seg.bytes, false)) mapped.push_back(&seg);

  for (const formats::TipaSegment* seg : mapped) {
    if (!in_code_window(seg->load_address)) continue;
    std::vector<DecodedInsnRecord> decoded = decode_code_segments(mem, std::span(seg, 1));
    if (!inside(*seg, entry) && !dense_in_calls(*seg, decoded)) continue;
    view.code_segments.push_back(*seg);
    if (view.records.empty())
      view.records = std::move(decoded);
    else
      view.records.insert(view.records.end(), decoded.begin(), decoded.end());
  }
  sort_by_pc(view.records);

  std::set<std::uint32_t> targets;
  for_each_callp_target(view.records, [&](std::uint32_t t) { targets.insert(t); });
  for (const formats::TipaSegment& seg : view.code_segments) {
    // A segment that ends at the top of the address space has its last function end at
    // 0xFFFFFFFF, the highest address a pair can hold.
    const auto seg_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(end_of(seg), 0xFFFFFFFFu));
    auto it = targets.lower_bound(seg.load_address);
    // With targets 0x100 and 0x180 in a segment that ends at 0x200, the pairs are (0x100, 0x180)
    // and (0x180, 0x200).
    while (it != targets.end() && inside(seg, *it)) {
      const std::uint32_t start = *it;
      ++it;
      const bool more = it != targets.end() && inside(seg, *it);
      view.functions.emplace_back(start, more ? *it : seg_end);
    }
  }
  std::sort(view.functions.begin(), view.functions.end());
  return view;
}

std::expected<FirmwareCode, std::string> build_firmware_code(formats::Bytes image) {
  auto parsed = formats::parse_tipa(image);
  if (!parsed) return std::unexpected("TIPA parse failed: " + parsed.error().text());
  return build_firmware_code(std::move(parsed->segments), parsed->entry);
}

}  // namespace quimbo::fwreader
