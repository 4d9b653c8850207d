// The SPLOOP launch, body, park, cruise and fire planners on small programs assembled by the GNU
// toolchain: tests/fixtures/sploop_plan/plan_cases.s (one case per label, looked up in its .syms
// file) and the core's own loop programs (tests/fixtures/c6x/sp_*.s). Refusals are pinned by
// their tags, plan figures by value, and every plan that succeeds is run through the
// interpreter at several ILC values and checked cycle by cycle (sploop_check.hpp).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c6x_image.hpp"
#include "cpu/interp/sploop_engine.hpp"
#include "cpu/pipeline/sploop_handoff.hpp"
#include "shared_data.hpp"
#include "sploop_check.hpp"
#include "translate/plan/sploop_body.hpp"
#include "translate/plan/sploop_fire.hpp"
#include "translate/plan/sploop_launch.hpp"
#include "translate/plan/sploop_schedule.hpp"

namespace quimbo::translate {
namespace {

constexpr uint32_t kScratch = 0x20100000;
constexpr uint32_t kScratchSize = 0x100000;
constexpr uint32_t kScratchPointer = kScratch + kScratchSize / 2;

// A program image with a scratch area every register may point into, and its labels.
struct Program {
  quimbo::test::C6xRun run;
  std::map<std::string, uint32_t> syms;

  uint32_t at(const std::string& name) const {
    const auto it = syms.find(name);
    if (it == syms.end()) ADD_FAILURE() << "no label " << name;
    return it == syms.end() ? 0 : it->second;
  }
};

// Maps a scratch megabyte whose every word points back into its middle, so that a pointer
// loaded from it stays inside it too.
void map_scratch(cpu::MemoryMap& mem) {
  std::vector<uint8_t> bytes(kScratchSize);
  for (std::size_t i = 0; i < bytes.size(); i += 4)
    for (int b = 0; b < 4; ++b) bytes[i + b] = uint8_t(kScratchPointer >> (8 * b));
  ASSERT_TRUE(mem.map_region(kScratch, std::move(bytes), true).has_value());
}

bool load_program(const std::filesystem::path& elf, Program& p) {
  if (!quimbo::test::load_c6x_image(elf, p.run)) return false;
  map_scratch(p.run.mem);
  std::ifstream syms(elf.parent_path() / (elf.stem().string() + ".syms"));
  std::string addr, name;
  while (syms >> addr >> name) p.syms[name] = uint32_t(std::stoul(addr, nullptr, 16));
  return true;
}

std::filesystem::path cases_elf() { return quimbo::test::repo_fixtures_dir() / "sploop_plan" / "plan_cases.elf"; }

template <class Plan>
std::string tag_of(const std::expected<Plan, SploopRefusal>& plan) {
  return plan ? std::string("planned") : refusal_reason(plan.error());
}

// Runs a plan through the interpreter at the ILC values that matter and reports the first
// mismatch of each.
void expect_matches_interpreter(const SpLoopLaunch& plan, cpu::MemoryMap& mem, const std::string& what) {
  const uint32_t s = plan.stages;
  for (uint32_t ilc : {0u, 1u, s - 1, s, s + 5}) {
    for (bool zero : {false, true}) {
      const std::string m = test::check_launch(plan, mem, ilc, {kScratchPointer, zero});
      EXPECT_EQ(m, "") << what << " at ILC " << ilc << (zero ? " (predicates 0)" : "");
    }
  }
}

// ---- refusals -------------------------------------------------------------------------------

TEST(SploopLaunch, RefusalsByTag) {
  QUIMBO_REQUIRE_PATH(cases_elf());
  Program p;
  ASSERT_TRUE(load_program(cases_elf(), p));
  const TranslateEnv env;
  const struct {
    const char* label;
    uint32_t offset;
    const char* tag;
  } cases[] = {
      {"case_while", 0, "while"},
      {"case_reload", 0, "reload"},
      {"case_single", 0, "single-stage:ii=2,dynlen=2"},
      {"case_second_redirect", 0, "branch-in-body:overlap-plan:second-redirect"},
      {"case_maskr", 0, "maskr"},
      {"case_too_long", 0, "body-too-long"},
      {"case_body_branch", 0, "branch-in-body:body:ender"},
      {"case_prot_kernel", 0, "protected-load"},
      {"case_spmask", 4, "malformed:not-launch"},  // a body packet, not a SPLOOP packet
      {"_start", 0, "malformed:not-launch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tag_of(plan_sploop_launch(p.run.mem, p.at(c.label) + c.offset, env)), c.tag) << c.label;
  }
  // Unmapped code is no launch either.
  EXPECT_EQ(tag_of(plan_sploop_launch(p.run.mem, 0x00400000, env)), "malformed:not-launch");
}

TEST(SploopLaunch, RefusalTexts) {
  namespace sr = sploop_refusal;
  BranchWhy spent{BranchWhy::Kind::RilcSpent, 0, 3, 2, 40, 44, std::nullopt};
  BranchWhy spent_early = spent;
  spent_early.early = 7;
  BranchWhy straddle{BranchWhy::Kind::Straddle, 3, 0, 0, 0, 0, std::nullopt};
  const struct {
    SploopRefusal r;
    const char* tag;
  } cases[] = {
      {sr::Delayed{}, "delayed"},
      {sr::UnsupportedOp{"MVC"}, "unsupported:MVC"},
      {sr::FireNoMaskR{}, "fire-no-maskr"},
      {sr::FireExtraControl{}, "fire-extra-control"},
      {sr::FirePredDef{}, "fire-pred-def"},
      {sr::FireLanding{straddle, 9}, "fire-landing:straddle-pkt=3,at=9"},
      {sr::FireLanding{spent, 12}, "fire-landing:rilc-spent=3/2@40->44+early=none,at=12"},
      {sr::FireLanding{spent_early, 12}, "fire-landing:rilc-spent=3/2@40->44+early=7,at=12"},
      {sr::FireLanding{BranchWhy{BranchWhy::Kind::PredMismatch, 0, 0, 0, 0, 0, std::nullopt}, 1}, "fire-landing:pred,at=1"},
      {sr::WalkPassEnd{2, 5, 9, 3}, "walk-pass-end:ii=2,ilc=5,dynlen=9,ownable=3"},
      {sr::WalkPredDef{}, "walk-pred-def"},
      {sr::CruiseEmpty{CruiseWhy::touches_ilc(), 128}, "cruise-empty:touches-ilc,ceiling=128"},
      {sr::CruiseEmpty{CruiseWhy::ceiling(6), 4}, "cruise-empty:ceiling-pkt=6,ceiling=4"},
      {sr::CruiseEmpty{CruiseWhy::of(Refusal::branch(0, RegionEnd::of(RegionEnd::Kind::Ender))), 9},
       "cruise-empty:branch,ceiling=9"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_reason(c.r), c.tag);
}

// ---- plan figures ---------------------------------------------------------------------------

TEST(SploopLaunch, PlanFigures) {
  QUIMBO_REQUIRE_PATH(cases_elf());
  Program p;
  ASSERT_TRUE(load_program(cases_elf(), p));
  const TranslateEnv env;
  const struct {
    const char* label;
    uint32_t ii, dynlen, stages, delayed, kernel_offset, post_kernel, straddle, overlap, tail;
  } cases[] = {
      // SPLOOPD: ceil(4 / ii) launches before ILC is read.
      {"case_delayed1", 1, 3, 3, 4, 0, 0, 0, 1, 0},
      {"case_delayed3", 3, 7, 3, 2, 0, 0, 5, 1, 0},
      // SPKERNEL 1,1 with ii 3 is the field 0b100001: fcyc 1, fstg 1, a delay of 1 + 3 = 4.
      {"case_kernel_field", 3, 9, 3, 0, 4, 0, 0, 1, 0},
      // Window 5 - 1 = 4; the NOP 6 starting at cycle 2 reaches 4 cycles past it.
      {"case_straddle", 1, 5, 5, 0, 0, 0, 4, 3, 0},
      // A load in a protected fetch packet: its row and four stall rows.
      {"case_prot", 1, 7, 7, 0, 0, 0, 4, 2, 0},
      {"case_spmask", 1, 7, 7, 0, 0, 0, 3, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto plan = plan_sploop_launch(p.run.mem, p.at(c.label), env);
    ASSERT_TRUE(plan.has_value()) << refusal_reason(plan.error());
    EXPECT_EQ(plan->ii, c.ii);
    EXPECT_EQ(plan->dynlen, c.dynlen);
    EXPECT_EQ(plan->stages, c.stages);
    EXPECT_EQ(plan->delayed_launches, c.delayed);
    EXPECT_EQ(plan->kernel_offset, c.kernel_offset);
    EXPECT_EQ(plan->post_kernel, c.post_kernel);
    EXPECT_EQ(plan->straddle, c.straddle);
    EXPECT_EQ(plan->overlap.size(), c.overlap);
    EXPECT_EQ(plan->tail.size(), c.tail);
    EXPECT_EQ(plan->launch_pc, p.at(c.label));
    EXPECT_TRUE(plan->setup.empty());
  }

  const auto straddle = plan_sploop_launch(p.run.mem, p.at("case_straddle"), env);
  ASSERT_TRUE(straddle.has_value());
  EXPECT_EQ(overlap_window(*straddle), 4u);
  EXPECT_EQ(straddle->overlap_pc, p.at("case_straddle") + 0x14);
  EXPECT_EQ(straddle->resume_pc, p.at("case_straddle") + 0x20);  // the NOP 9 behind the NOP 6
  // Rows: the ADD, the NOP 3 and its two idle cycles, the SPKERNEL packet.
  std::vector<uint32_t> kinds;
  for (const SpLoopBodyRow& r : straddle->body) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 1, 0, 0, 1}));
  EXPECT_EQ(straddle->body[3].row_pc, straddle->body[1].packet_pc);

  const auto prot = plan_sploop_launch(p.run.mem, p.at("case_prot"), env);
  ASSERT_TRUE(prot.has_value());
  kinds.clear();
  for (const SpLoopBodyRow& r : prot->body) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 0, 0, 0, 0, 1, 1}));

  // The SPMASK names .D2: the store is masked, the load and the add are not.
  const auto masked = plan_sploop_launch(p.run.mem, p.at("case_spmask"), env);
  ASSERT_TRUE(masked.has_value());
  const SpLoopBodyRow& row = masked->body.at(5);
  ASSERT_EQ(row.slots.size(), 2u);
  EXPECT_TRUE(row.slots[0].masked);   // STW .D2
  EXPECT_FALSE(row.slots[1].masked);  // ADD .L1
  EXPECT_EQ(row.live_slots(), 1u);
  EXPECT_NE(row.masked, 0);
}

// launch_cycles follows the core's timing: with L launches fetching resumes at
// max(L x ii, dynlen) + the SPKERNEL delay; without any (ILC 0, no SPLOOPD) the body runs once.
TEST(SploopLaunch, CyclesByIlc) {
  SpLoopLaunch l;
  l.ii = 2;
  l.dynlen = 7;
  l.stages = 4;
  l.kernel_offset = 3;
  PlannedPacket shadow;
  shadow.cycles = 2;
  l.overlap = {shadow};
  EXPECT_EQ(launch_cycles(l, 0), 1u + 7 + 2);
  EXPECT_EQ(launch_cycles(l, 1), 1u + 7 + 3 + 2);
  EXPECT_EQ(launch_cycles(l, 4), 1u + 8 + 3 + 2);
  EXPECT_EQ(launch_cycles(l, 0xFFFFFFFFu), 1u + 2 * 0xFFFFFFFFull + 3 + 2);
  EXPECT_EQ(launch_static_cycles(l), 1u + 8 + 3 + 2);
  l.delayed_launches = 2;
  EXPECT_EQ(launch_cycles(l, 0), 1u + 7 + 3 + 2);
  EXPECT_EQ(launch_cycles(l, 3), 1u + 10 + 3 + 2);
}

// ---- against the interpreter ----------------------------------------------------------------

TEST(SploopLaunch, PlannedCasesMatchTheInterpreter) {
  QUIMBO_REQUIRE_PATH(cases_elf());
  Program p;
  ASSERT_TRUE(load_program(cases_elf(), p));
  int planned = 0;
  for (const auto& [name, pc] : p.syms) {
    const auto plan = plan_sploop_launch(p.run.mem, pc, TranslateEnv{});
    if (!plan) continue;
    ++planned;
    expect_matches_interpreter(*plan, p.run.mem, name);
  }
  EXPECT_GE(planned, 6);
}

// The core's loop programs: each one's SPLOOP packet, planned and run.
TEST(SploopLaunch, CoreLoopProgramsMatchTheInterpreter) {
  const auto dir = quimbo::test::repo_fixtures_dir() / "c6x";
  QUIMBO_REQUIRE_PATH(dir / "sp_basic.elf");
  const struct {
    const char* name;
    const char* tag;
  } programs[] = {
      {"sp_basic", "planned"},
      {"sp_one_iter", "planned"},
      {"sp_zero_iter", "planned"},
      {"sp_ilc_delay", "planned"},
      {"sp_branch_out", "planned"},
      {"sp_epilog_mask", "malformed:overlap-read:sploop"},  // an SPMASK in the shadow
      {"sp_sploopw", "while"},
      {"sp_reload", "reload"},
      {"sp_outer", "reload"},
  };
  for (const auto& prog : programs) {
    SCOPED_TRACE(prog.name);
    Program p;
    ASSERT_TRUE(load_program(dir / (std::string(prog.name) + ".elf"), p));
    // The launch is the one packet holding a SPLOOP-family instruction.
    std::optional<uint32_t> launch;
    for (uint32_t pc = 0x00100000; pc < 0x00100200 && !launch;) {
      const auto packet = cpu::fetch_execute_packet(p.run.mem, pc);
      ASSERT_TRUE(packet.has_value());
      for (const cpu::FetchSlot& s : packet->slots)
        if (const auto insn = cpu::decode_slot(s); insn && insn->op.is<cpu::op::SpLoop>()) launch = pc;
      pc = packet->next_pc;
    }
    ASSERT_TRUE(launch.has_value());
    const auto plan = plan_sploop_launch(p.run.mem, *launch, TranslateEnv{});
    ASSERT_EQ(tag_of(plan), prog.tag);
    if (plan) expect_matches_interpreter(*plan, p.run.mem, prog.name);
  }
}

// sp_basic's shadow is its return: B B3 lands six cycles after the resume, which is exactly
// the end of the window (7 - 1 = 6 cycles): the exit is published at the plan's end. With
// env_switch_b off it cannot be.
TEST(SploopLaunch, ShadowExitPublishedAtTheEnd) {
  const auto elf = quimbo::test::repo_fixtures_dir() / "c6x" / "sp_basic.elf";
  QUIMBO_REQUIRE_PATH(elf);
  Program p;
  ASSERT_TRUE(load_program(elf, p));
  const uint32_t launch = 0x0010001c;  // sploop 1 (c7)
  const auto plan = plan_sploop_launch(p.run.mem, launch, TranslateEnv{});
  ASSERT_TRUE(plan.has_value()) << refusal_reason(plan.error());
  ASSERT_EQ(plan->overlap.size(), 2u);  // B B3, NOP 5
  EXPECT_TRUE(std::holds_alternative<ExitBranch>(plan->overlap[0].slots.at(0).exit));
  EXPECT_EQ(plan->resume_pc, plan->overlap[1].next_pc);
  TranslateEnv no_publish;
  no_publish.env_switch_b = 0;
  EXPECT_EQ(tag_of(plan_sploop_launch(p.run.mem, launch, no_publish)), "branch-in-body:overlap-plan:publish-at-exit");
  TranslateEnv neither = no_publish;
  neither.env_switch_a = 0;
  EXPECT_EQ(tag_of(plan_sploop_launch(p.run.mem, launch, neither)), "branch-in-body:overlap-plan:unabsorbable:exit-tail");
}

// ---- reload-park ----------------------------------------------------------------------------

// Runs park_reload and, at every cycle at which the core can describe its loop for a park,
// plans the park from the descriptor: the body re-scanned from its body pc must match it, and
// the park's schedule must be what the interpreter replays over the park's span.
TEST(SploopPark, ReloadParksMatchTheInterpreter) {
  const auto elf = quimbo::test::repo_fixtures_dir() / "sploop_plan" / "park_reload.elf";
  QUIMBO_REQUIRE_PATH(elf);
  Program p;
  ASSERT_TRUE(load_program(elf, p));
  cpu::ExecCensus census;
  std::optional<cpu::ReloadDescriptor> first;
  int parks = 0, ended = 0;
  for (int c = 0; c < 200 && p.run.state.pc != cpu::kReturnSentinel; ++c) {
    cpu::commit_due_writes(p.run.state);
    const auto d = cpu::reload_descriptor(p.run.state);
    if (d && park_admissible(*d)) {
      SCOPED_TRACE("descriptor at cycle " + std::to_string(c));
      const auto park = plan_reload_body(p.run.mem, *d);
      ASSERT_TRUE(park.has_value()) << refusal_reason(park.error());
      EXPECT_EQ(park->body.size(), d->dynlen);
      if (!first) first = *d;
      ++parks;
      ended += d->pass_ended != 0;
      // The interpreter's replays over the park's span, cycle by cycle, on a copy of the run.
      cpu::CpuState s = p.run.state.clone();
      cpu::MemoryMap mem = cpu::clone_memory(p.run.mem);
      cpu::ExecTrace trace;
      for (uint32_t k = 0; k < park->cycles(); ++k) {
        if (k > 0) cpu::commit_due_writes(s);
        const cpu::StepResult r = cpu::step_traced(s, mem, {census, false}, trace);
        ASSERT_FALSE(r.is_fault());
        std::vector<uint32_t> got, want;
        for (const std::string& t : r.traced().texts)
          if (t.rfind("sp|", 0) == 0) got.push_back(uint32_t(std::stoul(t.substr(3), nullptr, 16)));
        for (uint32_t row : park_slots_at(*park, k))
          for (uint32_t pc : test::replayed_pcs(park->body.at(row))) want.push_back(pc);
        EXPECT_EQ(got, want) << "park cycle " << k;
      }
    }
    ASSERT_FALSE(cpu::step(p.run.state, p.run.mem, {census, false}).is_fault());
  }
  EXPECT_GE(parks, 5);
  EXPECT_GE(ended, 1) << "no park after the pass end";
  ASSERT_TRUE(first.has_value());

  // A descriptor that does not match the body re-scanned from memory is refused.
  cpu::ReloadDescriptor wrong = *first;
  wrong.dynlen += 1;
  const auto refused = plan_reload_body(p.run.mem, wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refusal_reason(refused.error()), "malformed:reload-shape");
  cpu::ReloadDescriptor moved = *first;
  moved.resume_pc += 4;
  EXPECT_EQ(tag_of(plan_reload_body(p.run.mem, moved)), "malformed:reload-shape");
  cpu::ReloadDescriptor empty = *first;
  empty.resume_in = 0;
  EXPECT_EQ(tag_of(plan_reload_body(p.run.mem, empty)), "malformed:reload-shape");
}

// ---- reload-fire ----------------------------------------------------------------------------

// A loop waiting for its reload with its last pass drained, as the hook describes it; none in
// any other state.
std::optional<FireRequest> fire_request(const cpu::CpuState& s) {
  const cpu::SploopBuffer& b = s.sploop;
  if (!b.active() || !b.reload_pending || !b.resumed || !b.dynlen || !b.resume_pc || !b.sched || b.sched->empty() ||
      !(*b.sched)[0] || !b.pass_end_t || b.exit_t || s.cycle < b.body_start || s.ilc != 0 || s.rilc < 2 ||
      cpu::stall_blockers(s) != 0 || b.reload_cond.is_absent() || !s.pred_holds(b.reload_cond))
    return std::nullopt;
  const uint32_t t = uint32_t(s.cycle - b.body_start);
  if (b.launch_ts.back() + *b.dynlen > t) return std::nullopt;
  return FireRequest{s.pc, (*b.sched)[0]->pc, *b.resume_pc, b.ii, *b.dynlen, b.fstgfcyc, s.rilc, b.reload_cond};
}

// Runs fire_reload and plans a fire at every boundary of a drained loop waiting for its reload:
// the window's rows must be the packets the interpreter fetches, cycle by cycle, beside the
// replays of the pass the SPMASKR starts, and the window must end where fetching goes on (the
// branch's landing, or for an early fire the packet at the cut). Then the refusals, on the first
// request of each loop.
TEST(SploopFire, WindowsMatchTheInterpreterAndRefusalsAreNamed) {
  const auto elf = quimbo::test::repo_fixtures_dir() / "sploop_plan" / "fire_reload.elf";
  QUIMBO_REQUIRE_PATH(elf);
  Program p;
  ASSERT_TRUE(load_program(elf, p));
  cpu::ExecCensus census;
  std::map<uint32_t, FireRequest> first;  // by body pc
  int landed = 0, early = 0;
  for (int c = 0; c < 2000 && p.run.state.pc != cpu::kReturnSentinel; ++c) {
    cpu::commit_due_writes(p.run.state);
    if (const auto q = fire_request(p.run.state)) {
      SCOPED_TRACE("fire at cycle " + std::to_string(c));
      first.emplace(q->body_pc, *q);
      const auto fire = plan_sploop_fire(p.run.mem, *q, {}, true);
      ASSERT_TRUE(fire.has_value()) << refusal_reason(fire.error());
      ASSERT_EQ(fire->fire_end, fire->rows.size());
      ASSERT_GT(fire->rows.size(), fire->fire_start);
      ++(fire->early ? early : landed);
      cpu::CpuState s = p.run.state.clone();
      cpu::MemoryMap mem = cpu::clone_memory(p.run.mem);
      cpu::ExecTrace trace;
      for (uint32_t k = 0; k < fire->rows.size(); ++k) {
        if (k > 0) cpu::commit_due_writes(s);
        const cpu::StepResult r = cpu::step_traced(s, mem, {census, false}, trace);
        ASSERT_FALSE(r.is_fault());
        const SpLoopBodyRow& own = fire->rows[k];
        if (own.kind == SpLoopBodyRow::kPacket) {
          EXPECT_FALSE(r.traced().words.empty()) << "window cycle " << k;
          EXPECT_EQ(r.traced().pc, own.packet_pc) << "window cycle " << k;
        } else {
          EXPECT_TRUE(r.traced().words.empty()) << "window cycle " << k << " fetches";
        }
        std::vector<uint32_t> got, want;
        for (const std::string& t : r.traced().texts)
          if (t.rfind("sp|", 0) == 0) got.push_back(uint32_t(std::stoul(t.substr(3), nullptr, 16)));
        for (uint32_t row : fire_slots_at(*fire, k))
          for (uint32_t pc : test::replayed_pcs(fire->body.at(row))) want.push_back(pc);
        EXPECT_EQ(got, want) << "window cycle " << k;
      }
      cpu::commit_due_writes(s);  // the branch lands
      EXPECT_EQ(s.pc, fire->resume_pc);
      if (!fire->early) {
        EXPECT_EQ(fire->resume_pc, q->resume_pc);
      }
    }
    ASSERT_FALSE(cpu::step(p.run.state, p.run.mem, {census, false}).is_fault());
  }
  EXPECT_GE(landed, 2);
  EXPECT_GE(early, 2);
  ASSERT_EQ(first.size(), 2u);

  const FireRequest late = first.begin()->second, cut = std::next(first.begin())->second;
  struct Case {
    const char* what;
    FireRequest q;
    bool early_fires;
    std::string tag;  // the refusal's tag, or its start
  };
  auto with = [](FireRequest q, auto change) {
    change(q);
    return q;
  };
  const std::vector<Case> cases = {
      {"another resume pc", with(late, [](FireRequest& q) { q.resume_pc += 4; }), true, "malformed:fire-body-shape"},
      {"another body length", with(late, [](FireRequest& q) { q.dynlen += 1; }), true, "malformed:fire-body-shape"},
      {"no condition register", with(late, [](FireRequest& q) { q.cond.creg = 0; }), true, "malformed:fire-pred-reg"},
      {"the other sense", with(late, [](FireRequest& q) { q.cond.z ^= 1; }), true, "fire-landing:pred"},
      {"another register", with(late, [](FireRequest& q) { q.cond.creg = 4; }), true, "fire-landing:pred"},
      {"early fires off", cut, false, "fire-landing:rilc-spent"},
      {"a window without SPMASKR", with(cut, [](FireRequest& q) { q.pc = q.resume_pc + 0x20; }), true,
       "fire-no-maskr"},
  };
  for (const Case& c : cases) {
    const std::string tag = tag_of(plan_sploop_fire(p.run.mem, c.q, {}, c.early_fires));
    EXPECT_EQ(tag.substr(0, c.tag.size()), c.tag) << c.what << ": " << tag;
  }
  // A pass of RILC launches that outlasts the window is planned to the landing.
  const auto long_pass = plan_sploop_fire(p.run.mem, with(cut, [](FireRequest& q) { q.rilc = 20; }), {}, true);
  ASSERT_TRUE(long_pass.has_value());
  EXPECT_FALSE(long_pass->early);
  EXPECT_EQ(long_pass->resume_pc, cut.resume_pc);
}

TEST(SploopPark, Admissibility) {
  cpu::ReloadDescriptor d;
  d.ii = 2;
  d.t = 10;
  d.next_boundary = 12;
  d.ahead = 3;  // launches at 12, 14, 16: the next boundary after them is 8 cycles from t
  d.resume_in = 9;
  EXPECT_TRUE(park_admissible(d));
  d.resume_in = 8;
  EXPECT_FALSE(park_admissible(d));
  d.pass_ended = 1;  // a pass that has ended launches nothing more
  EXPECT_TRUE(park_admissible(d));
  d.resume_in = 0;
  EXPECT_FALSE(park_admissible(d));
  // ii x ahead beyond 32 bits no longer wraps into the span.
  cpu::ReloadDescriptor big;
  big.ii = 2;
  big.ahead = 0x80000000u;
  big.resume_in = 100;
  EXPECT_FALSE(park_admissible(big));
}

// ---- cruise ---------------------------------------------------------------------------------

CruiseRequest request_for(const Program& p, const char* body, const char* shadow) {
  CruiseRequest r;
  r.body_pc = p.at(body) + 4;  // the packet behind the SPLOOP packet
  r.shadow_pc = p.at(shadow);
  r.ii = 1;
  r.dynlen = 3;
  r.ceiling = 200;
  return r;
}

TEST(SploopCruise, CeilingAndEmptyCruise) {
  QUIMBO_REQUIRE_PATH(cases_elf());
  Program p;
  ASSERT_TRUE(load_program(cases_elf(), p));
  const TranslateEnv env;
  // A ceiling of 200 plans 128 cycles: 128 one-cycle NOP packets.
  CruiseRequest r = request_for(p, "case_cruise_body", "case_cruise_shadow");
  auto c = plan_sploop_cruise(p.run.mem, r, env);
  ASSERT_TRUE(c.has_value()) << refusal_reason(c.error());
  EXPECT_EQ(c->cycles, 128u);
  EXPECT_EQ(c->rows.size(), 128u);
  EXPECT_EQ(c->resume_pc, r.shadow_pc + 128 * 4);
  // Idle cycles the CPU still owes come first, with the shadow pc.
  r.idle_count = 3;
  c = plan_sploop_cruise(p.run.mem, r, env);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cycles, 128u);
  EXPECT_EQ(c->rows[2].kind, SpLoopBodyRow::kIdle);
  EXPECT_EQ(c->rows[3].kind, SpLoopBodyRow::kPacket);
  EXPECT_EQ(c->resume_pc, r.shadow_pc + 125 * 4);

  // The first shadow packet cannot be fetched: nothing to plan.
  r.idle_count = 0;
  r.shadow_pc = 0x00400000;
  const auto empty = plan_sploop_cruise(p.run.mem, r, env);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(refusal_reason(empty.error()), "cruise-empty:fetch-fault,ceiling=128");
  // With idle rows planned first the same cruise is a plan of those rows.
  r.idle_count = 2;
  const auto idle_only = plan_sploop_cruise(p.run.mem, r, env);
  ASSERT_TRUE(idle_only.has_value());
  EXPECT_EQ(idle_only->cycles, 2u);

  // The body must be the request's.
  r = request_for(p, "case_cruise_body", "case_cruise_shadow");
  r.dynlen = 4;
  EXPECT_EQ(tag_of(plan_sploop_cruise(p.run.mem, r, env)), "malformed:cruise-body-shape");
}

// A static branch in the shadow is published into the cruise: the cruise ends where it lands
// (with env_switch_d) or one cycle before, its slot marked accordingly.
TEST(SploopCruise, PublishedBranch) {
  QUIMBO_REQUIRE_PATH(cases_elf());
  Program p;
  ASSERT_TRUE(load_program(cases_elf(), p));
  const CruiseRequest r = request_for(p, "case_cruise_branch_body", "case_cruise_branch_shadow");
  TranslateEnv env;
  auto c = plan_sploop_cruise(p.run.mem, r, env);
  ASSERT_TRUE(c.has_value()) << refusal_reason(c.error());
  // NOP at 0, the branch at 1 lands at 7.
  EXPECT_EQ(c->cycles, 7u);
  EXPECT_EQ(c->resume_pc, r.shadow_pc + 7 * 4);
  const auto* published = std::get_if<ExitBranch>(&c->rows.at(1).slots.at(0).slot.exit);
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->target.pc, p.at("redirect_b"));
  EXPECT_EQ(published->fallthrough_pc, c->resume_pc);

  env.env_switch_d = 0;
  c = plan_sploop_cruise(p.run.mem, r, env);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cycles, 6u);
  const auto* pending = std::get_if<PendingBranch>(&c->rows.at(1).slots.at(0).slot.exit);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->due_rel, 1u);

  // Without publishing, the branch ends the cruise before its packet.
  env.env_switch_c = 0;
  c = plan_sploop_cruise(p.run.mem, r, env);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cycles, 1u);
  EXPECT_EQ(c->resume_pc, r.shadow_pc + 4);
  CruiseRequest blocked = r;
  blocked.publish_block = 1;
  c = plan_sploop_cruise(p.run.mem, blocked, TranslateEnv{});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cycles, 1u);
  // ... and when it is the first packet, there is nothing to plan.
  blocked.shadow_pc += 4;
  EXPECT_EQ(tag_of(plan_sploop_cruise(p.run.mem, blocked, TranslateEnv{})), "cruise-empty:branch,ceiling=128");
}

// ---- queries over rows ----------------------------------------------------------------------

TEST(SploopRows, RunBoundariesAndWrittenRegisters) {
  QUIMBO_REQUIRE_PATH(cases_elf());
  Program p;
  ASSERT_TRUE(load_program(cases_elf(), p));
  const auto plan = plan_sploop_launch(p.run.mem, p.at("case_straddle"), TranslateEnv{});
  ASSERT_TRUE(plan.has_value());
  const std::vector<SpLoopBodyRow>& rows = plan->body;  // ADD | NOP 3, idle, idle | SPKERNEL
  RunCursor cursor{1, rows.size()};
  EXPECT_EQ(next_run_end(cursor, rows), 1u);
  EXPECT_EQ(cursor.index, 2u);
  EXPECT_EQ(next_run_end(cursor, rows), 4u);
  EXPECT_EQ(next_run_end(cursor, rows), std::nullopt);
  RunCursor past{2, rows.size() + 1};
  EXPECT_EQ(next_run_end(past, rows), 4u);
  EXPECT_EQ(next_run_end(past, rows), rows.size());  // past the rows is a boundary
  EXPECT_EQ(last_run_start(rows, 0, 4, 10), 4u);
  EXPECT_EQ(last_run_start(rows, 0, 3, 3), std::nullopt);  // rows 2 and 3 continue the NOP
  EXPECT_EQ(last_run_start(rows, 0, 9, 3), std::nullopt);
  EXPECT_TRUE(region_writes_register(rows, 0, 0));   // ADD .L1 1, A0, A0
  EXPECT_TRUE(region_writes_register(rows, 1, 0));   // ADD .L2 1, B0, B0 beside SPKERNEL
  EXPECT_FALSE(region_writes_register(rows, 0, 5));
  std::vector<SpLoopBodyRow> copy = rows;
  drop_run_records(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.capacity(), 0u);
}

}  // namespace
}  // namespace quimbo::translate
