/*
 * Turns the bytes of a module file into guest memory and fixes up the addresses in it. Loading
 * finds the object, checks that it is 32-bit little-endian C6000 code, maps its segments and
 * rebases symbols and relocations, but patches nothing. The relocation pass then works on that
 * same image, with the bit arithmetic kept apart from the memory access. A library goes through
 * both steps in one call.
 */
#include "emu/image/elf.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formats/bytes.hpp"
#include "formats/text.hpp"
#include "formats/zd2.hpp"

namespace quimbo::emu {

namespace {

namespace qf = quimbo::formats;

constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr std::size_t kMagicSearch = 512;  // a ZDL header is shorter than this
constexpr uint16_t kMachineC6000 = 140;

bool magic_at(qf::Bytes b, std::size_t at) {
  return at + 4 <= b.size() && std::memcmp(b.data() + at, kElfMagic, 4) == 0;
}

// The offset of the inner object of a module file.
EngineResult<std::size_t> object_offset(qf::Bytes file) {
  if (file.size() >= 4 && std::memcmp(file.data(), "ZDLF", 4) == 0) {
    const auto header = qf::parse_zd2_header(file);
    if (!header) return elf_error("ZD2 container: " + header.error().text());
    const auto data = qf::find_chunk(*header, qf::chunk_tag("DATA"));
    if (!data) return elf_error("ZD2 carries no DATA chunk");
    // The chunk list comes from the file, so its offset is checked before it is used.
    if (data->data_offset > file.size()) {
      return elf_error("ZD2 DATA chunk at " + std::to_string(data->data_offset) + " lies past the end of the " +
                       std::to_string(file.size()) + "-byte file");
    }
    return data->data_offset;
  }
  if (magic_at(file, 0)) return std::size_t{0};
  // The first match wins. magic_at checks the length itself, so a file shorter than the search
  // range needs no bound here.
  for (std::size_t at = 1; at < kMagicSearch; ++at) {
    if (magic_at(file, at)) return at;
  }
  return elf_error("ELF magic not found");
}

EngineResult<void> write_word(cpu::MemoryMap& m, uint32_t at, uint32_t v) {
  if (auto r = m.write_u32(at, v); !r) return std::unexpected(EngineError::cpu(r.error()));
  return {};
}

}  // namespace

EngineResult<ElfImage> load_elf_image(qf::Bytes file, uint32_t bias) {
  const auto offset = object_offset(file);
  if (!offset) return std::unexpected(offset.error());
  const auto elf = qf::parse_elf32(file.subspan(*offset));
  if (!elf) return elf_error(elf.error().text());
  if (elf->elf_class != 1) return elf_error("not ELFCLASS32");
  if (elf->data_encoding != 1) return elf_error("not ELFDATA2LSB");
  if (elf->machine != kMachineC6000) return elf_error("e_machine " + std::to_string(elf->machine) + " != TI C6000");

  ElfImage image;
  image.bias = bias;
  for (const qf::ElfSegment& seg : elf->segments) {
    const uint32_t base = seg.address + bias;
    // The sum is taken in 64 bits because the end may be exactly 2^32: 0x1000 bytes at 0xFFFFF000
    // fit, one more does not. In 32 bits both sums would wrap.
    if (uint64_t(base) + seg.bytes.size() > (uint64_t(1) << 32)) {
      return elf_error("load segment at " + formats::hex8(base) + " of " + std::to_string(seg.bytes.size()) +
                       " bytes runs past the end of the address space");
    }
    if (seg.bytes.empty()) continue;  // nothing to place
    if (auto r = image.memory.map_region(base, seg.bytes, true); !r) {
      return std::unexpected(EngineError::cpu(r.error()));
    }
  }
  image.symbols = elf->symbols;
  for (qf::ElfSymbol& s : image.symbols) {
    // Undefined symbols (section 0) and reserved indices from 0xFF00 up keep the value they have
    // in the file.
    if (is_defined_section(s.section_index)) s.value += bias;
  }
  for (const qf::RelocationEntry& r : elf->relocations) {
    // Only entries with an explicit addend are kept: the pass takes A from the entry, never from
    // the bits already at the place.
    if (!r.is_rela) continue;
    ElfRelocation out;
    out.symbol_name = r.symbol_name;
    out.place = bias + r.offset;
    out.symbol_value = r.undefined ? r.symbol_value : r.symbol_value + bias;
    // A negative addend becomes its two's complement, so S + A comes out right modulo 2^32: 0x1000
    // plus 0xFFFFFFFC is 0xFFC.
    out.addend = static_cast<uint32_t>(r.addend);
    out.undefined = r.undefined;
    out.type = r.relocation_type;
    out.symbol_index = r.symbol_index;
    image.relocations.push_back(std::move(out));
  }
  image.entry = bias + elf->entry;
  return image;
}

EngineResult<uint32_t> relocate_word(uint8_t type, uint32_t word, uint32_t v, uint32_t place) {
  const auto too_wide = [&]() {
    return elf_error("relocation type " + std::to_string(type) + " value " + formats::hex8(v) +
                     " does not fit its field at " + formats::hex8(place));
  };
  switch (type) {
    case kRelAbs32: return v;
    case kRelAbs16:
      // The linker takes a 16-bit field as signed or unsigned (either reading fits).
      if (v > 0xFFFF && v < 0xFFFF8000u) return too_wide();
      return v & 0xFFFF;
    case kRelAbs8:
      // Accepts -128 to 255: 0xFFFFFF80 is stored as 0x80, while 0x100 is refused.
      if (v > 0xFF && v < 0xFFFFFF80u) return too_wide();
      return v & 0xFF;
    // The displacement counts from the start of the 32-byte block that holds the place, not from
    // the place itself. For V 0x1100 at place 0x1024 the base is 0x1020, so d is 0xE0.
    case kRelPcrS21: {
      // The displacement is taken modulo 2^32 as the linker does, so a branch from low
      // memory to the stub window at the top of the address space is a short backward one.
      const int64_t d = int32_t(v - (place & 0xFFFFFFE0u));
      if (d % 4 != 0) return elf_error("PCR_S21 displacement is not 4-byte aligned: " + std::to_string(d));
      if (d < -0x400000 || d > 0x3FFFFC) return elf_error("PCR_S21 displacement out of range: " + std::to_string(d));
      // The field holds d / 4 in bits 7 to 27. Shifting by 5 does both steps at once, and loses
      // nothing because d is a multiple of 4: 0xE0 becomes 0x1C00, which is 0x38 shifted by 7.
      return (word & 0xF000007Fu) | ((uint32_t(d) << 5) & 0x0FFFFF80u);
    }
    case kRelAbsS16:
      if (int32_t(v) < -0x8000 || int32_t(v) > 0x7FFF) return too_wide();
      return (word & 0xFF80007Fu) | ((v & 0xFFFF) << 7);
    // No range check here or in the next case, since each takes one half of V: 0x12345678 gives
    // 0x5678 here and 0x1234 there.
    case kRelAbsL16: return (word & 0xFF80007Fu) | ((v & 0xFFFF) << 7);
    case kRelAbsH16: return (word & 0xFF80007Fu) | ((v >> 16) << 7);
    default:
      return elf_error("unimplemented relocation type " + std::to_string(type) + " at " + formats::hex8(place));
  }
}

EngineResult<void> apply_relocations(ElfImage& image) {
  cpu::MemoryMap& m = image.memory;
  for (const ElfRelocation& r : image.relocations) {
    if (r.type == kRelNone) continue;
    const uint32_t v = r.symbol_value + r.addend;
    uint32_t word = 0;
    // These types patch a field inside an instruction, so its other bits must be read first. The
    // absolute data types replace their whole field and need no old value.
    if (r.type == kRelPcrS21 || r.type == kRelAbsS16 || r.type == kRelAbsL16 || r.type == kRelAbsH16) {
      const auto w = m.read_u32(r.place);
      if (!w) return std::unexpected(EngineError::cpu(w.error()));
      word = *w;
    }
    const auto patched = relocate_word(r.type, word, v, r.place);
    if (!patched) return std::unexpected(patched.error());
    cpu::MemResult<void> wr;
    switch (r.type) {
      case kRelAbs16: wr = m.write_u16(r.place, *patched); break;
      case kRelAbs8: wr = m.write_u8(r.place, *patched); break;
      default: {
        // Full words are checked here; the test after the switch serves the two narrow writes.
        if (auto e = write_word(m, r.place, *patched); !e) return e;
        continue;
      }
    }
    if (!wr) return std::unexpected(EngineError::cpu(wr.error()));
  }
  return {};
}

EngineResult<LibraryImage> load_library_image(qf::Bytes file) {
  auto image = load_elf_image(file, kLibraryBias);
  if (!image) return std::unexpected(image.error());
  if (auto r = apply_relocations(*image); !r) return std::unexpected(r.error());
  LibraryImage lib;
  for (const qf::ElfSymbol& s : image->symbols) {
    if (is_defined_section(s.section_index)) lib.symbols[s.name] = s.value;
  }
  lib.memory = std::move(image->memory);
  lib.relocations = std::move(image->relocations);
  return lib;
}

}  // namespace quimbo::emu
