#include "core/chain/slot_loader.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/chain/slot_status.hpp"
#include "emu/translate_hook/attach.hpp"
#include "core/render/compat_table.hpp"

#include "core/chain/slot_instance.hpp"
#include "emu/firmware/fw_body.hpp"
#include "emu/firmware/fw_world.hpp"
#include "emu/effect/effect_loader.hpp"

namespace quimbo::core {

std::vector<float> default_knob_values(const import::CatalogEntry& entry) {
  std::vector<float> v;
  v.reserve(entry.knobs.size());
  for (const import::Knob& k : entry.knobs) v.push_back(k.default_value ? float(*k.default_value) : 0.0f);
  return v;
}

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The whole file, or the operating system's reason it could not be read.
std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    bytes.insert(bytes.end(), buf, buf + n);
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(std::string(std::strerror(err)));
  return bytes;
}

std::string load_error(const import::CatalogEntry& entry, const emu::EngineError& e) {
  return "load " + entry.name + ": " + e.debug();
}

bool name_is_tap_mute_open(const std::string& name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return (n.size() >= 12 && n.ends_with("_tapmuteopen")) || (n.size() > 12 && n.ends_with("_tapmute_open"));
}

// The module's tap-mute-open functions: one per address (the first name in symbol order), in
// ascending address order.
std::vector<std::uint32_t> tap_mute_open_functions(const emu::ElfImage& image) {
  std::vector<std::uint32_t> out;
  for (const formats::ElfSymbol& s : image.symbols) {
    if (!emu::is_defined_section(s.section_index) || !name_is_tap_mute_open(s.name)) continue;
    if (std::find(out.begin(), out.end(), s.value) == out.end()) out.push_back(s.value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void run_tap_mute_open(emu::EffectInstance& inst) {
  for (const std::uint32_t address : tap_mute_open_functions(inst.engine.image)) {
    cpu::MemoryMap& m = inst.engine.memory;
    const bool saved = m.lenient();
    m.set_lenient(inst.lenient != 0);
    (void)emu::call_module_function(inst.engine, address, inst.handler_args, inst.cycle_budget,
                                    emu::CallKind::Handler);
    m.set_lenient(saved);
  }
}

emu::SampleFormat instance_format(SampleFormat f) {
  return f == SampleFormat::Q31 ? emu::SampleFormat::Q31 : emu::SampleFormat::IeeeF32;
}

}  // namespace

std::expected<LoadedSlot, std::string> load_effect_slot(std::uint64_t effect_index,
                                                        const import::CatalogEntry& entry,
                                                        std::span<const float> knobs,
                                                        const LoadConfig& config) {
  LoadTimings ignored;
  return load_effect_slot_timed(effect_index, entry, knobs, config, ignored);
}

std::expected<LoadedSlot, std::string> load_effect_slot_timed(std::uint64_t effect_index,
                                                              const import::CatalogEntry& entry,
                                                              std::span<const float> knobs,
                                                              const LoadConfig& config, LoadTimings& timings) {
  timings = {};
  Clock::time_point t0 = Clock::now();

  // 1. The build's compatibility profile.
  std::optional<BuildRule> profile;
  if (config.use_compat) {
    const BuildCompatTable& table = compat_table();
    if (table.damaged()) return std::unexpected(table.damage());
    profile = lookup_compat_rule(table, entry.path);
  }

  // 2. The effect file; 3. the companion module, whose absence is tolerated.
  auto module = read_whole(entry.path);
  if (!module) return std::unexpected("read " + entry.path + ": " + module.error());
  std::optional<std::vector<std::uint8_t>> library_bytes;
  if (entry.library) {
    if (auto lib = read_whole(*entry.library)) library_bytes = std::move(*lib);
  }

  // 4. The pedal's firmware body, through the process-wide cache.
  std::shared_ptr<const emu::FwBody> fw_body;
  if (entry.world) {
    auto body = emu::load_fw_body(*entry.world);
    if (!body) return std::unexpected("firmware " + *entry.world + ": " + body.error());
    fw_body = std::move(*body);
  }
  const bool has_firmware_image = entry.world.has_value();

  // 5. The companion library image; 6-9. engine, configured firmware world, effect world,
  // services and stub window, entry points.
  std::optional<emu::LibraryImage> library;
  if (library_bytes) {
    auto lib = emu::load_library_image(*library_bytes);
    if (!lib) return std::unexpected(load_error(entry, lib.error()));
    library = std::move(*lib);
  }
  auto built = emu::build_instance(*module, library ? &*library : nullptr);
  if (!built) return std::unexpected(load_error(entry, built.error()));

  // 10-12. The instance (with its cabinet data), the profile and the knob values.
  auto inst = std::make_unique<emu::EffectInstance>(std::move(built->instance));
  if (profile) {
    for (const InheritedWord& w : profile->inherited_state) inst->inherited_state.push_back({w.offset, w.value});
    inst->profile_param_max = profile->param_max;
    inst->sample_format = instance_format(profile->sample_format);
  }
  inst->knob_words.fill(0);
  inst->knob_word_count = std::min<std::size_t>(knobs.size(), kMaxKnobs);
  for (std::size_t i = 0; i < inst->knob_word_count; ++i) inst->knob_words[i] = std::bit_cast<std::uint32_t>(knobs[i]);
  inst->param_max = profile && profile->param_max && *profile->param_max != 0.0f ? *profile->param_max : 1.0f;
  inst->cycle_budget = config.cycle_budget;
  inst->context_dirty = 1;
  timings.build = seconds_since(t0);

  // 13. Init: a spent budget mutes the slot, any other error fails the load.
  t0 = Clock::now();
  LoadOutcome outcome;
  outcome.has_firmware_image = has_firmware_image;
  auto init = emu::init_instance(*inst);
  if (!init && init.error().kind() != emu::EngineError::Kind::Budget)
    return std::unexpected(load_error(entry, init.error()));
  outcome.init_completed = init.has_value();
  {
    const cpu::ExecCensus& census = init ? *init : inst->engine.call_log.census;
    for (const auto& [word, hits] : census.unimplemented) outcome.init_unimplemented_hits += hits;
    outcome.init_unimplemented_words = census.unimplemented.size();
  }
  timings.init = seconds_since(t0);

  // 14. The block buffer comes with the instance of a flavour whose block is larger than a lane.
  // 15. The slot's own firmware world replaces the configured one; no hook is made by itself.
  t0 = Clock::now();
  if (auto r = emu::attach_fw_world(inst->engine, fw_body); !r)
    return std::unexpected("world " + entry.name + ": " + r.error().debug());
  inst->engine.hook_decided = true;
  inst->engine.hook_env_set = false;
  inst->output_probe = 1;
  // 16. Translation hook: with translation on the slot's engine gets a hook (its compiler is
  // made at the first boundary that needs one); without, every block is interpreted.
  if (config.jit) emu::install_translate_hook(inst->engine, config.jit_verify);
  else inst->engine.hook.reset();
  // 17. Tempo.
  if (config.tempo_bpm >= 1 && config.tempo_bpm <= 999) inst->engine.tempo_bpm = config.tempo_bpm;

  // 18. Knob materialisation, the tap-mute-open functions and switch-on.
  bool switch_on_ok = false;
  if (outcome.init_completed && outcome.init_unimplemented_hits == 0) {
    auto materialised = emu::run_knob_handlers(*inst);
    if (!materialised) outcome.knob_error = materialised.error().debug();
    run_tap_mute_open(*inst);
    if (materialised) {
      auto on = emu::dispatch_onf(*inst, 1);
      if (on) switch_on_ok = true;
      else outcome.onf_error = on.error().debug();
    }
  }
  timings.switch_on = seconds_since(t0);

  // 19. The status; 20. the loaded slot.
  std::vector<std::string> failed;
  for (const emu::HandlerFailure& f : inst->failures) failed.push_back(f.label);
  outcome.failed_handlers = failed;
  outcome.handlers_run = inst->handlers_run;
  outcome.callbacks_rolled_back = inst->callbacks_rolled_back;
  if (profile) outcome.profile_reason = profile->reason;
  SlotStatus status = compose_slot_status(outcome);
  return make_loaded_slot(effect_index, entry_cost_weight(entry), knobs, std::move(status),
                          std::make_unique<InstanceSlot>(std::move(inst)), switch_on_ok);
}

}  // namespace quimbo::core
