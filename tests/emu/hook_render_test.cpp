// Effects rendered with a translation hook give the interpreter's output bit for bit, and the
// audio calls' set-up of the hook: no hook unless asked for, the environment installed at the
// first audio call, the bound services taken from the host-call table, and a new compiler only
// when they change (by name, address, calling form or routine), made under the retry policy.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/effect/effect_loader.hpp"
#include "emu/effect/offline_render.hpp"
#include "emu/firmware/fw_world.hpp"
#include "emu/harness/audio_translation.hpp"
#include "emu/image/library_path.hpp"
#include "emu/levers.hpp"
#include "emu/translate_hook/attach.hpp"
#include "emu/translate_hook/hook.hpp"
#include "translate/jit/hook_jit.hpp"
#include "translate/run/memraw.hpp"
#include "shared_data.hpp"

namespace quimbo::emu {
namespace {

namespace fs = std::filesystem;

struct Rendered {
  std::vector<float> samples;
  uint64_t cycles = 0;
  HookFigures figures;
};

// The hook's entries that deopted so often that they are translated without the float deopt
// exit; set by `render` when it translates.
std::size_t g_no_deopt_entries = 0;

// `hot_cycles` set: the hook's hot tier starts at that count and compiles at the boundary that
// finds an entry hot, so the hot code runs from there on.
Rendered render(const fs::path& file, bool jit, double seconds, std::size_t nan_every = 0, bool baked = false,
                std::optional<uint64_t> hot_cycles = std::nullopt) {
  Rendered out;
  const std::vector<unsigned char> bytes = quimbo::test::read_file(file);
  std::optional<LibraryImage> library;
  if (const auto lib = common_library_for(file)) {
    auto l = load_library_image(quimbo::test::read_file(*lib));
    EXPECT_TRUE(l.has_value()) << *lib;
    if (l) library = std::move(*l);
  }
  auto fx = open_effect_instance(bytes, library ? &*library : nullptr, OpenOptions{});
  EXPECT_TRUE(fx.has_value()) << file;
  if (!fx) return out;
  if (jit) install_translate_hook(fx->instance.engine);
  if (jit && hot_cycles) {
    HookSettings settings = HookSettings::from(levers());
    settings.hot_cycles = *hot_cycles;
    settings.defer_hot_compiles = false;
    fx->instance.engine.hook = new_translate_hook(settings, false, default_jit_factory());
  }
  if (jit && baked)
    fx->instance.engine.hook->jit_factory = [](std::vector<translate::ExtraSymbol> extras) {
      auto made = translate::create_hook_jit(std::move(extras));
      if (made) (*made)->float_deopt_exit = true;
      return made;
    };
  std::vector<float> input = make_signal({SignalKind::TwoTone, seconds});
  if (nan_every != 0)
    for (std::size_t k = nan_every / 2; k < input.size(); k += nan_every) input[k] = std::numeric_limits<float>::quiet_NaN();
  const RenderStats st = render_signal(fx->instance, input, out.samples, fx->status == EffectStatus::Muted);
  if (jit && fx->instance.engine.hook) g_no_deopt_entries = fx->instance.engine.hook->no_nan_deopt_pcs.size();
  out.cycles = st.cycles;
  out.figures = hook_figures(fx->instance.engine);
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Real effects rendered translated give the interpreter's output: the fast tier's code (with the
// default hot count, which a quarter second does not reach in most units), and the hot tier's
// optimised code (a hot count of 2000 cycles, so that almost every run is hot code) on
// compressors, a chorus and reverbs of both module families.
TEST(HookRender, TranslatedRenderEqualsTheInterpreter) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const fs::path dir = quimbo::test::fixtures_dir();
  struct Tier {
    std::vector<const char*> modules;
    std::optional<uint64_t> hot_cycles;
  };
  std::vector<Tier> tiers = {
      {{"zdl/BOOSTER.ZDL", "zdl/160_COMP.ZDL", "zdl/AIR.ZDL", "zd2/G3n/AIR.ZD2"}, std::nullopt},
      {{"zd2/G3n/HALL.ZD2", "zd2/G3n/COMP.ZD2", "zd2/G3n/CHORUS.ZD2", "zdl/160_COMP.ZDL", "zdl/AIR.ZDL"}, 2000},
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  for (Tier& t : tiers) t.modules.resize(2);
#endif
  for (const Tier& tier : tiers) {
    for (const char* module : tier.modules) {
      SCOPED_TRACE(module);
      SCOPED_TRACE(tier.hot_cycles ? "hot tier" : "fast tier");
      const fs::path m = dir / module;
      const Rendered off = render(m, false, 0.25);
      const Rendered on = render(m, true, 0.25, 0, false, tier.hot_cycles);
      ASSERT_FALSE(off.samples.empty());
      EXPECT_TRUE(same_bits(off.samples, on.samples));
      EXPECT_EQ(off.cycles, on.cycles);
      EXPECT_EQ(off.figures.call_cycles, 0u);  // no hook without translation
      EXPECT_EQ(on.figures.call_cycles, on.cycles);
      EXPECT_LE(on.figures.native_cycles, on.figures.call_cycles);
      if (tier.hot_cycles) {
        EXPECT_GE(on.figures.hot_compiles, 1u);
      }
    }
  }
}

// Translated code finds a region through the direct-memory table's entry for its page, or else
// by testing every spill entry, which costs about twenty instructions an access. The effect
// world's own regions (the stack, the context, the audio buffers and the rate table 64 KiB
// apart, the arena and DDR) each own their page in both module families, once an audio call
// has mapped everything. (A ZDL module's image and the common library's may share one.)
TEST(HookRender, TheEffectWorldsRegionsEachOwnAPageOfTheDirectMemoryTable) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  for (const char* module : {"zd2/G3n/COMP.ZD2", "zdl/160_COMP.ZDL"}) {
    SCOPED_TRACE(module);
    const fs::path file = quimbo::test::fixtures_dir() / module;
    std::optional<LibraryImage> library;
    if (const auto lib = common_library_for(file)) {
      auto l = load_library_image(quimbo::test::read_file(*lib));
      ASSERT_TRUE(l.has_value()) << *lib;
      library = std::move(*l);
    }
    auto fx = open_effect_instance(quimbo::test::read_file(file), library ? &*library : nullptr, OpenOptions{});
    ASSERT_TRUE(fx.has_value());
    std::vector<float> out;
    render_signal(fx->instance, make_signal({SignalKind::TwoTone, 0.01}), out);
    const std::optional<translate::MemrawBake> bake = translate::bake_memraw(fx->instance.engine.memory, nullptr);
    ASSERT_TRUE(bake.has_value());
    for (const uint32_t world : {kStackBase, kContextBase, kAudioBase, kRateBase, kArenaBase, kDdrBase}) {
      const auto in = [&](const std::vector<translate::MemrawRegion>& rs) {
        return std::any_of(rs.begin(), rs.end(), [&](const auto& r) { return r.guest_base == world; });
      };
      EXPECT_TRUE(in(bake->regions)) << std::hex << world;
      EXPECT_FALSE(in(bake->spill)) << "the region at 0x" << std::hex << world << " is a spill entry";
    }
  }
}

// NaNs in the input reach the float arithmetic of translated code. With the float deopt exit (a
// compiler with a memraw bake), a run that meets one leaves by that exit, the hook rolls it back
// and the interpreter computes the span, so the output is the interpreter's bit for bit; an
// entry that deopts again and again is translated without the exit, computing the C674x NaN
// itself. Without a bake no run deopts.
TEST(HookRender, NaNInputsDeoptAndGiveTheInterpretersOutput) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const fs::path dir = quimbo::test::fixtures_dir();
  std::size_t deopting = 0;
  for (const fs::path& m : {dir / "zd2/G3n/COMP.ZD2", dir / "zdl/AIR.ZDL"}) {
    SCOPED_TRACE(m.string());
    const Rendered off = render(m, false, 0.25, 97);
    g_no_deopt_entries = 0;
    const Rendered plain = render(m, true, 0.25, 97);
    EXPECT_EQ(g_no_deopt_entries, 0u);
    const Rendered on = render(m, true, 0.25, 97, true);
    ASSERT_FALSE(off.samples.empty());
    EXPECT_TRUE(same_bits(off.samples, plain.samples));
    EXPECT_TRUE(same_bits(off.samples, on.samples));
    EXPECT_EQ(off.cycles, on.cycles);
    EXPECT_GT(on.figures.native_cycles, 0u);
    std::printf("%s: %zu entries deopted four times\n", m.filename().string().c_str(), g_no_deopt_entries);
    deopting += g_no_deopt_entries;
  }
  EXPECT_GT(deopting, 0u) << "no entry met a NaN natively";
}

// A bare engine with the host calls that translated code may call directly.
Engine engine_with_calls(std::vector<std::string> names) {
  Engine e;
  for (std::size_t i = 0; i < names.size(); ++i)
    e.host_calls.entries.push_back(RtsNative{names[i], nullptr, stub_address(i), false});
  return e;
}

TEST(HookAudioSetUp, NoHookUnlessAsked) {
  Engine e = engine_with_calls({"callback_ctx39_div"});
  prepare_audio_translation(e);
  EXPECT_EQ(e.hook, nullptr);
  EXPECT_TRUE(e.hook_decided);
}

TEST(HookAudioSetUp, EnvironmentAndBindings) {
  Engine e = engine_with_calls({"memcpy", "callback_ctx40", "callback_ctx39_div"});
  e.retargeted = {{"__c6xabi_divi", 0x8000}, {"__c6xabi_divu", 0x8000}, {"__c6xabi_remi", 0x7000}};
  install_translate_hook(e);
  TranslateHook& h = *e.hook;
  prepare_audio_translation(e);
  EXPECT_EQ(h.env.intercepted, (std::set<uint32_t>{0x7000, 0x8000}));  // each address once
  EXPECT_EQ(h.env.intercept_from, 0xFFFFE000u);
  ASSERT_EQ(h.jit_bindings.size(), 2u);  // table order, not host-call order
  EXPECT_EQ(h.jit_bindings[0].symbol, "callback_ctx39_div");
  EXPECT_EQ(h.jit_bindings[0].address, stub_address(2));
  EXPECT_EQ(h.jit_bindings[0].kind, 1);
  EXPECT_EQ(h.jit_bindings[1].symbol, "callback_ctx40");
  EXPECT_EQ(h.jit_bindings[1].kind, 0);
  EXPECT_EQ(h.jit, nullptr);  // the compiler is made at the first boundary

  // With a compiler, the same names at the same addresses keep it; a change makes a new one.
  ASSERT_TRUE(reset_for_new_memory(h, 0, 1));
  const translate::Jit* first = h.jit.get();
  ASSERT_NE(first, nullptr);
  ++e.host_calls.version;
  prepare_audio_translation(e);
  EXPECT_EQ(h.jit.get(), first);
  e.host_calls.entries.pop_back();
  ++e.host_calls.version;
  prepare_audio_translation(e);
  ASSERT_EQ(h.jit_bindings.size(), 1u);
  EXPECT_EQ(h.jit_bindings[0].symbol, "callback_ctx40");
  // The old compiler is gone; the next boundary sees the memory as new and makes another,
  // without counting a reset.
  EXPECT_EQ(h.jit, nullptr);
  EXPECT_TRUE(memory_changed(h, 0, 1));
  ASSERT_TRUE(reset_for_new_memory(h, 0, 1));
  EXPECT_NE(h.jit, nullptr);
  EXPECT_EQ(h.memory_resets, 0u);
}

// A firmware world that answers the division keeps the service's name and stub address but
// changes its routine: the compiler bound to the old routine must go. A factory that then fails
// is retried under the retry policy, not at every boundary or audio call.
TEST(HookAudioSetUp, ARoutedServiceReplacesTheCompilerUnderTheRetryPolicy) {
  Engine e = engine_with_calls({"callback_ctx39_div"});
  install_translate_hook(e);
  TranslateHook& h = *e.hook;
  prepare_audio_translation(e);
  ASSERT_EQ(h.jit_bindings.size(), 1u);
  const JitBinding plain = h.jit_bindings[0];
  ASSERT_TRUE(reset_for_new_memory(h, 0, 1));
  ASSERT_NE(h.jit, nullptr);

  int made = 0;
  h.jit_factory = [&made](std::vector<translate::ExtraSymbol>)
      -> std::expected<std::unique_ptr<translate::Jit>, std::string> {
    ++made;
    return std::unexpected(std::string("no compiler here"));
  };
  e.fw_world = std::make_shared<FwWorld>();
  e.divide_route = [](uint32_t, uint32_t) -> std::optional<uint32_t> { return 0; };
  prepare_audio_translation(e);
  ASSERT_EQ(h.jit_bindings.size(), 1u);
  EXPECT_EQ(h.jit_bindings[0].symbol, plain.symbol);
  EXPECT_EQ(h.jit_bindings[0].address, plain.address);
  EXPECT_NE(h.jit_bindings[0].handler, plain.handler);
  EXPECT_EQ(h.jit, nullptr);

  // Boundaries and audio calls: one attempt, then the policy's wait.
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(reset_for_new_memory(h, 0, 1));
    prepare_audio_translation(e);
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(h.jit, nullptr);
  EXPECT_FALSE(h.retired);
}

}  // namespace
}  // namespace quimbo::emu
