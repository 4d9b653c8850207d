// The region scan on the planner programs: where each case ends, what it keeps, and that the
// cycles of every plan are the interpreter's from entry to exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "plan_fixture.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/slot_timing.hpp"

namespace qt = quimbo::translate;
namespace cpu = quimbo::cpu;
using quimbo::test::interpreter_pc_after;
using quimbo::test::load_plan_program;
using quimbo::test::PlanProgram;

namespace {

struct Scanned {
  std::optional<qt::RegionPlan> plan;
  std::optional<qt::Refusal> refusal;
};

Scanned scan(const PlanProgram& p, uint32_t pc, const qt::TranslateEnv& env = {},
             const qt::ScanLevers& levers = {}, std::optional<qt::EntryBranch> entry = std::nullopt) {
  Scanned s;
  s.plan = qt::scan_region(p.run.mem, pc, env, entry, s.refusal, levers);
  return s;
}

// The slot exits of a plan, in order, that are not Normal: (slot pc, variant index).
std::vector<std::pair<uint32_t, std::size_t>> exits(const qt::RegionPlan& plan) {
  std::vector<std::pair<uint32_t, std::size_t>> out;
  for (const auto& pk : plan.packets)
    for (const auto& s : pk.slots)
      if (!std::holds_alternative<qt::Normal>(s.exit)) out.emplace_back(s.pc(), s.exit.index());
  return out;
}

constexpr std::size_t kAbsorbed = 1, kExit = 2, kPending = 3;

uint32_t sum_cycles(const qt::RegionPlan& plan) {
  uint32_t c = 0;
  for (const auto& pk : plan.packets) c += pk.cycles;
  return c;
}

class RegionScan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(load_plan_program("scan", scan_));
    ASSERT_TRUE(load_plan_program("prot", prot_));
    ASSERT_TRUE(load_plan_program("units", units_));
  }
  PlanProgram scan_, prot_, units_;
};

// Where each case of the programs ends and what its plan keeps. Every plan's cycle count is the
// sum of its packets, and the core started at the entry is at the plan's exit pc (or, for a plan
// that ends in a taken exit, at the branch's target: the return sentinel) after that many cycles.
TEST_F(RegionScan, CasesEndWhereTheyShould) {
  struct Case {
    const char* program;
    const char* label;
    uint32_t offset;             // from the label
    const char* tag;             // the refusal tag of stopped_by (or of the decline)
    std::size_t packets;         // 0: declines
    uint32_t cycles;
    qt::ScanLevers levers;
    int32_t lands = -1;          // an exit taken to the label + this offset (-1: the sentinel)
  };
  const qt::ScanLevers on{};
  const qt::ScanLevers no_shadow_branches{true, true, false};
  const qt::ScanLevers no_shadow{true, false, false};
  const qt::ScanLevers no_carry{false, true, true};
  const Case cases[] = {
      {"scan", "straight", 0, "cap", 256, 256, on},
      {"scan", "two_branches", 0, "branch:in-flight", 2, 2, on},
      {"scan", "two_branches", 4, "branch:in-flight", 0, 0, on},
      {"scan", "reg_exit", 0, "branch:exit:dynamic", 5, 8, on},
      {"scan", "follow", 0, "branch:exit:dynamic", 8, 20, on},
      {"scan", "call", 0, "branch:exit:dynamic", 10, 14, on, 8},  // B3 holds the return pc
      {"scan", "unsupported", 0, "unsupported:DOTP2", 3, 3, on},
      {"scan", "pred_nop", 0, "predicated", 2, 2, on},
      {"scan", "shadow_branch", 0, "branch:exit:dynamic", 6, 8, on},
      {"scan", "shadow_branch", 0, "branch:shadow-cut", 4, 4, no_shadow_branches},
      {"scan", "shadow_branch", 0, "branch:shadow-branch", 2, 2, no_shadow},
      {"scan", "shadow_bnop", 0, "branch:exit:predicated", 4, 7, on, 0x10},  // A1 clear: falls through
      {"scan", "shadow_bnop", 0, "branch:shadow-cut", 2, 2, no_shadow_branches},
      {"scan", "residual", 0, "branch:exit:dynamic", 5, 8, on},
      {"scan", "residual", 0, "branch:shadow-residual", 2, 2, no_carry},
      {"scan", "split", 0, "branch:boundary-split", 2, 2, on},
      {"scan", "crowded", 0, "unsupported:DOTP2", 0, 0, on},
      {"prot", "prot_load", 0, "branch:exit:dynamic", 6, 14, on},
      {"prot", "prot_branch", 0, "protected-load", 2, 2, on},
      {"units", "hdr_gap", 0, "decode-gap", 0, 0, on},
  };
  for (const Case& c : cases) {
    const PlanProgram& p = std::string(c.program) == "scan" ? scan_ : std::string(c.program) == "prot" ? prot_ : units_;
    const uint32_t pc = p.at(c.label) + c.offset;
    SCOPED_TRACE(std::string(c.label) + "+" + std::to_string(c.offset));
    const Scanned s = scan(p, pc, {}, c.levers);
    if (c.packets == 0) {
      EXPECT_FALSE(s.plan);
      ASSERT_TRUE(s.refusal);
      EXPECT_EQ(qt::refusal_tag(*s.refusal), c.tag);
      continue;
    }
    ASSERT_TRUE(s.plan) << qt::refusal_tag(*s.refusal);
    EXPECT_FALSE(s.refusal);
    const qt::RegionPlan& plan = *s.plan;
    EXPECT_EQ(qt::refusal_tag(plan.stopped_by), c.tag);
    EXPECT_EQ(plan.packets.size(), c.packets);
    EXPECT_EQ(plan.cycles, c.cycles);
    EXPECT_EQ(sum_cycles(plan), plan.cycles);
    EXPECT_EQ(plan.entry_pc, pc);
    const uint32_t core_pc = interpreter_pc_after(c.program, pc, plan.cycles);
    if (qt::has_exit_branch(plan))
      EXPECT_EQ(core_pc, c.lands < 0 ? cpu::kReturnSentinel : p.at(c.label) + uint32_t(c.lands));
    else
      EXPECT_EQ(core_pc, plan.exit_pc);
  }
}

// A return through B3: an exit branch with a register target, its fall-through pc the packet
// after its delay slots. With exits off the same branch cannot be planned.
TEST_F(RegionScan, RegisterBranchExitsOnlyWithExits) {
  const uint32_t pc = scan_.at("reg_exit");
  Scanned s = scan(scan_, pc);
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->exit_pc, pc + 0x14);
  const auto& e = std::get<qt::ExitBranch>(s.plan->packets[2].slots[0].exit);
  EXPECT_EQ(e.target, qt::BranchTarget::in({cpu::Side::B, 3}));
  EXPECT_EQ(e.fallthrough_pc, pc + 0x14);
  EXPECT_EQ(e.cond.kind, qt::BranchCond::Kind::Unconditional);

  qt::TranslateEnv no_exits;
  no_exits.exits = 0;
  s = scan(scan_, pc, no_exits);
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(qt::refusal_tag(s.plan->stopped_by), "branch");
  EXPECT_EQ(s.plan->packets.size(), 2u);
  s = scan(scan_, pc + 8, no_exits);
  EXPECT_FALSE(s.plan);
  EXPECT_EQ(qt::refusal_tag(*s.refusal), "branch");
}

// Followed branches: the B and the BNOP 7 (whose NOP count idles five cycles) are absorbed, the
// CALLP too, with its link and return pc and its five implied NOP packets.
TEST_F(RegionScan, StaticBranchesAreFollowed) {
  Scanned s = scan(scan_, scan_.at("follow"));
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->absorbed, 2u);
  const uint32_t t = scan_.at("follow_t");
  EXPECT_EQ(s.plan->packets[4].pc, t);
  EXPECT_EQ(s.plan->packets[4].cycles, 6u);
  EXPECT_EQ(exits(*s.plan), (std::vector<std::pair<uint32_t, std::size_t>>{
                                {scan_.at("follow") + 4, kAbsorbed}, {t, kAbsorbed}, {t + 0xC, kExit}}));

  s = scan(scan_, scan_.at("call"));
  ASSERT_TRUE(s.plan);
  const auto& absorbed = std::get<qt::AbsorbedBranch>(s.plan->packets[1].slots[0].exit);
  EXPECT_EQ(absorbed.form, qt::ExitShadow::call({cpu::Side::B, 3}, scan_.at("call") + 8));
  for (std::size_t i = 2; i < 7; ++i) {
    EXPECT_TRUE(s.plan->packets[i].slots.empty());
    EXPECT_EQ(s.plan->packets[i].cycles, 1u);
  }
  EXPECT_EQ(s.plan->packets[7].pc, scan_.at("call_fn"));
}

// What stops a branch from being followed, in the order the reasons apply.
TEST_F(RegionScan, ExitReasons) {
  const uint32_t pc = scan_.at("follow"), t = scan_.at("follow_t");
  const auto reason = [&](const qt::TranslateEnv& env) {
    const Scanned s = scan(scan_, pc, env);
    EXPECT_TRUE(s.plan);
    return s.plan ? qt::refusal_tag(s.plan->stopped_by) : std::string();
  };
  qt::TranslateEnv from = {};
  from.intercept_from = t;
  EXPECT_EQ(reason(from), "branch:exit:intercepted");
  qt::TranslateEnv listed = {};
  listed.intercepted = {t};
  EXPECT_EQ(reason(listed), "branch:exit:intercepted");
  qt::TranslateEnv below = {};
  below.intercept_from = t + 9;
  EXPECT_EQ(reason(below), "branch:exit:dynamic");  // followed; the return ends the region
  qt::TranslateEnv off = {};
  off.superblocks = 0;
  EXPECT_EQ(reason(off), "branch:exit:superblocks-off");
  // The intercepted exit ends the region at its landing: the core is at the target by then.
  const Scanned s = scan(scan_, pc, from);
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->cycles, 7u);
  EXPECT_EQ(std::get<qt::ExitBranch>(s.plan->packets[1].slots[0].exit).target, qt::BranchTarget::to(t));
  EXPECT_EQ(interpreter_pc_after("scan", pc, 7), t);
}

// A branch in a return's delay slots: accepted, it is still in flight at the region's end; not
// accepted, the region is cut in front of it with the return in flight.
TEST_F(RegionScan, ShadowBranchAndCut) {
  const uint32_t pc = scan_.at("shadow_branch");
  Scanned s = scan(scan_, pc);
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(exits(*s.plan), (std::vector<std::pair<uint32_t, std::size_t>>{{pc + 8, kExit}, {pc + 0x10, kPending}}));
  const auto& pend = std::get<qt::PendingBranch>(s.plan->packets[4].slots[0].exit);
  EXPECT_EQ(pend.due_rel, 2u);
  EXPECT_EQ(pend.branch.target, qt::BranchTarget::to(pc));
  EXPECT_TRUE(qt::has_pending_branch(*s.plan));

  s = scan(scan_, pc, {}, {true, true, false});
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->exit_pc, pc + 0x10);
  EXPECT_EQ(exits(*s.plan), (std::vector<std::pair<uint32_t, std::size_t>>{{pc + 8, kPending}}));
  EXPECT_EQ(std::get<qt::PendingBranch>(s.plan->packets[2].slots[0].exit).due_rel, 4u);
  EXPECT_EQ(interpreter_pc_after("scan", pc, 4), pc + 0x10);

  // Fewer packets before the cut than the environment keeps: no cut.
  qt::TranslateEnv keep5;
  keep5.min_packets = 5;
  s = scan(scan_, pc, keep5, {true, true, false});
  EXPECT_FALSE(s.plan);
  EXPECT_EQ(qt::refusal_tag(*s.refusal), "branch:shadow-branch");
}

// A BNOP in the delay slots whose idle cycles end before the first branch lands: the region runs
// to the landing with the BNOP in flight, as it does for a plain branch.
TEST_F(RegionScan, ShadowBnopIsInFlightAtTheLanding) {
  const uint32_t pc = scan_.at("shadow_bnop");
  const Scanned s = scan(scan_, pc);
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->exit_pc, pc + 0x10);
  EXPECT_EQ(exits(*s.plan), (std::vector<std::pair<uint32_t, std::size_t>>{{pc + 4, kExit}, {pc + 8, kPending}}));
  const auto& pend = std::get<qt::PendingBranch>(s.plan->packets[2].slots[0].exit);
  EXPECT_EQ(pend.due_rel, 1u);
  EXPECT_EQ(pend.branch.form.idle, 3u);
  EXPECT_EQ(pend.branch.fallthrough_pc, pc + 0x10);
}

TEST_F(RegionScan, ResidualWritesAtTheLanding) {
  const Scanned s = scan(scan_, scan_.at("residual"), {}, {false, true, true});
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->stopped_by.why.residual, 2u);
  EXPECT_EQ(qt::residual_note(s.plan->stopped_by), "residual 2 vs cap 16");
  EXPECT_FALSE(qt::residual_note(qt::Refusal::cap()));
}

// A branch already in flight at entry lands at its due cycle; no boundary is kept before it.
TEST_F(RegionScan, EntryBranchLands) {
  const uint32_t pc = scan_.at("reg_exit"), target = scan_.at("follow_u");
  const Scanned s = scan(scan_, pc, {}, {}, qt::EntryBranch{1, target});
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->packets[1].pc, target);
  EXPECT_EQ(s.plan->cycles, 8u);
  EXPECT_EQ(s.plan->exit_pc, target + 0xC);

  // The entry branch lands inside the first packet's cycles: a packet straddles it.
  const Scanned split = scan(scan_, scan_.at("reg_exit") + 0x10, {}, {}, qt::EntryBranch{2, target});
  EXPECT_FALSE(split.plan);
  EXPECT_EQ(qt::refusal_tag(*split.refusal), "branch:boundary-split");
}

// Plans are cut back to their last clean boundary, but never below min_packets.
TEST_F(RegionScan, PacketLimits) {
  qt::TranslateEnv env;
  env.max_packets = 10;
  Scanned s = scan(scan_, scan_.at("straight"), env);
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->packets.size(), 10u);
  env.max_packets = 1;
  s = scan(scan_, scan_.at("straight"), env);
  EXPECT_FALSE(s.plan);
  EXPECT_EQ(qt::refusal_tag(*s.refusal), "cap");

  // A followed branch still in flight leaves no clean boundary (the region's exit state would
  // lose it): capped inside its delay slots, the plan goes back to in front of the branch.
  env.max_packets = 3;
  env.min_packets = 1;
  s = scan(scan_, scan_.at("follow"), env);
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->packets.size(), 1u);
  // At its landing the boundary is clean again.
  env.max_packets = 4;
  s = scan(scan_, scan_.at("follow"), env);
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->packets.size(), 4u);
  EXPECT_EQ(s.plan->exit_pc, scan_.at("follow_t"));
  EXPECT_EQ(interpreter_pc_after("scan", scan_.at("follow"), s.plan->cycles), scan_.at("follow_t"));
}

TEST(RefusalTag, Texts) {
  using K = qt::RegionEnd::Kind;
  const std::pair<qt::Refusal, const char*> cases[] = {
      {qt::Refusal::branch(4, qt::RegionEnd::of(K::Ender)), "branch"},
      {qt::Refusal::branch(4, qt::RegionEnd::of(K::InFlight)), "branch:in-flight"},
      {qt::Refusal::branch(4, qt::RegionEnd::of(K::ShadowBranch)), "branch:shadow-branch"},
      {qt::Refusal::branch(4, qt::RegionEnd::of(K::ShadowCut)), "branch:shadow-cut"},
      {qt::Refusal::branch(4, qt::RegionEnd::of(K::BoundarySplit)), "branch:boundary-split"},
      {qt::Refusal::branch(4, qt::RegionEnd::shadow_residual(17)), "branch:shadow-residual"},
      {qt::Refusal::branch(4, qt::RegionEnd::exit(qt::ExitRefusal::Dynamic)), "branch:exit:dynamic"},
      {qt::Refusal::branch(4, qt::RegionEnd::exit(qt::ExitRefusal::SuperblocksOff)), "branch:exit:superblocks-off"},
      {qt::Refusal::branch(4, qt::RegionEnd::exit(qt::ExitRefusal::Intercepted)), "branch:exit:intercepted"},
      {qt::Refusal::branch(4, qt::RegionEnd::exit(qt::ExitRefusal::Conditional)), "branch:exit:conditional"},
      {qt::Refusal::branch(4, qt::RegionEnd::exit(qt::ExitRefusal::Predicated)), "branch:exit:predicated"},
      {qt::Refusal::at(qt::Refusal::Kind::Sploop, 4), "sploop"},
      {qt::Refusal::at(qt::Refusal::Kind::Predicated, 4), "predicated"},
      {qt::Refusal::at(qt::Refusal::Kind::ProtectedLoad, 4), "protected-load"},
      {qt::Refusal::unsupported(4, "DOTP2"), "unsupported:DOTP2"},
      {qt::Refusal::at(qt::Refusal::Kind::DecodeGap, 4), "decode-gap"},
      {qt::Refusal::at(qt::Refusal::Kind::FetchFault, 4), "fetch-fault"},
      {qt::Refusal::cap(), "cap"},
  };
  for (const auto& [r, tag] : cases) EXPECT_EQ(qt::refusal_tag(r), tag);
  EXPECT_EQ(qt::residual_note(cases[5].first), "residual 17 vs cap 16");
}

}  // namespace

namespace {

cpu::ResolvedInsn resolved(cpu::InsnOp op, uint8_t creg = 0, uint8_t z = cpu::Pred::kAbsentZ) {
  return cpu::resolve_insn(cpu::Insn{op, z, creg}, 0x1000, 0);
}

// The planners' classes, the unsupported set taken from the Lower column of the instruction
// table (an operation, or the kind of one, that the translator leaves to the interpreter).
TEST(ClassifySlot, ClassesAndTheLowerColumn) {
  using K = qt::SlotClass::Kind;
  cpu::op::Alu add{};
  add.kind = cpu::AluKind::Add;
  cpu::op::Alu max2 = add;
  max2.kind = cpu::AluKind::Max2;
  cpu::op::FloatCvt dpint{};
  dpint.kind = cpu::FloatCvtKind::DpInt;
  cpu::op::FloatBinDp mpysp2dp{};
  mpysp2dp.kind = cpu::FloatBinDpKind::MpySp2Dp;
  cpu::op::MvcTo to_ilc{};
  to_ilc.dst_creg = cpu::ControlReg::C13;
  cpu::op::MvcTo to_ier = to_ilc;
  to_ier.dst_creg = cpu::ControlReg::C4;
  cpu::op::Load ldw{};
  ldw.op = 4;
  cpu::op::AddKpc addkpc{};
  addkpc.cycles = 2;
  const struct {
    cpu::ResolvedInsn insn;
    bool prot;
    K kind;
    const char* mnemonic;
  } cases[] = {
      {resolved(add), false, K::Plain, ""},
      {resolved(max2), false, K::Unsupported, "MAX2"},
      {resolved(cpu::op::Dotp2{}), false, K::Unsupported, "DOTP2"},
      {resolved(dpint), false, K::Plain, ""},
      {resolved(mpysp2dp), false, K::Unsupported, "MPYSP2DP"},
      {resolved(to_ilc), false, K::Plain, ""},
      {resolved(to_ier), false, K::Unsupported, "MVC"},
      {resolved(cpu::op::BReg{}), false, K::Branch, ""},
      {resolved(cpu::op::SpKernel{}), false, K::Sploop, ""},
      {resolved(ldw), false, K::Plain, ""},
      {resolved(ldw), true, K::ProtectedLoad, ""},
      {resolved(addkpc), false, K::Plain, ""},
      {resolved(addkpc, 1, 0), false, K::PredicatedIdle, ""},
      {resolved(cpu::op::Nop{3}, 1, 0), false, K::PredicatedIdle, ""},
      {resolved(cpu::op::Nop{1}, 1, 0), false, K::Plain, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cpu::to_string(c.insn.op));
    const qt::SlotClass cls = qt::classify_slot(0x1000, c.prot, c.insn);
    EXPECT_EQ(cls.kind, c.kind);
    EXPECT_STREQ(cls.mnemonic, c.mnemonic);
  }
}

}  // namespace

namespace {

// The write timing is the interpreter's own, read off a blank core: a load's result at +5 (and
// its base write-back at +1) even though the blank memory holds nothing, the two words of a
// double add at +6 and +7, a NOP's idle cycles, CALLP's five passed-over packets.
TEST(SlotTiming, TheInterpretersLatencies) {
  cpu::op::Load ldw{};
  ldw.op = 4;
  ldw.mode = 0xB;  // *base++
  ldw.dst = 5;
  ldw.base = 4;
  cpu::op::FloatBinDp adddp{};
  adddp.kind = cpu::FloatBinDpKind::AddDp;
  adddp.dst = 8;
  adddp.unit = cpu::FuncUnit::L;
  const auto latencies = [](const qt::SlotTiming& t) {
    std::vector<uint32_t> l;
    for (uint8_t i = 0; i < t.count; ++i) l.push_back(t.writes[i].latency);
    std::sort(l.begin(), l.end());
    return l;
  };
  EXPECT_EQ(latencies(qt::slot_timing(resolved(ldw))), (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(latencies(qt::slot_timing(resolved(adddp))), (std::vector<uint32_t>{6, 7}));
  EXPECT_EQ(qt::slot_timing(resolved(cpu::op::Nop{9})).idle, 8u);
  EXPECT_EQ(qt::slot_timing(resolved(cpu::op::CallP{})).nop_packets, 5u);
}

}  // namespace
