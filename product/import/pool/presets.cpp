/*
 * Flattens the patch banks of a pool into one list of presets. For each patch, a decoder for its
 * era looks up the effects in the catalogue and gives DecodedSlots, which assemble_preset() turns
 * into rows. Rows name effects by catalogue index, so the presets are meaningful only beside the
 * catalogue returned with them, in its present order. Effects that the catalogue lacks are left
 * out without an error, and a patch with none left gives no preset.
 */
#include "import/pool/presets.hpp"

#include "formats/factory_decode.hpp"
#include "formats/text.hpp"

namespace quimbo::import {
namespace {

bool is_white_space_only(const std::string& s) {
  return formats::trim_white_space(s).empty();
}

std::optional<FactoryPreset> assemble_preset(std::size_t bank, std::size_t patch, const std::string& name, Model model,
                                             std::uint8_t volume, const std::vector<DecodedSlot>& slots,
                                             const Catalog& catalog) {
  FactoryPreset preset;
  // The limit counts decoded slots; the decoders have already left out empty slots and unknown
  // effects, so those take up no row.
  for (std::size_t i = 0; i < slots.size() && i < kMaxRackRows; ++i) {
    const DecodedSlot& s = slots[i];
    // Keeps the cast to 16 bits below exact: 65535 is the last index that a row can name.
    if (s.effect_index >= catalog.entries.size() || s.effect_index >= kMaxPoolPositions) continue;
    const CatalogEntry& e = catalog.entries[s.effect_index];
    preset.rack.push_back(PresetRow{s.knobs, static_cast<std::uint16_t>(s.effect_index),
                                    e.cpu_cost ? static_cast<double>(*e.cpu_cost) : 1.0, s.on});
  }
  if (preset.rack.empty()) return std::nullopt;
  preset.name = is_white_space_only(name) ? "Patch " + std::to_string(patch + 1) : name;
  preset.bank = static_cast<std::uint16_t>(bank);
  preset.patch = static_cast<std::uint16_t>(patch);
  const formats::ModelInfo* info = formats::model_info(model);
  preset.zd2 = info ? info->zd2 : 0;
  preset.model = model;
  preset.volume = volume;
  return preset;
}

// Id and family must agree together, in the entry's own identity or in one of the further ones. An
// entry whose own id is not a ZDL one can still match through also_ids.
bool matches_zdl(const CatalogEntry& e, std::uint32_t id, std::uint8_t family) {
  if (e.id.format() == EffectFormat::Zdl && e.id.number() == id && e.family == family) return true;
  for (const EffectKey& k : e.also_ids) {
    if (k.id == id && k.family == family) return true;
  }
  return false;
}

}  // namespace

std::vector<float> knob_initial_values(const std::vector<Knob>& knobs) {
  std::vector<float> out;
  out.reserve(knobs.size());
  for (const Knob& k : knobs) out.push_back(formats::knob_initial_value(k.max, k.default_value));
  return out;
}

std::vector<DecodedSlot> zdl_patch_knob_values(const std::vector<SlotState>& slots, const Catalog& catalog, Model model) {
  std::vector<DecodedSlot> out;
  for (const SlotState& slot : slots) {
    if (slot.effect_id == 0) continue;
    // first is the fallback, preferred an entry that lists the model. With matches at 3 and 9
    // where only 9 lists it, the result is 9; where neither does, it is 3.
    std::optional<std::size_t> first, preferred;
    for (std::size_t i = 0; i < catalog.entries.size() && !preferred; ++i) {
      const CatalogEntry& e = catalog.entries[i];
      if (!matches_zdl(e, slot.effect_id, slot.family)) continue;
      if (!first) first = i;
      if (e.models.contains(model)) preferred = i;
    }
    const std::optional<std::size_t> index = preferred ? preferred : first;
    if (!index) continue;
    const std::array<std::uint16_t, 9> params = formats::zdl_slot_params(slot);
    const CatalogEntry& e = catalog.entries[*index];
    DecodedSlot d{{}, *index, slot.on};
    d.knobs.reserve(e.knobs.size());
    for (std::size_t j = 0; j < e.knobs.size(); ++j) {
      const Knob& k = e.knobs[j];
      // A slot stores nine values. A tenth knob (j = 9) has none, so it starts at its initial
      // value, and the result still holds one value per knob.
      d.knobs.push_back(j < params.size() ? formats::zdl_knob_value(params[j], k.max)
                                          : formats::knob_initial_value(k.max, k.default_value));
    }
    out.push_back(std::move(d));
  }
  return out;
}

DecodedZd2Patch decode_zd2_patch(std::span<const std::uint8_t> record, const Catalog& catalog) {
  DecodedZd2Patch out;
  std::optional<formats::Zd2PatchSettings> settings = formats::read_zd2_patch_settings(record);
  // An unreadable record comes back without slots, which assemble_preset() later turns into no
  // preset.
  if (!settings) return out;
  out.name = settings->name;
  out.volume = settings->volume;
  // Without stored settings the effects are still listed, but switched off and with their knobs at
  // initial values.
  const bool usable = !settings->edtb.empty();
  // p counts empty positions too, because edtb is indexed by the same position as effect_ids.
  for (std::size_t p = 0; p < settings->effect_ids.size(); ++p) {
    const std::uint32_t id = settings->effect_ids[p];
    if (id == 0) continue;
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
      const EffectId& eid = catalog.entries[i].id;
      if (eid.format() == EffectFormat::Zd2 && eid.number() == id) {
        index = i;
        break;
      }
    }
    if (!index) continue;
    const CatalogEntry& e = catalog.entries[*index];
    DecodedSlot d{{}, *index, usable && (settings->edtb[p][0] & 1) != 0};
    for (std::size_t j = 0; j < e.knobs.size(); ++j) {
      const Knob& k = e.knobs[j];
      // The maximum is needed to read the stored field, so a knob without one cannot be decoded
      // and takes its initial value.
      if (!k.max) {
        d.knobs.push_back(formats::knob_initial_value(k.max, k.default_value));
        continue;
      }
      std::optional<std::uint32_t> field;
      if (usable) field = formats::zd2_knob_field(settings->edtb[p], j, *k.max);
      d.knobs.push_back(field ? static_cast<float>(*field) : formats::knob_initial_value(k.max, k.default_value));
    }
    out.slots.push_back(std::move(d));
  }
  return out;
}

// Takes the pool by value so that the catalogue can be moved out instead of copied. From then on
// the lookups must use out.catalog, since pool.catalog has been emptied by the move.
CollectedPresets collect_factory_patches(Pool pool) {
  CollectedPresets out;
  out.catalog = std::move(pool.catalog);
  // Capping both loops at 65536 keeps b and k within 16 bits. They are positions in the pool, so a
  // patch that gives no preset leaves a gap in the numbers and later ones keep theirs.
  const std::size_t banks = std::min(pool.banks.size(), kMaxPoolPositions);
  for (std::size_t b = 0; b < banks; ++b) {
    const PatchBank& bank = pool.banks[b];
    if (const auto* zdl = std::get_if<ZdlPatches>(&bank.patches)) {
      const std::size_t n = std::min(zdl->patches.size(), kMaxPoolPositions);
      for (std::size_t k = 0; k < n; ++k) {
        const Patch& p = zdl->patches[k];
        auto preset = assemble_preset(b, k, p.name, bank.model, formats::zdl_patch_volume(p),
                                      zdl_patch_knob_values(p.slots, out.catalog, bank.model), out.catalog);
        if (preset) out.presets.push_back(std::move(*preset));
      }
    } else {
      // BankPatches has just two alternatives, so a bank that is not ZDL must hold ZD2 records.
      const auto& records = std::get<Zd2Patches>(bank.patches).records;
      const std::size_t n = std::min(records.size(), kMaxPoolPositions);
      for (std::size_t k = 0; k < n; ++k) {
        DecodedZd2Patch d = decode_zd2_patch(records[k], out.catalog);
        auto preset = assemble_preset(b, k, d.name, bank.model, d.volume, d.slots, out.catalog);
        if (preset) out.presets.push_back(std::move(*preset));
      }
    }
  }
  return out;
}

}  // namespace quimbo::import
