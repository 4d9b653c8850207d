// Builds small ELF32 little-endian objects in memory for the reader tests: a header, program
// headers, section contents and section headers, with every field the tests want to damage
// open to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The tests name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quimbo::test {

inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void append32(std::vector<std::uint8_t>& b, std::uint32_t v) { put32(b, b.size(), v); }

struct TestSegment {
  std::uint32_t type = 1;  // PT_LOAD
  std::uint32_t vaddr = 0;
  std::vector<std::uint8_t> data;
  std::optional<std::uint32_t> memsz;   // default: data size
  std::optional<std::uint32_t> filesz;  // default: data size
  std::optional<std::uint32_t> offset;  // default: where the data is placed
  std::uint32_t flags = 6;              // RW
};

struct TestSection {
  std::uint32_t type = 1;
  std::vector<std::uint8_t> data;
  std::uint32_t link = 0;
  std::uint32_t entsize = 0;
  std::uint32_t addr = 0;
  std::optional<std::uint32_t> size;  // default: data size
};

// Symbol table contents and the string table that names them.
struct TestSymbols {
  std::vector<std::uint8_t> symtab;
  std::vector<std::uint8_t> strtab{0};
  void add(const std::string& name, std::uint32_t value, std::uint32_t size, std::uint16_t shndx) {
    const std::size_t at = symtab.size();
    put32(symtab, at, static_cast<std::uint32_t>(strtab.size()));
    put32(symtab, at + 4, value);
    put32(symtab, at + 8, size);
    symtab.resize(at + 16, 0);
    put16(symtab, at + 14, shndx);
    strtab.insert(strtab.end(), name.begin(), name.end());
    strtab.push_back(0);
  }
};

struct TestElf {
  std::vector<TestSegment> segments;
  std::vector<TestSection> sections;  // section 0 (null) is added in front of these
  std::uint16_t type = 3, machine = 140;
  std::uint32_t entry = 0;

  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> b(52, 0);
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
    put16(b, 16, type);
    put16(b, 18, machine);
    put32(b, 20, 1);
    put32(b, 24, entry);
    put16(b, 40, 52);
    put16(b, 42, 32);
    put16(b, 44, static_cast<std::uint32_t>(segments.size()));
    put16(b, 46, 40);
    put16(b, 48, static_cast<std::uint32_t>(sections.size() + 1));
    const std::size_t phoff = 52;
    put32(b, 28, segments.empty() ? 0 : static_cast<std::uint32_t>(phoff));
    b.resize(phoff + 32 * segments.size(), 0);
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const TestSegment& s = segments[k];
      const std::size_t data_at = b.size();
      b.insert(b.end(), s.data.begin(), s.data.end());
      const std::size_t h = phoff + 32 * k;
      put32(b, h, s.type);
      put32(b, h + 4, s.offset.value_or(static_cast<std::uint32_t>(data_at)));
      put32(b, h + 8, s.vaddr);
      put32(b, h + 12, s.vaddr);
      const auto size = static_cast<std::uint32_t>(s.data.size());
      put32(b, h + 16, s.filesz.value_or(size));
      put32(b, h + 20, s.memsz.value_or(size));
      put32(b, h + 24, s.flags);
    }
    std::vector<std::uint32_t> offsets;
    for (const TestSection& s : sections) {
      offsets.push_back(static_cast<std::uint32_t>(b.size()));
      b.insert(b.end(), s.data.begin(), s.data.end());
    }
    const std::size_t shoff = b.size();
    put32(b, 32, static_cast<std::uint32_t>(shoff));
    b.resize(shoff + 40 * (sections.size() + 1), 0);
    for (std::size_t k = 0; k < sections.size(); ++k) {
      const TestSection& s = sections[k];
      const std::size_t h = shoff + 40 * (k + 1);
      put32(b, h + 4, s.type);
      put32(b, h + 12, s.addr);
      put32(b, h + 16, offsets[k]);
      put32(b, h + 20, s.size.value_or(static_cast<std::uint32_t>(s.data.size())));
      put32(b, h + 24, s.link);
      put32(b, h + 36, s.entsize);
    }
    return b;
  }
};

}  // namespace quimbo::test
