/*
 * Saves the rack and the tempo as JSON documents in the data folder and reads them back at load.
 * Saving turns the rack into a SavedPatch, encodes it as text and replaces the file atomically;
 * loading parses the text, checks each field and matches rows to the catalogue again. Effects are
 * stored by content hash, not by catalogue index, so a saved patch survives a reordered catalogue.
 * The decoders report errors as text, but the load functions drop that text and fall back to
 * defaults. Without a data folder, loading gives defaults and saving succeeds without writing.
 */
#include "app/documents.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/atomic_file.hpp"
#include "import/json/reader.hpp"
#include "import/json/writer.hpp"

namespace quimbo::app {

namespace {

namespace json = import::json;
using json::Value;

// Knob values: plain notation for a first significant digit at 10^-5 .. 10^12, else "1e20",
// "1.5e-7" (no plus sign).
constexpr json::FloatLayout kKnobLayout{-5, 12, false};

// ---- writing ----------------------------------------------------------------------------

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(2 * level), ' '); }

// ---- reading ----------------------------------------------------------------------------

// The members of an object or the elements of an array, as one value per key in key order.
std::expected<std::vector<const Value*>, std::string> fields(const Value& v, std::initializer_list<std::string_view> keys,
                                                             std::string_view what) {
  // The result points into v, so the parsed document has to outlive it. A null entry marks a key
  // not seen yet, which serves both the duplicate check and the missing-field check below.
  std::vector<const Value*> out(keys.size(), nullptr);
  if (v.kind == Value::Kind::Array) {
    // An array is matched purely by position, so a saved row may also be written as
    // ["0123456789ab", [0.5], true]. Its length must match exactly, whereas an object may carry
    // extra keys.
    if (v.items.size() != keys.size())
      return std::unexpected(std::string(what) + ": expected " + std::to_string(keys.size()) + " values");
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = &v.items[i];
    return out;
  }
  if (v.kind != Value::Kind::Object) return std::unexpected(std::string(what) + ": expected an object or an array");
  for (const auto& [key, key_end, value] : v.members) {
    std::size_t i = 0;
    for (const std::string_view k : keys) {
      if (k == key) break;
      ++i;
    }
    if (i == keys.size()) continue;  // a key the document does not define
    if (out[i]) return std::unexpected(std::string(what) + ": duplicate field `" + key + "`");
    out[i] = &value;
  }
  std::size_t i = 0;
  for (const std::string_view k : keys) {
    if (!out[i++]) return std::unexpected(std::string(what) + ": missing field `" + std::string(k) + "`");
  }
  return out;
}

std::expected<std::uint64_t, std::string> unsigned_integer(const Value& v, std::uint64_t max, std::string_view key) {
  const std::string bad = std::string(key) + ": expected an integer in 0.." + std::to_string(max);
  if (v.kind != Value::Kind::Number) return std::unexpected(bad);
  const std::string& t = v.text;
  // The text is tested rather than a converted number, so 5.0, 5e0 and -0 are refused although
  // each equals a whole number.
  if (t.find_first_of(".eE-") != std::string::npos) return std::unexpected(bad);
  std::uint64_t n = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // A number too large for 64 bits fails in from_chars, and a smaller one is held to max: 256 is
  // refused as a volume. The pointer test refuses text left over after the digits.
  if (ec != std::errc() || p != t.data() + t.size() || n > max) return std::unexpected(bad);
  return n;
}

std::expected<std::string, std::string> string_of(const Value& v, std::string_view key) {
  if (v.kind != Value::Kind::String) return std::unexpected(std::string(key) + ": expected a string");
  return v.text;
}

// Upper-case digits are refused because restore_rows compares hashes as plain text, where "AB" and
// "ab" differ.
bool is_effect_hash(std::string_view s) {
  if (s.size() != 12) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Stops at the first bad field. The number of knobs is not checked here, since the effect's own
// count is known only once restore_rows has found its catalogue entry.
std::expected<SavedRow, std::string> decode_row(const Value& v) {
  auto f = fields(v, {"effect_hash", "knobs", "enabled"}, "saved row");
  if (!f) return std::unexpected(f.error());
  SavedRow row;
  const Value& hash = *(*f)[0];
  if (hash.kind != Value::Kind::String || !is_effect_hash(hash.text))
    return std::unexpected("\"" + hash.text + "\" is not the 12-hex content identity");
  row.effect_hash = hash.text;
  const Value& knobs = *(*f)[1];
  if (knobs.kind != Value::Kind::Array) return std::unexpected(std::string("knobs: expected an array"));
  for (const Value& k : knobs.items) {
    if (k.kind != Value::Kind::Number) return std::unexpected(std::string("knobs: expected numbers"));
    // One rounding from the decimal text to the nearest float; beyond the float range: infinite.
    row.knobs.push_back(std::strtof(k.text.c_str(), nullptr));
  }
  const Value& enabled = *(*f)[2];
  if (enabled.kind != Value::Kind::Bool) return std::unexpected(std::string("enabled: expected true or false"));
  row.enabled = enabled.boolean;
  return row;
}

// A file that cannot be opened and one that fails while being read both give nullopt, so callers
// treat either like a document that was never saved.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

std::expected<void, std::string> write_document(const std::filesystem::path& folder, const char* name,
                                                const std::string& text) {
  std::error_code ec;
  // The atomic write puts its temporary file beside the target, so the folder has to exist first.
  // An existing folder is not an error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("write " + (folder / name).string() + ": " + ec.message());
  return write_file_atomic(folder / name, text);
}

}  // namespace

std::string float_text(float v) { return json::shortest_text(v, kKnobLayout); }

// Writes the layout by hand: two spaces per level, one knob per line, and no newline after the
// closing brace. fallback runs parallel to patch.rows, with one list of knob values for each row;
// it may be shorter or empty.
std::string encode_patch(const SavedPatch& patch, const std::vector<std::vector<float>>& fallback) {
  std::string out = "{\n";
  indent(out, 1);
  out += "\"schema\": ";
  json::append_quoted(out, patch.schema);
  out += ",\n";
  indent(out, 1);
  out += "\"volume\": " + std::to_string(patch.volume) + ",\n";
  indent(out, 1);
  out += "\"rows\": ";
  if (patch.rows.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t r = 0; r < patch.rows.size(); ++r) {
      const SavedRow& row = patch.rows[r];
      indent(out, 2);
      out += "{\n";
      indent(out, 3);
      out += "\"effect_hash\": ";
      json::append_quoted(out, row.effect_hash);
      out += ",\n";
      indent(out, 3);
      out += "\"knobs\": ";
      if (row.knobs.empty()) {
        out += "[]";
      } else {
        out += "[\n";
        for (std::size_t k = 0; k < row.knobs.size(); ++k) {
          float v = row.knobs[k];
          // JSON has no notation for infinity or NaN, so such a knob takes the fallback value at
          // the same row and position, or 0 when there is none. With fallback {{0.5, 0.25}}, a NaN
          // in the second knob of the first row is written as 0.25. Infinity can come from a
          // loaded file, because decode_row lets an oversized number through as infinite.
          if (!std::isfinite(v)) {
            v = 0.0f;
            if (r < fallback.size() && k < fallback[r].size() && std::isfinite(fallback[r][k])) v = fallback[r][k];
          }
          indent(out, 4);
          out += float_text(v);
          // The comma depends on whether another element follows, since JSON allows none after the
          // last one; the rows below do the same.
          out += k + 1 < row.knobs.size() ? ",\n" : "\n";
        }
        indent(out, 3);
        out += "]";
      }
      out += ",\n";
      indent(out, 3);
      out += row.enabled ? "\"enabled\": true\n" : "\"enabled\": false\n";
      indent(out, 2);
      out += r + 1 < patch.rows.size() ? "},\n" : "}\n";
    }
    indent(out, 1);
    out += "]";
  }
  out += "\n}";
  return out;
}

std::string encode_settings(const SavedSettings& settings) {
  std::string out = "{\n  \"schema\": ";
  json::append_quoted(out, settings.schema);
  out += ",\n  \"tempo_bpm\": " + std::to_string(settings.tempo_bpm) + "\n}";
  return out;
}

// A patch decodes as a whole or not at all: one malformed row rejects every row. The schema is
// only required to be a string here, and restore_patch compares its value.
std::expected<SavedPatch, std::string> decode_patch(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto f = fields(*doc, {"schema", "volume", "rows"}, "saved patch");
  if (!f) return std::unexpected(f.error());
  SavedPatch patch;
  auto schema = string_of(*(*f)[0], "schema");
  if (!schema) return std::unexpected(schema.error());
  patch.schema = *schema;
  auto volume = unsigned_integer(*(*f)[1], 255, "volume");
  if (!volume) return std::unexpected(volume.error());
  patch.volume = static_cast<std::uint8_t>(*volume);
  const Value& rows = *(*f)[2];
  if (rows.kind != Value::Kind::Array) return std::unexpected(std::string("rows: expected an array"));
  for (const Value& r : rows.items) {
    auto row = decode_row(r);
    if (!row) return std::unexpected(row.error());
    patch.rows.push_back(std::move(*row));
  }
  return patch;
}

std::expected<SavedSettings, std::string> decode_settings(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto f = fields(*doc, {"schema", "tempo_bpm"}, "saved settings");
  if (!f) return std::unexpected(f.error());
  SavedSettings settings;
  auto schema = string_of(*(*f)[0], "schema");
  if (!schema) return std::unexpected(schema.error());
  settings.schema = *schema;
  // The full 32-bit range is accepted at this stage; load_settings narrows it to usable tempos.
  auto tempo = unsigned_integer(*(*f)[1], 4294967295u, "tempo_bpm");
  if (!tempo) return std::unexpected(tempo.error());
  settings.tempo_bpm = static_cast<std::uint32_t>(*tempo);
  return settings;
}

std::uint32_t load_settings(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return kDefaultTempo;
  const auto text = read_text(*data_dir / "settings.json");
  if (!text) return kDefaultTempo;
  const auto settings = decode_settings(*text);
  // The schema has to match exactly, so a document marked with another one is ignored even if its
  // tempo is readable.
  if (!settings || settings->schema != kSettingsSchema) return kDefaultTempo;
  // A tempo of 0 or 1000 decodes without error but loads as the default; it is not clamped to the
  // nearest limit.
  if (settings->tempo_bpm < 1 || settings->tempo_bpm > 999) return kDefaultTempo;
  return settings->tempo_bpm;
}

std::expected<void, std::string> save_settings(const std::optional<std::filesystem::path>& data_dir,
                                               std::uint32_t tempo_bpm) {
  if (!data_dir) return {};
  return write_document(*data_dir, "settings.json", encode_settings(SavedSettings{std::string(kSettingsSchema), tempo_bpm}));
}

// fallback may be null; otherwise the initial knob values of each saved row are appended to it, so
// it should arrive empty to line up with patch.rows.
SavedPatch saved_patch_of(const Rack& rack, std::uint8_t volume, const std::vector<import::CatalogEntry>& catalog,
                          std::vector<std::vector<float>>* fallback) {
  SavedPatch patch;
  patch.volume = volume;
  for (const RackRow& row : rack) {
    // A row whose index lies outside the catalogue has no hash to save and is left out. Skipping
    // it before both push_back calls keeps the rows and the fallback lists in step.
    if (row.effect_index >= catalog.size()) continue;
    const import::CatalogEntry& entry = catalog[row.effect_index];
    patch.rows.push_back(SavedRow{entry.hash, row.knobs, row.enabled});
    if (fallback) fallback->push_back(knob_initial_values(entry.knobs));
  }
  return patch;
}

std::expected<void, std::string> save_patch(const std::optional<std::filesystem::path>& data_dir,
                                            const Library* library, const Rack& rack, std::uint8_t volume) {
  // Without a library the rack's indexes cannot be turned into hashes, so nothing is written and
  // any earlier patch file stays as it is.
  if (!library || !data_dir) return {};
  std::vector<std::vector<float>> fallback;
  const SavedPatch patch = saved_patch_of(rack, volume, library->catalog, &fallback);
  return write_document(*data_dir, "patch.json", encode_patch(patch, fallback));
}

// Rebuilds the rack in saved order and drops rows it cannot place, so the result may be shorter
// than the saved patch. The volume is kept even if no row survives.
RestoredPatch restore_rows(const SavedPatch& saved, const std::vector<import::CatalogEntry>& catalog) {
  RestoredPatch out;
  out.volume = saved.volume;
  for (const SavedRow& row : saved.rows) {
    std::size_t index = 0;
    while (index < catalog.size() && catalog[index].hash != row.effect_hash) ++index;
    // The search ran to the end, so the effect is not in this catalogue. Only this row is lost,
    // unlike a malformed row, which rejects the patch during decoding.
    if (index == catalog.size()) continue;
    const import::CatalogEntry& entry = catalog[index];
    // Saved knobs are used only when their count matches the effect's. Three saved values for an
    // effect with four knobs are all discarded in favour of the initial ones.
    std::vector<float> knobs =
        row.knobs.size() == entry.knobs.size() ? row.knobs : knob_initial_values(entry.knobs);
    // A refused insert skips only this row, and later rows are still tried. The next line relies
    // on a successful insert having put the new row at the end of the rack.
    if (!rack_insert(out.rack, index, cost_weight_of(entry), std::move(knobs))) continue;
    out.rack.back().enabled = row.enabled;
  }
  return out;
}

// A missing folder, an unreadable file, a decoding error and a different schema all give the same
// default-constructed result, so the caller cannot tell them apart.
RestoredPatch restore_patch(const std::optional<std::filesystem::path>& data_dir,
                            const std::vector<import::CatalogEntry>& catalog) {
  if (!data_dir) return {};
  const auto text = read_text(*data_dir / "patch.json");
  if (!text) return {};
  const auto saved = decode_patch(*text);
  if (!saved || saved->schema != kPatchSchema) return {};
  return restore_rows(*saved, catalog);
}

}  // namespace quimbo::app
