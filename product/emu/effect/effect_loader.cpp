/*
 * Turns the bytes of an effect module into an instance that is ready to render, in two stages.
 * build_instance loads the engine, maps its world, binds and counts the host services, finds the
 * entry points and keeps a copy of memory as loaded. open_effect_instance then sets the knob
 * words, runs init, attaches the pedal's firmware and runs the knob, tap-mute and footswitch
 * handlers. A failed build, or an init error other than a spent budget, fails the open; later
 * handler errors only mute the effect or add to its text.
 */
#include "emu/effect/effect_loader.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>

#include "emu/effect/world.hpp"
#include "emu/firmware/fw_world.hpp"
#include "emu/services/services.hpp"

namespace quimbo::emu {

const char* const kNoFirmwareNote =
    "no firmware image for this pedal: coefficient knobs (depth/rate/mix) will not respond. Re-import these "
    "effects from the Zoom updater .zip, which carries the image; a loose effect file does not.";

namespace {

// Every handler counts its calls into COUNTS (one slot per entry, sized once here).
void count_host_calls(Engine& e, const std::shared_ptr<HostCallCounts>& counts) {
  // The wrappers below hold pointers into this vector, so it must not be resized once they exist.
  counts->assign(e.host_calls.entries.size(), 0);
  for (std::size_t i = 0; i < e.host_calls.entries.size(); ++i) {
    RtsNative& n = e.host_calls.entries[i];
    // An entry without a handler stays empty; wrapped, it would look bound.
    if (!n.handler) continue;
    // The capture moves the old handler out before the wrapper is assigned over it. Holding the
    // shared pointer keeps the counter alive for as long as the handler, even after the engine
    // moves.
    n.handler = [inner = std::move(n.handler), slot = &(*counts)[i], keep = counts](
                    cpu::CpuState& s, cpu::MemoryMap& m, HostContext& c) {
      // Counted before the call, so a call that fails is counted too.
      ++*slot;
      inner(s, m, c);
    };
  }
}

std::string count_with_noun(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 0x7F can give.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The module's tap-mute-open functions, one per address, in ascending address order.
std::vector<std::uint32_t> tap_mute_open_functions(const ElfImage& image) {
  std::vector<std::uint32_t> out;
  for (const formats::ElfSymbol& s : image.symbols) {
    // An undefined symbol has no code in this module to call.
    if (!is_defined_section(s.section_index)) continue;
    const std::string n = lower(s.name);
    const bool a = n.size() >= 12 && n.ends_with("_tapmuteopen");
    // The suffixes are 12 and 13 characters long, so a name that is nothing but the suffix still
    // matches.
    const bool b = n.size() > 12 && n.ends_with("_tapmute_open");
    if ((a || b) && std::find(out.begin(), out.end(), s.value) == out.end()) out.push_back(s.value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void note_unimplemented(OpenedEffect& out, const cpu::ExecCensus& c) {
  // Adds to what is already there, so hits from init, the knob handlers and the footswitch handler
  // sum up per opcode.
  for (const auto& [w, n] : c.unimplemented) out.unimplemented[w] += n;
}

void join_note(std::string& text, const std::string& note) { text = text.empty() ? note : text + "; " + note; }

}  // namespace

// Lists the host calls made at least once, in entry order. Names that service_id recognises are
// given by table and number, such as zd2_0x54 or state23; others keep their own name. COUNTS must
// come from this engine, because the two lists are matched by index.
std::vector<std::string> called_host_calls(const Engine& engine, const HostCallCounts& counts, Flavour flavour) {
  std::vector<std::string> out;
  const FlavourLayout& layout = layout_for(flavour);
  for (std::size_t i = 0; i < counts.size() && i < engine.host_calls.entries.size(); ++i) {
    if (counts[i] == 0) continue;
    const std::string& name = engine.host_calls.entries[i].name;
    const auto id = service_id(name, layout);
    if (!id) {
      out.push_back(name);
      continue;
    }
    char buf[32];
    if (id->table == ServiceTable::Zd2) std::snprintf(buf, sizeof buf, "zd2_0x%x", id->number);
    else std::snprintf(buf, sizeof buf, "%s%u", id->table == ServiceTable::State ? "state" : "zdl", id->number);
    out.push_back(buf);
  }
  return out;
}

EngineResult<BuiltInstance> build_instance(formats::Bytes module, const LibraryImage* library) {
  auto built = build_engine(module, library);
  if (!built) return std::unexpected(built.error());
  Engine engine = std::move(*built);
  const Flavour flavour = module_flavour(module);
  // The image the emulator configuration names, if any, is what init sees.
  if (auto r = attach_configured_fw_world(engine); !r) return std::unexpected(r.error());
  if (auto r = map_effect_world(engine, flavour); !r) return std::unexpected(r.error());
  // Binding comes before counting, since only handlers that already exist get wrapped.
  bind_services(engine, flavour);
  auto counts = std::make_shared<HostCallCounts>();
  count_host_calls(engine, counts);
  if (auto r = map_stub_window(engine); !r) return std::unexpected(r.error());

  // An audio entry is required, while a module without an init entry still builds. Both are looked
  // up before the engine is moved into the instance.
  const std::optional<EntryPoint> audio = resolve_audio_entry(engine.image);
  if (!audio) return std::unexpected(no_audio_symbol_error());
  const std::optional<EntryPoint> init = resolve_init_entry(engine.image);
  auto table = read_dll_table(engine.image);
  if (!table) return std::unexpected(table.error());
  BuiltInstance out{make_instance(std::move(engine), flavour, *audio,
                                  init ? std::optional<std::uint32_t>(init->address) : std::nullopt),
                    std::move(*table), std::move(counts)};
  if (flavour == Flavour::Zdl) {
    const auto chunk = formats::find_cabinet_chunk(module);
    // The tag has its first letter in the lowest byte, which gives 0x49424143.
    constexpr std::uint32_t kCabi = 'C' | 'A' << 8 | 'B' << 16 | std::uint32_t('I') << 24;
    if (chunk && chunk->tag == kCabi) out.instance.data_block = cabinet_payload(*chunk);
    if (const auto bass = keep_bass_cabinet(chunk)) out.instance.cabinet_bytes = cabinet_payload(*bass);
  }
  // Copied before init or any handler has run, so their writes do not reach this image.
  out.instance.loaded_memory = std::make_shared<const cpu::MemoryMap>(cpu::clone_memory(out.instance.engine.memory));
  return out;
}

EngineResult<OpenedEffect> open_effect_instance(formats::Bytes module, const LibraryImage* library,
                                                const OpenOptions& options) {
  auto built = build_instance(module, library);
  if (!built) return std::unexpected(built.error());
  OpenedEffect out{std::move(built->instance)};
  out.table = std::move(built->table);
  out.host_call_counts = std::move(built->host_call_counts);
  EffectInstance& inst = out.instance;

  // Default knob values, then the requested ones, as the module reads them: f32 bit patterns.
  std::vector<float> values;
  if (out.table) {
    // Trailing dummy knobs get no default value and are left out of the count.
    out.knob_count = formats::trim_dummy_knobs(*out.table);
    for (std::size_t i = 0; i < out.knob_count; ++i) {
      values.push_back(float(formats::knob_summary(out.table->knobs[i]).default_value));
    }
  }
  for (const auto& [k, v] : options.knobs) {
    // A request past the table grows the list, with zeros in between: two table knobs and a
    // request for index 4 give five values, of which 2 and 3 are 0.
    if (k >= values.size()) values.resize(k + 1, 0.0f);
    values[k] = v;
  }
  // Values beyond the fixed word array are dropped.
  inst.knob_word_count = std::min(values.size(), kMaxKnobWords);
  for (std::size_t i = 0; i < inst.knob_word_count; ++i) inst.knob_words[i] = std::bit_cast<std::uint32_t>(values[i]);
  inst.cycle_budget = options.cycle_budget;
  inst.context_dirty = 1;

  auto census = init_instance(inst);
  if (census) {
    out.init_completed = true;
    out.init_cycles = census->cycles;
  } else if (census.error().kind() == EngineError::Kind::Budget) {
    out.init_cycles = inst.engine.call_log.census.cycles;
  } else {
    return std::unexpected(census.error());
  }
  const cpu::ExecCensus& init_census = census ? *census : inst.engine.call_log.census;
  // Hits and distinct opcodes differ: one opcode met three times and another once make 4 hits but
  // 2 words, and the muted text reports the 2.
  for (const auto& [w, n] : init_census.unimplemented) out.init_unimplemented_hits += n;
  note_unimplemented(out, init_census);
  // Taken now because init_census may refer to the engine's call log, which later calls can
  // change.
  const std::size_t init_words = init_census.unimplemented.size();

  // The pedal's own firmware world replaces the configured one.
  if (auto r = attach_fw_world(inst.engine, options.firmware); !r) return std::unexpected(r.error());
  inst.engine.hook_decided = true;
  inst.engine.hook_env_set = false;
  inst.output_probe = 1;
  // A tempo outside 1 to 999 is ignored and the engine keeps the one it has.
  if (options.tempo_bpm && *options.tempo_bpm >= 1 && *options.tempo_bpm <= 999) inst.engine.tempo_bpm = *options.tempo_bpm;

  std::optional<EngineError> knob_error, onf_error;
  // After an incomplete init, or one that met unimplemented opcodes, no handler runs; the effect
  // is muted below in either case.
  if (out.init_completed && out.init_unimplemented_hits == 0) {
    auto knobs = run_knob_handlers(inst);
    if (knobs) note_unimplemented(out, *knobs);
    else knob_error = knobs.error();
    // These run even when the knob handlers failed. Their results are discarded, so an error
    // returned here does not change the status.
    for (const std::uint32_t a : tap_mute_open_functions(inst.engine.image)) {
      cpu::MemoryMap& m = inst.engine.memory;
      const bool saved = m.lenient();
      m.set_lenient(inst.lenient != 0);  // creates the probe log, keeping the fast paths
      (void)call_module_function(inst.engine, a, inst.handler_args, inst.cycle_budget, CallKind::Handler);
      m.set_lenient(saved);
    }
    // The footswitch is switched on only over knobs that were set successfully.
    if (knobs && options.switch_on) {
      auto on = dispatch_onf(inst, 1);
      if (on) note_unimplemented(out, *on);
      else onf_error = on.error();
    }
  }

  // The first cause that applies gives the text, so the firmware note appears only when nothing
  // worse happened. A footswitch error changes the text but does not mute.
  if (!out.init_completed) {
    out.status = EffectStatus::Muted;
    out.text = "muted: init did not complete (budget)";
  } else if (out.init_unimplemented_hits != 0) {
    out.status = EffectStatus::Muted;
    out.text = "muted: init hit " + count_with_noun(init_words, "unimplemented opcode", "unimplemented opcodes");
  } else if (knob_error) {
    out.status = EffectStatus::Muted;
    out.text = "muted: initial knob materialization failed (" + knob_error->debug() + ")";
  } else if (onf_error) {
    out.text = "no footswitch handler (" + onf_error->debug() + "): this slot renders whatever init left in its mix cell";
  } else if (!options.firmware) {
    out.text = kNoFirmwareNote;
  }
  if (!inst.failures.empty() || inst.callbacks_rolled_back != 0) {
    const auto handlers = [](std::uint64_t n) { return count_with_noun(n, "knob handler", "knob handlers"); };
    std::string labels;
    // At most three labels are named: four failures in nine runs read "4 knob handlers of 9 knob
    // handlers faulted (a, b, c, ...)".
    for (std::size_t i = 0; i < inst.failures.size() && i < 3; ++i) labels += (i ? ", " : "") + inst.failures[i].label;
    join_note(out.text, handlers(inst.failures.size()) + " of " + handlers(inst.handlers_run) + " faulted (" + labels +
                            (inst.failures.size() > 3 ? ", ..." : "") + ")");
  }
  return out;
}

}  // namespace quimbo::emu
