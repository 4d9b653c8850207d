// The hot tier: a translation of level "none" whose runs reach the hook's hot cycle count is
// translated again, once, through the optimiser and the ordinary code generator, and the entry's
// later runs are the new code's, ending in the interpreter's state, whether the hot compile runs
// on the boundary's thread or on its own while the fast code runs on. A second hook on the same
// program finds the hot code under the hot key and compiles nothing again.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "c6x_image.hpp"
#include "cpu/interp/step.hpp"
#include "emu/translate_hook/boundary.hpp"
#include "emu/translate_hook/hook.hpp"
#include "shared_data.hpp"

namespace quimbo::emu {
namespace {

struct Program {
  const char* elf;
  std::vector<uint32_t> deny;  // pcs left to the interpreter, so that the loops run in many runs
  uint64_t budget;             // packets per boundary
};

// The programs' loops: the passes of a SPLOOP entered again and again (walks, parks and cruises
// of its stages), and a counted self-loop whose runs a small budget keeps short.
const Program kPrograms[] = {
    {"loop_passes.elf", {0x100018}, 1000},
    {"self_loop.elf", {}, 6},
};

struct Ran {
  cpu::CpuState end;
  std::vector<TranslationRef> made;  // every translation the run made, in order
};

// Whether `t` is still filed in the hook's maps.
bool filed(const TranslateHook& hook, const InstalledTranslation* t) {
  for (const auto& map : hook.translation_maps)
    for (const auto& [pc, entries] : map)
      for (const MapEntry& m : entries)
        if (m.translation.get() == t) return true;
  return false;
}

// Runs `p` through `hook` (none: interpreted), keeping every translation it made.
Ran run(const Program& p, TranslateHook* hook, bool wait_hot = true) {
  Ran out;
  quimbo::test::C6xRun r;
  EXPECT_TRUE(quimbo::test::load_c6x_image(quimbo::test::repo_fixtures_dir() / "hook" / p.elf, r));
  cpu::CpuState& s = r.state;
  for (uint64_t boundary = 1; s.cycle < 50000; ++boundary) {
    cpu::commit_due_writes(s);
    if (s.pc == cpu::kReturnSentinel) break;
    if (hook) {
      // A compile on its own thread is let run for a few boundaries, then waited for, so that
      // its code takes over before the program ends.
      if (wait_hot && hook->hot_job && boundary % 16 == 0) finish_hot_compile(*hook, true);
      const bool handled = translate_hook_at_boundary(*hook, s, r.mem, p.budget).handled;
      for (const auto& map : hook->translation_maps)
        for (const auto& [pc, entries] : map)
          for (const MapEntry& m : entries)
            if (m.translation && std::find(out.made.begin(), out.made.end(), m.translation) == out.made.end())
              out.made.push_back(m.translation);
      if (handled) continue;
    }
    const bool fault = cpu::step(s, r.mem, {r.census, false}).is_fault();
    EXPECT_FALSE(fault);
    if (fault) break;
  }
  if (wait_hot && hook && hook->hot_job) finish_hot_compile(*hook, true);
  out.end = s;
  return out;
}

TEST(HookHotTier, AHotTranslationIsCompiledOnceAndRunsTheNewCode) {
  for (const bool defer : {false, true})
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.elf);
    SCOPED_TRACE(defer ? "compiled on its own thread" : "compiled at the boundary");
    QUIMBO_REQUIRE_PATH(quimbo::test::repo_fixtures_dir() / "hook" / p.elf);
    const Ran interpreted = run(p, nullptr);
    ASSERT_EQ(interpreted.end.pc, cpu::kReturnSentinel);

    HookSettings settings;
    settings.deny_pcs = p.deny;
    settings.hot_cycles = 40;
    settings.defer_hot_compiles = defer;
    // Through the memory routines when deferred: recipes of their own, so that the first hook
    // compiles hot code again rather than finding the other pass's.
    settings.direct_memory = !defer;
    auto hook = new_translate_hook(settings, false, default_jit_factory());
    const Ran tiered = run(p, hook.get());
    EXPECT_EQ(tiered.end.pc, cpu::kReturnSentinel);
    EXPECT_EQ(tiered.end.cycle, interpreted.end.cycle);
    EXPECT_EQ(tiered.end.regs, interpreted.end.regs);

    uint64_t hot = 0, hot_ran = 0;
    for (const TranslationRef& t : tiered.made) {
      const translate::Translation& tr = t->translation;
      SCOPED_TRACE(tr.entry_pc);
      if (!tr.hot_tier) {
        // A fast translation that ran hot made way for the hot tier's (compiled on its own
        // thread, once a boundary ran it again).
        if (t->hot_cycles >= settings.hot_cycles) {
          EXPECT_TRUE(!filed(*hook, t.get()) || (defer && t->hot_wanted));
          EXPECT_TRUE(hook->hot_pcs.contains(tr.entry_pc));
        }
        continue;
      }
      // Compiled fresh by the hot tier, for an entry that ran hot, and kept: its runs are the
      // hot code's from then on.
      ++hot;
      EXPECT_FALSE(tr.reused);
      EXPECT_TRUE(hook->hot_pcs.contains(tr.entry_pc));
      hot_ran += t->hot_cycles > 0;
    }
    EXPECT_GE(hot_ran, 1u);
    EXPECT_EQ(hook->hot_compiles, hot);  // each once, none compiled again

    // The same program with the hot tier off ends the same; a second hook with it on takes the
    // hot code from the code map under the hot key and compiles none.
    HookSettings fast_only = settings;
    fast_only.hot_cycles = 0;
    auto fast = new_translate_hook(fast_only, false, default_jit_factory());
    const Ran fast_run = run(p, fast.get());
    EXPECT_EQ(fast_run.end.cycle, interpreted.end.cycle);
    EXPECT_EQ(fast_run.end.regs, interpreted.end.regs);
    EXPECT_EQ(fast->hot_compiles, 0u);
    for (const TranslationRef& t : fast_run.made) EXPECT_FALSE(t->translation.hot_tier);

    auto again = new_translate_hook(settings, false, default_jit_factory());
    const Ran second = run(p, again.get());
    EXPECT_EQ(second.end.regs, interpreted.end.regs);
    EXPECT_EQ(again->hot_compiles, 0u);
    uint64_t found_hot = 0;
    for (const TranslationRef& t : second.made) found_hot += t->translation.hot_tier && t->translation.reused;
    EXPECT_GE(found_hot, 1u);
  }
}

// A verifying hook counts the static cycles of its verifications: the hot tier's code is what it
// verifies once the count is reached, and it finds no difference from the interpreter.
TEST(HookHotTier, VerifyModeChecksTheHotCode) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.elf);
    QUIMBO_REQUIRE_PATH(quimbo::test::repo_fixtures_dir() / "hook" / p.elf);
    HookSettings settings;
    settings.deny_pcs = p.deny;
    settings.hot_cycles = 10;
    // Through the memory routines: recipes of their own, whatever code the other test published.
    settings.direct_memory = false;
    auto hook = new_translate_hook(settings, true, default_jit_factory());
    hook->verifier.sink = [](std::string_view) {};
    // Every boundary is interpreted after its verification, so each pass verifies again; the
    // budget covers the self-loop's whole count (the verifier takes it as a bound on cycles).
    Program whole = p;
    whole.budget = 10000;
    const Ran verified = run(whole, hook.get());
    EXPECT_EQ(verified.end.pc, cpu::kReturnSentinel);
    uint64_t verified_hot = 0;
    for (const TranslationRef& t : verified.made) verified_hot += t->translation.hot_tier && t->hot_cycles > 0;
    EXPECT_GE(verified_hot, 1u);
    EXPECT_GE(hook->verifier.counts.equal, 1u);
    EXPECT_EQ(hook->verifier.counts.mismatches, 0u);
  }
}

// Hot compiles left running on their own threads while the program goes on: the hook's state
// is the interpreter's whenever their code takes over, and a hook dropped (or reset for new
// memory) with a compile in flight lets it end before its compiler goes (the sanitizer builds
// see any use of what the hook freed). A hook dropped with one in flight keeps its code: the next
// hook on the program finds it instead of compiling it again.
TEST(HookHotTier, ACompileInFlightOutlivesNothingItUses) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.elf);
    QUIMBO_REQUIRE_PATH(quimbo::test::repo_fixtures_dir() / "hook" / p.elf);
    const Ran interpreted = run(p, nullptr);
    HookSettings settings;
    settings.deny_pcs = p.deny;
    settings.hot_cycles = 1;
    settings.direct_memory = false;
    for (const bool reset_first : {false, true}) {
      auto hook = new_translate_hook(settings, false, default_jit_factory());
      const Ran ran = run(p, hook.get(), false);
      EXPECT_EQ(ran.end.cycle, interpreted.end.cycle);
      EXPECT_EQ(ran.end.regs, interpreted.end.regs);
      if (reset_first) {
        forget_memory_identity(*hook);
        reset_translations(*hook);
        EXPECT_FALSE(hook->hot_job.has_value());
      }
      // The entry and shape of the compile in flight, if any.
      std::optional<std::pair<uint32_t, bool>> in_flight;
      if (hook->hot_job) in_flight = {hook->hot_job->pc, hook->hot_job->made.self_loop};
      hook.reset();
      if (!in_flight) continue;
      auto again = new_translate_hook(settings, false, default_jit_factory());
      const Ran second = run(p, again.get());
      uint64_t hot_there = 0;
      for (const TranslationRef& t : second.made)
        if (std::pair(t->translation.entry_pc, t->translation.self_loop) == *in_flight && t->translation.hot_tier) {
          ++hot_there;
          EXPECT_TRUE(t->translation.reused);
        }
      EXPECT_GE(hot_there, 1u);
    }
  }
}

}  // namespace
}  // namespace quimbo::emu
