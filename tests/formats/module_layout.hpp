// The damage plan of the robustness tests: the file offsets where the structure of a real
// module changes (truncation points) and the 32-bit fields worth overwriting (header fields,
// chunk and size-block words, the inner object's header, program and section tables, symbol
// values and sizes, relocation info words, the descriptor table's first entries).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "formats/dll.hpp"
#include "formats/elf.hpp"
#include "formats/zd2.hpp"
#include "formats/zdl.hpp"

namespace quimbo::test {

namespace qf_layout = quimbo::formats;

// Little-endian fields of a file, 0 past its end.
inline std::uint32_t rd32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return at + 4 <= b.size() ? static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24) : 0;
}
inline std::uint16_t rd16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return at + 2 <= b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

// File offsets where the structure of a module changes: its header fields, the chunk or
// size-block boundaries, the inner object's header, program and section tables, segment and
// section contents, and the descriptor table's entries.
struct Layout {
  std::set<std::size_t> cuts;     // truncation points
  std::set<std::size_t> fields;   // first bytes of 32-bit fields worth damaging
};

inline void add_elf(const std::vector<std::uint8_t>& file, std::size_t base, Layout& l) {
  const std::vector<std::uint8_t> obj(file.begin() + base, file.end());
  for (std::size_t f : {16u, 18u, 24u, 28u, 32u, 40u, 42u, 44u, 46u, 48u, 50u}) l.fields.insert(base + f);
  l.cuts.insert({base, base + 4, base + 51, base + 52});
  const auto elf = qf_layout::parse_elf32(obj);
  if (!elf) return;
  const std::uint32_t phoff = rd32(obj, 28), shoff = rd32(obj, 32);
  const std::uint16_t phnum = rd16(obj, 44), phent = rd16(obj, 42), shnum = rd16(obj, 48), shent = rd16(obj, 46);
  for (std::uint32_t k = 0; k < phnum; ++k) {
    const std::size_t h = phoff + k * phent;
    l.cuts.insert(base + h);
    for (std::size_t f = 0; f < 28; f += 4) l.fields.insert(base + h + f);
    l.cuts.insert(base + rd32(obj, h + 4));
    l.cuts.insert(base + rd32(obj, h + 4) + rd32(obj, h + 16));
  }
  l.cuts.insert(base + phoff + std::size_t{phnum} * phent);
  for (std::uint32_t k = 0; k < shnum; ++k) {
    const std::size_t h = shoff + k * shent;
    l.cuts.insert(base + h);
    for (std::size_t f : {4u, 16u, 20u, 24u, 36u}) l.fields.insert(base + h + f);
    const std::uint32_t off = rd32(obj, h + 16), size = rd32(obj, h + 20), type = rd32(obj, h + 4);
    l.cuts.insert(base + off);
    l.cuts.insert(base + off + size);
    if (type == 2 || type == 11) {  // symbol sizes and values
      for (std::size_t e = off; e + 16 <= off + size && e + 16 <= obj.size(); e += 16) {
        l.fields.insert(base + e + 4);
        l.fields.insert(base + e + 8);
      }
    }
    if (type == 4 || type == 9) l.fields.insert(base + off + 4);  // a relocation's info word
  }
  l.cuts.insert(base + shoff + std::size_t{shnum} * shent);
  // The descriptor table's entries, through the segment that holds it.
  if (const auto t = qf_layout::find_dll_table(*elf)) {
    for (std::uint32_t k = 0; k < phnum; ++k) {
      const std::size_t h = phoff + k * phent;
      const std::uint32_t off = rd32(obj, h + 4), vaddr = rd32(obj, h + 8), filesz = rd32(obj, h + 16);
      if (rd32(obj, h) != 1 || t->address - vaddr >= filesz) continue;
      const std::size_t at = base + off + (t->address - vaddr);
      const std::size_t e = t->wide ? 56 : 48;
      for (std::size_t x = 0; x <= t->length; x += e) l.cuts.insert(at + x);
      for (std::size_t f = 0; f < 2 * e && f < t->length; f += 4) l.fields.insert(at + f);
      break;
    }
  }
}

inline Layout layout_of(const std::vector<std::uint8_t>& file) {
  Layout l;
  if (file.size() >= 4 && std::equal(file.begin(), file.begin() + 4, "ZDLF")) {
    l.cuts.insert({0, 4, 143, 144});
    for (std::size_t f = 0; f < 0x80; f += 4) l.fields.insert(f);
    const auto h = qf_layout::parse_zd2_header(file);
    if (!h) return l;
    for (const qf_layout::Chunk& c : h->chunks) {
      l.cuts.insert({c.data_offset - 8, c.data_offset - 4, c.data_offset, c.data_offset + c.length});
      l.fields.insert({c.data_offset - 8, c.data_offset - 4});
      if (c.tag == qf_layout::chunk_tag("DATA")) add_elf(std::vector<std::uint8_t>(file.begin(), file.begin() + c.data_offset + c.length), c.data_offset, l);
    }
    l.cuts.insert(file.size() - 16);
  } else {
    l.cuts.insert({0, 4, 8, 20, 0x40, 0x44, 0x47, 0x48});
    for (std::size_t f = 0; f < 0x48; f += 4) l.fields.insert(f);
    const auto h = qf_layout::parse_zdl_header(file);
    if (!h) return l;
    add_elf(file, h->elf_offset, l);
  }
  return l;
}

// The damaged copies of FILE its layout calls for: ON_CUT gets every prefix ending one byte
// before, at or after a cut; ON_DAMAGE every copy with one byte of a field set to 0x00, 0xFF,
// 0x80 or its complement.
template <class OnCut, class OnDamage>
void for_each_damaged(const std::vector<std::uint8_t>& file, const Layout& l, OnCut on_cut, OnDamage on_damage) {
  for (std::size_t at : l.cuts) {
    for (std::size_t c : {at - 1, at, at + 1}) {
      if (c < file.size()) on_cut(std::vector<std::uint8_t>(file.begin(), file.begin() + c));
    }
  }
  for (std::size_t at : l.fields) {
    for (std::size_t byte = 0; byte < 4 && at + byte < file.size(); ++byte) {
      for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x80}, std::uint8_t(~file[at + byte])}) {
        std::vector<std::uint8_t> damaged = file;
        damaged[at + byte] = v;
        on_damage(damaged);
      }
    }
  }
}

}  // namespace quimbo::test
