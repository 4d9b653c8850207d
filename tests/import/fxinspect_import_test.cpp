// fxinspect import over the committed updaters: a person's way to try an updater without the
// window.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "run_command.hpp"
#include "shared_data.hpp"

namespace {

namespace fs = std::filesystem;

// Drives the fxinspect binary through its command line and checks what a person would see, the
// exit status and the printed text. run_import folds stderr into the captured output, so results
// and refusals are searched in one string. The test imports two archives into a folder named after
// its process id, then gives a non-archive to the same folder.
struct Outcome {
  int status = -1;
  std::string out;
};

Outcome run_import(const std::string& args) {
  const auto run = quimbo::test::run_command(std::string(FXINSPECT_PATH) + " import " + args + " 2>&1");
  Outcome r;
  r.out = run.out;
  // WEXITSTATUS takes the exit code out of the wait status, so a raw 256 becomes 1; -1 stays and
  // matches neither expected code.
  if (run.status != -1) r.status = WEXITSTATUS(run.status);
  return r;
}

TEST(FxinspectImport, ImportsIntoTheGivenDataFolder) {
  const fs::path data = fs::temp_directory_path() / ("quimbo-fxinspect-" + std::to_string(::getpid()));
  fs::remove_all(data);
  const fs::path updaters = quimbo::test::repo_fixtures_dir() / "updaters";
  const Outcome ok = run_import("'" + (updaters / "zdl_era_updater.zip").string() + "' '" + (updaters / "zd2_era_updater.zip").string() +
                     "' --data '" + data.string() + "'");
  EXPECT_EQ(ok.status, 0) << ok.out;
  for (const char* line : {"zdl_era_updater.zip\n", "zd2_era_updater.zip\n", "  chain slots  4\n", "  effects      3\n",
                           "    ACOSIM.ZD2     sha256:", "    160_COMP.ZDL   sha256:", "  problems     0\n"}) {
    EXPECT_NE(ok.out.find(line), std::string::npos) << line << " in\n" << ok.out;
  }
  EXPECT_TRUE(fs::is_regular_file(data / "store" / "index.json"));

  const Outcome bad = run_import("'" + (updaters / "build.sh").string() + "' --data '" + data.string() + "'");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("build.sh: not a readable zip: invalid Zip archive: Could not find EOCD"), std::string::npos)
      << bad.out;
  fs::remove_all(data);
}

}  // namespace
