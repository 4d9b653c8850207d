// The first half of a boundary on the states of a real run: which boundaries are prepared and
// with what key, and which decline early (blocked, negative caches, deny list, compiler).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c6x_image.hpp"
#include "cpu/interp/step.hpp"
#include "emu/translate_hook/entry.hpp"
#include "emu/translate_hook/hotness.hpp"
#include "translate/jit/hook_jit.hpp"
#include "shared_data.hpp"

namespace quimbo::emu {
namespace {

struct Factory {
  int calls = 0;
  bool fail = false;
  JitFactory make() {
    return [this](std::vector<translate::ExtraSymbol> symbols)
               -> std::expected<std::unique_ptr<translate::Jit>, std::string> {
      ++calls;
      if (fail) return std::unexpected(std::string("no compiler"));
      return translate::create_hook_jit(std::move(symbols));
    };
  }
};

// The boundaries of a program's run.
std::vector<cpu::CpuState> boundaries(const char* dir, const char* name) {
  quimbo::test::C6xRun run;
  std::vector<cpu::CpuState> states;
  if (!quimbo::test::load_c6x_image(quimbo::test::repo_fixtures_dir() / dir / (std::string(name) + ".elf"), run))
    return states;
  while (run.state.cycle < 400) {
    cpu::commit_due_writes(run.state);
    if (run.state.pc == cpu::kReturnSentinel) break;
    states.push_back(run.state.clone());
    if (cpu::step(run.state, run.mem, {run.census, true}).is_fault()) break;
  }
  return states;
}

#define REQUIRE_PROGRAMS() QUIMBO_REQUIRE_PATH(quimbo::test::repo_fixtures_dir() / "c6x" / "sp_basic.elf")

// Over a whole run: quiet plain boundaries give empty keys, those with writes in flight key
// them, a boundary inside a busy SPLOOP without a shape declines, and the compiler is made once,
// at the first boundary.
TEST(HookEntry, WholeRunOfALoopProgram) {
  REQUIRE_PROGRAMS();
  Factory f;
  auto h = new_translate_hook({}, false, f.make());
  int plain = 0, with_pending = 0, sploop = 0, declined = 0;
  for (const cpu::CpuState& s : boundaries("c6x", "sp_branch_out")) {
    const auto e = prepare_entry(*h, s, 0, 1);
    if (!e) {
      ++declined;
      continue;
    }
    if (e->kind_code != 0) {
      ++sploop;
      EXPECT_EQ(e->key.items[0].a, kShapeMark);
      continue;
    }
    ++plain;
    if (e->branch) {
      EXPECT_EQ(e->key.count, 2 + e->pending.count);
    } else {
      EXPECT_EQ(e->key.count, s.pending.size());
      with_pending += e->pending.count != 0;
    }
  }
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(h->boundaries, uint64_t(plain + sploop + declined));
  EXPECT_GT(plain, 0);
  EXPECT_EQ(sploop, 7);  // the walk and the six cruises
  EXPECT_GT(declined, 0);
  EXPECT_EQ(h->steps_since_native, uint32_t(h->boundaries));
}

TEST(HookEntry, CarriedBranch) {
  REQUIRE_PROGRAMS();
  const cpu::CpuState quiet = boundaries("c6x", "sp_basic").at(0);
  ASSERT_TRUE(quiet.branches.empty());
  ASSERT_TRUE(quiet.pending.empty());
  Factory f;
  auto h = new_translate_hook({}, false, f.make());
  cpu::CpuState s = quiet.clone();
  s.branches = {{s.cycle + 1, 0x100400, s.pc}};
  s.queue_write(0, 4, 7, 3);
  auto e = prepare_entry(*h, s, 0, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->branch, (CarriedBranch{1, 0x100400}));
  ASSERT_EQ(e->key.count, 3u);
  EXPECT_EQ(e->key.items[0], (KeyItem{kShapeMark, 1, 0}));
  EXPECT_EQ(e->key.items[1], (KeyItem{0x100400, kShapeMark, 0}));
  EXPECT_EQ(e->key.items[2], (KeyItem{3, 4, 0}));
  // Declined before with this branch: declined now; with another target it is a new entry.
  h->declined_branch_entries.insert({s.pc, 1, 0x100400});
  EXPECT_FALSE(prepare_entry(*h, s, 0, 1));
  s.branches[0].target = 0x100500;
  EXPECT_TRUE(prepare_entry(*h, s, 0, 1));
  // Two branches, or a branch due now, block the boundary.
  cpu::CpuState two = s.clone();
  two.branches.push_back({s.cycle + 3, 0x100600, s.pc});
  EXPECT_FALSE(prepare_entry(*h, two, 0, 1));
  cpu::CpuState now = s.clone();
  now.branches[0].due = s.cycle;
  EXPECT_FALSE(prepare_entry(*h, now, 0, 1));
  // Without branch carrying the queued branch blocks.
  HookSettings no_carry;
  no_carry.branch_carry = false;
  auto g = new_translate_hook(no_carry, false, f.make());
  EXPECT_FALSE(prepare_entry(*g, s, 0, 1));
}

TEST(HookEntry, EarlyDeclines) {
  REQUIRE_PROGRAMS();
  const cpu::CpuState quiet = boundaries("c6x", "sp_basic").at(0);
  Factory f;
  HookSettings s;
  s.deny_pcs = {quiet.pc + 4};
  auto h = new_translate_hook(s, false, f.make());
  ASSERT_TRUE(prepare_entry(*h, quiet, 0, 1));
  decline_pc(*h, quiet.pc);
  EXPECT_FALSE(prepare_entry(*h, quiet, 0, 1));
  // A moved memory identity skips the negative cache, and its reset empties it.
  EXPECT_TRUE(prepare_entry(*h, quiet, 1, 1));
  EXPECT_TRUE(h->declined_pcs.empty());
  cpu::CpuState denied_pc = quiet.clone();
  denied_pc.pc += 4;
  EXPECT_FALSE(prepare_entry(*h, denied_pc, 1, 1));
  // Census mode examines every boundary: the negative cache is not consulted.
  s.census = true;
  s.deny_pcs.clear();
  auto c = new_translate_hook(s, false, f.make());
  decline_pc(*c, quiet.pc);
  EXPECT_TRUE(prepare_entry(*c, quiet, 0, 1));
  // Writes in flight with the capture lever off decline.
  HookSettings no_capture;
  no_capture.pending_capture = false;
  auto n = new_translate_hook(no_capture, false, f.make());
  cpu::CpuState busy = quiet.clone();
  busy.queue_write(1, 2, 5, 2);
  EXPECT_FALSE(prepare_entry(*n, busy, 0, 1));
  EXPECT_TRUE(prepare_entry(*n, quiet, 0, 1));
}

// A quiet plain boundary whose pc holds a translation in the quiet-entry cache is prepared from
// the cache alone, until anything that could decide it otherwise moves: a refusal of the pc, a
// change of the maps (the epoch), the memory identity, or writes in flight.
TEST(HookEntry, QuietEntryCacheHoldsUntilARefusalOrTheEpochMoves) {
  REQUIRE_PROGRAMS();
  const cpu::CpuState quiet = boundaries("c6x", "sp_basic").at(0);
  const uint32_t pc = quiet.pc;
  Factory f;
  const auto cached_hook = [&] {
    auto h = new_translate_hook({}, false, f.make());
    EXPECT_TRUE(prepare_entry(*h, quiet, 0, 1));  // the first boundary settles the memory identity
    translate::Translation t;
    t.entry_pc = pc;
    quiet_slot(*h, pc) = TranslateHook::QuietEntry{pc, h->epoch, h->refusal_stamp,
                                                   TranslationRef::make(std::move(t), uint64_t{0})};
    return h;
  };
  {
    auto h = cached_hook();
    const auto e = prepare_entry(*h, quiet, 0, 1);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->quiet_hit);
    EXPECT_EQ(e->kind_code, 0);
    EXPECT_EQ(e->key.count, 0u);
    EXPECT_EQ(e->pending.count, 0u);
  }
  struct Case {
    const char* what;
    void (*change)(TranslateHook&, uint32_t);
    bool prepared;  // the boundary is still prepared, through the full path
  };
  const Case cases[] = {
      {"declined", [](TranslateHook& h, uint32_t at) { decline_pc(h, at); }, false},
      {"denied", [](TranslateHook& h, uint32_t at) { deny_at_run(h, at); }, false},
      {"declines cleared", [](TranslateHook& h, uint32_t) { clear_declined_pcs(h); }, true},
      {"evicted", [](TranslateHook& h, uint32_t at) { evict_translation(h, 0, at); }, true},
      {"reset", [](TranslateHook& h, uint32_t) { reset_translations(h); }, true},
      {"another pc declined", [](TranslateHook& h, uint32_t at) { decline_pc(h, at + 0x100); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = cached_hook();
    c.change(*h, pc);
    const auto e = prepare_entry(*h, quiet, 0, 1);
    EXPECT_EQ(bool(e), c.prepared);
    if (e) {
      EXPECT_FALSE(e->quiet_hit);
    }
  }
  {
    SCOPED_TRACE("a write in flight");
    auto h = cached_hook();
    cpu::CpuState busy = quiet.clone();
    busy.queue_write(1, 2, 5, 2);
    const auto e = prepare_entry(*h, busy, 0, 1);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->quiet_hit);
    EXPECT_EQ(e->pending.count, 1u);
  }
  {
    SCOPED_TRACE("a moved memory identity");
    auto h = cached_hook();
    const auto e = prepare_entry(*h, quiet, 1, 1);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->quiet_hit);
    EXPECT_EQ(quiet_hit(*h, pc), nullptr);  // the reset dropped the slot's translation
  }
}

TEST(HookEntry, CompilerFailureDeclinesAndBacksOff) {
  REQUIRE_PROGRAMS();
  const cpu::CpuState quiet = boundaries("c6x", "sp_basic").at(0);
  Factory f;
  f.fail = true;
  auto h = new_translate_hook({}, false, f.make());
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(prepare_entry(*h, quiet, 0, 1));
  EXPECT_EQ(f.calls, 1);  // not retried at every boundary
  f.fail = false;
  int tries = 0;
  while (!prepare_entry(*h, quiet, 0, 1) && tries < 1000) ++tries;
  EXPECT_EQ(f.calls, 2);
  EXPECT_EQ(tries, int(translate::JitRetryPolicy::kFirstWait) - 49);
}

TEST(HookEntry, StepsSinceNative) {
  REQUIRE_PROGRAMS();
  const cpu::CpuState quiet = boundaries("c6x", "sp_basic").at(0);
  Factory f;
  auto h = new_translate_hook({}, false, f.make());
  EXPECT_TRUE(prepare_entry(*h, quiet, 0, 1)->follows_native);  // a new hook counts as just after one
  EXPECT_FALSE(prepare_entry(*h, quiet, 0, 1)->follows_native);
  h->steps_since_native = 0xFFFFFFFF;
  prepare_entry(*h, quiet, 0, 1);
  EXPECT_EQ(h->steps_since_native, 0xFFFFFFFFu);  // saturates
}

}  // namespace
}  // namespace quimbo::emu
