/*
 * Produces the text shown for the raw values of effect knobs and stores the result as one JSON
 * blob. An effect's module bytes are loaded as ZD2 or ZDL, its knob descriptors are reduced to a
 * common KnobSpec, and the values are rendered either by the display routine or from labels and
 * numbers. A knob that fails costs its effect the whole entry and leaves a problem text, while the
 * other effects go on; a failed blob write ends the derivation with an error.
 */
#include "import/archive/displays.hpp"

#include <cstdio>

#include "emu/effect/displays.hpp"
#include "formats/dll.hpp"
#include "formats/zd2.hpp"
#include "formats/zdl.hpp"
#include "import/json/writer.hpp"
#include "import/store/content_store.hpp"

namespace quimbo::import {

namespace {

constexpr std::uint32_t kMaxDisplayValues = 4096;
constexpr char kGetstr[] = "getstr: ";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// "note {}" for a display that a routine marked as a note value, or a tempo knob's value past
// its plain numbers.
std::string note(std::uint64_t n) { return "note " + std::to_string(n); }

// Decodes what a routine wrote for raw VALUE of KNOB.
std::expected<std::string, std::string> decode_display(std::string_view raw, const KnobSpec& knob, std::uint32_t value) {
  // Printable bytes gather in TEXT while a marker byte just raises MARKED; the loop continues
  // after it, so an unsupported byte later on still fails the value.
  std::string text;
  bool marked = false;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E) {
      text += ch;
    } else if (c >= 0x16 && c <= 0x1A) {
      marked = true;
    } else if (c != 0x1F) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%sGETSTR returned unsupported display byte 0x%02x", kGetstr, c);
      return std::unexpected(std::string(buf));
    }
  }
  // A tempo knob that starts with plain numbers counts notes from numeric_max: with numeric_max
  // 50, max 60 and value 53 this gives note 3. Without such a split the count starts at raw value
  // 0, so value 53 is note 54. Text gathered alongside the marker is dropped.
  if (marked) {
    const bool counts_from_offset = knob.max != 0 && knob.offset_applies && knob.numeric_max > 0 &&
                                    knob.numeric_max < knob.max && value > knob.numeric_max;
    return note(counts_from_offset ? value - knob.numeric_max : std::uint64_t{value} + 1);
  }
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

// The texts of a knob without a display routine: its labels, then note numbers for a tempo
// knob past its plain numbers, else plain numbers.
std::vector<std::string> texts_without_routine(const KnobSpec& knob) {
  std::vector<std::string> out;
  out.reserve(std::size_t{knob.max} + 1);
  // The counter is wider than the 16-bit max, so the loop ends even for 65535, where a 16-bit one
  // would wrap.
  for (std::uint32_t v = 0; v <= knob.max; ++v) {
    if (v < knob.labels.size()) {
      out.push_back(knob.labels[v]);
    } else if (knob.offset_applies && knob.max != 0 && knob.numeric_max < knob.max) {
      // With numeric_max 0, notes start at raw value 0 as note 1; with numeric_max 100, value 100
      // is still "100" and 101 is note 1.
      if (knob.numeric_max == 0) {
        out.push_back(note(std::uint64_t{v} + 1));
      } else if (v > knob.numeric_max) {
        out.push_back(note(v - knob.numeric_max));
      } else {
        out.push_back(std::to_string(v));
      }
    } else {
      out.push_back(std::to_string(v));
    }
  }
  return out;
}

}  // namespace

// The prefix and suffix are case-sensitive, but the digits may be of either case and are copied as
// they are: EFFECT_1a.ZDL gives "Effect 1a", while EFFECT_.ZDL gives nothing.
std::optional<std::string> effect_name_from_file_name(std::string_view file) {
  if (file.ends_with(".ZDL")) file.remove_suffix(4);
  if (!file.starts_with("EFFECT_")) return std::nullopt;
  const std::string_view digits = file.substr(7);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  return "Effect " + std::string(digits);
}

namespace {

KnobSpec spec_of(const formats::KnobSummary& k) {
  // Fields are matched by position alone, and several neighbours share one type, so a reordering
  // of KnobSpec could compile and still swap values; both overloads must follow its order.
  return KnobSpec{k.name,       k.enum_texts, k.max,   k.default_value,      k.pedal_max,
                  k.numeric_max, k.pedal,     k.tempo, k.firmware_rendered};
}

// A word that does not fit gives 0 instead of its low half: 0x10005 becomes 0, not 5.
std::uint16_t word16(std::uint32_t w) { return w <= 0xFFFF ? static_cast<std::uint16_t>(w) : 0; }

KnobSpec spec_of(const formats::DllKnob& k) {
  // Both bits of 0x28 must be set for offset_applies; 0x20 alone leaves it false.
  return KnobSpec{k.name,
                  {},
                  word16(k.max_word),
                  word16(k.default_word),
                  word16(k.pedal_max_word),
                  word16(k.numeric_max_word),
                  (k.flags & 0x40) != 0,
                  (k.flags & 0x28) == 0x28,
                  k.getstr != 0};
}

// The display lists of one effect module, or the problem text.
std::expected<KnobDisplays, std::string> module_displays(ByteView bytes, const std::string& file_name,
                                                         const DisplayRoutine& routine) {
  const bool zd2 = bytes.size() >= 4 && bytes[0] == 'Z' && bytes[1] == 'D' && bytes[2] == 'L' && bytes[3] == 'F';
  std::vector<KnobSpec> specs;
  if (zd2) {
    auto table = formats::load_zd2(bytes);
    if (!table) return std::unexpected(table.error().text());
    // A wide table is trimmed from its end only: a Dummy knob with a non-zero word28, or one that
    // a real knob follows, stays, so the remaining indices still match the ones the routine takes.
    std::size_t keep = table->knobs.size();
    if (table->wide) {
      while (keep > 0 && table->knobs[keep - 1].name == "Dummy" && table->knobs[keep - 1].word28 == 0) --keep;
    }
    for (std::size_t i = 0; i < keep; ++i) specs.push_back(spec_of(table->knobs[i]));
    return run_getstr_displays(bytes, specs, routine);
  }
  auto census = formats::load_zdl(bytes);
  if (!census) return std::unexpected(census.error().text());
  const bool named = census->effect_name.has_value() || census->dll_name.has_value() || effect_name_from_file_name(file_name);
  if (!named) return std::unexpected(std::string("no effect name"));
  for (const formats::KnobSummary& k : census->knobs) specs.push_back(spec_of(k));
  auto lists = run_getstr_displays(bytes, specs, routine);
  if (!lists) return std::unexpected("GETSTR display execution failed: " + lists.error());
  return lists;
}

}  // namespace

DisplayRoutine engine_display_routine() { return emu::getstr_display_routine(); }

std::expected<KnobDisplays, std::string> run_getstr_displays(ByteView module, std::span<const KnobSpec> knobs,
                                                             const DisplayRoutine& routine) {
  KnobDisplays out;
  out.reserve(knobs.size());
  for (std::size_t k = 0; k < knobs.size(); ++k) {
    const KnobSpec& knob = knobs[k];
    // max is the largest value, not the count, so 4095 is the highest that passes, with 4096
    // values.
    if (std::uint32_t{knob.max} >= kMaxDisplayValues) {
      return std::unexpected(std::string(kGetstr) + knob.name + " declares " + std::to_string(knob.max + 1) +
                             " display values (maximum " + std::to_string(kMaxDisplayValues) + ")");
    }
    if (!knob.has_getstr) {
      out.push_back(texts_without_routine(knob));
      continue;
    }
    std::vector<std::string> texts;
    texts.reserve(std::size_t{knob.max} + 1);
    for (std::uint32_t v = 0; v <= knob.max; ++v) {
      auto raw = routine(module, k, v);
      if (!raw) return std::unexpected(std::string(kGetstr) + knob.name + "/" + std::to_string(v) + ": " + raw.error());
      auto text = decode_display(*raw, knob, v);
      if (!text) return std::unexpected(text.error());
      texts.push_back(std::move(*text));
    }
    out.push_back(std::move(texts));
  }
  return out;
}

// The map iterates in key order, so equal tables encode to equal bytes, whatever order the effects
// were added in.
std::string encode_display_table(const DisplayTable& table) {
  std::string out;
  out.reserve(128);
  out += '{';
  bool first_entry = true;
  for (const auto& [id, knobs] : table) {
    if (!first_entry) out += ',';
    first_entry = false;
    json::append_quoted(out, id.text());
    out += ":[";
    for (std::size_t k = 0; k < knobs.size(); ++k) {
      if (k != 0) out += ',';
      out += '[';
      for (std::size_t v = 0; v < knobs[k].size(); ++v) {
        if (v != 0) out += ',';
        json::append_quoted(out, knobs[k][v]);
      }
      out += ']';
    }
    out += ']';
  }
  out += '}';
  return out;
}

LoadResult<std::optional<ContentId>> derive_getstr_displays(
    const std::filesystem::path& store, const std::vector<StoredEffect>& effects,
    const std::map<std::string, std::vector<std::uint8_t>, ByteOrder>& block_files,
    std::vector<std::string>& problems, const DisplayRoutine& routine) {
  if (!routine) return std::optional<ContentId>{};
  DisplayTable table;
  for (const StoredEffect& effect : effects) {
    const auto file = block_files.find(effect.name);
    if (file == block_files.end()) continue;
    auto lists = module_displays(file->second, effect.name, routine);
    if (!lists) {
      problems.push_back(effect.name + ": displays: " + lists.error());
      continue;
    }
    // An effect without knobs still adds an empty list here, so the table then counts as non-empty
    // and a blob is written.
    table.insert_or_assign(effect.id, std::move(*lists));
  }
  if (table.empty()) return std::optional<ContentId>{};
  const std::string blob = encode_display_table(table);
  auto id = put_blob(store, {reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<ContentId>(std::move(*id));
}

}  // namespace quimbo::import
