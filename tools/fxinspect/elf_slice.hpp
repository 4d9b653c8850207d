// A minimal reader of the inner ELF32 object of an effect module: where it starts in the file
// and its section headers. Enough to find the executable sections for the decoder comparison;
// the formats subsystem owns the full reader.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace fxinspect {

struct ElfSection {
  std::string name;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t addr = 0;
  uint32_t offset = 0;  // from the start of the ELF object
  uint32_t size = 0;

  static constexpr uint32_t kProgbits = 1;
  static constexpr uint32_t kExecInstr = 0x4;
  // A section with code bytes in the file (NOBITS sections marked executable hold nothing).
  bool is_code() const { return type == kProgbits && (flags & kExecInstr) != 0 && size != 0; }
};

struct ElfSlice {
  size_t start = 0;                // offset of the ELF magic in the file
  std::span<const uint8_t> bytes;  // from the magic to the end of the file
  std::vector<ElfSection> sections;
};

// Finds the first "\x7fELF" in FILE and reads its section headers. Fails with a text when there
// is no ELF object, it is not a little-endian ELF32 object, or a header lies outside the file.
std::expected<ElfSlice, std::string> find_inner_elf(std::span<const uint8_t> file);

// Writes a little-endian ELF32 C6000 relocatable object holding one executable section ".text"
// at address 0 with CODE as its contents (for feeding generated words to the disassembler).
std::vector<uint8_t> make_code_object(std::span<const uint8_t> code);

}  // namespace fxinspect
