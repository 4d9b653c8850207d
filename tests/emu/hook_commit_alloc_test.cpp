// A native run of a running loop (a reload park, a walk, a cruise) commits its state through a
// backup that a refused publication puts back. Loops enter such runs at every pass, so once a
// pc's translation exists the boundary must allocate nothing: the backup of the writes in
// flight, the queued branches and the loop buffer reuses the hook's storage.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "allocation_probe.hpp"
#include "c6x_image.hpp"
#include "cpu/interp/step.hpp"
#include "emu/translate_hook/boundary.hpp"
#include "emu/translate_hook/hook.hpp"
#include "shared_data.hpp"

namespace quimbo::emu {
namespace {

// Runs the program to its end, through the hook when `hook` is set; the native loop runs at a pc
// met before (at the same body state) that made no translation, with their allocations.
struct Outcome {
  int repeated_runs = 0;
  long repeated_allocations = 0;
  cpu::CpuState end;
};

Outcome run_program(const std::filesystem::path& elf, bool translate) {
  Outcome out;
  quimbo::test::C6xRun run;
  if (!quimbo::test::load_c6x_image(elf, run)) return out;
  // The SPLOOP packet is left to the interpreter (else one native run takes the whole loop), so
  // that the passes run in their stages.
  HookSettings settings;
  settings.deny_pcs = {0x100018};
  auto hook = translate ? new_translate_hook(settings, false, default_jit_factory()) : nullptr;
  cpu::CpuState& s = run.state;
  std::set<std::pair<uint32_t, bool>> seen;
  while (s.cycle < 20000) {
    cpu::commit_due_writes(s);
    if (s.pc == cpu::kReturnSentinel) break;
    if (hook) {
      const bool in_loop = s.sploop.active();
      const std::pair<uint32_t, bool> at{s.pc, s.sploop.dynlen.has_value()};
      const uint64_t made = hook->translations_made;
      // Counted on this thread only: a hot compile in flight allocates on a thread of its own.
      const long before = quimbo::test::t_allocations;
      const bool handled = translate_hook_at_boundary(*hook, s, run.mem, 1000).handled;
      const long allocated = quimbo::test::t_allocations - before;
      if (handled) {
        if (in_loop && hook->translations_made == made && !seen.insert(at).second) {
          ++out.repeated_runs;
          out.repeated_allocations += allocated;
        }
        continue;
      }
    }
    if (cpu::step(s, run.mem, {run.census, false}).is_fault()) break;
  }
  out.end = s;
  return out;
}

TEST(HookCommit, RepeatedLoopRunsAllocateNothing) {
  const auto elf = quimbo::test::repo_fixtures_dir() / "hook" / "loop_passes.elf";
  QUIMBO_REQUIRE_PATH(elf);
  const Outcome interpreted = run_program(elf, false);
  const Outcome translated = run_program(elf, true);
  ASSERT_EQ(interpreted.end.pc, cpu::kReturnSentinel);
  EXPECT_EQ(translated.end.pc, cpu::kReturnSentinel);
  EXPECT_EQ(translated.end.cycle, interpreted.end.cycle);
  EXPECT_EQ(translated.end.regs, interpreted.end.regs);
  // 24 passes: the walk of each pass after the first dozen reuses its translation.
  EXPECT_GE(translated.repeated_runs, 8);
  EXPECT_EQ(translated.repeated_allocations, 0);
}

}  // namespace
}  // namespace quimbo::emu
