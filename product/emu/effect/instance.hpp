// Effect instances: one engine tied to one effect's runtime state, and everything that calls
// into the effect once it is loaded. The runtime context (knob words, parameter header, data
// block, service pointers, callback table) is written into the context area before calls; init,
// the on/off handler with the state callbacks it queues, the knob edit handlers, and audio
// blocks (8-frame lanes gathered into the flavour's block size) all run here.
//
// Every call runs on the thread that holds the instance; nothing here takes a lock, and the
// audio path (process_frames, render_block) allocates nothing once the instance is built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emu/engine/engine.hpp"
#include "emu/error.hpp"
#include "emu/harness/harness.hpp"
#include "emu/image/entry.hpp"
#include "emu/services/services.hpp"
#include "formats/zdl.hpp"

namespace quimbo::emu {

enum class SampleFormat : std::uint8_t { IeeeF32 = 0, Q31 = 1 };
enum class ContextMode : std::uint8_t { Knobs = 0, Full = 1 };

inline constexpr std::size_t kMaxKnobWords = 32;
inline constexpr std::size_t kLaneFrames = 8;

// Context addresses the instance writes or reads.
inline constexpr std::uint32_t kParamsBase = 0x20000100;
inline constexpr std::uint32_t kKnobWords = 0x20000A00;
inline constexpr std::uint32_t kStateList = 0x20000A40;  // count, then up to 5 routine addresses
inline constexpr std::uint32_t kStateHeader = 0x20000D00;
inline constexpr std::uint32_t kArenaDescriptor = 0x20000C00;
inline constexpr std::uint32_t kZdlDry = 0x20000500;
inline constexpr std::uint32_t kZdlWet = 0x20000580;
inline constexpr std::uint32_t kZdlAcc = 0x20000600;
inline constexpr std::uint32_t kZdlShuttleHi = 0x20000920;
inline constexpr std::uint32_t kZd2Left = 0x20020000;
inline constexpr std::uint32_t kZd2Right = 0x20020040;
inline constexpr std::uint32_t kZd2LeftCopy = 0x20030140;
inline constexpr std::uint32_t kZd2RightCopy = 0x20030100;

struct InheritedStateWord {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};

// Gathers 8-frame lanes into blocks of N frames (planar: N left, then N right). The output lags
// the input by N - 8 frames.
struct BlockBuffer {
  std::vector<float> input;
  std::vector<float> output;
  std::uint64_t block_frames = 0;
  std::uint64_t fill = 0;
  std::uint64_t read_pos = 0;
  explicit BlockBuffer(std::uint64_t n) : input(2 * n, 0.0f), output(2 * n, 0.0f), block_frames(n), read_pos(n) {}
};

struct HandlerFailure {
  std::string label;
  std::string error;
  friend bool operator==(const HandlerFailure&, const HandlerFailure&) = default;
};

struct EffectInstance {
  Engine engine;
  std::string audio_label{};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> absolute_words{};
  std::vector<InheritedStateWord> inherited_state{};
  std::optional<float> profile_param_max{};
  SampleFormat sample_format = SampleFormat::IeeeF32;
  std::vector<HandlerFailure> failures{};
  std::uint64_t handlers_run = 0;
  std::uint64_t callbacks_run = 0;
  std::uint64_t callbacks_rolled_back = 0;
  std::optional<std::vector<std::uint8_t>> data_block{};
  std::optional<std::vector<std::uint8_t>> cabinet_bytes{};
  std::optional<std::uint32_t> init_entry{};
  const FlavourLayout* layout = nullptr;
  std::vector<std::uint32_t> audio_args{};
  std::vector<std::uint32_t> handler_args{};
  std::array<std::uint32_t, kMaxKnobWords> knob_words{};
  std::uint64_t knob_word_count = 0;
  float param_max = 1.0f;
  std::uint64_t cycle_budget = kHandlerBudget;
  std::uint32_t audio_entry = 0;
  std::uint8_t context_dirty = 1;
  std::uint8_t output_probe = 0;
  std::uint8_t output_choice = 2;  // 2 undecided, 1 accumulator for good, 0 wet area for now
  std::uint8_t lenient = 1;
  // The call kind of the audio routine: Audio, or Record where a tool or test wants the
  // per-cycle records of each audio call (the engine's call log then holds the last call's).
  CallKind audio_call = CallKind::Audio;
  std::optional<BlockBuffer> block_buffer{};
  // The guest memory as loaded, before init: a reset starts from it again, so that delay lines
  // and filter states of the audio that ran before do not leak into the output after a reset.
  // Absent when the instance was made without it (the reset then only runs init again).
  std::shared_ptr<const cpu::MemoryMap> loaded_memory{};
};

// A fresh instance of ENGINE (its world mapped, services bound, stub window mapped) for the
// module's audio entry AUDIO: layout, argument words and block buffer by FLAVOUR; default
// budget, param_max 1.0, no knob words, context dirty, lenient.
EffectInstance make_instance(Engine engine, Flavour flavour, const EntryPoint& audio,
                             std::optional<std::uint32_t> init_entry);

// The data-block offset d: 504 for amplifier modules ("Fx_AMP_" audio label), else 612.
std::uint32_t data_block_offset(const EffectInstance& instance);

// The chunk when it is tagged "BCAB", else none; a chunk's payload.
std::optional<formats::CabinetChunk> keep_bass_cabinet(const std::optional<formats::CabinetChunk>& chunk);
std::vector<std::uint8_t> cabinet_payload(const formats::CabinetChunk& chunk);

// Writes the runtime context; the first memory fault is the error (earlier writes stay).
EngineResult<void> write_runtime_context(EffectInstance& instance, ContextMode mode);

// Full context, inherited state, absolute words, the init call (when there is an init routine)
// and the cabinet fix-up. The census of the init call, or its error.
EngineResult<cpu::ExecCensus> init_instance(EffectInstance& instance);

// Runs the on/off handler with the on/off services reporting VALUE, then the state callbacks it
// queued.
EngineResult<cpu::ExecCensus> dispatch_onf(EffectInstance& instance, std::uint8_t value);

struct StateCallbackRun {
  cpu::ExecCensus census;
  std::uint64_t run = 0;
  std::uint64_t rolled_back = 0;
};
// Runs (and empties) the queued state callbacks; one that fails or meets an unimplemented
// opcode has its memory effects undone.
StateCallbackRun run_state_callbacks(EffectInstance& instance);

// Writes the knob words, runs every distinct knob edit handler and the on/off handler once in
// ascending address order, then the queued state callbacks, and repairs the scale words.
EngineResult<cpu::ExecCensus> run_knob_handlers(EffectInstance& instance);

// One audio call: INPUT in (ZDL: 8 left, 8 right; ZD2: a left run and a right run of equal
// length), the processed block into OUTPUT (positions the flavour does not produce untouched).
EngineResult<CallOutcome> render_block(EffectInstance& instance, std::span<const float> input,
                                       std::span<float> output);

// One lane: 8 left then 8 right samples in and out. Lanes are gathered into blocks when the
// flavour's block is larger than a lane; then the outcome is empty when no block was rendered.
EngineResult<CallOutcome> process_frames(EffectInstance& instance, std::span<const float, 16> input,
                                         std::span<float, 16> output);

// Clears the block buffer, puts the guest memory back to its state as loaded and runs init
// again; the ZDL output choice is kept.
EngineResult<void> reset_instance(EffectInstance& instance);

// Sample words as the instance's sample format has them.
std::uint32_t sample_to_word(float x, SampleFormat format);
float word_to_sample(std::uint32_t w, SampleFormat format);
// The same over equal-sized spans, the format looked at once (float words are the samples' bits).
void samples_to_words(std::span<const float> samples, std::span<std::uint32_t> words, SampleFormat format);
void words_to_samples(std::span<const std::uint32_t> words, std::span<float> samples, SampleFormat format);

}  // namespace quimbo::emu
