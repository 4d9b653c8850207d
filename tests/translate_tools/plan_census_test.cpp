// fxinspect plan over the real modules: every effect module of the fixtures gives its line with
// regions planned from its code and refusals named by the planners' tags; with --run, the share
// of executed packets inside admitted units is a fraction of the packets the run executed.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "run_command.hpp"
#include "shared_data.hpp"

namespace {

using Json = nlohmann::json;

std::vector<Json> plan_lines(const std::string& args) {
  const auto run = quimbo::test::run_command(std::string(FXINSPECT_PATH) + " plan " + args + " 2>/dev/null");
  EXPECT_EQ(run.status, 0);
  std::vector<Json> out;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// The tags the planners give: region ends, unit admission and the SPLOOP planner's words.
bool known_region_tag(const std::string& t) {
  static const std::regex re(
      "branch(:in-flight|:shadow-branch|:shadow-cut|:boundary-split|:shadow-residual|"
      ":exit:(dynamic|superblocks-off|intercepted|conditional|predicated))?|sploop|predicated|protected-load|"
      "unsupported:[A-Z0-9]+|decode-gap|fetch-fault|cap");
  return std::regex_match(t, re);
}
bool known_unit_tag(const std::string& t) {
  static const std::regex re(
      "header:(not-linear|no-node|pending-branch|static-exit)|node-cap|is-header|already-admitted|not-linear|"
      "no-node|rejoin-pending-branch|size-cap");
  return std::regex_match(t, re);
}

TEST(PlanCensus, EveryFixtureModulePlans) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const auto lines = plan_lines("'" + quimbo::test::fixtures_dir().string() + "'");
  ASSERT_GT(lines.size(), 300u);
  std::map<std::string, uint64_t> totals;
  uint64_t units = 0;
  for (const Json& j : lines) {
    SCOPED_TRACE(j["file"].get<std::string>());
    ASSERT_FALSE(j.contains("error")) << j["error"];
    EXPECT_GT(j["regions"].get<uint64_t>(), 0u);
    units += j["units"].get<uint64_t>();
    EXPECT_LE(j["units"].get<uint64_t>(), j["headers"].get<uint64_t>());
    EXPECT_LE(j["headers"].get<uint64_t>(), j["regions"].get<uint64_t>());
    EXPECT_LE(j["regions"].get<uint64_t>(), j["starts"].get<uint64_t>());
    EXPECT_LE(j["sploop_plans"].get<uint64_t>(), j["sploop_packets"].get<uint64_t>());
    for (const char* key : {"refusals", "ends"})
      for (const auto& [tag, n] : j[key].items()) {
        EXPECT_TRUE(known_region_tag(tag)) << tag;
        totals[tag] += n.get<uint64_t>();
      }
    for (const auto& [tag, n] : j["unit_refusals"].items()) EXPECT_TRUE(known_unit_tag(tag)) << tag;
  }
  EXPECT_GT(units, 0u);
  // Real code ends regions at returns through registers and at conditional branches.
  EXPECT_GT(totals["branch:exit:dynamic"], 0u);
  EXPECT_GT(totals["branch:exit:predicated"], 0u);
}

TEST(PlanCensus, RunMeasuresTheShareInsideUnits) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const auto dir = quimbo::test::fixtures_dir();
  const auto lines = plan_lines("--run 0.01 '" + (dir / "zd2" / "G3n" / "DELAY.ZD2").string() + "' '" +
                                (dir / "zdl" / "AIR.ZDL").string() + "'");
  ASSERT_EQ(lines.size(), 2u);
  for (const Json& j : lines) {
    SCOPED_TRACE(j["file"].get<std::string>());
    ASSERT_FALSE(j.contains("run_error")) << j["run_error"];
    EXPECT_GT(j["run_packets"].get<uint64_t>(), 1000u);
    EXPECT_LE(j["unit_packets"].get<uint64_t>(), j["run_packets"].get<uint64_t>());
    const double share = j["admitted_share"].get<double>();
    EXPECT_GE(share, 0.0);
    EXPECT_LE(share, 1.0);
  }
}

}  // namespace
