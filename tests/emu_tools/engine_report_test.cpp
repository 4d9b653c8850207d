// fxinspect engine: one JSON line per module with what the engine build found, and a non-zero
// exit when any module fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_command.hpp"
#include "shared_data.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Runs the fxinspect engine command as a child process and checks its exit status and JSON output.
// The helper turns each output line into a parsed object, and the tests then pick lines by
// position, which follows the order of the modules on the command line, or by file name. Covered
// are a build of the whole fixture set, named failures, and the service census with its closing
// total.
struct ToolRun {
  int status = -1;
  std::vector<Json> lines;
};

// The arguments go to the shell as they stand, so callers put paths in single quotes.
ToolRun fxinspect_engine(const std::string& args) {
  ToolRun out;
  const auto run = quimbo::test::run_command(std::string(FXINSPECT_PATH) + " engine " + args + " 2>/dev/null");
  // Status -1 leaves the lines empty, so the callers' count checks fail as well.
  if (run.status == -1) return out;
  out.status = run.status;
  std::istringstream lines(run.out);
  // A line that is not valid JSON makes the parser throw, which fails the test.
  for (std::string line; std::getline(lines, line);) out.lines.push_back(Json::parse(line));
  return out;
}

}  // namespace

TEST(EngineReport, EveryFixtureBuildsAndBoosterReads) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const ToolRun r = fxinspect_engine("'" + quimbo::test::fixtures_dir().string() + "'");
  EXPECT_EQ(r.status, 0);
  // 607 effect modules and the two common libraries; adding or removing a fixture changes this
  // number.
  EXPECT_EQ(r.lines.size(), 609u);
  // Points into `r.lines`, which is const and outlives it, so the address stays valid after the
  // loop.
  const Json* booster = nullptr;
  for (const Json& j : r.lines) {
    EXPECT_EQ(j["status"], "ok") << j["file"];
    EXPECT_TRUE(j["undefined"].empty()) << j["file"];
    if (std::string(j["file"]).ends_with("zdl/BOOSTER.ZDL")) booster = &j;
  }
  ASSERT_NE(booster, nullptr);
  const Json& b = *booster;
  EXPECT_TRUE(std::string(b["library"]).ends_with("zdl/CMN_DRV.ZDL"));
  EXPECT_EQ(b["load_bias"], "0x00000000");
  EXPECT_EQ(b["entry_points"]["init"]["label"], "Fx_DRV_Booster_init");
  EXPECT_EQ(b["entry_points"]["init"]["address"], "0x000001d8");
  EXPECT_EQ(b["entry_points"]["audio"]["label"], "Fx_DRV_Booster");
  EXPECT_EQ(b["entry_points"]["onf"]["address"], "0x000000cc");
  EXPECT_EQ(b["relocations"]["ABS32"], 9);
  EXPECT_EQ(b["relocations"]["ABS_L16"], 5);
  EXPECT_EQ(b["to_library"], 2);
  EXPECT_EQ(b["host_calls"].size(), 15u + 37 + 9);  // natives, state callbacks, ZDL services
  EXPECT_EQ(b["host_calls"][4]["name"], "__c6xabi_divi");
  bool stub_window = false;
  // The window holds 32 bytes for each host call, 61 x 32 = 1,952 in all. The search accepts it at
  // any position among the mappings.
  for (const Json& m : b["mappings"]) stub_window |= m["base"] == "0xffffe000" && m["size"] == (15 + 37 + 9) * 32;
  EXPECT_TRUE(stub_window);
  EXPECT_EQ(b["aliases"][0]["from"], "0xc0100000");
}

TEST(EngineReport, FailuresAreNamedAndExitNonZero) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("quimbo_engine_report_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // tool runs.
  std::ofstream(dir / "BROKEN.ZDL") << "not a module";
  const std::string booster = "'" + (quimbo::test::fixtures_dir() / "zdl/BOOSTER.ZDL").string() + "'";
  // The broken module comes first, so the second line shows that a failure does not stop the
  // modules after it.
  ToolRun r = fxinspect_engine("'" + (dir / "BROKEN.ZDL").string() + "' " + booster);
  // Removed before the assertions, since a failing ASSERT returns from the test at once.
  fs::remove_all(dir);
  EXPECT_NE(r.status, 0);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0]["status"], "elf: ELF magic not found");
  EXPECT_EQ(r.lines[1]["status"], "ok");
  // A library that does not define the module's references leaves them undefined.
  r = fxinspect_engine("--library '" + (quimbo::test::fixtures_dir() / "zd2/G3n/AIR.ZD2").string() + "' " + booster);
  EXPECT_NE(r.status, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0]["status"], "unresolved symbols");
  EXPECT_EQ(r.lines[0]["undefined"], Json::array({"SUB_Drive_KawaOD"}));
}

// --services: each module's census, and a closing line with the census over all modules.
TEST(EngineReport, ServiceCensus) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const std::string booster = "'" + (quimbo::test::fixtures_dir() / "zdl/BOOSTER.ZDL").string() + "'";
  const std::string air = "'" + (quimbo::test::fixtures_dir() / "zd2/G3n/AIR.ZD2").string() + "'";
  const ToolRun r = fxinspect_engine("--services " + booster + " " + air);
  EXPECT_EQ(r.status, 0);
  // Two module lines and the closing total; the fixed indices below depend on this count.
  ASSERT_EQ(r.lines.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const Json& c = r.lines[i]["service_census"];
    EXPECT_EQ(c["init"], "ok") << r.lines[i]["file"];
    EXPECT_EQ(c["on"], "ok") << r.lines[i]["file"];
    EXPECT_TRUE(c["unknown_services"].empty());
    EXPECT_FALSE(c["services"].empty());
    for (const Json& s : c["services"]) EXPECT_LE(s["fallbacks"], s["calls"]);
  }
  EXPECT_EQ(r.lines[0]["service_census"]["services"][0]["table"], "state");
  const Json& total = r.lines[2]["service_census"];
  EXPECT_EQ(total["modules"], 2);
  std::size_t zd2_rows = 0;
  for (const Json& s : total["services"]) {
    // One module is a ZDL and the other a ZD2, and no service row is expected to be shared. A row
    // used by both would count 2.
    EXPECT_EQ(s["modules"], 1) << s["name"];
    zd2_rows += s["table"] == "zd2";
    if (s["table"] == "zd2") {
      EXPECT_TRUE(std::string(s["number"]).starts_with("0x"));
    }
  }
  // Shows that the number check in the loop ran on at least one row.
  EXPECT_GT(zd2_rows, 0u);
}
