// Dispatch-unit admission on the units program: which candidates a header takes, the refusals
// it records for the others, the caps, and growing a unit from its last node.
#include <gtest/gtest.h>

#include "plan_fixture.hpp"
#include "translate/plan/unit.hpp"

namespace qt = quimbo::translate;
using quimbo::test::load_plan_program;
using quimbo::test::PlanProgram;

namespace {

class UnitAdmission : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(load_plan_program("units", p_)); }

  std::vector<uint32_t> pcs(std::initializer_list<const char*> labels) const {
    std::vector<uint32_t> out;
    for (const char* l : labels) out.push_back(p_.at(l));
    return out;
  }
  std::optional<qt::Unit> admit(const char* header, std::initializer_list<const char*> candidates,
                                bool rejoin = false) {
    refusals_.clear();
    const auto c = pcs(candidates);
    return qt::admit_unit(p_.run.mem, p_.at(header), c, env_, rejoin, refusals_, 8);
  }
  std::vector<std::pair<std::string, std::string>> refusals() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [pc, tag] : refusals_) {
      std::string name = "?";
      for (const auto& [l, a] : p_.labels)
        if (a == pc && l != "_start") name = l;
      out.emplace_back(name, tag);
    }
    return out;
  }
  static std::vector<uint64_t> targets(const qt::UnitNode& n) {
    std::vector<uint64_t> t;
    for (const auto& e : n.edges) {
      EXPECT_EQ(e.kind, qt::UnitEdge::kDispatch);
      t.push_back(e.target);
    }
    return t;
  }

  PlanProgram p_;
  qt::TranslateEnv env_;
  std::vector<qt::UnitRefusal> refusals_;
};

using Refusals = std::vector<std::pair<std::string, std::string>>;

TEST_F(UnitAdmission, HeaderDispatchesToEachHandler) {
  const auto unit = admit("hdr", {"h1", "h2", "h3"});
  ASSERT_TRUE(unit);
  ASSERT_EQ(unit->nodes.size(), 4u);
  EXPECT_EQ(unit->entry, 0u);
  EXPECT_EQ(targets(unit->nodes[0]), (std::vector<uint64_t>{1, 2, 3}));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(unit->nodes[i].edges.empty());
  EXPECT_EQ(qt::node_entry_pc(unit->nodes[2].plan), p_.at("h2"));
  EXPECT_EQ(qt::node_static_cycles(unit->nodes[0].plan), 6u);
  EXPECT_EQ(qt::node_slot_count(unit->nodes[1].plan), 3u);
  EXPECT_TRUE(refusals_.empty());
}

TEST_F(UnitAdmission, CandidateRefusals) {
  // Repeats of the header and of an admitted candidate, a pc that does not plan.
  EXPECT_TRUE(admit("hdr", {"hdr", "h1", "hdr", "h1", "hdr_gap", "h2"}));
  EXPECT_EQ(refusals(), (Refusals{{"hdr", "is-header"}, {"hdr", "is-header"}, {"h1", "already-admitted"},
                                  {"hdr_gap", "no-node"}}));
  // Seven handlers fill the default cap of eight nodes; nothing after the eighth is looked at.
  const auto full = admit("hdr", {"h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->nodes.size(), 8u);
  EXPECT_EQ(refusals(), (Refusals{{"h8", "node-cap"}}));
  // A header that passes but admits nothing gives no unit and no further refusal.
  EXPECT_FALSE(admit("hdr", {"hdr_gap"}));
  EXPECT_EQ(refusals(), (Refusals{{"hdr_gap", "no-node"}}));
}

TEST_F(UnitAdmission, HeaderRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"hdr_gap", "header:no-node"},
      {"hdr_static", "header:static-exit"},
      // Its plan ends with the return taken and a second branch still in flight.
      {"hdr_pending", "header:pending-branch"},
  };
  for (const auto& [header, tag] : cases) {
    EXPECT_FALSE(admit(header, {"h1"}));
    EXPECT_EQ(refusals(), (Refusals{{header, tag}}));
  }
}

TEST_F(UnitAdmission, RejoinEdges) {
  const auto unit = admit("hdr", {"h1", "hdr_pending", "h2"}, true);
  ASSERT_TRUE(unit);
  ASSERT_EQ(unit->nodes.size(), 3u);
  EXPECT_EQ(targets(unit->nodes[0]), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(targets(unit->nodes[1]), (std::vector<uint64_t>{0}));
  EXPECT_EQ(targets(unit->nodes[2]), (std::vector<uint64_t>{0}));
  EXPECT_EQ(refusals(), (Refusals{{"hdr_pending", "rejoin-pending-branch"}}));
  // Without rejoin a handler may end with a branch in flight.
  EXPECT_TRUE(admit("hdr", {"hdr_pending"}));
  EXPECT_TRUE(refusals_.empty());
}

// hdr (6) + big1 (2049) + big2 (2041) is exactly 4096 cycles; big3 is one cycle longer.
TEST_F(UnitAdmission, SizeCap) {
  const auto at_cap = admit("hdr", {"big1", "big2"});
  ASSERT_TRUE(at_cap);
  uint64_t cycles = 0;
  for (const auto& n : at_cap->nodes) cycles += qt::node_static_cycles(n.plan);
  EXPECT_EQ(cycles, qt::kUnitSizeCap);
  EXPECT_TRUE(refusals_.empty());

  const auto over = admit("hdr", {"big1", "big3", "h1"});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->nodes.size(), 2u);
  EXPECT_EQ(refusals(), (Refusals{{"big3", "size-cap"}}));
}

TEST_F(UnitAdmission, GrowFromTheLastNode) {
  auto unit = admit("hdr", {"h1"});
  ASSERT_TRUE(unit);
  const std::vector<uint32_t> more = pcs({"h2", "h1", "hdr_gap", "h3"});
  const qt::Unit grown = qt::grow_unit(p_.run.mem, *unit, more, env_, 8);
  ASSERT_EQ(grown.nodes.size(), 4u);
  EXPECT_EQ(targets(grown.nodes[1]), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(qt::node_entry_pc(grown.nodes[3].plan), p_.at("h3"));
  // The node cap stops growing.
  EXPECT_EQ(qt::grow_unit(p_.run.mem, *unit, more, env_, 3).nodes.size(), 3u);
  // A unit whose last node already has successors is returned as it is.
  const auto rejoined = admit("hdr", {"h1"}, true);
  ASSERT_TRUE(rejoined);
  EXPECT_EQ(qt::grow_unit(p_.run.mem, *rejoined, more, env_, 8).nodes.size(), 2u);
  // Growing stops at the first candidate that would pass the size cap.
  const auto big = admit("hdr", {"big1"});
  ASSERT_TRUE(big);
  EXPECT_EQ(qt::grow_unit(p_.run.mem, *big, pcs({"big3", "h1"}), env_, 8).nodes.size(), 2u);
  EXPECT_EQ(qt::grow_unit(p_.run.mem, *big, pcs({"big2", "h1"}), env_, 8).nodes.size(), 3u);
}

}  // namespace
