// The catalogue entry of an effect file as fxinspect shows it: the entry's fields under the
// catalogue's keys, a knob's empty and default fields left out. A developer's view only; the
// pool document has its own writer.
#pragma once

#include <nlohmann/json.hpp>

#include "formats/dll.hpp"
#include "formats/model.hpp"
#include "import/catalog.hpp"

namespace fxinspect {

// Absent optionals are treated in two ways: at the top level they become null, while inside a knob
// the key is dropped. ordered_json keeps insertion order, so the order of the statements here is
// the order of the keys in the output.
inline nlohmann::ordered_json catalog_entry_json(const quimbo::import::CatalogEntry& e) {
  namespace qi = quimbo::import;
  namespace qf = quimbo::formats;
  using Json = nlohmann::ordered_json;
  // Tests for presence, not for a nonzero value: an optional holding 0 is written as 0, an empty
  // one as null.
  auto optional = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };

  Json id;
  id[e.id.format() == qi::EffectFormat::Zd2 ? "Zd2" : "Zdl"] = optional(e.id.number());
  Json knobs = Json::array();
  for (const qi::Knob& k : e.knobs) {
    Json j{{"name", k.name}};
    // max, default and pedal_max are optionals, so a 0 held in them is still written;
    // display_offset and numeric_max are plain numbers that are left out at 0.
    if (k.max) j["max"] = *k.max;
    if (k.default_value) j["default"] = *k.default_value;
    if (!k.enum_texts.empty()) j["enum"] = k.enum_texts;
    if (!k.display_map.empty()) {
      Json map = Json::object();
      // JSON keys must be strings, so raw value 10 becomes the key "10".
      for (const auto& [raw, text] : k.display_map) map[std::to_string(raw)] = text;
      j["displayMap"] = std::move(map);
    }
    if (k.display_offset != 0) j["display_offset"] = k.display_offset;
    if (k.pedal) j["pedal"] = true;
    if (k.pedal_max) j["pedal_max"] = *k.pedal_max;
    if (k.numeric_max != 0) j["numericMax"] = k.numeric_max;
    if (k.tempo) j["tempo"] = true;
    if (k.firmware_rendered) j["firmwareRendered"] = true;
    if (k.role != qi::KnobRole::normal) j["role"] = qf::knob_role_text(k.role);
    knobs.push_back(std::move(j));
  }
  Json also_ids = Json::array();
  for (const qi::EffectKey& key : e.also_ids) also_ids.push_back(Json{{"id", key.id}, {"family", key.family}});
  Json models = Json::array();
  for (qf::Model m : qf::sorted_models(e.models)) models.push_back(qf::model_id(m));
  const std::string_view category = qf::category_name(e.category);

  // The list becomes an object because its elements are pairs that start with a string; one
  // element of another shape would turn the whole result into an array.
  return Json{{"id", std::move(id)},
              {"path", e.path},
              {"library", optional(e.library)},
              {"world", optional(e.world)},
              {"hash", e.hash},
              {"also_at", e.also_at},
              {"also_ids", std::move(also_ids)},
              {"models", std::move(models)},
              {"name", e.name},
              {"category", category.empty() ? Json(nullptr) : Json(category)},
              {"family", e.family},
              {"knobs", std::move(knobs)},
              {"size", e.size},
              {"cpu_cost", optional(e.cpu_cost)}};
}

}  // namespace fxinspect
