/*
 * Reads a 32-bit ELF object from a byte slice into an ElfFile, and looks up runtime addresses in
 * the load segments it copied out. parse_elf32 checks the header and the bounds of both header
 * tables first; damage met after that shortens or drops the affected part and no longer fails the
 * parse. Segments and sections are stored before symbols, relocations and the SONAME, because
 * those later steps work from them. The section list and the private list of section links share
 * one index and must grow together. Runtime reads go byte by byte through the segments in their
 * stored order.
 */
#include "formats/elf.hpp"

#include <algorithm>
#include <map>

#include "formats/bytes.hpp"
#include "formats/text.hpp"

namespace quimbo::formats {

namespace {

// These numbers are fixed by the ELF format: program header types, section types and dynamic tags.
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPtDynamic = 2;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint32_t kShtRela = 4;
constexpr std::uint32_t kShtDynamic = 6;
constexpr std::uint32_t kShtRel = 9;
constexpr std::uint32_t kShtDynsym = 11;
constexpr std::uint32_t kDtNull = 0;
constexpr std::uint32_t kDtStrtab = 5;
constexpr std::uint32_t kDtSoname = 14;
// A longer SONAME is cut to this many bytes, not rejected.
constexpr std::size_t kMaxSonameLength = 256;

// The section header fields that only the reader itself needs.
struct SectionLinks {
  // For a symbol table this is the index of its string section, for a relocation section the index
  // of its symbol table.
  std::uint32_t link = 0;
  // Zero makes the readers fall back to the standard entry size.
  std::uint32_t entsize = 0;
};

// Decodes the bytes of a symbol name as UTF-8, each invalid sequence becoming U+FFFD.
std::string utf8_lossy(Bytes raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::uint8_t b0 = raw[i];
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte of a well-formed sequence.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      // The second byte starts at A0 after E0 to shut out overlong forms, and ends at 9F after ED
      // to shut out the surrogates.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      // F0 needs at least 90, again against overlong forms; F4 stops at 8F so that nothing passes
      // U+10FFFF.
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // For E2 82 41 this reaches 2: the two bytes become one U+FFFD, and 41 is then decoded afresh
    // as "A".
    std::size_t good = 0;  // bytes of a valid prefix, including b0
    if (len != 0) {
      good = 1;
      while (good < len && i + good < raw.size()) {
        const std::uint8_t b = raw[i + good];
        const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        ++good;
      }
    }
    if (len != 0 && good == len) {
      out.append(reinterpret_cast<const char*>(raw.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";  // one replacement for the maximal invalid prefix
      // A byte that cannot start a sequence, such as 80 or FF, leaves good at 0; stepping by at
      // least one keeps the loop moving.
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

// Reads the symbol table in section INDEX with its names from the section named by its link.
std::vector<ElfSymbol> read_symbol_table(Bytes bytes, const std::vector<ElfSection>& sections,
                                         const std::vector<SectionLinks>& links, std::size_t index) {
  std::vector<ElfSymbol> out;
  const ElfSection& table = sections[index];
  const std::uint32_t strtab_index = links[index].link;
  // A link outside the section list gives an empty symbol list, not an error.
  if (strtab_index >= sections.size()) return out;
  const std::uint64_t names_at = sections[strtab_index].offset;
  const std::uint64_t entsize = links[index].entsize != 0 ? links[index].entsize : 16;
  const std::uint64_t count = table.size / entsize;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = table.offset + i * entsize;
    // The count comes from a claimed section size, so the loop ends at the first entry that is not
    // wholly inside the file.
    if (!fits(bytes.size(), at, 16)) break;
    ElfSymbol sym;
    const std::uint32_t st_name = le32(bytes, at);
    sym.value = le32(bytes, at + 4);
    sym.size = le32(bytes, at + 8);
    sym.section_index = le16(bytes, at + 14);
    // The sum is taken in 64 bits, so a huge st_name lands beyond the file and leaves the name
    // empty instead of wrapping round.
    const std::uint64_t name_at = names_at + st_name;
    if (name_at < bytes.size()) {
      const std::size_t limit = std::min<std::uint64_t>(bytes.size() - name_at, kElfMaxNameLength);
      std::size_t len = 0;
      while (len < limit && bytes[name_at + len] != 0) ++len;
      sym.name = utf8_lossy(bytes.subspan(name_at, len));
    }
    // Entries without a readable name are kept too, because a symbol's position in this list is
    // the index that relocations refer to.
    out.push_back(std::move(sym));
  }
  return out;
}

// Appends the entries of each REL and RELA section to one list, in section order. Symbols come
// from the table that the section itself links to, which need not be the one kept in
// ElfFile::symbols. Each linked table is decoded once and then reused from the map.
void read_relocations(Bytes bytes, const std::vector<ElfSection>& sections, const std::vector<SectionLinks>& links,
                      std::vector<RelocationEntry>& out) {
  std::map<std::uint32_t, std::vector<ElfSymbol>> linked;  // symbol lists by section index
  static const std::vector<ElfSymbol>& kNoSymbols = *new std::vector<ElfSymbol>;  // never destroyed: workers read it
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const std::uint32_t type = sections[s].section_type;
    if (type != kShtRela && type != kShtRel) continue;
    const bool rela = type == kShtRela;
    const std::uint32_t link = links[s].link;
    const std::vector<ElfSymbol>* symbols = &kNoSymbols;
    // A link to some other kind of section keeps the empty list, so its entries come out undefined
    // and without a name.
    if (link < sections.size() &&
        (sections[link].section_type == kShtSymtab || sections[link].section_type == kShtDynsym)) {
      auto it = linked.find(link);
      if (it == linked.end()) it = linked.emplace(link, read_symbol_table(bytes, sections, links, link)).first;
      symbols = &it->second;
    }
    // Standard sizes: a RELA entry is three words with its addend, a REL entry two.
    const std::uint64_t entsize = links[s].entsize != 0 ? links[s].entsize : (rela ? 12 : 8);
    const std::uint64_t count = sections[s].size / entsize;
    for (std::uint64_t m = 0; m < count; ++m) {
      const std::uint64_t at = sections[s].offset + m * entsize;
      if (!fits(bytes.size(), at, 8)) break;
      RelocationEntry r;
      r.offset = le32(bytes, at);
      const std::uint32_t info = le32(bytes, at + 4);
      // A RELA entry cut off by the end of the file after its first eight bytes is still kept,
      // with addend 0.
      if (rela && fits(bytes.size(), at + 8, 4)) r.addend = static_cast<std::int32_t>(le32(bytes, at + 8));
      r.is_rela = rela;
      // An info word of 0x00000501 means symbol 5 and relocation type 1.
      r.symbol_index = info >> 8;
      r.relocation_type = static_cast<std::uint8_t>(info & 0xFF);
      if (r.symbol_index < symbols->size()) {
        const ElfSymbol& sym = (*symbols)[r.symbol_index];
        r.symbol_name = sym.name;
        r.symbol_value = sym.value;
        r.undefined = sym.section_index == 0;
      } else {
        r.undefined = true;
      }
      out.push_back(std::move(r));
    }
  }
}

// Gathers the two dynamic tags that the SONAME needs. When a tag occurs again, the later value
// replaces the earlier one.
struct DynamicValues {
  std::optional<std::uint32_t> strtab;
  std::optional<std::uint32_t> soname;
  // Applies one entry; returns false at DT_NULL.
  bool take(std::uint32_t tag, std::uint32_t value) {
    if (tag == kDtNull) return false;
    if (tag == kDtStrtab) strtab = value;
    if (tag == kDtSoname) soname = value;
    return true;
  }
};

// Looks for the tags in the dynamic segment first, by runtime address, and turns to the dynamic
// sections, by file offset, only when the segment gave neither tag. The result is absent unless
// both tags were found and the name has at least one byte.
std::optional<std::string> read_soname(Bytes bytes, const ElfFile& elf, std::optional<std::uint32_t> dyn_vaddr,
                                       std::uint32_t dyn_filesz) {
  DynamicValues dyn;
  if (dyn_vaddr && *dyn_vaddr != 0 && dyn_filesz / 8 >= 1) {
    // Each entry needs eight covered bytes of its own, so no scan can go further than the
    // segments' bytes allow, however large p_filesz claims to be.
    std::uint64_t covered = 0;
    for (const ElfSegment& seg : elf.segments) covered += seg.bytes.size();
    const std::uint64_t count = std::min<std::uint64_t>(dyn_filesz / 8, covered / 8);
    for (std::uint64_t j = 0; j < count; ++j) {
      const std::uint32_t at = *dyn_vaddr + static_cast<std::uint32_t>(8 * j);
      const auto tag = read_runtime_u32(elf.segments, at);
      const auto value = read_runtime_u32(elf.segments, at + 4);
      // An entry that the load segments do not fully cover ends the scan; tags taken before it
      // still count.
      if (!tag || !value) break;
      if (!dyn.take(*tag, *value)) break;
    }
  }
  if (!dyn.strtab && !dyn.soname) {
    for (const ElfSection& sec : elf.sections) {
      if (sec.section_type != kShtDynamic || !fits(bytes.size(), sec.offset, 8)) continue;
      // The scan stays inside both the section and the slice.
      const std::uint64_t avail = std::min<std::uint64_t>(sec.size, bytes.size() - sec.offset);
      for (std::uint64_t e = 0; e + 8 <= avail; e += 8) {
        // This leaves only the current section; a further dynamic section is still scanned and may
        // replace the values.
        if (!dyn.take(le32(bytes, sec.offset + e), le32(bytes, sec.offset + e + 4))) break;
      }
    }
  }
  if (!dyn.strtab || !dyn.soname) return std::nullopt;
  // DT_SONAME is an offset into the string table at DT_STRTAB. Adding in 64 bits lets a sum beyond
  // the 32-bit address space be seen and refused.
  const std::uint64_t start = static_cast<std::uint64_t>(*dyn.strtab) + *dyn.soname;
  if (start > 0xFFFFFFFFu) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < kMaxSonameLength; ++i) {
    const std::uint64_t addr = start + i;
    std::optional<std::uint8_t> b;
    if (addr <= 0xFFFFFFFFu) b = read_runtime_u8(elf.segments, static_cast<std::uint32_t>(addr));
    // A byte that no segment covers is read with the address taken as a file offset. If that is
    // outside the file as well, the whole name is given up, not just its tail.
    if (!b) {
      if (addr >= bytes.size()) return std::nullopt;
      b = bytes[addr];
    }
    if (*b == 0) break;
    append_latin1(name, *b);
  }
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

FormatResult<ElfFile> parse_elf32(Bytes bytes) {
  // 52 bytes is the full 32-bit ELF header, so the fixed offsets read below need no checks of
  // their own.
  if (bytes.size() < 52) return parse_error("ELF header truncated");
  if (bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
    return parse_error("missing ELF magic");
  }
  const std::uint32_t phoff = le32(bytes, 28), shoff = le32(bytes, 32);
  const std::uint16_t phentsize = le16(bytes, 42), phnum = le16(bytes, 44);
  const std::uint16_t shentsize = le16(bytes, 46), shnum = le16(bytes, 48);
  // Zero sizes are refused even when the matching table has no entries.
  if (phentsize == 0 || shentsize == 0) return parse_error("zero phentsize or shentsize in ELF header");
  if (phnum != 0) {
    // 32 bytes here and 40 for sections are the standard entry sizes and cover the fields read
    // later. Larger entries are accepted, since the loops step by the size given in the header.
    if (phentsize < 32) return parse_error("program header entry is too small");
    if (!fits(bytes.size(), phoff, std::uint64_t{phnum} * phentsize)) {
      return parse_error("program header table truncated");
    }
  }
  if (shnum != 0) {
    if (shentsize < 40) return parse_error("section header entry is too small");
    if (!fits(bytes.size(), shoff, std::uint64_t{shnum} * shentsize)) {
      return parse_error("section header table truncated");
    }
  }

  ElfFile elf;
  elf.elf_class = bytes[4];
  elf.data_encoding = bytes[5];
  elf.object_type = le16(bytes, 16);
  elf.machine = le16(bytes, 18);
  elf.entry = le32(bytes, 24);

  std::optional<std::uint32_t> dyn_vaddr;
  std::uint32_t dyn_filesz = 0;
  // One allowance shared by all load segments, so that many small requests cannot add up past the
  // limit.
  std::uint64_t fill_left = kElfZeroFillLimit;
  for (std::uint32_t k = 0; k < phnum; ++k) {
    const std::uint64_t at = phoff + std::uint64_t{k} * phentsize;
    const std::uint32_t type = le32(bytes, at);
    if (type == kPtLoad) {
      const std::uint32_t offset = le32(bytes, at + 4), vaddr = le32(bytes, at + 8);
      const std::uint32_t filesz = le32(bytes, at + 16), memsz = le32(bytes, at + 20);
      // A segment whose file bytes are not all present is skipped before anything is stored, which
      // keeps segments and segment_flags parallel.
      if (!fits(bytes.size(), offset, filesz)) continue;
      // With filesz 0x100 and memsz 0x180, 0x80 zero bytes follow the file bytes; a memsz below
      // filesz adds none and cuts nothing.
      std::uint64_t fill = memsz > filesz ? memsz - filesz : 0;
      if (fill > fill_left) {
        elf.problems.push_back("load segment at " + hex(vaddr) + " asks for " + hex(fill) +
                               " zero bytes; zero fill capped at " + hex(fill_left));
        fill = fill_left;
      }
      fill_left -= fill;
      ElfSegment seg;
      seg.address = vaddr;
      seg.bytes.reserve(filesz + fill);
      seg.bytes.assign(bytes.begin() + offset, bytes.begin() + offset + filesz);
      seg.bytes.resize(filesz + fill, 0);
      elf.segments.push_back(std::move(seg));
      elf.segment_flags.push_back(le32(bytes, at + 24));
    } else if (type == kPtDynamic) {
      // If there are several dynamic segments, the last one is used.
      dyn_vaddr = le32(bytes, at + 8);
      dyn_filesz = le32(bytes, at + 16);
    }
  }

  std::vector<SectionLinks> links;
  elf.sections.reserve(shnum);
  links.reserve(shnum);
  for (std::uint32_t k = 0; k < shnum; ++k) {
    const std::uint64_t at = shoff + std::uint64_t{k} * shentsize;
    ElfSection sec;
    sec.section_type = le32(bytes, at + 4);
    sec.address = le32(bytes, at + 12);
    sec.offset = le32(bytes, at + 16);
    sec.size = le32(bytes, at + 20);
    elf.sections.push_back(sec);
    // Pushed together with its section, because the readers below use one index for both lists.
    links.push_back({le32(bytes, at + 24), le32(bytes, at + 36)});
  }

  std::optional<std::size_t> symtab;
  // A full symbol table anywhere in the file is preferred; the dynamic one is taken only when
  // there is none. Within a type the first section is used.
  for (std::uint32_t wanted : {kShtSymtab, kShtDynsym}) {
    for (std::size_t s = 0; s < elf.sections.size() && !symtab; ++s) {
      if (elf.sections[s].section_type == wanted) symtab = s;
    }
  }
  if (symtab) elf.symbols = read_symbol_table(bytes, elf.sections, links, *symtab);
  read_relocations(bytes, elf.sections, links, elf.relocations);
  // This must follow the segment and section loops, as it reads both lists from elf.
  elf.soname = read_soname(bytes, elf, dyn_vaddr, dyn_filesz);
  return elf;
}

std::optional<std::uint8_t> read_runtime_u8(const std::vector<ElfSegment>& segments, std::uint32_t addr) {
  for (const ElfSegment& seg : segments) {
    // One comparison covers both ends. For a segment at 0x1000, address 0x0FFF gives 0xFFFFFFFF,
    // which is not below the segment's size, so it is passed over.
    const std::uint32_t rel = addr - seg.address;  // wraps like the 32-bit address space
    if (rel < seg.bytes.size()) return seg.bytes[rel];
  }
  return std::nullopt;
}

// Each byte is looked up on its own, so a text may run on from one segment into another that
// adjoins it.
std::string read_runtime_cstring(const std::vector<ElfSegment>& segments, std::uint32_t addr, std::size_t max_len) {
  std::string out;
  for (std::size_t i = 0; i < max_len; ++i) {
    const auto b = read_runtime_u8(segments, addr + static_cast<std::uint32_t>(i));
    if (!b || *b == 0) break;
    append_latin1(out, *b);
  }
  return out;
}

// Needs no alignment, and the word may straddle two segments. The bytes 78 56 34 12 give
// 0x12345678.
std::optional<std::uint32_t> read_runtime_u32(const std::vector<ElfSegment>& segments, std::uint32_t addr) {
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const auto b = read_runtime_u8(segments, addr + i);
    if (!b) return std::nullopt;
    v |= static_cast<std::uint32_t>(*b) << (8 * i);
  }
  return v;
}

}  // namespace quimbo::formats
