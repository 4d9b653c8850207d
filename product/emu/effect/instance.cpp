/*
 * Runs a loaded effect by putting knob words, a parameter block and sample words into guest
 * memory, calling a guest routine and reading the results back. init_instance has to come first,
 * as it lays down the full context the routines work on; run_knob_handlers and dispatch_onf then
 * call the effect's handlers and drain the state callbacks queued in guest memory. process_frames
 * collects lanes until a block is full and passes it to render_block, which rewrites the full
 * context when context_dirty is set. Guest calls share handler_call, and with it the instance's
 * lenient mode and cycle budget.
 */
#include "emu/effect/instance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "formats/bytes.hpp"

namespace quimbo::emu {

namespace {

using cpu::ExecCensus;
using cpu::MemoryMap;

EngineError cpu_error(const cpu::CpuFault& f) { return EngineError::cpu(f); }

// Leaves the enclosing function on a memory fault, so it fits functions that return an
// EngineResult. The do/while wrapper makes it one statement, which the unbraced for and if uses
// below depend on.
#define QUIMBO_TRY_MEM(expr)                                               \
  do {                                                                     \
    if (auto r_ = (expr); !r_) return std::unexpected(cpu_error(r_.error())); \
  } while (0)

// The bits of 1.0f: sign 0, biased exponent 127, fraction 0.
constexpr std::uint32_t kOne = 0x3F800000;

std::uint32_t float_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Calls run with the instance's lenient mode, restored afterwards. Switching lenient mode on
// creates the probe log; asking for probe_log() here would also turn the memory's fast paths off
// for the whole call (that reference may arm instrumentation), so the scope never does.
class LenientScope {
 public:
  // The old mode is read in the initialiser list, before the body changes it, so nested scopes
  // unwind in order.
  LenientScope(MemoryMap& m, bool lenient) : m_(m), saved_(m.lenient()) { m_.set_lenient(lenient); }
  // Being a destructor, this also restores the mode when the guest call ends in an error.
  ~LenientScope() { m_.set_lenient(saved_); }
  LenientScope(const LenientScope&) = delete;
  LenientScope& operator=(const LenientScope&) = delete;

 private:
  MemoryMap& m_;
  bool saved_;
};

// Init, handlers, state callbacks and audio calls all come through here. The budget is passed anew
// for each call, so a long handler does not shorten the time left to the next one.
EngineResult<CallOutcome> handler_call(EffectInstance& inst, std::uint32_t address, CallKind kind,
                                       std::span<const std::uint32_t> args) {
  LenientScope scope(inst.engine.memory, inst.lenient != 0);
  return call_module_function(inst.engine, address, args, inst.cycle_budget, kind);
}

std::string hex_label(std::uint32_t v) {
  // The longest text is "0x" plus eight digits and the terminator, 11 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

std::string trimmed(const std::string& s) {
  // Taking the character as unsigned keeps bytes from 0x80 up positive, so they are not mistaken
  // for blanks. The range covers tab, line feed, vertical tab, form feed and carriage return,
  // whatever the locale.
  const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Copies the audio routine back from the module image when module code overwrote its first
// word in live memory.
EngineResult<void> restore_audio_routine(EffectInstance& inst) {
  const std::uint32_t entry = inst.audio_entry;
  // Entries in the upper half of the address space are left alone; the symbol search below keeps
  // to the same lower half.
  if (entry >= 0x80000000u) return {};
  const MemoryMap& image = inst.engine.image.memory;
  const auto original = image.read_u32(entry);
  if (!original) return {};  // not in the image's own memory
  const auto live = inst.engine.memory.read_u32(entry);
  // An unchanged first word ends the work after two reads, which matters because render_block asks
  // before each audio call. A live word that cannot be read counts as changed.
  if (live && *live == *original) return {};

  std::uint32_t end = 0;
  bool found = false;
  // Looks for the nearest sized, defined symbol above the entry and takes its address as the end
  // of the routine.
  for (const formats::ElfSymbol& s : inst.engine.image.symbols) {
    if (!is_defined_section(s.section_index) || s.size == 0) continue;
    if (s.value > entry && s.value < 0x80000000u && (!found || s.value < end)) {
      end = s.value;
      found = true;
    }
  }
  // With the entry at 0x1000, a next symbol at 0x1400 gives 256 words; one at 0x9000 is capped at
  // 0x3000 (8192 bytes); with no symbol the copy stops at 0x1800 (2048 bytes).
  const std::uint64_t limit = found ? std::min<std::uint64_t>(end, std::uint64_t(entry) + 8192)
                                    : std::uint64_t(entry) + 2048;
  std::vector<std::uint32_t> words;
  for (std::uint64_t a = entry; a + 4 <= limit; a += 4) {
    const auto w = image.read_u32(std::uint32_t(a));
    // The copy ends at the first word the image does not hold; the words gathered so far are still
    // written.
    if (!w) break;
    words.push_back(*w);
  }
  QUIMBO_TRY_MEM(inst.engine.memory.write_words(entry, words));
  return {};
}

}  // namespace

std::uint32_t sample_to_word(float x, SampleFormat format) {
  if (format == SampleFormat::IeeeF32) return float_bits(x);
  // NaN passes through std::clamp unchanged, and converting it to an integer would be undefined,
  // so it becomes silence here.
  if (std::isnan(x)) return 0;
  const double c = std::clamp(double(x), -1.0, 1.0) * 2147483648.0;
  // The positive end needs this second clamp: 1.0 scales to 2147483648, one more than an int32
  // holds, and becomes 0x7FFFFFFF. -1.0 gives 0x80000000 exactly and 0.5 gives 0x40000000.
  const double r = std::clamp(std::round(c), -2147483648.0, 2147483647.0);
  return std::uint32_t(std::int32_t(r));
}

float word_to_sample(std::uint32_t w, SampleFormat format) {
  if (format == SampleFormat::IeeeF32) return std::bit_cast<float>(w);
  // 0x30000000 is the float 2^-31 (biased exponent 96). The conversion to float rounds to 24
  // significant bits, so 0x7FFFFFFF comes back as exactly 1.0.
  return float(std::int32_t(w)) * std::bit_cast<float>(0x30000000u);
}

// WORDS must be at least as long as SAMPLES; the length is taken from SAMPLES and not checked. The
// float path copies bits, so NaN and out-of-range values reach the guest unaltered.
void samples_to_words(std::span<const float> samples, std::span<std::uint32_t> words, SampleFormat format) {
  if (format == SampleFormat::IeeeF32) {
    std::memcpy(words.data(), samples.data(), samples.size_bytes());
    return;
  }
  for (std::size_t i = 0; i < samples.size(); ++i) words[i] = sample_to_word(samples[i], format);
}

// Here the length comes from WORDS, and SAMPLES must have room for it.
void words_to_samples(std::span<const std::uint32_t> words, std::span<float> samples, SampleFormat format) {
  if (format == SampleFormat::IeeeF32) {
    std::memcpy(samples.data(), words.data(), words.size_bytes());
    return;
  }
  for (std::size_t i = 0; i < words.size(); ++i) samples[i] = word_to_sample(words[i], format);
}

EffectInstance make_instance(Engine engine, Flavour flavour, const EntryPoint& audio,
                             std::optional<std::uint32_t> init_entry) {
  EffectInstance inst{std::move(engine)};
  inst.audio_label = audio.label;
  inst.audio_entry = audio.address;
  inst.init_entry = init_entry;
  inst.layout = &layout_for(flavour);
  // ZD2 routines get the callback table and the context together. Otherwise the audio routine gets
  // just the context and the handlers just the callback table.
  if (flavour == Flavour::Zd2) {
    inst.audio_args = {kCallbackTable, kContextBase};
    inst.handler_args = {kCallbackTable, kContextBase};
  } else {
    inst.audio_args = {kContextBase};
    inst.handler_args = {kCallbackTable};
  }
  const std::uint32_t n = inst.layout->block_frames;
  // The buffer moves whole lanes, so the block must be a multiple of 8 frames. A 16-frame block
  // gets one; an 8-frame block is rendered directly; 12 frames would make the second lane run past
  // the end of its channel.
  if (n > kLaneFrames && n % kLaneFrames == 0) inst.block_buffer.emplace(n);
  return inst;
}

std::uint32_t data_block_offset(const EffectInstance& instance) {
  return instance.audio_label.size() >= 7 && instance.audio_label.starts_with("Fx_AMP_") ? 504 : 612;
}

std::optional<formats::CabinetChunk> keep_bass_cabinet(const std::optional<formats::CabinetChunk>& chunk) {
  // The tag is compared as a little-endian word, first letter in the low byte: 0x42414342.
  constexpr std::uint32_t kBcab = 'B' | 'C' << 8 | 'A' << 16 | std::uint32_t('B') << 24;
  if (chunk && chunk->tag == kBcab) return chunk;
  return std::nullopt;
}

std::vector<std::uint8_t> cabinet_payload(const formats::CabinetChunk& chunk) { return chunk.payload; }

EngineResult<void> write_runtime_context(EffectInstance& inst, ContextMode mode) {
  Engine& e = inst.engine;
  MemoryMap& m = e.memory;
  const FlavourLayout& layout = *inst.layout;
  // The knob array holds 32 words, so a larger count is cut. The engine's knob state gets the same
  // cut count, which keeps it in step with the words in guest memory.
  const std::uint64_t n = std::min<std::uint64_t>(inst.knob_word_count, kMaxKnobWords);
  e.knobs.knob_count = n;
  for (std::uint64_t i = 0; i < n; ++i) QUIMBO_TRY_MEM(m.write_u32(kKnobWords + 4 * std::uint32_t(i), inst.knob_words[i]));

  // Knobs mode leaves the parameter block alone, so values the effect's own routines stored there
  // survive a knob write.
  if (mode == ContextMode::Full) {
    QUIMBO_TRY_MEM(m.write_u32(kParamsBase + 0x0, kOne));
    QUIMBO_TRY_MEM(m.write_u32(kParamsBase + 0x4, 0));
    QUIMBO_TRY_MEM(m.write_u32(kParamsBase + 0x8, kOne));
    QUIMBO_TRY_MEM(m.write_u32(kParamsBase + 0xC, 0));
    // The reciprocal of the parameter maximum: 100 gives 0.01.
    QUIMBO_TRY_MEM(m.write_u32(kParamsBase + 0x10, float_bits(1.0f / inst.param_max)));
    for (std::uint64_t i = 0; i < n; ++i) {
      // At most 32 words from 0x14 end at 0x94, well below the data block, which starts at 504 or
      // 612.
      QUIMBO_TRY_MEM(m.write_u32(kParamsBase + 0x14 + 4 * std::uint32_t(i), inst.knob_words[i]));
    }
    if (inst.data_block) {
      const std::uint32_t d = data_block_offset(inst);
      const std::vector<std::uint8_t>& b = *inst.data_block;
      // The block is cut to what fits in the 1024 bytes from kParamsBase: 130 words at offset 504,
      // 103 at 612. One to three odd bytes at its end are dropped.
      const std::size_t words = std::min<std::size_t>(b.size() / 4, (1024 - d) / 4);
      for (std::size_t i = 0; i < words; ++i) {
        QUIMBO_TRY_MEM(m.write_u32(kParamsBase + d + 4 * std::uint32_t(i), formats::le32(b, 4 * i)));
      }
      // The last fixed word sits at 0xD8 (216) and ends at byte 220, so this size guarantees that
      // all of them overwrite bytes of the block.
      if (b.size() >= 220) {
        // The cabinet's fixed coefficient words, written over the block.
        constexpr std::pair<std::uint32_t, std::uint32_t> kFixed[] = {
            {0x10, kOne},        {0xC8, 0x3F85C1EA}, {0xCC, 0xBFD22A83},
            {0xD0, 0x3F56E4EA},  {0xD4, 0x3FD22A83}, {0xD8, 0xBF6268BF}};
        for (const auto& [off, v] : kFixed) QUIMBO_TRY_MEM(m.write_u32(kParamsBase + d + off, v));
      }
    }
  }

  if (auto r = write_layout_context(m, e.host_calls, layout); !r) return r;
  // The arena descriptor is shorter when a cabinet data block takes the arena's top.
  if (inst.data_block) {
    // Written after write_layout_context so that these values are the ones that stand. The two
    // words belong together: 0xC01AC440 less 705600 (0xAC440) is 0xC0100000, so a change to one
    // needs the other.
    QUIMBO_TRY_MEM(m.write_u32(kArenaDescriptor + 4, 0xC01AC440));
    QUIMBO_TRY_MEM(m.write_u32(kArenaDescriptor + 8, 705600));
  }
  // Cleared after the last write has succeeded; a fault on the way leaves a set flag set, and the
  // next render_block tries the whole context again.
  if (mode == ContextMode::Full) inst.context_dirty = 0;
  return {};
}

EngineResult<ExecCensus> init_instance(EffectInstance& inst) {
  if (auto r = write_runtime_context(inst, ContextMode::Full); !r) return std::unexpected(r.error());
  MemoryMap& m = inst.engine.memory;
  // The order decides which value wins where addresses overlap: inherited words replace context
  // words, absolute words replace both, and the init routine sees the result.
  for (const InheritedStateWord& w : inst.inherited_state) QUIMBO_TRY_MEM(m.write_u32(kStateHeader + w.offset, w.value));
  for (const auto& [a, v] : inst.absolute_words) QUIMBO_TRY_MEM(m.write_u32(a, v));
  ExecCensus census;
  // Without an init routine this still succeeds, with an empty census.
  if (inst.init_entry) {
    auto r = handler_call(inst, *inst.init_entry, CallKind::Handler, inst.handler_args);
    if (!r) return std::unexpected(r.error());
    census = std::move(r->census);
  }
  // The first 28 bytes do not count: the fix-up needs at least one non-zero byte after them. The
  // size test comes first so that begin() + 28 is a valid position.
  if (inst.cabinet_bytes && inst.cabinet_bytes->size() >= 29 &&
      std::any_of(inst.cabinet_bytes->begin() + 28, inst.cabinet_bytes->end(), [](std::uint8_t b) { return b != 0; })) {
    const auto hi = m.read_u32(0x200002EC);
    if (!hi) return std::unexpected(cpu_error(hi.error()));
    if (*hi != 0) {
      const auto lo = m.read_u32(0x200002E8);
      if (!lo) return std::unexpected(cpu_error(lo.error()));
      // Fills the lower word from the upper one when the lower is still zero. A value already
      // there is kept, and with a zero upper word nothing is written.
      if (*lo == 0) QUIMBO_TRY_MEM(m.write_u32(0x200002E8, *hi));
    }
  }
  return census;
}

// The queue is copied and emptied before the first callback runs, so a callback that queues
// another one does not lengthen this pass; the new entry waits for the next drain. Errors do not
// reach the caller except as the rolled_back count.
StateCallbackRun run_state_callbacks(EffectInstance& inst) {
  MemoryMap& m = inst.engine.memory;
  StateCallbackRun out;
  const auto count_word = m.read_u32(kStateList);
  // An unreadable count is taken as 0, and one above 5 as 5, the size of the list.
  const std::uint32_t count = std::min<std::uint32_t>(count_word ? *count_word : 0, 5);
  std::array<std::uint32_t, 5> taken{};
  std::size_t n = 0;
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint32_t at = kStateList + 4 + 4 * j;
    const auto w = m.read_u32(at);
    // An unreadable slot is passed over, and the addresses after it close the gap in taken.
    if (!w) continue;
    taken[n++] = *w;
    (void)m.write_u32(at, 0);
  }
  (void)m.write_u32(kStateList, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ++out.run;
    // The journal is armed per callback, so undoing one leaves the effects of those that ran
    // before it.
    m.arm_journal();
    auto r = handler_call(inst, taken[i], CallKind::Handler, inst.handler_args);
    // A callback that returned normally is also undone if its census lists unimplemented words,
    // and that census is not merged.
    if (!r || !r->census.unimplemented.empty()) {
      m.undo_journal();
      ++out.rolled_back;
    } else {
      (void)m.take_journal();
      cpu::merge_census(out.census, r->census);
    }
  }
  return out;
}

EngineResult<ExecCensus> dispatch_onf(EffectInstance& inst, std::uint8_t value) {
  const DllEntryPoints table = dll_entry_points(inst.engine.image);
  if (!table.found) return elf_error("no dll descriptor table: no `_onf` to dispatch");
  // VALUE stays in place until the queued callbacks have run, so they see the same on/off state as
  // the handler. Both ways out put it back to 1.
  inst.engine.knobs.onf = value;
  auto r = handler_call(inst, table.onf, CallKind::Handler, inst.handler_args);
  if (!r) {
    // On a failed handler the callbacks are not run, and whatever is in the queue stays for the
    // next drain.
    inst.engine.knobs.onf = 1;
    return std::unexpected(r.error());
  }
  ExecCensus census = std::move(r->census);
  const StateCallbackRun cbs = run_state_callbacks(inst);
  cpu::merge_census(census, cbs.census);
  inst.engine.knobs.onf = 1;
  return census;
}

// A failing handler does not fail this function: callers must look at inst.failures as well as the
// result. Errors come from the context write and the scale words at the end.
EngineResult<ExecCensus> run_knob_handlers(EffectInstance& inst) {
  if (auto r = write_runtime_context(inst, ContextMode::Knobs); !r) return std::unexpected(r.error());
  // Knobs mode does not clear the flag. If it stayed set, the next render_block would write the
  // full context over the parameter words the handlers are about to store.
  inst.context_dirty = 0;
  inst.failures.clear();
  inst.handlers_run = inst.callbacks_run = inst.callbacks_rolled_back = 0;
  ExecCensus total;

  // Without a table no handler runs, but the state callbacks and the scale repair below still do.
  if (const std::optional<formats::DllTable> table = locate_dll_table(inst.engine.image)) {
    const DllEntryPoints entry = dll_entry_points(inst.engine.image);
    // "Fx_" functions by address; the last name of an address stays.
    std::vector<std::pair<std::uint32_t, const std::string*>> named;
    for (const formats::ElfSymbol& s : inst.engine.image.symbols) {
      if (is_defined_section(s.section_index) && s.name.size() >= 3 && s.name.starts_with("Fx_")) {
        named.emplace_back(s.value, &s.name);
      }
    }
    // The sort is stable, so names sharing an address keep their symbol table order and the last
    // one overwrites the others in the map.
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::map<std::uint32_t, std::string> symbols;
    for (const auto& [a, name] : named) symbols[a] = *name;

    // Keyed by address, which both drops duplicates and gives the ascending run order.
    std::map<std::uint32_t, std::string> handlers;
    const auto consider = [&](std::uint32_t address, const formats::DllKnob* knob) {
      if (address == entry.audio) return;
      // Address 0 usually means an empty entry, so it counts as a handler just when an "Fx_"
      // symbol is defined there, and not for a knob whose default lies above its maximum.
      if (address == 0) {
        if (!symbols.contains(0)) return;
        if (knob != nullptr && knob->default_word > knob->max_word) return;
      }
      if (handlers.contains(address)) return;
      std::string label;
      if (const auto it = symbols.find(address); it != symbols.end()) {
        label = it->second;
      } else if (knob == nullptr) {
        label = "onf@" + hex_label(address);
      } else {
        // A knob named " Gain " with no symbol at 0x8a0 is labelled "Gain_edit@0x8a0".
        label = trimmed(knob->name) + "_edit@" + hex_label(address);
      }
      handlers.emplace(address, std::move(label));
    };
    // The on/off handler goes first, so an unnamed address it shares with a knob gets the "onf@"
    // label.
    consider(entry.onf, nullptr);
    // The knob's edit-handler address is the word the table reader keeps as word28.
    for (const formats::DllKnob& k : table->knobs) consider(k.word28, &k);

    for (const auto& [address, label] : handlers) {
      auto r = handler_call(inst, address, CallKind::Handler, inst.handler_args);
      ++inst.handlers_run;
      if (r) {
        cpu::merge_census(total, r->census);
      } else {
        // The run goes on after a failure, and handlers_run has counted the failed call too.
        inst.failures.push_back({label, r.error().text()});
      }
    }
  }

  const StateCallbackRun cbs = run_state_callbacks(inst);
  cpu::merge_census(total, cbs.census);
  inst.callbacks_run = cbs.run;
  inst.callbacks_rolled_back = cbs.rolled_back;

  MemoryMap& m = inst.engine.memory;
  // A zero scale word is put back to its starting value, 1.0 here and 1 / param_max at 0x10. An
  // unreadable word is passed over, while a failing write is an error.
  if (const auto w = m.read_u32(kParamsBase); w && *w == 0) QUIMBO_TRY_MEM(m.write_u32(kParamsBase, kOne));
  if (const auto w = m.read_u32(kParamsBase + 0x10); w && *w == 0) {
    QUIMBO_TRY_MEM(m.write_u32(kParamsBase + 0x10, float_bits(1.0f / inst.param_max)));
  }
  return total;
}

EngineResult<CallOutcome> render_block(EffectInstance& inst, std::span<const float> input, std::span<float> output) {
  if (auto r = restore_audio_routine(inst); !r) return std::unexpected(r.error());
  if (inst.context_dirty) {
    if (auto r = write_runtime_context(inst, ContextMode::Full); !r) return std::unexpected(r.error());
  }
  MemoryMap& m = inst.engine.memory;
  const SampleFormat fmt = inst.sample_format;

  // The ZDL areas: dry and wet get the block, the accumulator is cleared, the shuttle gets the
  // first 8 words.
  std::array<std::uint32_t, 16> zdl{};
  // Both flavours' input areas are filled whatever the effect's flavour. Short input leaves zeros
  // in the rest of the 16 words.
  const std::size_t given = std::min<std::size_t>(input.size(), 16);
  samples_to_words(input.first(given), std::span(zdl).first(given), fmt);
  const std::array<std::uint32_t, 16> zeros{};
  QUIMBO_TRY_MEM(m.write_words(kZdlDry, zdl));
  QUIMBO_TRY_MEM(m.write_words(kZdlWet, zdl));
  // Clearing the accumulator before the call means the peak measured below comes from this block
  // alone.
  QUIMBO_TRY_MEM(m.write_words(kZdlAcc, zeros));
  QUIMBO_TRY_MEM(m.write_words(kZdlShuttleHi, std::span(zdl).first(8)));

  // The ZD2 runs, with their copies in the rate area.
  const std::size_t half = input.size() / 2, take = std::min<std::size_t>(half, 16);
  std::array<std::uint32_t, 16> left{}, right{};
  samples_to_words(input.first(take), std::span(left).first(take), fmt);
  // The right run starts at half the input: 32 samples split into 0..15 and 16..31, while 16
  // samples give 8 per side followed by 8 zero words.
  samples_to_words(input.subspan(half, take), std::span(right).first(take), fmt);
  QUIMBO_TRY_MEM(m.write_words(kZd2Left, left));
  QUIMBO_TRY_MEM(m.write_words(kZd2Right, right));
  QUIMBO_TRY_MEM(m.write_words(kZd2LeftCopy, left));
  QUIMBO_TRY_MEM(m.write_words(kZd2RightCopy, right));

  auto call = handler_call(inst, inst.audio_entry, inst.audio_call, inst.audio_args);
  // A failed audio call returns before OUTPUT is touched.
  if (!call) return std::unexpected(call.error());

  const auto read = [&](std::uint32_t a) -> EngineResult<float> {
    const auto w = m.read_u32(a);
    if (!w) return std::unexpected(cpu_error(w.error()));
    return word_to_sample(*w, fmt);
  };
  // The output areas are read in one piece each where the read cache serves them, else word by
  // word with the first fault returned.
  std::array<std::uint32_t, 16> words{}, more{};
  // These effects work in place: the results are read from the addresses that held the input runs.
  if (inst.layout->outputs_in_audio_area) {
    const std::size_t on = output.size() / 2, om = std::min<std::size_t>(on, 16);
    // Both runs must come from the cache; if either is refused, both are read again word by word.
    if (m.read_cached_words(kZd2Left, std::span(words).first(om)) &&
        m.read_cached_words(kZd2Right, std::span(more).first(om))) {
      words_to_samples(std::span(words).first(om), output.first(om), fmt);
      words_to_samples(std::span(more).first(om), output.subspan(on, om), fmt);
      return std::move(*call);
    }
    for (std::size_t i = 0; i < om; ++i) {
      auto l = read(kZd2Left + 4 * std::uint32_t(i));
      if (!l) return std::unexpected(l.error());
      auto r = read(kZd2Right + 4 * std::uint32_t(i));
      if (!r) return std::unexpected(r.error());
      output[i] = *l;
      output[on + i] = *r;
    }
  } else {
    std::uint32_t source = kZdlAcc;
    // Once the accumulator has been chosen the peak is no longer measured. With the probe off, the
    // accumulator is the source from the start.
    if (inst.output_probe != 0 && inst.output_choice != 1) {
      float peak = 0.0f;
      const bool cached = m.read_cached_words(kZdlAcc, words);
      for (std::uint32_t i = 0; i < 16; ++i) {
        auto v = cached ? EngineResult<float>(word_to_sample(words[i], fmt)) : read(kZdlAcc + 4 * i);
        if (!v) return std::unexpected(v.error());
        if (!std::isnan(*v)) peak = std::max(peak, std::fabs(*v));
      }
      // The threshold is the float 0.0001. A peak of 0.5 settles on the accumulator for good; a
      // peak of 0.00005 takes the wet area for this block and measures again on the next.
      if (peak > std::bit_cast<float>(0x38D1B717u)) {
        inst.output_choice = 1;
      } else {
        source = kZdlWet;
        inst.output_choice = 0;
      }
    }
    const std::size_t count = std::min<std::size_t>(output.size(), 16);
    if (m.read_cached_words(source, std::span(words).first(count))) {
      words_to_samples(std::span(words).first(count), output.first(count), fmt);
      return std::move(*call);
    }
    for (std::size_t i = 0; i < count; ++i) {
      auto v = read(source + 4 * std::uint32_t(i));
      if (!v) return std::unexpected(v.error());
      output[i] = *v;
    }
  }
  return std::move(*call);
}

EngineResult<CallOutcome> process_frames(EffectInstance& inst, std::span<const float, 16> input,
                                         std::span<float, 16> output) {
  if (!inst.block_buffer) return render_block(inst, input, output);
  BlockBuffer& b = *inst.block_buffer;
  const std::uint64_t n = b.block_frames;
  // A full buffer here means the last render failed: that block is dropped and a new one starts,
  // so the lane never writes past the 2N values.
  if (b.fill >= n) b.fill = 0;
  std::copy_n(input.begin(), kLaneFrames, b.input.begin() + std::ptrdiff_t(b.fill));
  // The channels lie one after the other: with N = 16 the first lane fills 0..7 and 16..23, the
  // second 8..15 and 24..31.
  std::copy_n(input.begin() + kLaneFrames, kLaneFrames, b.input.begin() + std::ptrdiff_t(n + b.fill));
  b.fill += kLaneFrames;

  // Gives out the next lane of the last rendered block, or silence when it is used up. With N = 16
  // the first call returns silence, the second renders and returns frames 0..7, and the third
  // returns 8..15.
  const auto hand_out = [&] {
    if (b.read_pos < n) {
      std::copy_n(b.output.begin() + std::ptrdiff_t(b.read_pos), kLaneFrames, output.begin());
      std::copy_n(b.output.begin() + std::ptrdiff_t(n + b.read_pos), kLaneFrames, output.begin() + kLaneFrames);
      b.read_pos += kLaneFrames;
    } else {
      std::fill(output.begin(), output.end(), 0.0f);
    }
  };
  if (b.fill < n) {
    hand_out();
    return CallOutcome{};
  }
  auto r = render_block(inst, b.input, b.output);
  // OUTPUT stays unwritten and fill stays at N, which is how the next call recognises the failed
  // block.
  if (!r) return r;
  b.fill = 0;
  // Must be rewound before hand_out, which would otherwise find the block used up and return
  // silence.
  b.read_pos = 0;
  hand_out();
  return r;
}

EngineResult<void> reset_instance(EffectInstance& inst) {
  if (inst.block_buffer) {
    BlockBuffer& b = *inst.block_buffer;
    std::fill(b.input.begin(), b.input.end(), 0.0f);
    std::fill(b.output.begin(), b.output.end(), 0.0f);
    b.fill = 0;
    // Marks the output as used up, so silence is returned until a new block has been rendered.
    b.read_pos = b.block_frames;
  }
  // A clone is taken so that the stored copy stays unchanged for later resets. This has to precede
  // init, whose writes it would otherwise discard. Anything the knob handlers had stored in guest
  // memory is gone too, and they are not run again here.
  if (inst.loaded_memory) inst.engine.memory = cpu::clone_memory(*inst.loaded_memory);
  if (auto r = init_instance(inst); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace quimbo::emu
