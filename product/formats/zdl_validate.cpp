/*
 * Condenses one parsed effect module into a census record, reading table bytes only through the
 * object's load segments. census_zdl_symbols copies header and object facts first, then picks a
 * table symbol and turns that table's entries into knobs. Only then does it attach the texts that
 * display_groups collects, since the matching needs the knobs' names and maxima. A read that fails
 * leaves an optional empty or ends a walk early, so damaged input gives a thinner census instead
 * of an error.
 */
#include "formats/zdl_validate.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "formats/text.hpp"

namespace quimbo::formats {

namespace {

// Entry i starts at table + 48 * i. Entries 0 and 1 are not knobs, so the first knob sits at table
// + 96.
constexpr std::uint32_t kEntrySize = 48;
constexpr std::uint32_t kFlagOffset = 44;
// Bounds both table walks, so a table without a last-entry flag costs at most 64 steps.
constexpr std::uint32_t kMaxEntries = 64;
constexpr std::size_t kMaxPointerText = 32;

using Segments = std::vector<ElfSegment>;

// One knob entry as the census walks it.
struct Entry {
  std::string name;
  std::array<std::uint32_t, 4> words{};  // +12 max, +16 default, +20 pedal max, +24 numeric max
  std::uint32_t getstr = 0;
  std::uint32_t flags = 0;
};

// A display table: the name key of its symbol's suffix and its texts.
struct SymbolGroup {
  std::string name;
  std::vector<std::string> texts;
};

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Drops unprintable bytes and then empty results, so the list can be shorter than the number of
// raw strings.
void add_text(std::vector<std::string>& texts, const std::string& raw) {
  std::string kept;
  for (char c : raw) {
    if (c >= 0x20 && c <= 0x7E) kept.push_back(c);
  }
  if (!kept.empty()) texts.push_back(std::move(kept));
}

// The pointer form: every word points at a short text in a data segment.
std::optional<std::vector<std::string>> pointer_texts(const ElfFile& elf, const ElfSymbol& sym) {
  std::vector<std::string> texts;
  for (std::uint32_t j = 0; j < sym.size / 4; ++j) {
    // The form is all or nothing: one word that fails any test below rejects the symbol, and
    // display_groups falls back to the inline form.
    const auto ptr = read_runtime_u32(elf.segments, sym.value + 4 * j);
    if (!ptr) return std::nullopt;
    const ElfSegment* seg = nullptr;
    for (std::size_t s = 0; s < elf.segments.size(); ++s) {
      // Unsigned subtraction lets one comparison check both bounds: pointer 0x0FFF against a
      // segment at 0x1000 wraps to 0xFFFFFFFF and fails the size test.
      const std::uint32_t rel = *ptr - elf.segments[s].address;
      const std::uint32_t flags = elf.segment_flags[s];
      // Bit 0 is the execute flag of an ELF segment, so pointers into code are refused, as are
      // segments with no flags. The flags share the segments' index.
      if (rel < elf.segments[s].bytes.size() && flags != 0 && (flags & 1) == 0) {
        seg = &elf.segments[s];
        break;
      }
    }
    if (seg == nullptr) return std::nullopt;
    std::string text;
    std::size_t rel = *ptr - seg->address;
    std::size_t n = 0;
    // Unprintable bytes are left out of the text but still count toward the limit. A zero at index
    // 32 is accepted; 33 non-zero bytes leave n at 33 and fail the check below.
    for (; rel + n < seg->bytes.size() && n <= kMaxPointerText; ++n) {
      const std::uint8_t b = seg->bytes[rel + n];
      if (b == 0) break;
      if (b >= 0x20 && b <= 0x7E) text.push_back(static_cast<char>(b));
    }
    // The range tests must come before the index, because the loop may have stopped at the end of
    // the segment.
    const bool terminated = rel + n < seg->bytes.size() && n <= kMaxPointerText && seg->bytes[rel + n] == 0;
    if (!terminated || text.empty()) return std::nullopt;
    texts.push_back(std::move(text));
  }
  return texts;
}

// The inline form: zero-separated texts over the symbol's bytes.
std::vector<std::string> inline_texts(const ElfFile& elf, const ElfSymbol& sym) {
  std::vector<std::string> texts;
  std::string raw;
  for (std::uint32_t i = 0; i < sym.size; ++i) {
    const auto b = read_runtime_u8(elf.segments, sym.value + i);
    // An unreadable byte ends the scan but keeps what was gathered, including the partial text.
    if (!b) break;
    if (*b == 0) {
      add_text(texts, raw);
      raw.clear();
    } else {
      raw.push_back(static_cast<char>(*b));
    }
  }
  // The last text may lack its zero; after a proper terminator raw is empty and this adds nothing.
  add_text(texts, raw);
  return texts;
}

std::vector<SymbolGroup> display_groups(const ElfFile& elf) {
  constexpr std::string_view kPrefix = "disp_prm_";
  constexpr std::string_view kSync = "BPM_sync";
  std::vector<SymbolGroup> groups;
  for (const ElfSymbol& sym : elf.symbols) {
    if (sym.size == 0 || !std::string_view(sym.name).starts_with(kPrefix)) continue;
    const std::string_view s = std::string_view(sym.name).substr(kPrefix.size());
    if (s == kSync || (s.size() > kSync.size() && s.find(kSync) != std::string_view::npos)) continue;
    std::optional<std::vector<std::string>> texts;
    // Inline text whose length is a multiple of four passes this test too, so the stricter pointer
    // form is tried first and inline reading takes what it rejects.
    if (sym.size % 4 == 0 && sym.size >= 8) texts = pointer_texts(elf, sym);
    if (!texts) texts = inline_texts(elf, sym);
    if (!texts->empty()) groups.push_back({name_key(s), std::move(*texts)});
  }
  return groups;
}

std::vector<Entry> walk_entries(const Segments& segs, std::uint32_t t) {
  std::vector<Entry> entries;
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    const std::uint32_t x = t + kEntrySize * i;
    Entry e;
    bool readable = true;
    for (std::size_t w = 0; w < 4 && readable; ++w) {
      const auto v = read_runtime_u32(segs, x + 12 + 4 * static_cast<std::uint32_t>(w));
      readable = v.has_value();
      if (v) e.words[w] = *v;
    }
    const auto b28 = read_runtime_u32(segs, x + 28);  // bytes +28..+31 must be readable
    const auto flags = read_runtime_u32(segs, x + kFlagOffset);
    if (!readable || !b28 || !flags) break;
    bool all_zero = true;
    // Twelve zero name bytes mark the end of the table; an unreadable byte counts as zero.
    for (std::uint32_t k = 0; k < 12 && all_zero; ++k) all_zero = read_runtime_u8(segs, x + k).value_or(0) == 0;
    if (all_zero) break;
    e.name = printable_ascii_text(read_runtime_cstring(segs, x, 12));
    // This word is optional, unlike those above: when unreadable it becomes 0, and the knob is not
    // reported as firmware rendered.
    e.getstr = read_runtime_u32(segs, x + 36).value_or(0);
    e.flags = *flags;
    entries.push_back(std::move(e));
    // Tested after the push, so the flagged entry itself is kept.
    if (*flags & kKnobLast) break;
  }
  // Cuts the list at the first entry without a printable name, dropping later entries even if they
  // have names.
  const auto unnamed = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.name.empty(); });
  entries.erase(unnamed, entries.end());
  return entries;
}

// An unreadable byte is an empty optional, which never equals a character, so it simply gives
// false.
bool holds_onoff(const Segments& segs, std::uint32_t addr) {
  static constexpr std::uint8_t kText[6] = {'O', 'n', 'O', 'f', 'f', 0};
  for (std::uint32_t i = 0; i < 6; ++i) {
    if (read_runtime_u8(segs, addr + i) != kText[i]) return false;
  }
  return true;
}

}  // namespace

// Punctuation and spaces vanish, so "Mid-Freq 2" becomes "midfreq2"; text without ASCII letters or
// digits gives an empty key.
std::string name_key(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

ZdlCensus census_zdl_symbols(std::size_t file_len, const ZdlHeader& header, const ElfFile& elf) {
  const Segments& segs = elf.segments;
  ZdlCensus c;
  c.size_block = header.size_block;
  c.version = header.version;
  char identity[96];
  std::snprintf(identity, sizeof identity, "class=%u data=%u type=%u machine=%u", unsigned{elf.elf_class},
                unsigned{elf.data_encoding}, unsigned{elf.object_type}, unsigned{elf.machine});
  c.elf_identity = identity;
  c.soname = elf.soname;
  c.file_len = file_len;
  // Rounds up without adding to file_len first: 4090 bytes give 1 block, 4091 give 2, and 0 gives
  // 0.
  c.block_count = file_len / kZdlBlockPayload + (file_len % kZdlBlockPayload != 0 ? 1 : 0);
  c.elf_offset = header.elf_offset;
  c.relocation_count = elf.relocations.size();
  c.word40 = header.word40;
  c.category_code = header.category_code;
  c.section_count = elf.sections.size();
  c.symbol_count = elf.symbols.size();
  c.segment_count = elf.segments.size();
  c.problems = elf.problems;

  for (const ElfSymbol& sym : elf.symbols) {
    if (sym.name.size() > 4 && sym.name.starts_with("Dll_")) {
      c.dll_name = sym.name.substr(4);
      break;
    }
  }
  for (const ElfSymbol& sym : elf.symbols) {
    if (sym.name == "effectTypeImageInfo") {
      c.effect_type_image_word = read_runtime_u32(segs, sym.value + 32);
      break;
    }
  }

  const ElfSymbol* table = nullptr;
  if (c.dll_name) {
    for (const ElfSymbol& sym : elf.symbols) {
      if (sym.name == *c.dll_name || sym.name.starts_with("SonicStomp")) {
        table = &sym;
        break;
      }
    }
  }
  // Also reached when a Dll_ name exists but no symbol matched it. The table is then recognised by
  // its content, the first symbol whose bytes start with the on/off text.
  if (table == nullptr) {
    for (const ElfSymbol& sym : elf.symbols) {
      if (holds_onoff(segs, sym.value)) {
        table = &sym;
        break;
      }
    }
  }

  if (table != nullptr) {
    const std::uint32_t t = table->value;
    c.table_symbol = table->name;
    // The effect's own name is the name field of entry 1, hence one entry past the table start.
    c.effect_name = non_empty(printable_ascii_text(read_runtime_cstring(segs, t + kEntrySize, 12)));
    if (const auto w = read_runtime_u32(segs, t + 88)) c.record_word40 = cpu_cost_from_bits(*w);

    // This walk looks at flags alone, so it can count entries that walk_entries drops for a blank
    // name or unreadable words. Both counts stay empty if no last flag is found.
    for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
      const auto flags = read_runtime_u32(segs, t + kEntrySize * i + kFlagOffset);
      if (!flags) break;
      if (*flags & kKnobLast) {
        c.entry_count = i + 1;
        // i is the index of the last entry: i = 4 means 5 entries, of which 3 are knobs. The test
        // keeps i = 0 from wrapping.
        c.knob_entry_count = i >= 2 ? i - 1 : 0;
        break;
      }
    }

    const std::vector<Entry> entries = walk_entries(segs, t);
    if (entries.size() >= 2) {
      for (std::size_t i = 2; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        KnobSummary k;
        k.name = e.name;
        // Only the low 16 bits of each word are kept, so 0x10005 becomes 5.
        k.max = static_cast<std::uint16_t>(e.words[0]);
        k.default_value = static_cast<std::uint16_t>(e.words[1]);
        k.pedal_max = static_cast<std::uint16_t>(e.words[2]);
        k.numeric_max = static_cast<std::uint16_t>(e.words[3]);
        k.pedal = (e.flags & 0x10) != 0;
        k.tempo = (e.flags & kKnobTempoBits) == kKnobTempoBits;
        k.firmware_rendered = e.getstr != 0;
        c.knobs.push_back(std::move(k));
      }
    }
  }

  for (SymbolGroup& g : display_groups(elf)) {
    KnobSummary* target = nullptr;
    for (KnobSummary& k : c.knobs) {
      // A knob takes one group at most, so with two equal keys the second group goes on to the
      // next knob.
      if (!k.enum_texts.empty()) continue;
      const std::string key = name_key(k.name);
      // The group name may carry a prefix: "delaymode" matches a knob called "Mode". An empty key
      // is excluded because every string ends with it.
      if (!key.empty() && std::string_view(g.name).ends_with(key)) {
        target = &k;
        break;
      }
    }
    // Without a name match, the text count decides: a knob with max 2 has 3 positions and fits 3
    // texts. Several such knobs would be ambiguous, so exactly one must fit.
    if (target == nullptr) {
      std::size_t matches = 0;
      for (KnobSummary& k : c.knobs) {
        if (k.enum_texts.empty() && std::size_t{k.max} + 1 == g.texts.size()) {
          ++matches;
          target = &k;
        }
      }
      if (matches != 1) target = nullptr;
    }
    if (target != nullptr) target->enum_texts = std::move(g.texts);
  }

  const std::uint32_t cat = header.category_code & 0xFF;
  // The three fields occupy separate bits: 1 to 4, 8 to 14 and 17 to 23. With word40 = 0x85 and
  // category 3 the parts are 0xA0000, 0x100 and 6, giving 0xA0106. A category above 15 leaves the
  // id empty.
  if (cat < 16) {
    c.effect_id = (std::uint32_t{header.word40} & 0x7F) << 17 | ((std::uint32_t{header.word40} >> 7) & 0x7F) << 8 |
                  cat << 1;
  }

  // Consistent needs both the length and the ELF offset to agree. Without a size block the verdict
  // keeps its default, Absent.
  if (const auto& sb = header.size_block) {
    const std::uint64_t total = std::uint64_t{sb->header_size} + sb->body_size;  // cannot overflow 64 bits
    const bool ok = sb->rest_len == total && header.elf_offset == sb->expected_elf_offset;
    c.size_check = SizeCheck{ok ? SizeCheck::Verdict::Consistent : SizeCheck::Verdict::Inconsistent, total,
                             sb->rest_len, sb->expected_elf_offset, header.elf_offset};
  }

  for (const ElfSymbol& sym : elf.symbols) {
    if (sym.name.size() >= 5 && sym.name.ends_with("_edit")) ++c.edit_symbol_count;
    if (sym.name.size() >= 14 && sym.name.starts_with("picEffectType_")) ++c.pic_effect_type_count;
  }
  return c;
}

}  // namespace quimbo::formats
