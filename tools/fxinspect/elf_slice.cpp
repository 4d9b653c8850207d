/*
 * Reads the section headers of an ELF32 object embedded in a larger file, and builds a small
 * object of the same kind around raw code bytes. The reader finds the magic, checks the header,
 * loads the raw section entries and then resolves their names, which needs the whole table first.
 * The writer fixes all offsets before it allocates, then fills a zeroed buffer in place. Nothing
 * is shared between the two directions.
 */
#include "elf_slice.hpp"

#include <algorithm>
#include <cstring>

#include "formats/bytes.hpp"

namespace fxinspect {

namespace {

using quimbo::formats::le16;
using quimbo::formats::le32;

void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = x & 0xFF;
  v[at + 1] = x >> 8;
}
// Stores the low byte first; the caller must have sized the buffer to cover at + 3.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = (x >> (8 * i)) & 0xFF;
}

}  // namespace

std::expected<ElfSlice, std::string> find_inner_elf(std::span<const uint8_t> file) {
  static constexpr uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
  auto it = std::search(file.begin(), file.end(), std::begin(kMagic), std::end(kMagic));
  if (it == file.end()) return std::unexpected(std::string("no ELF object in the file"));
  ElfSlice s;
  s.start = static_cast<size_t>(it - file.begin());
  // From here on offsets count from the magic, not from the start of the file. The span borrows
  // the caller's buffer, which must outlive the returned slice.
  s.bytes = file.subspan(s.start);
  const auto b = s.bytes;
  // An ELF32 header is 52 bytes, so this check covers all the fixed-offset reads below, the last
  // of which ends at byte 51.
  if (b.size() < 52) return std::unexpected(std::string("ELF header truncated"));
  if (b[4] != 1 || b[5] != 1) return std::unexpected(std::string("not a little-endian ELF32 object"));
  const uint32_t shoff = le32(b, 32);
  const uint16_t shentsize = le16(b, 46);
  const uint16_t shnum = le16(b, 48);
  const uint16_t shstrndx = le16(b, 50);
  if (shnum == 0) return s;
  if (shentsize < 40) return std::unexpected(std::string("section header entries too small"));
  // The sum is done in 64 bits because it could wrap in 32: shoff 0xFFFFFFF0 with three 40-byte
  // entries would come out as 0x68 and pass.
  if (uint64_t{shoff} + uint64_t{shnum} * shentsize > b.size())
    return std::unexpected(std::string("section headers outside the file"));
  struct Raw {
    uint32_t name, type, flags, addr, offset, size;
  };
  std::vector<Raw> raw(shnum);
  for (uint16_t i = 0; i < shnum; ++i) {
    const size_t h = shoff + size_t{i} * shentsize;
    raw[i] = {le32(b, h), le32(b, h + 4), le32(b, h + 8), le32(b, h + 12), le32(b, h + 16), le32(b, h + 20)};
  }
  // Type 8 is NOBITS, which has no bytes in the file. An unusable name table is not an error; the
  // sections just keep empty names.
  const bool have_names = shstrndx < shnum && raw[shstrndx].type != 8 &&
                          uint64_t{raw[shstrndx].offset} + raw[shstrndx].size <= b.size();
  for (const Raw& r : raw) {
    ElfSection sec{"", r.type, r.flags, r.addr, r.offset, r.size};
    if (have_names && r.name < raw[shstrndx].size) {
      const char* p = reinterpret_cast<const char*>(b.data()) + raw[shstrndx].offset + r.name;
      // Bounds the scan to the string table, so a name without a terminator stops at the table's
      // end.
      const size_t room = raw[shstrndx].size - r.name;
      sec.name.assign(p, strnlen(p, room));
    }
    // Only code sections are checked against the file size; the range of any other section must be
    // checked before use.
    if (sec.is_code() && uint64_t{r.offset} + r.size > b.size())
      return std::unexpected("section " + sec.name + " lies outside the file");
    s.sections.push_back(std::move(sec));
  }
  return s;
}

std::vector<uint8_t> make_code_object(std::span<const uint8_t> code) {
  // Layout: ELF header (52), .text at 0x40, .shstrtab after it, then three section headers
  // (null, .text, .shstrtab).
  static constexpr char kNames[] = "\0.text\0.shstrtab\0";
  const size_t text_off = 0x40;
  const size_t names_off = text_off + code.size();
  // Rounds up to a multiple of four. With 32 code bytes the names start at 96 and take 18 bytes,
  // so 114 becomes 116 and the object is 236 bytes long.
  const size_t shoff = (names_off + sizeof(kNames) + 3) & ~size_t{3};
  std::vector<uint8_t> v(shoff + 3 * 40, 0);
  v[0] = 0x7F;
  v[1] = 'E';
  v[2] = 'L';
  v[3] = 'F';
  v[4] = 1;  // ELFCLASS32
  v[5] = 1;  // little-endian
  v[6] = 1;  // version
  put16(v, 16, 1);    // ET_REL
  put16(v, 18, 140);  // EM_TI_C6000
  put32(v, 20, 1);
  put32(v, 32, static_cast<uint32_t>(shoff));
  put16(v, 40, 52);
  put16(v, 46, 40);
  put16(v, 48, 3);
  put16(v, 50, 2);
  std::copy(code.begin(), code.end(), v.begin() + text_off);
  std::memcpy(v.data() + names_off, kNames, sizeof(kNames));
  const size_t t = shoff + 40;
  put32(v, t + 0, 1);  // ".text"
  put32(v, t + 4, 1);  // SHT_PROGBITS
  put32(v, t + 8, 0x6);  // SHF_ALLOC | SHF_EXECINSTR
  put32(v, t + 16, static_cast<uint32_t>(text_off));
  put32(v, t + 20, static_cast<uint32_t>(code.size()));
  // Aligns the section to 32 bytes, the size of a fetch packet.
  put32(v, t + 32, 32);
  const size_t n = shoff + 80;
  put32(v, n + 0, 7);  // ".shstrtab"
  put32(v, n + 4, 3);  // SHT_STRTAB
  put32(v, n + 16, static_cast<uint32_t>(names_off));
  put32(v, n + 20, sizeof(kNames));
  put32(v, n + 32, 1);
  return v;
}

}  // namespace fxinspect
