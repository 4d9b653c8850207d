// Prepared pedal firmware: the segments of a firmware image (a TIPA image) with their load
// addresses, and the addresses of the firmware routines that implement the host services, found
// by analysing the firmware's code without running it. A body is immutable and shared between
// every engine and thread that runs effects of that pedal; a process-wide cache prepares each
// image file once.
//
// Two firmware generations are recognised. ZDL-era firmware fills a table of 53 routine
// pointers (the state table) in one canonical writer routine; the service numbers the host
// services ask for are indices into it (39 is the divide routine). ZD2-era firmware fills a
// service table of 56 routine pointers instead; of it only the divide routine (byte offset 192)
// is taken, as state[39].
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "formats/bytes.hpp"
#include "fwreader/code.hpp"

namespace quimbo::emu {

struct FwSegment {
  std::uint32_t addr = 0;            // runtime load address
  std::vector<std::uint8_t> bytes;  // a copy of the segment's bytes
};

struct FwBody {
  std::string path;  // as the caller gave it (for messages)
  std::vector<FwSegment> segments;  // in image order
  // (addr, addr + length) of each segment, in the same order: where firmware code may run.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::map<std::uint32_t, std::uint32_t> state;          // state index (0..52) -> routine
  std::map<std::uint32_t, std::uint32_t> service_table;  // ZD2 byte offset -> routine
};

inline constexpr std::uint32_t kFwStateCount = 53;
inline constexpr std::uint32_t kFwDivideIndex = 39;
inline constexpr std::uint32_t kZd2DivideOffset = 192;

// Prepares the image IMAGE without the cache. PATH goes into the body as it is. The errors:
// the segment map's own text ("TIPA parse failed: ..."), "segment map failed at 0x{:08x}: {}",
// "segment at 0x{:08x} runs past the end of the address space" and "has no canonical ZDL
// state[] or ZD2 service-table writer".
std::expected<std::shared_ptr<const FwBody>, std::string> prepare_fw_body(formats::Bytes image, std::string path);

// The cached body of the image file at PATH, prepared on the first request (and again when the
// file's contents changed since). A file that cannot be read gives "unreadable ({})"; failures
// are not cached. Safe from any thread: one mutex serialises every lookup and preparation.
std::expected<std::shared_ptr<const FwBody>, std::string> load_fw_body(const std::filesystem::path& path);

struct FwBodyCacheCounts {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};
FwBodyCacheCounts fw_body_cache_counts();

// The two searches over decoded firmware code (records sorted by pc): the canonical state-table
// writer (empty when there is none) and the ZD2 service table (empty when there is none).
std::map<std::uint32_t, std::uint32_t> find_state_table(std::span<const fwreader::DecodedInsnRecord> records);
std::map<std::uint32_t, std::uint32_t> find_service_table(std::span<const fwreader::DecodedInsnRecord> records);

}  // namespace quimbo::emu
