// fxinspect render --firmware FILE: an effect run against a firmware image reports how its
// firmware services were answered; an image that cannot be prepared fails the run by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "run_command.hpp"
#include "shared_data.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

Json render(const std::string& args) {
  const std::string text =
      quimbo::test::run_command(std::string(FXINSPECT_PATH) + " render " + args + " 2>/dev/null").out;
  return text.empty() ? Json{} : Json::parse(text);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(RenderFirmware, TheEffectsServicesRunOnTheImage) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const fs::path out = fs::temp_directory_path() / ("quimbo-render-fw-" + std::to_string(::getpid()) + ".wav");
  const std::string effect = quoted(quimbo::test::fixtures_dir() / "zd2/G3n/BLACKOPT.ZD2");
  const fs::path image = quimbo::test::repo_fixtures_dir() / "fwworld/fw_zd2.tipa";
  const Json with = render(effect + " --firmware " + quoted(image) + " --two-tone 0.05 --out " + quoted(out));
  ASSERT_TRUE(with.is_object());
  EXPECT_EQ(with["status"], "Live");
  EXPECT_TRUE(with["reason"].is_null());
  EXPECT_GT(with["firmware"]["real_bodies"].get<int>(), 0);
  EXPECT_TRUE(with["firmware"]["fallbacks"].empty());
  // Without the option the report carries no firmware part and the note of a missing image.
  const Json without = render(effect + " --two-tone 0.05 --out " + quoted(out));
  EXPECT_FALSE(without.contains("firmware"));
  EXPECT_TRUE(std::string(without["reason"]).starts_with("no firmware image for this pedal"));

  const fs::path missing = quimbo::test::repo_fixtures_dir() / "fwworld/missing.tipa";
  const Json bad = render(effect + " --firmware " + quoted(missing) + " --two-tone 0.05 --out " + quoted(out));
  EXPECT_EQ(bad["status"], "error");
  EXPECT_EQ(bad["reason"], "firmware " + missing.string() + ": unreadable (No such file or directory)");
  fs::remove(out);
}

}  // namespace
