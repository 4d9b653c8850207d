// Effect-module images: the C6000 ELF object inside a ZDL or ZD2 file placed into a fresh guest
// memory at a load bias, with its symbols and relocations rebased, and the relocations the
// runtime supports applied.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cpu/mem/memory_map.hpp"
#include "emu/error.hpp"
#include "formats/elf.hpp"

namespace quimbo::emu {

// The companion library's load bias.
inline constexpr std::uint32_t kLibraryBias = 0x40000000;

// Relocation types of the TI C6000 ELF ABI.
enum RelocType : std::uint8_t {
  kRelNone = 0,
  kRelAbs32 = 1,
  kRelAbs16 = 2,
  kRelAbs8 = 3,
  kRelPcrS21 = 4,
  kRelPcrS12 = 5,
  kRelPcrS10 = 6,
  kRelPcrS7 = 7,
  kRelAbsS16 = 8,
  kRelAbsL16 = 9,
  kRelAbsH16 = 10,
};

struct ElfRelocation {
  std::string symbol_name;  // empty when the relocation has no symbol
  std::uint32_t place = 0;  // guest address patched
  std::uint32_t symbol_value = 0;  // S
  std::uint32_t addend = 0;        // A
  bool undefined = false;          // the symbol is undefined or missing
  std::uint8_t type = 0;
  // Index of the symbol in the relocation's symbol table (0 when it names none).
  std::uint32_t symbol_index = 0;
};

struct ElfImage {
  cpu::MemoryMap memory;
  std::vector<formats::ElfSymbol> symbols;   // file order; defined ones rebased
  std::vector<ElfRelocation> relocations;    // the RELA ones, rebased
  std::uint32_t entry = 0;
  std::uint32_t bias = 0;
};

struct LibraryImage {
  cpu::MemoryMap memory;
  std::vector<ElfRelocation> relocations;  // already applied to memory
  std::map<std::string, std::uint32_t> symbols;  // defined symbols by name (a later one wins)
};

// True for section indices 1..0xFEFF.
constexpr bool is_defined_section(std::uint16_t shndx) { return shndx >= 1 && shndx <= 0xFEFF; }

// Finds, checks and maps the object of a module file at BIAS.
EngineResult<ElfImage> load_elf_image(formats::Bytes file, std::uint32_t bias);
// Patches image.memory with every relocation in list order; the first error ends the pass.
EngineResult<void> apply_relocations(ElfImage& image);
// Loads and relocates a library at kLibraryBias.
EngineResult<LibraryImage> load_library_image(formats::Bytes file);

// Relocation arithmetic on one word or field, shared by apply_relocations and its checks:
// patches the bytes of WORD (the little-endian value at P) for type TYPE with V = S + A.
// Returns the patched value, or the error of an out-of-range or unsupported relocation.
EngineResult<std::uint32_t> relocate_word(std::uint8_t type, std::uint32_t word, std::uint32_t value,
                                          std::uint32_t place);

}  // namespace quimbo::emu
