// Small effect-module objects for the engine tests: one code segment at address 0 (and an
// optional data segment), a symbol table, and RELA relocations, built with the readers' ELF
// builder; and the ZDL container that wraps an object as the pedal maker's files do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../formats/elf_builder.hpp"

namespace quimbo::test {

struct TestReloc {
  std::uint32_t offset = 0;
  std::uint32_t symbol = 0;  // index in the symbol table (0: none)
  std::uint8_t type = 1;
  std::int32_t addend = 0;
};

struct TestModule {
  std::vector<std::uint8_t> code;  // segment at 0
  std::uint32_t data_address = 0x80000000;
  std::vector<std::uint8_t> data;  // segment at data_address when not empty
  TestSymbols symbols;
  std::vector<TestReloc> relocs;
  std::vector<TestReloc> rel_relocs;  // written to a REL section
  std::uint32_t entry = 0;
  std::uint8_t elf_class = 1, data_encoding = 1;
  std::uint16_t machine = 140;

  TestModule() { symbols.add("", 0, 0, 0); }

  // Adds a symbol and returns its index.
  std::uint32_t symbol(const std::string& name, std::uint32_t value, std::uint16_t shndx = 1, std::uint32_t size = 0) {
    symbols.add(name, value, size, shndx);
    return static_cast<std::uint32_t>(symbols.symtab.size() / 16 - 1);
  }

  std::vector<std::uint8_t> elf() const {
    TestElf e;
    e.machine = machine;
    e.entry = entry;
    e.segments.push_back({1, 0, code});
    if (!data.empty()) e.segments.push_back({1, data_address, data});
    e.sections.push_back({2, symbols.symtab, 2, 16});  // [1] symbols, names in [2]
    e.sections.push_back({3, symbols.strtab});
    const auto rela_bytes = [](const std::vector<TestReloc>& rs, bool rela) {
      std::vector<std::uint8_t> b;
      for (const TestReloc& r : rs) {
        append32(b, r.offset);
        append32(b, r.symbol << 8 | r.type);
        if (rela) append32(b, static_cast<std::uint32_t>(r.addend));
      }
      return b;
    };
    e.sections.push_back({4, rela_bytes(relocs, true), 1, 12});
    e.sections.push_back({9, rela_bytes(rel_relocs, false), 1, 8});
    std::vector<std::uint8_t> b = e.build();
    b[4] = elf_class;
    b[5] = data_encoding;
    return b;
  }
};

// The ZDL container: the size block, an INFO chunk with the "ZOOM EFFECT DLL" text, the
// version, then the object at offset 76, as in the pedal maker's files. The file is made at its
// whole size and the object copied into place (appending it to the 76-byte header made g++ 12
// warn of a zero-length move at offset 76 in vector::insert).
inline std::vector<std::uint8_t> zdl_file(const std::vector<std::uint8_t>& object) {
  constexpr std::size_t kObjectOffset = 76;
  std::vector<std::uint8_t> b(kObjectOffset + object.size(), 0);
  std::memcpy(b.data() + 4, "SIZE", 4);
  put32(b, 8, 8);
  put32(b, 12, 56);  // header size: the object follows at 56 + 20
  put32(b, 16, static_cast<std::uint32_t>(object.size()));
  std::memcpy(b.data() + 20, "INFO", 4);
  put32(b, 24, 48);
  std::memcpy(b.data() + 28, "ZOOM EFFECT DLL SYSTEM VER 1.00", 31);
  put16(b, 0x40, 8);
  b[0x43] = 3;
  std::memcpy(b.data() + 0x44, "1.00", 4);
  std::copy(object.begin(), object.end(), b.begin() + kObjectOffset);
  return b;
}

inline void put_insn(std::vector<std::uint8_t>& code, std::uint32_t at, std::uint32_t word) { put32(code, at, word); }

}  // namespace quimbo::test
