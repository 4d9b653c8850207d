// The inner object of an effect module: a 32-bit little-endian ELF file for the TI C6000.
// parse_elf32 keeps its identity, load segments (with their bytes), sections, one symbol table,
// every relocation with its symbol resolved, and the dynamic SONAME. It maps nothing and
// applies no relocation; the runtime reads below follow pointers through the load segments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/bytes.hpp"
#include "formats/error.hpp"

namespace quimbo::formats {

struct ElfSymbol {
  std::string name;
  std::uint32_t value = 0;  // st_value: the runtime address
  std::uint32_t size = 0;   // st_size
  std::uint16_t section_index = 0;  // st_shndx; 0 means undefined
};

struct ElfSegment {
  std::uint32_t address = 0;        // p_vaddr
  std::vector<std::uint8_t> bytes;  // p_filesz file bytes, then zeros up to p_memsz
};

struct ElfSection {
  std::uint64_t offset = 0;  // sh_offset
  std::uint32_t section_type = 0;
  std::uint32_t address = 0;
  std::uint64_t size = 0;  // sh_size
};

struct RelocationEntry {
  std::string symbol_name;  // empty when the symbol cannot be found
  std::uint32_t offset = 0;
  std::uint32_t symbol_index = 0;  // r_info >> 8
  std::int32_t addend = 0;         // r_addend of RELA entries, 0 for REL
  std::uint32_t symbol_value = 0;  // 0 when the symbol cannot be found
  bool is_rela = false;
  bool undefined = false;  // symbol section index 0, or the symbol cannot be found
  std::uint8_t relocation_type = 0;  // r_info & 0xff
};

struct ElfFile {
  std::vector<ElfSymbol> symbols;
  std::vector<RelocationEntry> relocations;
  std::vector<ElfSegment> segments;
  std::vector<std::uint32_t> segment_flags;  // p_flags, parallel to segments
  std::vector<ElfSection> sections;
  std::optional<std::string> soname;
  std::uint32_t entry = 0;
  std::uint16_t object_type = 0;
  std::uint16_t machine = 0;
  std::uint8_t elf_class = 0;      // EI_CLASS
  std::uint8_t data_encoding = 0;  // EI_DATA
  // What the reader had to leave out of a damaged object (for example a zero fill it capped).
  // The object is still usable; these texts are for the user.
  std::vector<std::string> problems;
};

// The largest number of zero bytes the reader adds behind the file bytes of all load segments
// together (their p_memsz beyond p_filesz). Effect objects need a few hundred KiB at most;
// a larger request is capped and reported as a problem, so that a tiny file cannot make the
// reader allocate gigabytes.
inline constexpr std::uint64_t kElfZeroFillLimit = 4u << 20;
// The longest symbol name kept; longer names are cut (real objects stay far below it). This
// bounds the memory of objects whose many symbols all name one long unterminated run.
inline constexpr std::size_t kElfMaxNameLength = 1024;

// Reads the object starting with its ELF header. Fails (Parse) only on the header checks.
FormatResult<ElfFile> parse_elf32(Bytes bytes);

// The byte at runtime address ADDR in the first segment that covers it.
std::optional<std::uint8_t> read_runtime_u8(const std::vector<ElfSegment>& segments, std::uint32_t addr);
// The zero-terminated text at ADDR, at most MAX_LEN bytes, each an ISO 8859-1 character; stops
// at the first byte no segment covers and returns what was read. Never fails.
std::string read_runtime_cstring(const std::vector<ElfSegment>& segments, std::uint32_t addr, std::size_t max_len);
// The little-endian word at ADDR..ADDR+3; absent when any of its bytes is uncovered.
std::optional<std::uint32_t> read_runtime_u32(const std::vector<ElfSegment>& segments, std::uint32_t addr);

}  // namespace quimbo::formats
