// fxinspect render --census over every fixture module: each one loads into an instance and
// renders (a short two-tone signal keeps the run to seconds), ends Live or Muted with a reason
// of the loader's statuses and never in an error, and what leaves the instance is finite.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_data.hpp"

namespace {

using Json = nlohmann::json;

TEST(RenderCensus, EveryFixtureRendersLiveOrMutedWithFiniteOutput) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const std::string cmd = std::string(FXINSPECT_PATH) + " render --census '" + quimbo::test::fixtures_dir().string() +
                          "' --seconds 0.02 --threads 2 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0);

  std::map<std::string, int> by_status;
  std::size_t lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line);
    ++lines;
    const std::string status = j["status"];
    const std::string reason = j["reason"].is_string() ? j["reason"].get<std::string>() : "";
    ++by_status[status + ": " + reason.substr(0, 40)];
    EXPECT_TRUE(status == "Live" || status == "Muted") << j["file"] << " " << status << " " << reason;
    if (status == "Muted") EXPECT_TRUE(reason.starts_with("muted: ")) << j["file"];
    EXPECT_TRUE(j["finite"].get<bool>()) << j["file"];
    EXPECT_GT(j["lanes"].get<int>(), 100) << j["file"];
  }
  EXPECT_EQ(lines, 607u);  // every effect module; the two common libraries are not effects
  for (const auto& [k, n] : by_status) std::printf("%5d  %s\n", n, k.c_str());
}

}  // namespace
