/*
 * Turns the bytes of one effect file into a CatalogEntry. The first four bytes choose the ZD2 or
 * the ZDL path, and each path returns no entry when a parser it cannot do without fails. Otherwise
 * both fill path, hash and size the same way, then take id, family, category, cost and knobs from
 * the parsed data, and last pick a display name that falls back to the file's stem. Two converters
 * build the knobs, one from raw descriptor words and one from a ZDL summary. No state is kept
 * between calls.
 */
#include "import/effect_file.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "formats/bitmap.hpp"
#include "formats/bytes.hpp"
#include "formats/dll.hpp"
#include "formats/elf.hpp"
#include "formats/model.hpp"
#include "formats/text.hpp"
#include "formats/zd2.hpp"
#include "formats/zdl.hpp"

namespace quimbo::import {
namespace {

using formats::Bytes;

// ZDL header category codes and their categories; every other code names none.
struct ZdlCategoryCode {
  // Compared as a whole, so 0x4001 is BassDrv and not the Dyn of code 1; load_zdl also takes its
  // high byte, here 0x40, as the family.
  std::uint16_t code;
  Category category;
};
constexpr ZdlCategoryCode kZdlCategories[] = {
    {1, Category::Dyn},          {2, Category::Flt},          {3, Category::Drv},
    {4, Category::Amp},          {5, Category::BassAmp},      {6, Category::Mod},
    {7, Category::Sfx},          {8, Category::Dly},          {9, Category::Rev},
    {11, Category::Pdl},         {12, Category::BassDrv},     {13, Category::BassPreamp},
    {15, Category::Common},      {0x1005, Category::BassAmp}, {0x4001, Category::BassDrv},
    {0x6001, Category::BassPreamp},
};

// S as valid UTF-8: each byte that does not begin a well-formed character becomes U+FFFD.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t min = 0;
    char32_t c = 0;
    if (b0 < 0x80) {
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, c = b0 & 0x07, min = 0x10000;
    }
    // A length of 0 marks a stray continuation byte or an invalid lead byte; the size test keeps
    // the loop from reading past a truncated tail.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. C0 80 decodes to 0, below its
    // minimum of 0x80, so it is refused.
    if (ok && len > 1) ok = c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken one survives: E2 82 41
      // gives two U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

// "P" followed by the knob's 1-based position, for knobs without a name of their own.
std::string placeholder_knob_name(std::size_t index) { return "P" + std::to_string(index + 1); }

// A raw knob limit of a descriptor: usable when between 1 and 0xFFFE.
std::optional<std::uint16_t> usable_limit(std::uint32_t word) {
  if (word >= 1 && word <= 0xFFFE) return static_cast<std::uint16_t>(word);
  return std::nullopt;
}

// The fixed display correction of particular ZD2 effects, keyed by effect id: on these knobs
// (all with a display routine) the number shown is the raw value plus 10.
bool display_offset_correction(std::uint32_t effect_id, const formats::DllKnob& knob) {
  // Without a display routine no correction applies, whatever the limits. A corrected knob with
  // maximum 90 shows 10 to 100.
  if (knob.getstr == 0) return false;
  switch (effect_id) {
    case 0x04000021:
    case 0x0400002C:
      return knob.max_word == 90 || knob.numeric_max_word == 90;
    case 0x04000028:
      return knob.max_word == 110;
    default:
      return false;
  }
}

// The fields that every format fills the same way.
CatalogEntry new_entry(std::string_view path, Bytes bytes) {
  CatalogEntry e;
  e.path = std::string(path);
  e.hash = formats::content_sha256_hex(bytes);
  e.size = bytes.size();
  return e;
}

std::optional<CatalogEntry> load_zd2(std::string_view path, Bytes bytes) {
  const auto header = formats::parse_zd2_header(bytes);
  if (!header) return std::nullopt;
  const auto table = formats::load_zd2(bytes);
  if (!table) return std::nullopt;

  CatalogEntry e = new_entry(path, bytes);
  e.id = EffectId::zd2(header->effect_id);
  e.family = header->family;
  // This block is optional: without it the effect still loads, with category None and no cost.
  if (const auto info = formats::read_zd2_info(bytes, *header)) {
    e.category = formats::category_from_name(formats::trim_white_space(info->category_name));
    e.cpu_cost = info->cpu_cost;
  }
  // Knobs past this count are left out, and the index of each one kept also numbers its
  // placeholder name.
  const std::size_t knob_count = formats::trim_dummy_knobs(*table);
  e.knobs.reserve(knob_count);
  for (std::size_t k = 0; k < knob_count; ++k) {
    e.knobs.push_back(knob_from_descriptor(table->knobs[k], k, header->effect_id));
  }
  e.name = formats::trim_white_space(header->name);
  if (e.name.empty()) e.name = formats::printable_ascii_text(table->name);
  if (e.name.empty()) e.name = file_stem(path);
  return e;
}

std::optional<CatalogEntry> load_zdl(std::string_view path, Bytes bytes) {
  const auto census = formats::load_zdl(bytes);
  if (!census) return std::nullopt;
  // load_zdl has read both already, so neither fails here.
  const auto header = formats::parse_zdl_header(bytes);
  // An offset past the end would make the subspan below undefined.
  if (!header || header->elf_offset > bytes.size()) return std::nullopt;
  const auto elf = formats::parse_elf32(bytes.subspan(header->elf_offset));
  if (!elf) return std::nullopt;
  const auto image = formats::effect_type_image(*elf);
  const std::size_t image_entries = image ? image->entries : 0;

  CatalogEntry e = new_entry(path, bytes);
  e.id = EffectId::zdl(census->effect_id);
  e.family = static_cast<std::uint8_t>(header->category_code >> 8);
  e.category = zdl_category(header->category_code);
  e.cpu_cost = census->record_word40;
  // The image may have more entries than the census has knobs. With 3 census knobs and 5 entries,
  // the last two become bare knobs named P4 and P5, without limits or default.
  const std::size_t knob_count = std::max(census->knobs.size(), image_entries);
  e.knobs.reserve(knob_count);
  for (std::size_t k = 0; k < knob_count; ++k) {
    if (k < census->knobs.size()) {
      e.knobs.push_back(knob_from_summary(census->knobs[k], k));
    } else {
      Knob knob;
      knob.name = placeholder_knob_name(k);
      e.knobs.push_back(std::move(knob));
    }
  }
  if (census->effect_name && !census->effect_name->empty()) {
    e.name = *census->effect_name;
  } else if (census->dll_name && !census->dll_name->empty()) {
    // This name may hold bytes that are not UTF-8, so it is repaired before it becomes catalogue
    // text.
    e.name = valid_utf8(*census->dll_name);
  } else {
    e.name = file_stem(path);
  }
  return e;
}

}  // namespace

EffectFormat effect_format_of(std::span<const std::uint8_t> bytes) {
  // The length test comes first so that short or empty input is never read past its end; it counts
  // as ZDL.
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), "ZDLF", 4) == 0) return EffectFormat::Zd2;
  return EffectFormat::Zdl;
}

Knob knob_from_descriptor(const formats::DllKnob& k, std::size_t index, std::uint32_t effect_id) {
  Knob out;
  out.name = k.name.empty() ? placeholder_knob_name(index) : k.name;
  if (const auto max = usable_limit(k.max_word)) {
    out.max = max;
    // The default is set only beside a usable maximum, which also makes the cast lossless. A
    // default above the maximum is replaced by half of it, rounded down: maximum 5 gives 2.
    out.default_value = k.default_word <= k.max_word ? static_cast<std::uint16_t>(k.default_word)
                                                     : static_cast<std::uint16_t>(*max / 2);
  }
  out.pedal_max = usable_limit(k.pedal_max_word);
  // A word that does not fit 16 bits becomes 0 instead of being cut to its low half.
  out.numeric_max = k.numeric_max_word < 0x10000 ? static_cast<std::uint16_t>(k.numeric_max_word) : 0;
  out.pedal = (k.flags & formats::kKnobPedal) != 0;
  // Every bit of the tempo mask must be set; a partial match is not a tempo knob.
  out.tempo = (k.flags & formats::kKnobTempoBits) == formats::kKnobTempoBits;
  out.firmware_rendered = k.getstr != 0;
  out.role = formats::knob_role(k.flags);
  if (display_offset_correction(effect_id, k)) out.display_offset = 10;
  if (effect_id == 0x04000028 && k.name == "Input") out.display_map = {{1, "BRIGHT"}};
  return out;
}

Knob knob_from_summary(const formats::KnobSummary& k, std::size_t index) {
  Knob out;
  out.name = k.name.empty() ? placeholder_knob_name(index) : k.name;
  out.enum_texts = k.enum_texts;
  out.max = usable_limit(k.max);
  // 0xFFFF means no default. Unlike in knob_from_descriptor, the value is not compared with the
  // maximum and is kept even when that is unusable.
  if (k.default_value != 0xFFFF) out.default_value = k.default_value;
  out.pedal_max = usable_limit(k.pedal_max);
  out.numeric_max = k.numeric_max;
  out.pedal = k.pedal;
  out.tempo = k.tempo;
  out.firmware_rendered = k.firmware_rendered;
  return out;
}

Category zdl_category(std::uint16_t category_code) {
  // Codes outside the table, such as 10 or 14, fall through to None.
  for (const ZdlCategoryCode& row : kZdlCategories) {
    if (row.code == category_code) return row.category;
  }
  return Category::None;
}

std::optional<CatalogEntry> load_effect_file(std::string_view path,
                                             std::span<const std::uint8_t> bytes) {
  return effect_format_of(bytes) == EffectFormat::Zd2 ? load_zd2(path, bytes)
                                                       : load_zdl(path, bytes);
}

std::string file_stem(std::string_view path) {
  // The last component: trailing separators and "." components do not count.
  std::string_view last;
  std::size_t pos = 0;
  // The bound includes the size itself, where substr still gives an empty component; the next step
  // then passes it and ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") last = component;
    pos = end + 1;
  }
  if (last.empty()) return {};
  // ".." is kept whole, since cutting at its last dot would leave ".". A leading dot is no
  // extension either: "a/b.zdl/" gives "b", but ".zdl" stays ".zdl".
  if (last != "..") {
    const std::size_t dot = last.rfind('.');
    if (dot != std::string_view::npos && dot != 0) last = last.substr(0, dot);
  }
  return valid_utf8(last);
}

}  // namespace quimbo::import
