/*
 * Converts the application's rack rows and load settings into the core chain's types and builds
 * chains from them. build_render_chain wraps what build_app_chain returns, and the wrapper hands
 * each wave of lanes to the chain in place. Warming takes another path: it loads one effect, runs
 * the test lanes through it and lets the loaded slot go on return.
 */
#include "app/chain/chain_link.hpp"

#include <cstring>

#include "core/chain/slot_instance.hpp"
#include "core/chain/slot_loader.hpp"
#include "emu/translate_hook/native_cache.hpp"

namespace quimbo::app {

// run_wave reinterprets the caller's lanes as core lanes without copying, so a change to either
// type's size or alignment has to stop the build here.
static_assert(sizeof(RenderLane) == sizeof(core::Lane) && alignof(RenderLane) == alignof(core::Lane));

std::vector<core::RackRow> chain_rows(const Rack& rows) {
  std::vector<core::RackRow> out;
  out.reserve(rows.size());
  for (const RackRow& r : rows) {
    core::RackRow row;
    // An empty note on a live row becomes no note, while a muted row passes its note on even when
    // it is empty.
    row.status = r.muted ? core::SlotStatus::muted(r.note)
                         : core::SlotStatus::live(r.note.empty() ? std::nullopt : std::optional(r.note));
    row.knobs = r.knobs;
    row.effect_index = r.effect_index;
    row.cost_weight = r.cost_weight;
    row.enabled = r.enabled;
    out.push_back(std::move(row));
  }
  return out;
}

core::LoadConfig chain_config(const LoadConfig& c) {
  return core::LoadConfig{c.cycle_budget, c.tempo_bpm, c.jit, c.use_compat};
}

bool ChainWarmServices::prepare(const PrepItem& item, std::span<const float> knob_values,
                                std::span<const RenderLane, 8> test_lanes) {
  const core::LoadConfig config{};  // budget 2,000,000, tempo 100, translation and compat on
  auto loaded = core::load_effect_slot(item.index, item.entry, knob_values, config);
  if (!loaded) return false;
  core::SlotBody& body = loaded->body;
  emu::EffectInstance* inst = core::slot_instance(body.instance.get());
  // A slot without an instance has nothing to run, yet it loaded, so it counts as prepared.
  if (inst == nullptr) return true;
  // Everything after the load only warms code paths: its errors are dropped.
  for (const RenderLane& lane : test_lanes) {
    core::Lane in;
    core::Lane out;
    std::memcpy(in.samples.data(), lane.v.data(), sizeof in.samples);
    // The first lane that fails ends the test run, but the reset below is still tried.
    if (!core::run_slot_lanes(*inst, in, out)) break;
  }
  // Knobs are written after the reset and before their handlers run, so the handlers see the
  // loaded values; the enabled flag goes last.
  if (body.instance->reinit()) {
    body.instance->write_knobs(std::span<const float>(body.knob_values.data(), body.knob_count),
                               body.param_max);
    body.instance->run_knob_handlers();
    (void)core::set_slot_enabled(*inst, body.switched_on);
  }
  return true;
}

void CoreRenderChain::run_wave(std::span<RenderLane> lanes) {
  chain_.run_wave(std::span<core::Lane>(reinterpret_cast<core::Lane*>(lanes.data()), lanes.size()));
}

std::expected<core::Chain, std::string> build_app_chain(const RenderStart& start) {
  // Never destroyed: a render worker that nothing joins may build a chain while the program exits.
  static const std::vector<import::CatalogEntry>& kNone = *new std::vector<import::CatalogEntry>;
  const std::vector<import::CatalogEntry>& catalog = start.catalog ? *start.catalog : kNone;
  const core::SlotLoader loader = core::load_effect_slot;
  return core::build_chain(chain_rows(start.rows), catalog, chain_config(start.config), loader);
}

std::expected<std::unique_ptr<RenderChain>, std::string> build_render_chain(const RenderStart& start) {
  auto chain = build_app_chain(start);
  if (!chain) return std::unexpected(std::move(chain.error()));
  return std::make_unique<CoreRenderChain>(std::move(*chain));
}

void ChainWarmServices::prune_native_cache() { emu::prune_native_code_cache(); }

}  // namespace quimbo::app
