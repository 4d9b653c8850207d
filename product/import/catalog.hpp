// The records of the effect catalogue: one CatalogEntry per effect with one Knob per knob.
// Effect loading fills them from an effect file; the effect pool completes them (other paths,
// other ids, pedal models, companion library, firmware world) and keeps them in pool.json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/dll.hpp"
#include "formats/model.hpp"

namespace quimbo::import {

using formats::Category;
// What a knob is used for; its texts (knob_role_text) are the catalogue's, "normal" never
// written. The descriptor reader owns it, since it derives roles from the flag words.
using formats::KnobRole;
using formats::knob_role_text;
using formats::Model;
using formats::ModelSet;

// The file family of an effect module: a file that starts with "ZDLF" is a ZD2, any other a ZDL.
enum class EffectFormat : std::uint8_t { Zdl = 0, Zd2 = 1 };

// "Zdl" or "Zd2".
std::string_view effect_format_text(EffectFormat f);

// An effect's id, tagged with the format of its file: a ZDL id may be absent, a ZD2 id never is.
class EffectId {
 public:
  EffectId() = default;  // a ZDL id without a number
  static EffectId zdl(std::optional<std::uint32_t> number) { return {EffectFormat::Zdl, number}; }
  static EffectId zd2(std::uint32_t number) { return {EffectFormat::Zd2, number}; }

  EffectFormat format() const { return format_; }
  std::optional<std::uint32_t> number() const { return number_; }

  bool operator==(const EffectId&) const = default;

 private:
  EffectId(EffectFormat format, std::optional<std::uint32_t> number)
      : format_(format), number_(number) {}

  EffectFormat format_ = EffectFormat::Zdl;
  std::optional<std::uint32_t> number_;
};

// A further (id, family) pair under which the pool knows the same effect.
struct EffectKey {
  std::uint32_t id = 0;
  std::uint8_t family = 0;

  bool operator==(const EffectKey&) const = default;
};

// Display texts by raw value, in ascending raw value.
using DisplayMap = std::map<std::uint16_t, std::string>;

// One knob of a catalogue effect. Fields stand in the order of the catalogue's keys; the key of
// each field is given where it differs from the field's name.
struct Knob {
  std::string name{};
  std::optional<std::uint16_t> max{};            // largest raw value
  std::optional<std::uint16_t> default_value{};  // "default": the raw value the knob starts at
  std::vector<std::string> enum_texts{};         // "enum": texts of the raw values 0, 1, ...
  DisplayMap display_map{};                      // "displayMap": fixed texts of single raw values
  std::int16_t display_offset = 0;               // added to a raw value shown as a number
  bool pedal = false;                            // the descriptor's pedal mark
  std::optional<std::uint16_t> pedal_max{};      // the descriptor's pedal maximum
  std::uint16_t numeric_max = 0;    // "numericMax": on tempo knobs, the largest plain number
  bool tempo = false;               // a tempo knob
  bool firmware_rendered = false;   // "firmwareRendered": the module has a display routine
  KnobRole role = KnobRole::normal;

  bool operator==(const Knob&) const = default;
};

// One effect of the catalogue, fields in the order of the catalogue's keys.
struct CatalogEntry {
  EffectId id;
  std::string path;                    // the effect file's path (a blob path in the pool)
  std::optional<std::string> library;  // blob of the package's shared library module
  std::optional<std::string> world;    // blob of the package's firmware image
  std::string hash;                    // short content identity: 12 lower-case hex digits
  std::vector<std::string> also_at;    // further paths of the same effect
  std::vector<EffectKey> also_ids;     // further identities of the same effect
  ModelSet models;                     // pedals whose packages carry the effect
  std::string name;                    // display name
  Category category = Category::None;
  std::uint8_t family = 0;             // family code; with the id number, how patches name it
  std::vector<Knob> knobs;             // in the effect's own knob order
  std::uint64_t size = 0;              // file length in bytes
  std::optional<float> cpu_cost;       // processing cost that the firmware sums over a chain

  bool operator==(const CatalogEntry&) const = default;
};

// The list of catalogue entries.
struct Catalog {
  std::vector<CatalogEntry> entries;

  bool operator==(const Catalog&) const = default;
};

}  // namespace quimbo::import
