// The decoded view of a pedal firmware image (a TIPA image): its segments mapped into a guest
// memory map, code segments told apart from data by their load window and their density of
// CALLP targets, the code decoded, and functions delimited by CALLP targets.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "formats/tipa.hpp"
#include "fwreader/code.hpp"

namespace quimbo::fwreader {

// The segments of a TIPA image in image order (header and trailer dropped), or
// "TIPA parse failed: " and the reader's error text.
std::expected<std::vector<formats::TipaSegment>, std::string> load_tipa_segment_map(formats::Bytes image);

// A load window (both bounds inclusive) in which the pedal's DSP can run code.
struct CodeWindow {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
};
inline constexpr CodeWindow kCodeWindows[] = {
    {0x00800000, 0x00840000},
    {0x11800000, 0x11840000},
    {0xC0000000, 0xC0400000},
    {0x80000000, 0x90000000},
};
bool in_code_window(std::uint32_t load_address);

// The target of a CALLP at PC: (pc & ~0x1F) + 4 * cst21, in 32-bit arithmetic.
std::uint32_t callp_target(std::uint32_t pc, std::int32_t cst21);

// A code segment needs at least this many distinct CALLP targets inside it, at no fewer than
// kMinCallTargetsPerKib per KiB, and at least kMinCodeBytes, unless it holds the entry address.
inline constexpr std::uint64_t kMinCodeBytes = 2048;
inline constexpr std::size_t kMinCallTargets = 5;
inline constexpr double kMinCallTargetsPerKib = 0.8;

struct FirmwareCode {
  std::vector<formats::TipaSegment> segments;       // every segment, in image order
  std::vector<formats::TipaSegment> code_segments;  // the segments classified as code
  std::vector<DecodedInsnRecord> records;           // of all code segments, sorted by pc
  // (start, end) of each function: from one CALLP target to the next one in its segment, the
  // last up to the segment's end; sorted.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> functions;
  std::uint32_t entry = 0;
};

// Builds the view of IMAGE, or gives the parse failure text.
std::expected<FirmwareCode, std::string> build_firmware_code(formats::Bytes image);

// Builds the view from an image's segments and entry address: segments that overlap one
// mapped before them are left out of the map and never become code.
FirmwareCode build_firmware_code(std::vector<formats::TipaSegment> segments, std::uint32_t entry);

}  // namespace quimbo::fwreader
