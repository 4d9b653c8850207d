// Runs a linked C6000 kernel image (tests/fixtures/kernels) on the emulator: the image's PT_LOAD
// segments, a zeroed stack and the block region are mapped, the block's bytes are written at
// 0x20000000, the core steps from the entry until it returns to the B3 sentinel, and the block
// is read back. Shared by the kernel tests and the interpreter benchmark.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/step.hpp"

namespace quimbo::test {

inline constexpr uint32_t kKernelEntry = 0x00100000;
inline constexpr uint32_t kKernelBlock = 0x20000000;
inline constexpr uint32_t kKernelBlockSize = 0x10000;
inline constexpr uint32_t kKernelStackBase = 0x10000000;
inline constexpr uint32_t kKernelStackSize = 0x40000;
inline constexpr uint32_t kKernelStackTop = 0x10020000;

struct LoadSegment {
  uint32_t vaddr = 0;
  uint32_t memsz = 0;
  bool writable = false;
  std::vector<uint8_t> bytes;  // file contents, zero-filled to memsz
};

inline uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// The PT_LOAD segments of a little-endian ELF32 executable; an error text on a malformed file.
inline std::optional<std::vector<LoadSegment>> load_segments(std::span<const uint8_t> elf, std::string* error) {
  const auto fail = [&](const char* why) -> std::optional<std::vector<LoadSegment>> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (elf.size() < 52 || std::memcmp(elf.data(), "\x7f" "ELF", 4) != 0 || elf[4] != 1 || elf[5] != 1)
    return fail("not a little-endian ELF32 file");
  const uint32_t phoff = le32(elf, 28);
  const uint16_t phentsize = le16(elf, 42), phnum = le16(elf, 44);
  if (phentsize < 32 || uint64_t(phoff) + uint64_t(phnum) * phentsize > elf.size())
    return fail("program headers out of range");
  std::vector<LoadSegment> out;
  for (uint16_t i = 0; i < phnum; ++i) {
    const size_t h = phoff + size_t(i) * phentsize;
    if (le32(elf, h) != 1) continue;  // PT_LOAD
    const uint32_t off = le32(elf, h + 4), vaddr = le32(elf, h + 8), filesz = le32(elf, h + 16),
                   memsz = le32(elf, h + 20), flags = le32(elf, h + 24);
    if (uint64_t(off) + filesz > elf.size() || filesz > memsz) return fail("segment out of range");
    LoadSegment seg{vaddr, memsz, (flags & 2) != 0, {}};
    seg.bytes.assign(elf.begin() + off, elf.begin() + off + filesz);
    seg.bytes.resize(memsz, 0);
    out.push_back(std::move(seg));
  }
  return out;
}

// A kernel image mapped into a fresh memory map, ready for runs.
struct KernelMachine {
  cpu::MemoryMap mem;
  cpu::CpuState state;
  uint64_t cycles = 0;   // cycles of the latest run
  uint64_t packets = 0;  // execute packets of the latest run
  uint64_t slots = 0;    // instructions executed in the latest run (CpuState::slots_run)

  // Maps the image; false (with a text) when it does not fit.
  bool load(const std::vector<LoadSegment>& segs, std::string* error) {
    for (const LoadSegment& s : segs) {
      if (!mem.map_region(s.vaddr, s.bytes, s.writable)) {
        if (error) *error = "segment does not map";
        return false;
      }
    }
    if (!mem.map_zeroed(kKernelStackBase, kKernelStackSize) || !mem.map_zeroed(kKernelBlock, kKernelBlockSize)) {
      if (error) *error = "stack or block does not map";
      return false;
    }
    return true;
  }

  // Runs the kernel on `block` (written at 0x20000000 and read back in place). Returns the fault
  // text, "budget" when the kernel did not return, or an empty string.
  std::string run(std::span<uint8_t> block, uint64_t budget = 10'000'000) {
    std::vector<uint32_t> words((block.size() + 3) / 4, 0);
    std::memcpy(words.data(), block.data(), block.size());  // the host is little-endian too
    if (!mem.write_words(kKernelBlock, words)) return "block write failed";
    // A fresh state that keeps the decoded packets of earlier runs (the code does not change).
    cpu::DecodeCacheMap cache = std::move(state.decode_cache);
    const uint64_t epoch = state.decode_epoch;
    state = cpu::CpuState{};
    state.decode_cache = std::move(cache);
    state.decode_epoch = epoch;
    state.regs[cpu::reg_index(1, 3)] = cpu::kReturnSentinel;
    state.regs[cpu::reg_index(1, 15)] = kKernelStackTop;
    state.pc = kKernelEntry;
    cpu::ExecCensus census;
    while (state.pc != cpu::kReturnSentinel) {
      if (state.cycle >= budget) return "budget";
      cpu::commit_due_writes(state);
      auto r = cpu::step_checked(state, mem, census);
      if (!r) return r.error().display();
    }
    cpu::flush_pending_writes(state);
    cycles = state.cycle;
    packets = census.packets;
    slots = state.slots_run;
    if (!census.unimplemented.empty()) {
      char text[64];
      std::snprintf(text, sizeof text, "undecodable instruction 0x%08x", census.unimplemented.begin()->first);
      return text;
    }
    for (size_t i = 0; i < words.size(); ++i) {
      auto v = mem.read_u32(kKernelBlock + uint32_t(4 * i));
      if (!v) return "block read failed";
      words[i] = *v;
    }
    std::memcpy(block.data(), words.data(), block.size());
    return {};
  }
};

}  // namespace quimbo::test
