/*
 * Turns an effect pool into JSON text and back, alone or wrapped in a snapshot with its schema and
 * key. Writing goes down through the records with one PoolWriter, which remembers a refused path
 * so that the finished text can be dropped. Reading works on the parsed JSON tree: read_record
 * looks each key up in the record's table of field names and hands the position and the value to a
 * callback that fills the struct. The first failure travels up as a text and ends the whole read.
 * Key names in writer and tables must agree, or a written pool does not read back.
 */
#include "import/pool/document.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <span>

#include "formats/zd2_patch.hpp"
#include "import/json/writer.hpp"
#include "import/pool/field_reads.hpp"

namespace quimbo::import {
namespace {

using json::Value;
using Kind = json::Value::Kind;
using Done = std::expected<void, std::string>;

// Moves the value of EXPR into DST, or returns its failure from the enclosing reader.
#define POOL_READ(dst, expr)                                          \
  do {                                                                \
    auto r_ = (expr);                                                 \
    if (!r_) return std::unexpected(std::move(r_.error()));           \
    (dst) = std::move(*r_);                                           \
  } while (false)
// The same early return for a step whose value is not needed. Inside a lambda it leaves only the
// lambda, so the call that runs the lambda needs a POOL_CHECK of its own to pass the failure on.
#define POOL_CHECK(expr)                                              \
  do {                                                                \
    auto r_ = (expr);                                                 \
    if (!r_) return std::unexpected(std::move(r_.error()));           \
  } while (false)

// ---------------------------------------------------------------------------------------------
// Writing.

class PoolWriter {
 public:
  explicit PoolWriter(json::Writer& w) : w_(w) {}
  bool failed() const { return failed_; }

  // Paths go through here and not through string() because the writer can refuse one. The refusal
  // is only noted; serialize_pool and catalog_entry_json turn it into an error once everything is
  // written.
  void path(std::string_view p) {
    if (!w_.path(p)) {
      failed_ = true;
      w_.null();  // keeps the structure; the whole text is dropped
    }
  }
  void optional_path(const std::optional<std::string>& p) {
    if (p) {
      path(*p);
    } else {
      w_.null();
    }
  }
  void optional_string(const std::optional<std::string>& s) {
    if (s) {
      w_.string(*s);
    } else {
      w_.null();
    }
  }
  void strings(const std::vector<std::string>& list) {
    w_.begin_array();
    for (const std::string& s : list) w_.string(s);
    w_.end_array();
  }

  // Apart from the name, a field is written only when it differs from absent, empty, zero, false
  // or normal. read_knob requires the name alone, so a field left out here keeps the value of a
  // fresh Knob when it is read back.
  void knob(const Knob& k) {
    w_.begin_object();
    w_.key("name");
    w_.string(k.name);
    if (k.max) w_.key("max"), w_.u64(*k.max);
    if (k.default_value) w_.key("default"), w_.u64(*k.default_value);
    if (!k.enum_texts.empty()) w_.key("enum"), strings(k.enum_texts);
    if (!k.display_map.empty()) {
      w_.key("displayMap");
      w_.begin_object();
      for (const auto& [raw, text] : k.display_map) {
        // JSON keys are texts, so the raw value 10 is written as "10", the plain decimal form that
        // read_raw_key accepts.
        w_.key(std::to_string(raw));
        w_.string(text);
      }
      w_.end_object();
    }
    if (k.display_offset != 0) w_.key("display_offset"), w_.i64(k.display_offset);
    if (k.pedal) w_.key("pedal"), w_.boolean(true);
    if (k.pedal_max) w_.key("pedal_max"), w_.u64(*k.pedal_max);
    if (k.numeric_max != 0) w_.key("numericMax"), w_.u64(k.numeric_max);
    if (k.tempo) w_.key("tempo"), w_.boolean(true);
    if (k.firmware_rendered) w_.key("firmwareRendered"), w_.boolean(true);
    if (k.role != KnobRole::normal) w_.key("role"), w_.string(formats::knob_role_text(k.role));
    w_.end_object();
  }

  // Unlike a knob, an entry writes each of its fields, with null for an optional one that is
  // absent, so the object has the same fourteen keys whatever the entry holds.
  void entry(const CatalogEntry& e) {
    w_.begin_object();
    w_.key("id");
    w_.begin_object();
    // The key carries the format and the value the number, so a Zdl effect without a number is
    // {"Zdl":null}, which read_effect_id takes back as an id with no number.
    w_.key(e.id.format() == EffectFormat::Zd2 ? "Zd2" : "Zdl");
    if (e.id.number()) {
      w_.u64(*e.id.number());
    } else {
      w_.null();
    }
    w_.end_object();
    w_.key("path"), path(e.path);
    w_.key("library"), optional_path(e.library);
    w_.key("world"), optional_path(e.world);
    w_.key("hash"), w_.string(e.hash);
    w_.key("also_at");
    w_.begin_array();
    for (const std::string& p : e.also_at) path(p);
    w_.end_array();
    w_.key("also_ids");
    w_.begin_array();
    for (const EffectKey& k : e.also_ids) {
      w_.begin_object();
      w_.key("id"), w_.u64(k.id);
      w_.key("family"), w_.u64(k.family);
      w_.end_object();
    }
    w_.end_array();
    w_.key("models");
    w_.begin_array();
    for (Model m : formats::sorted_models(e.models)) w_.string(formats::model_id(m));
    w_.end_array();
    w_.key("name"), w_.string(e.name);
    w_.key("category");
    if (e.category == Category::None) {
      w_.null();
    } else {
      w_.string(formats::category_name(e.category));
    }
    w_.key("family"), w_.u64(e.family);
    w_.key("knobs");
    w_.begin_array();
    for (const Knob& k : e.knobs) knob(k);
    w_.end_array();
    w_.key("size"), w_.u64(e.size);
    w_.key("cpu_cost");
    if (e.cpu_cost) {
      // Such a cost comes back as absent and not as infinity or NaN, since read_entry resets
      // cpu_cost on null.
      w_.f32(*e.cpu_cost);  // a non-finite cost is written as null
    } else {
      w_.null();
    }
    w_.end_object();
  }

  void slot(const SlotState& s) {
    w_.begin_object();
    w_.key("effect_id"), w_.u64(s.effect_id);
    w_.key("full_effect_id"), w_.u64(s.full_effect_id);
    w_.key("family"), w_.u64(s.family);
    w_.key("on"), w_.boolean(s.on);
    w_.key("raw_params"), w_.bytes(s.raw_params);
    w_.key("raw_slot"), w_.bytes(s.raw_slot);
    w_.key("wide_params"), w_.boolean(s.wide_params);
    w_.end_object();
  }

  void patch(const Patch& p) {
    w_.begin_object();
    w_.key("name"), w_.string(p.name);
    w_.key("slots");
    w_.begin_array();
    for (const SlotState& s : p.slots) slot(s);
    w_.end_array();
    w_.key("unpacked"), w_.bytes(p.unpacked);
    w_.key("layout");
    w_.begin_object();
    w_.key("unpacked_len"), w_.u64(p.layout.unpacked_len);
    w_.key("slot_count"), w_.u64(p.layout.slot_count);
    w_.key("name_offset"), w_.u64(p.layout.name_offset);
    w_.key("volume_offset");
    if (p.layout.volume_offset) {
      w_.u64(*p.layout.volume_offset);
    } else {
      w_.null();
    }
    w_.end_object();
    w_.end_object();
  }

  // The patches are an object with a single key that names the format: under "Zdl" stands a list
  // of patch objects, under "Zd2" one byte list per record. The key is written for an empty bank
  // too, so its format survives the round trip.
  void bank(const PatchBank& b) {
    w_.begin_object();
    w_.key("source"), w_.string(b.source);
    w_.key("name"), w_.string(b.name);
    w_.key("model"), w_.string(formats::model_id(b.model));
    w_.key("patches");
    w_.begin_object();
    if (const auto* zdl = std::get_if<ZdlPatches>(&b.patches)) {
      w_.key("Zdl");
      w_.begin_array();
      for (const Patch& p : zdl->patches) patch(p);
      w_.end_array();
    } else {
      w_.key("Zd2");
      w_.begin_array();
      for (const auto& r : std::get<Zd2Patches>(b.patches).records) w_.bytes(r);
      w_.end_array();
    }
    w_.end_object();
    w_.end_object();
  }

  void world(const ImportedWorld& iw) {
    w_.begin_object();
    w_.key("source"), w_.string(iw.source);
    w_.key("original_name"), w_.string(iw.original_name);
    w_.key("model"), w_.string(formats::model_id(iw.model));
    w_.key("firmware"), optional_string(iw.firmware);
    w_.key("updater"), path(iw.updater);
    w_.key("image"), optional_path(iw.image);
    w_.key("budgets");
    w_.begin_object();
    w_.key("storage");
    if (iw.budgets.storage) {
      w_.begin_object();
      w_.key("data_blocks"), w_.u64(iw.budgets.storage->data_blocks);
      w_.key("max_files"), w_.u64(iw.budgets.storage->max_files);
      w_.end_object();
    } else {
      w_.null();
    }
    w_.key("chain");
    if (iw.budgets.chain) {
      w_.begin_object();
      w_.key("slots"), w_.u64(iw.budgets.chain->slots);
      w_.key("cost_ceiling"), w_.f64(iw.budgets.chain->cost_ceiling);
      w_.end_object();
    } else {
      w_.null();
    }
    w_.end_object();
    w_.key("problems"), strings(iw.problems);
    w_.end_object();
  }

  // Lists are written in the order they have in memory and read back by appending, so the
  // positions of entries, banks and worlds stay the same across a round trip.
  void pool(const Pool& p) {
    w_.begin_object();
    w_.key("catalog");
    w_.begin_object();
    w_.key("entries");
    w_.begin_array();
    for (const CatalogEntry& e : p.catalog.entries) entry(e);
    w_.end_array();
    w_.end_object();
    w_.key("banks");
    w_.begin_array();
    for (const PatchBank& b : p.banks) bank(b);
    w_.end_array();
    w_.key("worlds");
    w_.begin_array();
    for (const ImportedWorld& iw : p.worlds) world(iw);
    w_.end_array();
    w_.key("problems"), strings(p.problems);
    w_.end_object();
  }

 private:
  json::Writer& w_;
  bool failed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Reading.

std::string element_text(std::size_t n) { return n == 1 ? " element" : " elements"; }

// Reads a record given as an object (keys in any order, unknown keys skipped, a repeated field
// refused, REQUIRED fields checked in field order at the end) or as an array of its field
// values (at least ARRAY_MIN of them, at most one per field). FIELD(i, value) reads field i.
template <class F>
Done read_record(const Value& v, std::string_view type, std::span<const std::string_view> fields,
                 std::uint32_t required, std::size_t array_min, F&& field) {
  const std::string name(type);
  if (v.kind == Kind::Object) {
    // One bit per field, which limits a table to 32 names; the longest one here has 14.
    std::uint32_t seen = 0;
    for (const json::Member& m : v.members) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i] != m.key) ++i;
      // An unknown key is passed over without looking at its value, so even a malformed value
      // under it goes unnoticed.
      if (i == fields.size()) continue;
      // Refused before the field is read again, so the callback runs at most once per field and
      // need not decide which of two values wins.
      if (seen & (1u << i)) return std::unexpected("duplicate field `" + m.key + "`");
      seen |= 1u << i;
      POOL_CHECK(field(i, m.value));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Bit i of the mask makes field i compulsory: with 7u for a layout, bits 0 to 2 are set, so
      // unpacked_len, slot_count and name_offset must be there and volume_offset may be missing.
      // Because this runs after the members, a bad value is reported before a missing field.
      if ((required & (1u << i)) && !(seen & (1u << i))) {
        return std::unexpected("missing field `" + std::string(fields[i]) + "`");
      }
    }
    return {};
  }
  if (v.kind == Kind::Array) {
    // Declared outside the call because the returned reference may point into it; it must live
    // until the last item has been read.
    std::vector<Value> scratch;
    const std::vector<Value>& items = json::elements(v, scratch);
    const std::size_t n = items.size();
    // Without keys the position names the field, so only fields at the end can be left out.
    // REQUIRED is not looked at here; ARRAY_MIN takes its place. A knob needs 1 of its 12 values,
    // so ["Drive"] is a knob with just a name, while an entry needs all 14, with null for the
    // absent ones.
    if (n < array_min) {
      return std::unexpected("invalid length " + std::to_string(n) + ", expected " + name + " with " +
                             std::to_string(fields.size()) + element_text(fields.size()));
    }
    if (n > fields.size()) return std::unexpected("trailing characters: " + name + " holds " + std::to_string(n) + " values");
    for (std::size_t i = 0; i < n; ++i) POOL_CHECK(field(i, items[i]));
    return {};
  }
  return std::unexpected("invalid type: " + json::found(v) + ", expected " + name);
}

// Calls ELEMENT for the items in order and stops at the first failure. What earlier calls stored
// stays in the caller's list, but the callers here return the failure and drop that list.
template <class F>
Done read_list(const Value& v, F&& element) {
  if (v.kind != Kind::Array) return std::unexpected("invalid type: " + json::found(v) + ", expected a sequence");
  std::vector<Value> scratch;
  for (const Value& item : json::elements(v, scratch)) POOL_CHECK(element(item));
  return {};
}

// Shifting a 32-bit 1 by 32 is undefined, hence the separate case for n of 32 and more. For n = 4
// the result is 16 - 1 = 15, the bits 0 to 3.
std::uint32_t all_fields(std::size_t n) { return n >= 32 ? ~0u : (1u << n) - 1; }

std::expected<std::vector<std::string>, std::string> read_strings(const Value& v) {
  std::vector<std::string> out;
  POOL_CHECK(read_list(v, [&](const Value& item) -> Done {
    // The macro evaluates the read first and the target only after success, so emplace_back adds
    // nothing for a text that failed. The other lists in these readers are filled the same way.
    POOL_READ(out.emplace_back(), json::read_string(item));
    return {};
  }));
  return out;
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = json::read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// The largest value of T is the limit given to read_uint, 255 for a std::uint8_t, so that a number
// which passes fits and the cast back from the wider type keeps it.
template <class T>
std::expected<T, std::string> read_number(const Value& v) {
  auto n = json::read_uint(v, std::numeric_limits<T>::max());
  if (!n) return std::unexpected(n.error());
  return static_cast<T>(*n);
}

template <class T>
std::expected<std::optional<T>, std::string> read_optional_number(const Value& v) {
  if (v.is_null()) return std::optional<T>{};
  auto n = read_number<T>(v);
  if (!n) return std::unexpected(n.error());
  return std::optional<T>(*n);
}

std::expected<std::vector<std::uint8_t>, std::string> read_byte_list(const Value& v) {
  // A compact array already holds its values as raw bytes, so they are taken as they are. Any
  // other array goes through the item loop, where 256 or a text is refused.
  if (v.compact) return v.bytes;
  std::vector<std::uint8_t> out;
  POOL_CHECK(read_list(v, [&](const Value& item) -> Done {
    POOL_READ(out.emplace_back(), read_number<std::uint8_t>(item));
    return {};
  }));
  return out;
}

// The length is settled before a byte is stored, so both the copy and the loop below fill exactly
// N places. The test uses v.size() because the values lie in bytes when the array is compact and
// in items when it is not.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> read_byte_array(const Value& v) {
  if (v.kind != Kind::Array) {
    return std::unexpected("invalid type: " + json::found(v) + ", expected an array of length " + std::to_string(N));
  }
  if (v.size() < N) {
    return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected an array of length " +
                           std::to_string(N));
  }
  if (v.size() > N) return std::unexpected("trailing characters: an array of length " + std::to_string(N) + " holds more");
  std::array<std::uint8_t, N> out{};
  if (v.compact) {
    std::copy(v.bytes.begin(), v.bytes.end(), out.begin());
    return out;
  }
  for (std::size_t i = 0; i < N; ++i) POOL_READ(out[i], read_number<std::uint8_t>(v.items[i]));
  return out;
}

// A unit enumeration value: the text itself, or an object whose one key is the text and whose
// value is null. MATCH gives the value of a text, or nothing.
template <class T, class Match>
std::expected<T, std::string> read_unit_variant(const Value& v, Match&& match, std::string_view expected) {
  // Both accepted forms end in this one pointer: "bankA" and {"bankA":null} lead to the same text
  // and so to the same value. It points into V and is used only before the return.
  const std::string* text = nullptr;
  if (v.kind == Kind::String) {
    text = &v.text;
  } else if (v.kind == Kind::Object && v.members.size() == 1 && v.members[0].value.is_null()) {
    text = &v.members[0].key;
  } else {
    return std::unexpected("invalid type: " + json::found(v) + ", expected one of " + std::string(expected));
  }
  std::optional<T> t = match(*text);
  if (!t) return std::unexpected("unknown variant `" + *text + "`, expected one of " + std::string(expected));
  return *t;
}

std::string model_list() {
  std::string out;
  for (std::size_t m = 0; m < formats::kModelCount; ++m) {
    if (m != 0) out += ", ";
    out += "`" + std::string(formats::model_id(static_cast<Model>(m))) + "`";
  }
  return out;
}

std::expected<Model, std::string> read_model(const Value& v) {
  static const std::string& expected = *new std::string(model_list());  // never destroyed: workers read it
  return read_unit_variant<Model>(
      v,
      [](const std::string& t) -> std::optional<Model> {
        // The loop turns a position back into an enumeration value, which needs the models to be
        // numbered from 0 to kModelCount - 1 without gaps.
        for (std::size_t m = 0; m < formats::kModelCount; ++m) {
          if (formats::model_id(static_cast<Model>(m)) == t) return static_cast<Model>(m);
        }
        return std::nullopt;
      },
      expected);
}

std::expected<Category, std::string> read_category(const Value& v) {
  if (v.is_null()) return Category::None;
  static const std::string& expected = *new std::string([] {  // never destroyed: workers read it
    std::string out;
    for (std::size_t c = 0; c < formats::kCategoryCount; ++c) {
      out += (c ? ", `" : "`") + std::string(formats::category_name(static_cast<Category>(c))) + "`";
    }
    return out;
  }());
  return read_unit_variant<Category>(
      v,
      [](const std::string& t) -> std::optional<Category> {
        for (std::size_t c = 0; c < formats::kCategoryCount; ++c) {
          if (formats::category_name(static_cast<Category>(c)) == t) return static_cast<Category>(c);
        }
        return std::nullopt;
      },
      expected);
}

// The loop runs up to footswitchState, so that must stay the last role: one added behind it would
// be written by knob() and then refused here, and the whole cached pool with it. The names in the
// error text are kept by hand and must follow the enumeration too.
std::expected<KnobRole, std::string> read_role(const Value& v) {
  return read_unit_variant<KnobRole>(
      v,
      [](const std::string& t) -> std::optional<KnobRole> {
        for (std::uint8_t r = 0; r <= static_cast<std::uint8_t>(KnobRole::footswitchState); ++r) {
          if (formats::knob_role_text(static_cast<KnobRole>(r)) == t) return static_cast<KnobRole>(r);
        }
        return std::nullopt;
      },
      "`normal`, `bankA`, `bankB`, `footswitchAction`, `footswitchState`");
}

// A tagged value with data: {"Zdl": ...} or {"Zd2": ...}. Gives the tag (0 Zdl, 1 Zd2) and
// the value under it.
std::expected<std::pair<int, const Value*>, std::string> read_tag(const Value& v) {
  // A bare text is enough for a unit value but not here, where data must stand under the tag. A
  // known tag without data gets its own message, apart from the one for an unknown tag.
  if (v.kind == Kind::String) {
    if (v.text == "Zdl" || v.text == "Zd2") return std::unexpected("invalid type: unit variant, expected newtype variant");
    return std::unexpected("unknown variant `" + v.text + "`, expected `Zdl` or `Zd2`");
  }
  if (v.kind != Kind::Object || v.members.empty()) {
    return std::unexpected("invalid type: " + json::found(v) + ", expected an object with the one key `Zdl` or `Zd2`");
  }
  if (v.members.size() > 1) return std::unexpected("invalid type: map, expected a map with a single key");
  const json::Member& only = v.members[0];
  // The pointer leads into V, so callers must read the value under the tag while V is alive.
  if (only.key == "Zdl") return std::pair{0, &only.value};
  if (only.key == "Zd2") return std::pair{1, &only.value};
  return std::unexpected("unknown variant `" + only.key + "`, expected `Zdl` or `Zd2`");
}

std::expected<EffectId, std::string> read_effect_id(const Value& v) {
  auto tag = read_tag(v);
  if (!tag) return std::unexpected(tag.error());
  const Value& inner = *tag->second;
  if (tag->first == 0) {
    std::optional<std::uint32_t> n;
    POOL_READ(n, read_optional_number<std::uint32_t>(inner));
    return EffectId::zdl(n);
  }
  std::uint32_t n = 0;
  POOL_READ(n, read_number<std::uint32_t>(inner));
  return EffectId::zd2(n);
}

// Names are looked up with model_from_name, unlike in read_model, which compares with model_id. A
// result of None is a failure, so one unknown name rejects the whole entry and None does not get
// into the set.
std::expected<ModelSet, std::string> read_model_set(const Value& v) {
  ModelSet out;
  POOL_CHECK(read_list(v, [&](const Value& item) -> Done {
    std::string text;
    POOL_READ(text, json::read_string(item));
    const Model m = formats::model_from_name(text);
    if (m == Model::None) return std::unexpected("unknown supported model " + text);
    out.insert(m);
    return {};
  }));
  return out;
}

// Display-map keys: unsigned decimal digits, no sign, no leading zero, at most 65535.
std::expected<std::uint16_t, std::string> read_raw_key(const std::string& k) {
  // Allowing just one spelling per value keeps "7" and "07" from both meaning raw value 7. The
  // comparison with "0" lets zero itself through, which the leading-zero rule would otherwise
  // refuse.
  const bool digits = !k.empty() && k.find_first_not_of("0123456789") == std::string::npos && (k == "0" || k[0] != '0');
  unsigned value = 0;
  if (digits) {
    const auto r = std::from_chars(k.data(), k.data() + k.size(), value);
    // There are two ways to be too large: "70000" parses but is above 65535, and a number too long
    // for unsigned sets r.ec. Both fall through to the error below.
    if (r.ec == std::errc{} && value <= 0xFFFF) return static_cast<std::uint16_t>(value);
  }
  return std::unexpected("invalid value: string \"" + k + "\", expected a raw value 0..65535 as its decimal digits");
}

// The position of a name is its case number in read_knob, its bit in the required mask and its
// place in the array form. A new name can go at the end with a new case; moving one means changing
// all three.
constexpr std::array<std::string_view, 12> kKnobFields = {
    "name", "max", "default", "enum", "displayMap", "display_offset",
    "pedal", "pedal_max", "numericMax", "tempo", "firmwareRendered", "role"};

// The mask 1u is bit 0, the name; the other eleven fields may be missing, as knob() leaves them
// out at their plain value.
std::expected<Knob, std::string> read_knob(const Value& v) {
  Knob k;
  POOL_CHECK(read_record(v, "struct Knob", kKnobFields, 1u, 1, [&](std::size_t i, const Value& f) -> Done {
    switch (i) {
      case 0: POOL_READ(k.name, json::read_string(f)); break;
      case 1: POOL_READ(k.max, read_optional_number<std::uint16_t>(f)); break;
      case 2: POOL_READ(k.default_value, read_optional_number<std::uint16_t>(f)); break;
      case 3: POOL_READ(k.enum_texts, read_strings(f)); break;
      case 4: {
        if (f.kind != Kind::Object) return std::unexpected("invalid type: " + json::found(f) + ", expected a map");
        k.display_map.clear();
        for (const json::Member& m : f.members) {
          std::uint16_t raw = 0;
          POOL_READ(raw, read_raw_key(m.key));
          POOL_READ(k.display_map[raw], json::read_string(m.value));  // a later repeat wins
        }
        break;
      }
      case 5: {
        std::int64_t n = 0;
        POOL_READ(n, json::read_i64(f));
        // Checked while the number is still 64 bits wide: the cast alone would turn 40000 into
        // 40000 - 65536 = -25536 without an error.
        if (n < -32768 || n > 32767) return std::unexpected("invalid value: " + json::found(f) + ", expected i16");
        k.display_offset = static_cast<std::int16_t>(n);
        break;
      }
      case 6: POOL_READ(k.pedal, json::read_bool(f)); break;
      case 7: POOL_READ(k.pedal_max, read_optional_number<std::uint16_t>(f)); break;
      case 8: POOL_READ(k.numeric_max, read_number<std::uint16_t>(f)); break;
      case 9: POOL_READ(k.tempo, json::read_bool(f)); break;
      case 10: POOL_READ(k.firmware_rendered, json::read_bool(f)); break;
      case 11: POOL_READ(k.role, read_role(f)); break;
    }
    return {};
  }));
  return k;
}

constexpr std::array<std::string_view, 2> kEffectKeyFields = {"id", "family"};

std::expected<EffectKey, std::string> read_effect_key(const Value& v) {
  EffectKey key;
  POOL_CHECK(read_record(v, "struct EffectKey", kEffectKeyFields, 3u, 2, [&](std::size_t i, const Value& f) -> Done {
    if (i == 0) {
      POOL_READ(key.id, read_number<std::uint32_t>(f));
    } else {
      POOL_READ(key.family, read_number<std::uint8_t>(f));
    }
    return {};
  }));
  return key;
}

constexpr std::array<std::string_view, 14> kEntryFields = {
    "id", "path", "library", "world", "hash", "also_at", "also_ids",
    "models", "name", "category", "family", "knobs", "size", "cpu_cost"};
// Every field but library (2), world (3), category (9) and cpu_cost (13).
constexpr std::uint32_t kEntryRequired = 0x3FFF & ~((1u << 2) | (1u << 3) | (1u << 9) | (1u << 13));

// The required mask comes to 0x3FFF - 0x220C = 0x1DF3. The four fields outside it may be missing
// in the object form; the array form asks for all fourteen values, so there they have to be
// present as null.
std::expected<CatalogEntry, std::string> read_entry(const Value& v) {
  CatalogEntry e;
  POOL_CHECK(read_record(v, "struct CatalogEntry", kEntryFields, kEntryRequired, kEntryFields.size(),
                         [&](std::size_t i, const Value& f) -> Done {
    switch (i) {
      case 0: POOL_READ(e.id, read_effect_id(f)); break;
      case 1: POOL_READ(e.path, json::read_string(f)); break;
      case 2: POOL_READ(e.library, read_optional_string(f)); break;
      case 3: POOL_READ(e.world, read_optional_string(f)); break;
      case 4: {
        std::string text;
        POOL_READ(text, json::read_string(f));
        // Parsed and not just copied: a malformed hash fails the read, and the text kept is the
        // one the parsed hash gives back, not the document's own spelling.
        auto hash = formats::parse_effect_hash(text);
        if (!hash) return std::unexpected(hash.error());
        e.hash = hash->text();
        break;
      }
      case 5: POOL_READ(e.also_at, read_strings(f)); break;
      case 6:
        e.also_ids.clear();
        POOL_CHECK(read_list(f, [&](const Value& item) -> Done {
          POOL_READ(e.also_ids.emplace_back(), read_effect_key(item));
          return {};
        }));
        break;
      case 7: POOL_READ(e.models, read_model_set(f)); break;
      case 8: POOL_READ(e.name, json::read_string(f)); break;
      case 9: POOL_READ(e.category, read_category(f)); break;
      case 10: POOL_READ(e.family, read_number<std::uint8_t>(f)); break;
      case 11:
        e.knobs.clear();
        POOL_CHECK(read_list(f, [&](const Value& item) -> Done {
          POOL_READ(e.knobs.emplace_back(), read_knob(item));
          return {};
        }));
        break;
      case 12: POOL_READ(e.size, json::read_u64(f)); break;
      case 13:
        if (f.is_null()) {
          e.cpu_cost.reset();
        } else {
          POOL_READ(e.cpu_cost, json::read_f32(f));
        }
        break;
    }
    return {};
  }));
  return e;
}

constexpr std::array<std::string_view, 1> kCatalogFields = {"entries"};

std::expected<Catalog, std::string> read_catalog(const Value& v) {
  Catalog c;
  POOL_CHECK(read_record(v, "struct Catalog", kCatalogFields, 1u, 1, [&](std::size_t, const Value& f) -> Done {
    c.entries.clear();
    return read_list(f, [&](const Value& item) -> Done {
      POOL_READ(c.entries.emplace_back(), read_entry(item));
      return {};
    });
  }));
  return c;
}

constexpr std::array<std::string_view, 7> kSlotFields = {"effect_id", "full_effect_id", "family", "on",
                                                         "raw_params", "raw_slot", "wide_params"};

std::expected<SlotState, std::string> read_slot(const Value& v) {
  SlotState s;
  POOL_CHECK(read_record(v, "struct SlotState", kSlotFields, all_fields(7), 7, [&](std::size_t i, const Value& f) -> Done {
    switch (i) {
      case 0: POOL_READ(s.effect_id, read_number<std::uint32_t>(f)); break;
      case 1: POOL_READ(s.full_effect_id, read_number<std::uint32_t>(f)); break;
      case 2: POOL_READ(s.family, read_number<std::uint8_t>(f)); break;
      case 3: POOL_READ(s.on, json::read_bool(f)); break;
      // The sizes 14 and 18 must match the arrays in SlotState, or these two assignments do not
      // compile.
      case 4: POOL_READ(s.raw_params, read_byte_array<14>(f)); break;
      case 5: POOL_READ(s.raw_slot, read_byte_array<18>(f)); break;
      case 6: POOL_READ(s.wide_params, json::read_bool(f)); break;
    }
    return {};
  }));
  return s;
}

constexpr std::array<std::string_view, 4> kLayoutFields = {"unpacked_len", "slot_count", "name_offset", "volume_offset"};

std::expected<std::size_t, std::string> read_size(const Value& v) {
  std::uint64_t n = 0;
  POOL_READ(n, json::read_u64(v));
  return static_cast<std::size_t>(n);
}

// A missing volume_offset and a null one both leave the optional empty: the first because bit 3 is
// not in 7u and the callback does not run for it, the second through the reset.
std::expected<PatchLayout, std::string> read_layout(const Value& v) {
  PatchLayout l;
  POOL_CHECK(read_record(v, "struct PatchLayout", kLayoutFields, 7u, 4, [&](std::size_t i, const Value& f) -> Done {
    switch (i) {
      case 0: POOL_READ(l.unpacked_len, read_size(f)); break;
      case 1: POOL_READ(l.slot_count, read_size(f)); break;
      case 2: POOL_READ(l.name_offset, read_size(f)); break;
      case 3:
        if (f.is_null()) {
          l.volume_offset.reset();
        } else {
          POOL_READ(l.volume_offset, read_size(f));
        }
        break;
    }
    return {};
  }));
  return l;
}

constexpr std::array<std::string_view, 4> kPatchFields = {"name", "slots", "unpacked", "layout"};

// The failure text of an inner reader is passed on as it is, without the way to the field, so a
// message about a missing field names that field but not the patch or slot it belongs to.
std::expected<Patch, std::string> read_patch(const Value& v) {
  Patch p;
  POOL_CHECK(read_record(v, "struct Patch", kPatchFields, all_fields(4), 4, [&](std::size_t i, const Value& f) -> Done {
    switch (i) {
      case 0: POOL_READ(p.name, json::read_string(f)); break;
      case 1:
        p.slots.clear();
        POOL_CHECK(read_list(f, [&](const Value& item) -> Done {
          POOL_READ(p.slots.emplace_back(), read_slot(item));
          return {};
        }));
        break;
      case 2: POOL_READ(p.unpacked, read_byte_list(f)); break;
      case 3: POOL_READ(p.layout, read_layout(f)); break;
    }
    return {};
  }));
  return p;
}

// The tag decides both the alternative of the variant and the reader of an item: patch objects for
// Zdl, plain byte lists of any length for Zd2.
std::expected<BankPatches, std::string> read_bank_patches(const Value& v) {
  auto tag = read_tag(v);
  if (!tag) return std::unexpected(tag.error());
  if (tag->first == 0) {
    ZdlPatches zdl;
    POOL_CHECK(read_list(*tag->second, [&](const Value& item) -> Done {
      POOL_READ(zdl.patches.emplace_back(), read_patch(item));
      return {};
    }));
    return zdl;
  }
  Zd2Patches zd2;
  POOL_CHECK(read_list(*tag->second, [&](const Value& item) -> Done {
    POOL_READ(zd2.records.emplace_back(), read_byte_list(item));
    return {};
  }));
  return zd2;
}

constexpr std::array<std::string_view, 4> kBankFields = {"source", "name", "model", "patches"};

std::expected<PatchBank, std::string> read_bank(const Value& v) {
  PatchBank b;
  POOL_CHECK(read_record(v, "struct PatchBank", kBankFields, all_fields(4), 4, [&](std::size_t i, const Value& f) -> Done {
    switch (i) {
      case 0: POOL_READ(b.source, json::read_string(f)); break;
      case 1: POOL_READ(b.name, json::read_string(f)); break;
      case 2: POOL_READ(b.model, read_model(f)); break;
      case 3: POOL_READ(b.patches, read_bank_patches(f)); break;
    }
    return {};
  }));
  return b;
}

constexpr std::array<std::string_view, 2> kStorageFields = {"data_blocks", "max_files"};
constexpr std::array<std::string_view, 2> kChainFields = {"slots", "cost_ceiling"};
constexpr std::array<std::string_view, 2> kBudgetFields = {"storage", "chain"};

// Null gives an absent budget, but an object that is there must hold both numbers: {"max_files":9}
// alone fails with a missing data_blocks.
std::expected<std::optional<Storage>, std::string> read_storage(const Value& v) {
  if (v.is_null()) return std::optional<Storage>{};
  Storage s;
  POOL_CHECK(read_record(v, "struct Storage", kStorageFields, 3u, 2, [&](std::size_t i, const Value& f) -> Done {
    POOL_READ(i == 0 ? s.data_blocks : s.max_files, json::read_u64(f));
    return {};
  }));
  return s;
}

std::expected<std::optional<ChainLimits>, std::string> read_chain(const Value& v) {
  if (v.is_null()) return std::optional<ChainLimits>{};
  ChainLimits c;
  POOL_CHECK(read_record(v, "struct ChainLimits", kChainFields, 3u, 2, [&](std::size_t i, const Value& f) -> Done {
    if (i == 0) {
      POOL_READ(c.slots, json::read_u64(f));
    } else {
      POOL_READ(c.cost_ceiling, json::read_f64(f));
    }
    return {};
  }));
  return c;
}

// With a mask of 0u either part may be missing, so {} is a Budgets with neither. The array form
// still wants two values: [null,null] says the same, while [] fails.
std::expected<Budgets, std::string> read_budgets(const Value& v) {
  Budgets b;
  POOL_CHECK(read_record(v, "struct Budgets", kBudgetFields, 0u, 2, [&](std::size_t i, const Value& f) -> Done {
    if (i == 0) {
      POOL_READ(b.storage, read_storage(f));
    } else {
      POOL_READ(b.chain, read_chain(f));
    }
    return {};
  }));
  return b;
}

constexpr std::array<std::string_view, 8> kWorldFields = {"source", "original_name", "model", "firmware",
                                                          "updater", "image", "budgets", "problems"};
// Every field but firmware (3) and image (5).
constexpr std::uint32_t kWorldRequired = 0xFF & ~((1u << 3) | (1u << 5));

// The required mask comes to 0xFF - 0x28 = 0xD7. The budgets field is in it, so its key must be
// there even when there is nothing to say, though {} is enough as its value.
std::expected<ImportedWorld, std::string> read_world(const Value& v) {
  ImportedWorld w;
  POOL_CHECK(read_record(v, "struct ImportedWorld", kWorldFields, kWorldRequired, 8, [&](std::size_t i, const Value& f) -> Done {
    switch (i) {
      case 0: POOL_READ(w.source, json::read_string(f)); break;
      case 1: POOL_READ(w.original_name, json::read_string(f)); break;
      case 2: POOL_READ(w.model, read_model(f)); break;
      case 3: POOL_READ(w.firmware, read_optional_string(f)); break;
      case 4: POOL_READ(w.updater, json::read_string(f)); break;
      case 5: POOL_READ(w.image, read_optional_string(f)); break;
      case 6: POOL_READ(w.budgets, read_budgets(f)); break;
      case 7: POOL_READ(w.problems, read_strings(f)); break;
    }
    return {};
  }));
  return w;
}

constexpr std::array<std::string_view, 4> kPoolFields = {"catalog", "banks", "worlds", "problems"};
constexpr std::array<std::string_view, 3> kSnapshotFields = {"schema", "key", "pool"};

}  // namespace

// Appends to OUT so that a caller can have text before the pool, as write_snapshot does. The pool
// goes into a writer of its own first, so OUT is left as it was when a path is refused.
std::expected<void, std::string> serialize_pool(const Pool& pool, std::string& out) {
  json::Writer w;
  PoolWriter pw(w);
  pw.pool(pool);
  if (pw.failed()) return std::unexpected(std::string(json::kInvalidPathText));
  out += w.buffer();
  return {};
}

std::expected<std::string, std::string> catalog_entry_json(const CatalogEntry& entry) {
  json::Writer w;
  PoolWriter pw(w);
  pw.entry(entry);
  if (pw.failed()) return std::unexpected(std::string(json::kInvalidPathText));
  return w.take();
}

// There is no failure to return, since only a path can set the writer's flag and none is written
// here.
std::string problems_json(const std::vector<std::string>& problems) {
  json::Writer w;
  PoolWriter pw(w);
  w.begin_object();
  w.key("problems");
  pw.strings(problems);
  w.end_object();
  return w.take();
}

// Checks shape and value ranges only. Whether the blob paths belong to the store is tested later,
// when load_or_build_pool calls pool_paths_inside_store, so a pool straight from here has not
// passed that test.
std::expected<Pool, std::string> deserialize_pool(const json::Value& v) {
  Pool p;
  POOL_CHECK(read_record(v, "struct Pool", kPoolFields, all_fields(4), 4, [&](std::size_t i, const Value& f) -> Done {
    switch (i) {
      case 0: POOL_READ(p.catalog, read_catalog(f)); break;
      case 1:
        p.banks.clear();
        POOL_CHECK(read_list(f, [&](const Value& item) -> Done {
          POOL_READ(p.banks.emplace_back(), read_bank(item));
          return {};
        }));
        break;
      case 2:
        p.worlds.clear();
        POOL_CHECK(read_list(f, [&](const Value& item) -> Done {
          POOL_READ(p.worlds.emplace_back(), read_world(item));
          return {};
        }));
        break;
      case 3: POOL_READ(p.problems, read_strings(f)); break;
    }
    return {};
  }));
  return p;
}

// The outer object is left open on purpose: the text taken from the writer ends right after the
// "pool" key, serialize_pool adds the pool's own text there, and the closing brace is pushed by
// hand.
std::expected<std::string, std::string> write_snapshot(std::string_view key, const Pool& pool) {
  json::Writer w;
  w.begin_object();
  w.key("schema");
  w.string(kPoolSchema);
  w.key("key");
  w.string(key);
  w.key("pool");
  std::string out = w.take();
  POOL_CHECK(serialize_pool(pool, out));
  out.push_back('}');
  return out;
}

// The schema is read as any text and not compared here; the caller does that along with the key.
// The whole pool is read before the caller sees either, so a document with a different set of
// fields may already fail here, which load_or_build_pool treats like a mismatch.
std::expected<Snapshot, std::string> read_snapshot(std::string_view text) {
  // With byte_arrays the parser can keep lists of byte values in the compact form that
  // read_byte_list and read_byte_array copy whole.
  auto value = json::parse(text, {.byte_arrays = true});
  if (!value) return std::unexpected(value.error());
  Snapshot s;
  POOL_CHECK(read_record(*value, "struct Snapshot", kSnapshotFields, all_fields(3), 3, [&](std::size_t i, const Value& f) -> Done {
    switch (i) {
      case 0: POOL_READ(s.schema, json::read_string(f)); break;
      case 1: POOL_READ(s.key, json::read_string(f)); break;
      case 2: POOL_READ(s.pool, deserialize_pool(f)); break;
    }
    return {};
  }));
  return s;
}

}  // namespace quimbo::import
