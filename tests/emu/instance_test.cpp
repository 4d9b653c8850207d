// Effect instances over real modules: the runtime context, the state-callback queue with its
// undo, the knob-handler run, lanes and blocks, the ZDL output choice, sample conversion and
// reset. Where a behaviour needs module code that no real module holds on demand (a routine
// that returns at once, one that writes the accumulator, one that never returns), the tests place
// the words of tests/fixtures/instance/routines.s (assembled by its build.sh) in the arena.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "emu/effect/effect_loader.hpp"
#include "emu/effect/instance.hpp"
#include "emu/effect/offline_render.hpp"
#include "emu/image/library_path.hpp"
#include "module_builder.hpp"
#include "shared_data.hpp"

namespace {

namespace qe = quimbo::emu;
namespace fs = std::filesystem;
using quimbo::test::fixtures_dir;

// Words of routines.lst, placed from kRoutineBase (32-byte aligned, so the fetch packets and the
// branch displacements are those of the listing).
constexpr std::uint32_t kRoutineBase = 0x20100000;
constexpr std::uint32_t kRetNow = kRoutineBase + 0x00;
constexpr std::uint32_t kAccOne = kRoutineBase + 0x08;
constexpr std::uint32_t kSpin = kRoutineBase + 0x24;
constexpr std::uint32_t kStoreSpin = kRoutineBase + 0x2c;
constexpr std::uint32_t kRoutineWords[] = {
    0x000c0362, 0x00008000,                                                  // ret_now
    0x00030028, 0x00100068, 0x0000002a, 0x001fc06a, 0x00000276, 0x000c0362,  // acc_one
    0x00008000,                                                              //
    0x00000090, 0x00008000,                                                  // spin
    0x00030028, 0x00100068, 0x0000002a, 0x001fc06a, 0x00000276,              // store_spin
    0x00000010, 0x00008000,                                                  // its loop
};

struct Loaded {
  std::vector<unsigned char> bytes;
  std::optional<qe::EngineResult<qe::LibraryImage>> library;
};

Loaded read_module(const fs::path& p) {
  Loaded l{quimbo::test::read_file(p), std::nullopt};
  if (const auto lib = qe::common_library_for(p)) l.library = qe::load_library_image(quimbo::test::read_file(*lib));
  return l;
}

const qe::LibraryImage* library_of(const Loaded& l) { return l.library && *l.library ? &**l.library : nullptr; }

qe::EffectInstance bare_instance(const fs::path& module) {
  const Loaded l = read_module(module);
  auto built = qe::build_instance(l.bytes, library_of(l));
  EXPECT_TRUE(built.has_value()) << module;
  qe::EffectInstance inst = std::move(built->instance);
  EXPECT_TRUE(inst.engine.memory.write_words(kRoutineBase, kRoutineWords).has_value());
  return inst;
}

std::uint32_t word(const qe::EffectInstance& inst, std::uint32_t a) { return inst.engine.memory.read_u32(a).value(); }

fs::path zdl(const char* name) { return fixtures_dir() / "zdl" / name; }
fs::path zd2(const char* name) { return fixtures_dir() / "zd2" / "G3n" / name; }

TEST(RuntimeContext, DataBlockArenaAndParameterHeader) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  // An amplifier with a cabinet block: the block lands at 0x200002F8 with the fixed coefficient
  // words over it, the arena descriptor shrinks, and 1/param_max goes into the header.
  qe::EffectInstance amp = bare_instance(zdl("BG_DRV.ZDL"));
  ASSERT_TRUE(amp.audio_label.starts_with("Fx_AMP_")) << amp.audio_label;
  ASSERT_TRUE(amp.data_block.has_value());
  ASSERT_GE(amp.data_block->size(), 220u);
  amp.param_max = 0.5f;
  amp.knob_word_count = 2;
  amp.knob_words[0] = 0x42C80000;
  amp.knob_words[1] = 7;
  ASSERT_TRUE(qe::write_runtime_context(amp, qe::ContextMode::Full).has_value());
  const auto& b = *amp.data_block;
  const auto le = [&](std::size_t i) { return b[i] | b[i + 1] << 8 | b[i + 2] << 16 | std::uint32_t(b[i + 3]) << 24; };
  EXPECT_EQ(word(amp, 0x200002F8), le(0));
  EXPECT_EQ(word(amp, 0x20000308), 0x3F800000u);
  EXPECT_EQ(word(amp, 0x200003C0), 0x3F85C1EAu);
  EXPECT_EQ(word(amp, 0x200003D0), 0xBF6268BFu);
  EXPECT_EQ(word(amp, 0x200002FC), le(4));
  EXPECT_EQ(word(amp, 0x20000C00), 0xC0100000u);
  EXPECT_EQ(word(amp, 0x20000C04), 0xC01AC440u);
  EXPECT_EQ(word(amp, 0x20000C08), 705600u);
  EXPECT_EQ(word(amp, 0x20000110), 0x40000000u);  // 1 / 0.5
  EXPECT_EQ(word(amp, 0x20000114), 0x42C80000u);
  EXPECT_EQ(word(amp, 0x20000A04), 7u);
  EXPECT_EQ(amp.engine.knobs.knob_count, 2u);
  EXPECT_EQ(amp.context_dirty, 0);
  EXPECT_EQ(word(amp, 0x20000000), 0u);           // zdl_ctx0
  EXPECT_EQ(word(amp, 0x20000004), 0x20000100u);  // zdl_params
  EXPECT_EQ(word(amp, 0x20000B04), 0x20000100u);

  // A Knobs write leaves the header and the block alone but restores the pointers and stubs.
  ASSERT_TRUE(amp.engine.memory.write_u32(0x20000110, 0x1234).has_value());
  ASSERT_TRUE(amp.engine.memory.write_u32(0x20000004, 0).has_value());
  ASSERT_TRUE(amp.engine.memory.write_u32(0x20000B00 + 4 * 31, 0).has_value());
  amp.context_dirty = 1;
  ASSERT_TRUE(qe::write_runtime_context(amp, qe::ContextMode::Knobs).has_value());
  EXPECT_EQ(word(amp, 0x20000110), 0x1234u);
  EXPECT_EQ(word(amp, 0x20000004), 0x20000100u);
  EXPECT_EQ(word(amp, 0x20000B00 + 4 * 31), qe::host_call_address(amp.engine.host_calls, "callback_state31").value());
  EXPECT_EQ(amp.context_dirty, 1);

  // Without a block nothing is written between 0x200002F8 and 0x200004FF.
  qe::EffectInstance plain = bare_instance(zdl("BG_DRV.ZDL"));
  plain.data_block.reset();
  ASSERT_TRUE(qe::write_runtime_context(plain, qe::ContextMode::Full).has_value());
  for (std::uint32_t a = 0x200002F8; a < 0x20000500; a += 4) ASSERT_EQ(word(plain, a), 0u) << std::hex << a;
  EXPECT_EQ(word(plain, 0x20000C04), 0xC0200000u);
  EXPECT_EQ(word(plain, 0x20000C08), 0x100000u);
}

TEST(RuntimeContext, Zd2FillServicesAndStateIndex) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  qe::EffectInstance inst = bare_instance(zd2("DELAY.ZD2"));
  ASSERT_TRUE(qe::write_runtime_context(inst, qe::ContextMode::Full).has_value());
  EXPECT_EQ(word(inst, 0x20000B00), 0u);  // zd2_state_index over the stub of callback_state0
  EXPECT_EQ(word(inst, 0x20000004), 0x20020000u);
  EXPECT_EQ(word(inst, 0x20000008), 0xFEED0000u + 1024 * 2);  // zd2_data_0x8 is never written
  EXPECT_EQ(word(inst, 0x2000003C), 0xFEED0000u + 1024 * 15);  // an empty service slot
  EXPECT_EQ(word(inst, 0x20030008), 0x37AEC287u);
  EXPECT_EQ(word(inst, 0x2003018C), 0x20030058u);
  // A bound service slot holds its stub.
  if (const auto stub = qe::host_call_address(inst.engine.host_calls, "zd2_svc_0xac")) {
    EXPECT_EQ(word(inst, 0x200000AC), *stub);
  }
}

TEST(StateCallbacks, FiveAtMostAndFailedOnesUndone) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  qe::EffectInstance inst = bare_instance(zdl("BOOSTER.ZDL"));
  auto& m = inst.engine.memory;
  inst.cycle_budget = 200;
  // Queue: a store that then loops (undone), a plain return, a store that returns (kept), and
  // two more returns; the count says 9, so entries 5..8 stay queued words that are not run.
  const std::uint32_t queue[] = {9, kStoreSpin, kRetNow, kAccOne, kRetNow, kRetNow, 0x77, 0x88};
  ASSERT_TRUE(m.write_words(qe::kStateList, queue).has_value());
  ASSERT_TRUE(m.write_u32(qe::kZdlAcc, 0x11111111).has_value());
  const qe::StateCallbackRun run = qe::run_state_callbacks(inst);
  EXPECT_EQ(run.run, 5u);
  EXPECT_EQ(run.rolled_back, 1u);
  EXPECT_EQ(word(inst, qe::kStateList), 0u);
  for (std::uint32_t j = 0; j < 5; ++j) EXPECT_EQ(word(inst, qe::kStateList + 4 + 4 * j), 0u);
  EXPECT_EQ(word(inst, qe::kStateList + 24), 0x77u);
  // The looping store was undone before acc_one ran; acc_one's store stays.
  EXPECT_EQ(word(inst, qe::kZdlAcc), 0x3F800000u);

  // The undone callback alone leaves memory exactly as before.
  const std::uint32_t one[] = {1, kStoreSpin};
  ASSERT_TRUE(m.write_words(qe::kStateList, one).has_value());
  ASSERT_TRUE(m.write_u32(qe::kZdlAcc, 0x22222222).has_value());
  EXPECT_EQ(qe::run_state_callbacks(inst).rolled_back, 1u);
  EXPECT_EQ(word(inst, qe::kZdlAcc), 0x22222222u);
}

// The knob read of knob 0 answers the on/off state as 1 or 0. VOICE_WH's on/off state routine
// indexes its two-entry off/on table with it: the read must stay inside the module, switched on
// or off (an address as the answer read 0x3250, past the 0x1060-byte image).
TEST(KnobHandlers, OnOffStateReadsAsOneOrZero) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  const Loaded l = read_module(zd2("VOICE_WH.ZD2"));
  for (const bool on : {true, false}) {
    qe::OpenOptions opt;
    opt.switch_on = on;
    auto fx = qe::open_effect_instance(l.bytes, library_of(l), opt);
    ASSERT_TRUE(fx.has_value()) << on;
    const auto* log = fx->instance.engine.memory.probes();
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->probe_counts.empty()) << on << ": first at 0x" << std::hex << log->probe_counts.begin()->first.first;
  }
  // MUTESW's on/off handler compares the state with exactly 1: switched on, it mutes.
  const Loaded mute = read_module(zd2("MUTESW.ZD2"));
  auto fx = qe::open_effect_instance(mute.bytes, library_of(mute), {});
  ASSERT_TRUE(fx.has_value());
  std::vector<float> out;
  const qe::RenderStats st = qe::render_signal(fx->instance, qe::make_signal({qe::SignalKind::TwoTone, 0.05}), out);
  EXPECT_EQ(st.errors, 0u);
  EXPECT_EQ(st.peak[0], 0.0f);
  EXPECT_EQ(st.peak[1], 0.0f);
}

TEST(KnobHandlers, EveryHandlerOnceInAddressOrderFailuresRecordedScaleRepaired) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  qe::EffectInstance inst = bare_instance(zdl("DELAY.ZDL"));
  const auto table = qe::locate_dll_table(inst.engine.image);
  ASSERT_TRUE(table.has_value());
  inst.cycle_budget = 3;  // every handler runs out of budget
  inst.param_max = 2.0f;
  ASSERT_TRUE(qe::write_runtime_context(inst, qe::ContextMode::Full).has_value());
  ASSERT_TRUE(inst.engine.memory.write_u32(0x20000100, 0).has_value());
  ASSERT_TRUE(inst.engine.memory.write_u32(0x20000110, 0).has_value());
  inst.context_dirty = 1;
  ASSERT_TRUE(qe::run_knob_handlers(inst).has_value());
  EXPECT_EQ(inst.context_dirty, 0);
  EXPECT_EQ(inst.failures.size(), inst.handlers_run);
  EXPECT_GE(inst.handlers_run, 2u);
  for (const qe::HandlerFailure& f : inst.failures) EXPECT_EQ(f.error, "execution budget exhausted after 3 cycles");
  // Distinct addresses only, ascending (labels end in the address unless a symbol names them).
  std::set<std::uint32_t> distinct;
  const qe::DllEntryPoints entry = qe::dll_entry_points(inst.engine.image);
  if (entry.onf != 0) distinct.insert(entry.onf);
  for (const auto& k : table->knobs) {
    if (k.word28 != 0 && k.word28 != entry.audio) distinct.insert(k.word28);
  }
  EXPECT_EQ(inst.handlers_run, distinct.size());
  EXPECT_EQ(word(inst, 0x20000100), 0x3F800000u);
  EXPECT_EQ(word(inst, 0x20000110), 0x3F000000u);  // 1 / 2.0
}

// A module of our own with an audio routine that returns at once and no descriptor table.
TEST(KnobHandlers, WithoutATableCallbacksStillRunAndScaleWordsAreRepaired) {
  quimbo::test::TestModule m;
  m.code.assign(64, 0);
  quimbo::test::put_insn(m.code, 0, 0x000c0362);  // b .s2 b3
  quimbo::test::put_insn(m.code, 4, 0x00008000);  // nop 5
  m.symbol("Fx_FLT_Plain", 0, 1, 8);
  const std::vector<std::uint8_t> file = quimbo::test::zdl_file(m.elf());
  auto built = qe::build_instance(file, nullptr);
  ASSERT_TRUE(built.has_value()) << built.error().text();
  qe::EffectInstance& inst = built->instance;
  ASSERT_FALSE(built->table.has_value());
  ASSERT_TRUE(inst.engine.memory.write_words(kRoutineBase, kRoutineWords).has_value());

  const auto onf = qe::dispatch_onf(inst, 0);
  ASSERT_FALSE(onf.has_value());
  EXPECT_EQ(onf.error().text(), "elf: no dll descriptor table: no `_onf` to dispatch");
  EXPECT_EQ(inst.engine.knobs.onf, 1);

  ASSERT_TRUE(qe::write_runtime_context(inst, qe::ContextMode::Full).has_value());
  ASSERT_TRUE(inst.engine.memory.write_u32(0x20000110, 0).has_value());
  const std::uint32_t queue[] = {1, kAccOne};
  ASSERT_TRUE(inst.engine.memory.write_words(qe::kStateList, queue).has_value());
  ASSERT_TRUE(qe::run_knob_handlers(inst).has_value());
  EXPECT_EQ(inst.handlers_run, 0u);
  EXPECT_EQ(inst.callbacks_run, 1u);
  EXPECT_EQ(word(inst, qe::kZdlAcc), 0x3F800000u);
  EXPECT_EQ(word(inst, 0x20000110), 0x3F800000u);  // 1 / 1.0 again
}

TEST(AudioBlocks, Zd2LanesLagByEightFrames) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  qe::EffectInstance inst = bare_instance(zd2("DELAY.ZD2"));
  ASSERT_TRUE(inst.block_buffer.has_value());
  inst.audio_entry = kRetNow;  // the audio area keeps the input: the block comes back as it went in
  std::array<float, 16> in{}, out{};
  const auto lane = [&](int k) {
    for (int i = 0; i < 8; ++i) {
      in[i] = float(100 * k + i);
      in[8 + i] = -float(100 * k + i);
    }
    return qe::process_frames(inst, in, out);
  };
  auto r0 = lane(0);
  ASSERT_TRUE(r0.has_value());
  EXPECT_EQ(r0->census.cycles, 0u);  // nothing rendered
  for (float v : out) EXPECT_EQ(v, 0.0f);
  for (int k = 1; k < 6; ++k) {
    auto r = lane(k);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->census.cycles != 0, k % 2 == 1) << k;
    for (int i = 0; i < 8; ++i) {  // lane k gives lane k - 1
      EXPECT_EQ(out[i], float(100 * (k - 1) + i)) << k;
      EXPECT_EQ(out[8 + i], -float(100 * (k - 1) + i)) << k;
    }
  }
  inst.init_entry.reset();  // the reset here is about the buffer
  ASSERT_TRUE(qe::reset_instance(inst).has_value());
  ASSERT_TRUE(inst.engine.memory.write_words(kRoutineBase, kRoutineWords).has_value());
  ASSERT_TRUE(lane(7).has_value());
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(AudioBlocks, FailedBufferedRenderStaysInsideTheBuffer) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  qe::EffectInstance inst = bare_instance(zd2("DELAY.ZD2"));
  inst.audio_entry = kSpin;
  inst.cycle_budget = 100;
  std::array<float, 16> in{}, out{};
  in.fill(0.25f);
  ASSERT_TRUE(qe::process_frames(inst, in, out).has_value());
  out.fill(9.0f);
  const auto failed = qe::process_frames(inst, in, out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), qe::EngineError::Kind::Budget);
  EXPECT_EQ(inst.block_buffer->fill, 16u);
  for (float v : out) EXPECT_EQ(v, 9.0f);  // the lane's output is not written
  // The next lanes start a new block: the buffer keeps its 2N values and the render comes back.
  inst.audio_entry = kRetNow;
  in.fill(0.5f);
  EXPECT_TRUE(qe::process_frames(inst, in, out).has_value());
  EXPECT_EQ(inst.block_buffer->fill, 8u);
  EXPECT_EQ(inst.block_buffer->input.size(), 32u);
  EXPECT_TRUE(qe::process_frames(inst, in, out).has_value());
  EXPECT_EQ(inst.block_buffer->fill, 0u);
  for (float v : out) EXPECT_EQ(v, 0.5f);
}

TEST(AudioBlocks, ZdlOutputSourceChoice) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  qe::EffectInstance inst = bare_instance(zdl("BOOSTER.ZDL"));
  ASSERT_FALSE(inst.block_buffer.has_value());
  std::array<float, 16> in{}, out{};
  for (int i = 0; i < 16; ++i) in[i] = 0.01f * float(i + 1);

  // Without the probe the accumulator is the output: cleared before the call.
  inst.audio_entry = kRetNow;
  ASSERT_TRUE(qe::process_frames(inst, in, out).has_value());
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(word(inst, qe::kZdlDry + 4), std::bit_cast<std::uint32_t>(in[1]));
  EXPECT_EQ(word(inst, qe::kZdlShuttleHi + 28), std::bit_cast<std::uint32_t>(in[7]));

  // With the probe, a quiet accumulator gives the wet area (the input) and stays undecided.
  inst.output_probe = 1;
  ASSERT_TRUE(qe::process_frames(inst, in, out).has_value());
  EXPECT_EQ(out, in);
  EXPECT_EQ(inst.output_choice, 0);

  // The first block with a sample above 0.0001 in the accumulator decides for good, and a
  // reset keeps the choice.
  inst.audio_entry = kAccOne;
  ASSERT_TRUE(qe::process_frames(inst, in, out).has_value());
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(inst.output_choice, 1);
  inst.audio_entry = kRetNow;
  inst.init_entry.reset();
  ASSERT_TRUE(qe::reset_instance(inst).has_value());
  ASSERT_TRUE(inst.engine.memory.write_words(kRoutineBase, kRoutineWords).has_value());  // reset took them
  ASSERT_TRUE(qe::process_frames(inst, in, out).has_value());
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(inst.output_choice, 1);
}

TEST(AudioBlocks, RoutineOverwrittenInLiveMemoryIsRestored) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  qe::EffectInstance inst = bare_instance(zdl("BOOSTER.ZDL"));
  const std::uint32_t entry = inst.audio_entry;
  const std::uint32_t first = word(inst, entry), second = word(inst, entry + 4);
  ASSERT_TRUE(inst.engine.memory.write_u32(entry, 0xDEADBEEF).has_value());
  ASSERT_TRUE(inst.engine.memory.write_u32(entry + 4, 0xDEADBEEF).has_value());
  std::array<float, 16> in{}, out{};
  (void)qe::process_frames(inst, in, out);
  EXPECT_EQ(word(inst, entry), first);
  EXPECT_EQ(word(inst, entry + 4), second);
}

TEST(Samples, Q31ConversionBothWays) {
  struct Case {
    float in;
    std::uint32_t word;
  };
  const Case cases[] = {{1.0f, 0x7FFFFFFF}, {-1.0f, 0x80000000}, {0.5f, 0x40000000}, {NAN, 0},
                        {2.0f, 0x7FFFFFFF}, {-3.0f, 0x80000000}, {0.0f, 0}};
  for (const Case& c : cases) EXPECT_EQ(qe::sample_to_word(c.in, qe::SampleFormat::Q31), c.word) << c.in;
  EXPECT_EQ(qe::word_to_sample(0x40000000, qe::SampleFormat::Q31), 0.5f);
  EXPECT_EQ(qe::word_to_sample(0x80000000, qe::SampleFormat::Q31), -1.0f);
  EXPECT_EQ(qe::sample_to_word(-0.25f, qe::SampleFormat::IeeeF32), 0xBE800000u);
}

// After reset (and the knob and switch-on runs that follow a load), the same input gives the
// same output bit for bit as a freshly opened instance.
TEST(Reset, OutputEqualsAFreshInstance) {
  QUIMBO_REQUIRE_PATH(fixtures_dir());
  const fs::path modules[] = {zdl("BOOSTER.ZDL"), zdl("DELAY.ZDL"), zdl("COMP.ZDL"), zdl("PHASER.ZDL"),
                              zdl("HALL.ZDL"),    zd2("DELAY.ZD2"), zd2("TREMOLO.ZD2")};
  const std::vector<float> signal = qe::make_signal({qe::SignalKind::TwoTone, 0.03});
  const std::vector<float> other = qe::make_signal({qe::SignalKind::Impulse, 0.02});
  for (const fs::path& p : modules) {
    if (!fs::exists(p)) {
      ADD_FAILURE() << "missing " << p;
      continue;
    }
    const Loaded l = read_module(p);
    auto fx = qe::open_effect_instance(l.bytes, library_of(l), {});
    ASSERT_TRUE(fx.has_value()) << p;
    const bool muted = fx->status == qe::EffectStatus::Muted;
    std::vector<float> fresh, again, scratch;
    qe::render_signal(fx->instance, signal, fresh, muted);
    qe::render_signal(fx->instance, other, scratch, muted);
    // A muted effect's init ran out of its budget at load; it does so again at reset.
    const auto reset = qe::reset_instance(fx->instance);
    ASSERT_EQ(reset.has_value(), fx->init_completed) << p;
    if (!muted) {
      (void)qe::run_knob_handlers(fx->instance);
      (void)qe::dispatch_onf(fx->instance, 1);
    }
    qe::render_signal(fx->instance, signal, again, muted);
    ASSERT_EQ(fresh.size(), again.size());
    std::size_t differ = 0, first = fresh.size();
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (std::bit_cast<std::uint32_t>(fresh[i]) != std::bit_cast<std::uint32_t>(again[i])) {
        ++differ;
        first = std::min(first, i);
      }
    }
    EXPECT_EQ(differ, 0u) << p << " (" << (muted ? "muted" : "live") << "), first at sample " << first
                          << ": " << (first < fresh.size() ? fresh[first] : 0) << " then "
                          << (first < fresh.size() ? again[first] : 0) << ", output choice "
                          << int(fx->instance.output_choice);
  }
}

}  // namespace
