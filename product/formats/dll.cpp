/*
 * Locates the knob descriptor table through the ELF symbols, works out which of two entry sizes it
 * uses and decodes it into a DllTable. Entry 0 is the OnOff entry, entry 1 the effect record, and
 * the knobs follow from entry 2. The table's bounds are checked before any knob is read, because
 * the length comes from the symbol. The remaining functions are stateless and interpret what was
 * decoded: flags, word ranges, trailing filler knobs and float costs.
 */
#include "formats/dll.hpp"

#include <cmath>
#include <cstring>

#include "formats/text.hpp"

namespace quimbo::formats {

namespace {

// Expected at +12 of entry 1, which is table offset 60 with 48-byte entries and 68 with 56-byte
// ones.
constexpr std::uint32_t kRecordSentinel = 0xFFFFFFFF;

// The segment that holds all of [addr, addr + len), if one does.
bool inside_one_segment(const std::vector<ElfSegment>& segments, std::uint32_t addr, std::uint32_t len) {
  for (const ElfSegment& seg : segments) {
    // The subtraction wraps in 32 bits, so an address just below the segment turns into a huge
    // offset and fails the test: 0x0FF0 against 0x1000 gives 0xFFFFFFF0. The 64-bit sum keeps
    // adding len from wrapping back into range.
    const std::uint64_t rel = static_cast<std::uint32_t>(addr - seg.address);
    if (rel + len <= seg.bytes.size()) return true;
  }
  return false;
}

// Reads the words at ADDRS in order into OUT; fails on the first that is not fully mapped.
template <std::size_t N>
std::optional<FormatError> read_words(const ElfFile& elf, const std::uint32_t (&addrs)[N], std::uint32_t* (&&out)[N]) {
  // On failure the outputs before the unmapped word have already been written, so the caller must
  // drop the whole result.
  for (std::size_t i = 0; i < N; ++i) {
    const auto w = read_runtime_u32(elf.segments, addrs[i]);
    if (!w) return FormatError::parse("descriptor word " + hex8(addrs[i]) + " unmapped");
    *out[i] = *w;
  }
  return std::nullopt;
}

}  // namespace

std::string_view knob_role_text(KnobRole role) {
  switch (role) {
    case KnobRole::normal: return "normal";
    case KnobRole::bankA: return "bankA";
    case KnobRole::bankB: return "bankB";
    case KnobRole::footswitchAction: return "footswitchAction";
    case KnobRole::footswitchState: return "footswitchState";
  }
  return "normal";
}

KnobRole knob_role(std::uint32_t flags) {
  // The order sets the priority when several flags are set: a knob with both footswitch flags is a
  // footswitchState.
  if (flags & kKnobFootswitchState) return KnobRole::footswitchState;
  if (flags & kKnobFootswitchAction) return KnobRole::footswitchAction;
  if (flags & kKnobBankA) return KnobRole::bankA;
  if (flags & kKnobBankB) return KnobRole::bankB;
  return KnobRole::normal;
}

KnobSummary knob_summary(const DllKnob& knob) {
  // A word that does not fit 16 bits becomes 0 instead of being truncated: 0x10005 gives 0, not 5.
  const auto word16 = [](std::uint32_t w) { return static_cast<std::uint16_t>(w > 0xFFFF ? 0 : w); };
  KnobSummary s;
  s.name = knob.name;
  s.max = word16(knob.max_word);
  s.default_value = word16(knob.default_word);
  s.pedal_max = word16(knob.pedal_max_word);
  s.numeric_max = word16(knob.numeric_max_word);
  s.pedal = (knob.flags & kKnobPedal) != 0;
  // Every bit of the mask must be set; a part of them does not count as tempo.
  s.tempo = (knob.flags & kKnobTempoBits) == kKnobTempoBits;
  s.firmware_rendered = knob.getstr != 0;
  return s;
}

FormatResult<DllTable> find_dll_table(const ElfFile& elf) {
  const ElfSymbol* table = nullptr;
  for (const ElfSymbol& sym : elf.symbols) {
    // 96 bytes is room for two entries of the smaller size. The first match is final: if it fails
    // a later check, no other symbol is tried.
    if (sym.size >= 96 && read_runtime_cstring(elf.segments, sym.value, 6) == "OnOff") {
      table = &sym;
      break;
    }
  }
  if (table == nullptr) return parse_error("no Dll descriptor table (no OnOff entry-0 symbol) found");
  const std::uint32_t t = table->value, len = table->size;

  std::uint32_t e = 0, f = 0;
  // Length alone cannot always decide: 336 is both 7 * 48 and 6 * 56, so the sentinel's position
  // settles it. Here e is the entry size and f the offset of the flags word within an entry.
  if (len % 48 == 0 && read_runtime_u32(elf.segments, t + 60) == kRecordSentinel) {
    e = 48, f = 44;
  } else if (len >= 112 && len % 56 == 0 && read_runtime_u32(elf.segments, t + 68) == kRecordSentinel) {
    e = 56, f = 48;
  } else {
    return parse_error("descriptor table length " + hex(len) + " fits no era, or entry 1 does not carry the " +
                       hex8(kRecordSentinel) + " effect-record sentinel");
  }
  if (len < 2 * e || len % e != 0) {
    return parse_error("descriptor table length " + hex(len) + " is not " + hex(e) + "*(2+knobs)");
  }
  // The symbol size is outside input: a table that no single segment holds is not one.
  if (!inside_one_segment(elf.segments, t, len)) {
    return parse_error("descriptor table at " + hex(t) + " (" + hex(len) + " bytes) does not lie inside one load segment");
  }

  DllTable out;
  out.symbol = table->name;
  out.address = t;
  out.length = len;
  out.wide = e == 56;
  // The first two entries are not knobs: 336 bytes of 48-byte entries claim 5.
  const std::uint32_t claimed = len / e - 2;
  std::uint32_t count = std::min(claimed, kMaxDllKnobs);
  bool marked = false;
  // A knob flagged as last ends the list and is itself kept; entries after it are ignored.
  for (std::uint32_t k = 0; k < count; ++k) {
    const auto flags = read_runtime_u32(elf.segments, t + e * (k + 2) + f);
    if (flags && (*flags & kKnobLast)) {
      count = k + 1;
      marked = true;
      break;
    }
  }
  // Reported as a problem rather than an error, so the knobs that were read remain usable. With a
  // last-knob mark among them the list is complete and nothing is reported.
  if (!marked && claimed > kMaxDllKnobs) {
    out.problems.push_back("descriptor table of " + hex(len) + " bytes claims " + std::to_string(claimed) +
                           " knobs; only the first " + std::to_string(kMaxDllKnobs) + " are read");
  }

  out.knobs.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t x = t + e * (k + 2);
    DllKnob knob;
    knob.name = read_runtime_cstring(elf.segments, x, 8);
    if (auto err = read_words(elf, {x + 12, x + 16, x + 20, x + 24, x + 28, x + 36, x + f},
                              {&knob.max_word, &knob.default_word, &knob.pedal_max_word, &knob.numeric_max_word,
                               &knob.word28, &knob.getstr, &knob.flags})) {
      return std::unexpected(*err);
    }
    out.knobs.push_back(std::move(knob));
  }
  out.name = read_runtime_cstring(elf.segments, t + e, 12);
  // The first word comes from entry 0, the others from entry 1.
  if (auto err = read_words(elf, {t + 28, t + e + 28, t + e + 32, t + e + 20, t + e + f, t + e + 40},
                            {&out.table_word28, &out.record_word28, &out.record_word32, &out.record_word20,
                             &out.record_flags, &out.record_word40})) {
    return std::unexpected(*err);
  }
  return out;
}

// Returns a count and leaves the table unchanged. Only the tail is trimmed, so a Dummy followed by
// a real knob stays counted.
std::size_t trim_dummy_knobs(const DllTable& table) {
  std::size_t n = table.knobs.size();
  if (!table.wide) return n;
  while (n > 0 && table.knobs[n - 1].name == "Dummy" && table.knobs[n - 1].word28 == 0) --n;
  return n;
}

std::optional<float> cpu_cost_value(float stored) {
  // The finite test also turns away NaN, which the comparison with zero would let through.
  if (!std::isfinite(stored) || stored < 0.0f) return std::nullopt;
  return stored;
}

std::optional<float> cpu_cost_from_bits(std::uint32_t bits) {
  float f;
  // Copies the bit pattern without converting the number: 0x3F800000 becomes 1.0, while 0x7F800000
  // is infinity and yields no value.
  std::memcpy(&f, &bits, sizeof f);
  return cpu_cost_value(f);
}

}  // namespace quimbo::formats
