/*
 * Finds where a module's init, on/off and audio code starts. The descriptor table is looked for
 * first, by its size and leading text among the defined symbols, and its words give the addresses.
 * Without a table, init and audio are guessed from symbol names, audio mostly by way of the init
 * name, while the on/off handler has no such fallback. Nothing is cached: each resolve call reads
 * the table anew, and none changes the image.
 */
#include "emu/image/entry.hpp"

#include <cstdio>

#include "formats/bytes.hpp"
#include "formats/text.hpp"

namespace quimbo::emu {

namespace {

namespace qf = quimbo::formats;

constexpr uint32_t kSentinel = 0xFFFFFFFF;
// Two entries of the narrow 48-byte layout, entry 0 and the effect record. read_table subtracts
// these two from its entry count, so a smaller size would wrap around.
constexpr uint32_t kMinTableSize = 96;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

// Bytes mapped from A on within one mapping (0 when A is unmapped).
uint64_t mapped_from(const cpu::MemoryMap& m, uint32_t a) {
  for (const cpu::Mapping& mp : m.mappings()) {
    if (mp.contains(a, 1)) return mp.end() - a;
  }
  return 0;
}

// Reads the table of symbol SYM; none when malformed.
std::optional<qf::DllTable> read_table(const cpu::MemoryMap& m, const qf::ElfSymbol& sym) {
  const uint32_t v = sym.value, s = sym.size;
  const auto word = [&](uint64_t at) -> std::optional<uint32_t> {
    // Addresses are summed in 64 bits, so a table near the top of memory reads as malformed
    // instead of wrapping to address 0.
    if (at > 0xFFFFFFFFu) return std::nullopt;
    const auto r = m.read_u32(uint32_t(at));
    return r ? std::optional<uint32_t>(*r) : std::nullopt;
  };
  uint32_t w = 0;
  // Both tests look for the sentinel at byte 12 of entry 1: 48 + 12 is 60 and 56 + 12 is 68. The
  // size alone can't tell the layouts apart, as 336 is a multiple of both widths.
  if (s % 48 == 0 && word(uint64_t(v) + 60) == kSentinel) w = 48;
  else if (s >= 112 && s % 56 == 0 && word(uint64_t(v) + 68) == kSentinel) w = 56;
  else return std::nullopt;
  const uint32_t g = w == 48 ? 44 : 48;
  // A narrow table of 240 bytes has five entries, so at most three knobs.
  const uint64_t h = s / w - 2;
  uint64_t count = h;
  for (uint64_t i = 0; i < h; ++i) {
    // The first knob flagged as last ends the list; with no such flag the size decides. An
    // unreadable flags word doesn't stop this scan, but the loop below then rejects the table.
    const auto flags = word(uint64_t(v) + (2 + i) * w + g);
    if (flags && (*flags & qf::kKnobLast)) {
      count = i + 1;
      break;
    }
  }
  qf::DllTable t;
  t.wide = w == 56;
  t.symbol = sym.name;
  t.address = v;
  t.length = s;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = uint64_t(v) + (2 + i) * w;
    qf::DllKnob k;
    k.name = read_guest_text(m, uint32_t(at), 8);
    const auto w12 = word(at + 12), w16 = word(at + 16), w20 = word(at + 20), w24 = word(at + 24),
               w28 = word(at + 28), w36 = word(at + 36), fl = word(at + g);
    if (!w12 || !w16 || !w20 || !w24 || !w28 || !w36 || !fl) return std::nullopt;
    k.max_word = *w12;
    k.default_word = *w16;
    k.pedal_max_word = *w20;
    k.numeric_max_word = *w24;
    k.word28 = *w28;
    k.getstr = *w36;
    k.flags = *fl;
    t.knobs.push_back(std::move(k));
  }
  const uint64_t rec = uint64_t(v) + w;
  t.name = read_guest_text(m, uint32_t(rec), 12);
  // These offsets count from the effect record, except the last: the on/off word belongs to entry
  // 0.
  const auto r20 = word(rec + 20), r28 = word(rec + 28), r32 = word(rec + 32), r40 = word(rec + 40),
             rfl = word(rec + g), onf = word(uint64_t(v) + 28);
  if (!r20 || !r28 || !r32 || !r40 || !rfl || !onf) return std::nullopt;
  t.record_word20 = *r20;
  t.record_word28 = *r28;
  t.record_word32 = *r32;
  t.record_word40 = *r40;
  t.record_flags = *rfl;
  t.table_word28 = *onf;
  return t;
}

}  // namespace

std::string read_guest_text(const cpu::MemoryMap& m, uint32_t address, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < limit; ++i) {
    const auto b = m.read_u8(address + uint32_t(i));
    if (!b || *b == 0) break;
    qf::append_latin1(out, *b);
  }
  return out;
}

EngineResult<std::optional<qf::DllTable>> read_dll_table(const ElfImage& image) {
  for (const qf::ElfSymbol& sym : image.symbols) {
    if (!is_defined_section(sym.section_index) || sym.size < kMinTableSize) continue;
    // A limit of six takes in the byte after the five letters, so a longer text such as "OnOff2"
    // doesn't match.
    if (read_guest_text(image.memory, sym.value, 6) != "OnOff") continue;
    // The size comes from the symbol table; the entries it claims must be bytes of the image.
    const uint64_t held = mapped_from(image.memory, sym.value);
    if (sym.size > held) {
      return elf_error("descriptor table " + sym.name + " at " + formats::hex8(sym.value) + " claims " +
                       std::to_string(sym.size) + " bytes but only " + std::to_string(held) + " are mapped there");
    }
    // The first candidate decides: if it proves malformed the result is no table, and later
    // symbols are not tried.
    return read_table(image.memory, sym);
  }
  return std::optional<qf::DllTable>{};
}

std::optional<qf::DllTable> locate_dll_table(const ElfImage& image) {
  auto t = read_dll_table(image);
  return t ? std::move(*t) : std::nullopt;
}

DllEntryPoints dll_entry_points(const ElfImage& image) {
  const auto t = locate_dll_table(image);
  if (!t) return {};
  // In field order: on/off from entry 0, then init and audio from words 28 and 32 of the effect
  // record.
  return {true, t->table_word28, t->record_word28, t->record_word32};
}

std::optional<EntryPoint> find_init_symbol(std::span<const qf::ElfSymbol> symbols) {
  for (const qf::ElfSymbol& s : symbols) {
    if (s.name.size() >= 3 && s.name.starts_with("Fx_") && ascii_lower(s.name).ends_with("_init")) {
      return EntryPoint{s.name, s.value};
    }
  }
  return std::nullopt;
}

std::optional<std::string> symbol_name_at(std::span<const qf::ElfSymbol> symbols, uint32_t address) {
  const qf::ElfSymbol* best = nullptr;
  const auto rank = [](const qf::ElfSymbol& s) { return s.name.starts_with("Fx_") ? 0 : 1; };
  for (const qf::ElfSymbol& s : symbols) {
    if (s.value != address || s.name.empty() || s.name.front() == '.') continue;
    // Several symbols may share an address. An "Fx_" name beats others, then the shorter name
    // wins, and on a tie the earlier symbol stays.
    if (best == nullptr || rank(s) < rank(*best) || (rank(s) == rank(*best) && s.name.size() < best->name.size())) {
      best = &s;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->name;
}

namespace {
EntryPoint labelled(const ElfImage& image, const char* role, uint32_t address) {
  if (auto name = symbol_name_at(image.symbols, address)) return {std::move(*name), address};
  return {std::string(role) + "@" + formats::hex8(address), address};
}
}  // namespace

std::optional<EntryPoint> resolve_init_entry(const ElfImage& image) {
  const DllEntryPoints d = dll_entry_points(image);
  // A zero init word counts as absent, so the name rule is tried even though the module has a
  // table.
  if (d.found && d.init != 0) return labelled(image, "init", d.init);
  return find_init_symbol(image.symbols);
}

std::optional<EntryPoint> resolve_onf_entry(const ElfImage& image) {
  const DllEntryPoints d = dll_entry_points(image);
  if (!d.found) return std::nullopt;
  return labelled(image, "onf", d.onf);
}

std::optional<EntryPoint> resolve_audio_entry(const ElfImage& image) {
  const DllEntryPoints d = dll_entry_points(image);
  if (d.found) return labelled(image, "audio", d.audio);
  const auto usable = [](const qf::ElfSymbol& s) {
    return s.section_index != 0 && s.value < 0x80000000u && !s.name.empty();
  };
  if (const auto init = find_init_symbol(image.symbols)) {
    // Drops the five characters of "_init", which find_init_symbol has matched in some letter
    // case: "Fx_A_B_Init" gives "Fx_A_B".
    const std::string stem = init->label.substr(0, init->label.size() - 5);
    for (const qf::ElfSymbol& s : image.symbols) {
      if (usable(s) && ascii_iequal(s.name, stem)) return EntryPoint{s.name, s.value};
    }
    const qf::ElfSymbol* best = nullptr;
    for (const qf::ElfSymbol& s : image.symbols) {
      if (!usable(s) || s.name.size() <= stem.size()) continue;
      // The size test above makes the index valid. A '_' right after the stem marks a sibling such
      // as the init function itself; of the names left, the shortest wins.
      if (!ascii_iequal(std::string_view(s.name).substr(0, stem.size()), stem) || s.name[stem.size()] == '_') continue;
      if (best == nullptr || s.name.size() < best->name.size()) best = &s;
    }
    if (best != nullptr) return EntryPoint{best->name, best->value};
  }
  // Last resort: the first usable "Fx_" symbol in file order whose name doesn't mark it as a
  // helper.
  for (const qf::ElfSymbol& s : image.symbols) {
    if (!usable(s) || s.name.size() < 3 || !s.name.starts_with("Fx_")) continue;
    const std::string lo = ascii_lower(s.name);
    if (lo.ends_with("_init") || lo.ends_with("_onf") || lo.ends_with("_onf_aft") ||
        lo.find("_edit") != std::string::npos || lo.find("_coe") != std::string::npos) {
      continue;
    }
    return EntryPoint{s.name, s.value};
  }
  return std::nullopt;
}

EngineError no_audio_symbol_error() {
  return EngineError::elf("module exports no Fx_<GID>_<Name> audio process symbol");
}

}  // namespace quimbo::emu
