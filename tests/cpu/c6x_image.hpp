// Runs a linked C6000 test program: maps the PT_LOAD segments of its ELF image into a MemoryMap,
// adds a zeroed stack, starts at the entry point with B3 = the return sentinel and B15 = the
// stack pointer, and steps (commit_due_writes, then one step) until the pc reaches the sentinel
// or a cycle cap. The image's program headers are read here directly: the loader needs nothing
// but the segments.
//
// The expectation files beside the programs hold one item a line ("#" starts a comment):
// cycles=N, A0..B31=0x..., AMR= / ILC= / RILC=, mem[0xADDR]=0x... (a little-endian word).
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/interp/trace.hpp"

namespace quimbo::test {

inline constexpr uint32_t kStackBase = 0x10000000;
inline constexpr uint32_t kStackSize = 0x40000;
inline constexpr uint32_t kStackPointer = 0x10020000;

struct C6xImage {
  uint32_t entry = 0;
  struct Segment {
    uint32_t vaddr = 0;
    uint32_t memsz = 0;
    bool writable = false;
    std::vector<uint8_t> bytes;  // p_filesz bytes
  };
  std::vector<Segment> segments;
};

namespace detail {
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
}  // namespace detail

// The program headers of a little-endian ELF32 image; an error text when it is not one.
inline std::optional<C6xImage> read_c6x_image(const std::vector<uint8_t>& b, std::string& error) {
  using detail::le16;
  using detail::le32;
  if (b.size() < 52 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0 || b[4] != 1 || b[5] != 1) {
    error = "not a little-endian ELF32 file";
    return std::nullopt;
  }
  C6xImage img;
  img.entry = le32(b, 24);
  const uint32_t phoff = le32(b, 28);
  const uint16_t phentsize = le16(b, 42), phnum = le16(b, 44);
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t at = uint64_t(phoff) + uint64_t(i) * phentsize;
    if (phentsize < 32 || at + 32 > b.size()) {
      error = "program header outside the file";
      return std::nullopt;
    }
    if (le32(b, at) != 1) continue;  // PT_LOAD only
    const uint32_t offset = le32(b, at + 4), vaddr = le32(b, at + 8);
    const uint32_t filesz = le32(b, at + 16), memsz = le32(b, at + 20), flags = le32(b, at + 24);
    if (uint64_t(offset) + filesz > b.size() || filesz > memsz) {
      error = "segment outside the file";
      return std::nullopt;
    }
    if (memsz == 0) continue;
    img.segments.push_back({vaddr, memsz, (flags & 2) != 0,
                            std::vector<uint8_t>(b.begin() + offset, b.begin() + offset + filesz)});
  }
  return img;
}

struct C6xRun {
  cpu::CpuState state;
  cpu::MemoryMap mem;
  cpu::ExecCensus census;
  std::optional<cpu::CpuFault> fault;
  bool returned = false;
};

// Loads the image into a fresh map; fails the current test (and returns false) on a bad image.
inline bool load_c6x_image(const std::filesystem::path& path, C6xRun& run) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string error;
  const auto img = read_c6x_image(bytes, error);
  if (!img) {
    ADD_FAILURE() << path << ": " << error;
    return false;
  }
  for (const auto& seg : img->segments) {
    std::vector<uint8_t> data = seg.bytes;
    data.resize(seg.memsz, 0);
    if (auto r = run.mem.map_region(seg.vaddr, std::move(data), seg.writable); !r) {
      ADD_FAILURE() << path << ": " << r.error().display();
      return false;
    }
  }
  if (auto r = run.mem.map_zeroed(kStackBase, kStackSize); !r) {
    ADD_FAILURE() << r.error().display();
    return false;
  }
  run.state.regs[cpu::reg_index(1, 3)] = cpu::kReturnSentinel;
  run.state.regs[cpu::reg_index(1, 15)] = kStackPointer;
  run.state.pc = img->entry;
  return true;
}

// Steps until the sentinel, a fault or the cap, then flushes the writes still in flight.
inline void run_to_sentinel(C6xRun& run, uint64_t max_cycles = 20000) {
  while (run.state.cycle < max_cycles) {
    cpu::commit_due_writes(run.state);
    if (run.state.pc == cpu::kReturnSentinel) {
      run.returned = true;
      break;
    }
    const cpu::StepResult r = cpu::step(run.state, run.mem, {run.census, true});
    if (r.is_fault()) {
      run.fault = r.fault();
      break;
    }
  }
  cpu::flush_pending_writes(run.state);
}

// Checks the run against an expectation file; every mismatch is a test failure naming the item.
inline void check_expectations(const std::filesystem::path& expect, const C6xRun& run) {
  std::ifstream in(expect);
  ASSERT_TRUE(in) << "cannot read " << expect;
  std::string line;
  int items = 0;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << expect << ": bad line " << line;
    const std::string key = line.substr(0, eq);
    const uint64_t want = std::stoull(line.substr(eq + 1), nullptr, 0);
    ++items;
    uint64_t got = 0;
    if (key == "cycles") {
      got = run.state.cycle;
    } else if (key == "AMR") {
      got = run.state.amr;
    } else if (key == "ILC") {
      got = run.state.ilc;
    } else if (key == "RILC") {
      got = run.state.rilc;
    } else if (key.rfind("mem[", 0) == 0) {
      const uint32_t addr = uint32_t(std::stoul(key.substr(4), nullptr, 0));
      const auto w = run.mem.read_u32(addr);
      ASSERT_TRUE(w.has_value()) << expect << ": " << key << " is not mapped";
      got = *w;
    } else if ((key[0] == 'A' || key[0] == 'B') && key.size() <= 3) {
      const unsigned num = unsigned(std::stoul(key.substr(1)));
      ASSERT_LT(num, 32u) << expect << ": " << key;
      got = run.state.read_reg(key[0] == 'B', num);
    } else {
      ADD_FAILURE() << expect << ": unknown item " << key;
      continue;
    }
    char want_text[32], got_text[32];
    const char* format = key == "cycles" ? "%llu" : "0x%llx";
    std::snprintf(want_text, sizeof want_text, format, static_cast<unsigned long long>(want));
    std::snprintf(got_text, sizeof got_text, format, static_cast<unsigned long long>(got));
    EXPECT_EQ(got, want) << expect.filename().string() << ": " << key << " is " << got_text
                         << ", expected " << want_text;
  }
  EXPECT_GT(items, 0) << expect << " holds no expectation";
}

}  // namespace quimbo::test
