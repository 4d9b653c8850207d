// fxinspect render --census over every fixture module: each one loads into an instance and
// renders (a short two-tone signal keeps the run to seconds), ends Live or Muted with a reason
// of the loader's statuses and never in an error, and what leaves the instance is finite.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "emu/image/library_path.hpp"
#include "module_files.hpp"
#include "run_command.hpp"
#include "shared_data.hpp"
#include "translate/cache/native_entry.hpp"
#include "translate/cache/pack_files.hpp"

namespace {

using Json = nlohmann::json;

// A module whose audio routine runs SPLOOP loops, most of them natively, and whose hook refuses
// some cruise plans.
constexpr const char* kLoopModule = "zd2/B1_FOUR/ZNR.ZD2";

struct ToolRun {
  int status = -1;
  std::string out;
};

ToolRun fxinspect(const std::string& args) {
  const auto run = quimbo::test::run_command(std::string(FXINSPECT_PATH) + " " + args + " 2>/dev/null");
  return ToolRun{run.status, run.out};
}

TEST(Render, OneEffectToAWavWithItsFigures) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const std::string module = (quimbo::test::fixtures_dir() / "zd2" / "G3n" / "DELAY.ZD2").string();
  const std::filesystem::path wav = std::filesystem::temp_directory_path() / "quimbo_render_test.wav";
  const ToolRun r = fxinspect("render '" + module + "' --knob Time=99 --knob 2=50 --tempo 120 --sine 440:0.25:0.1 --out '" +
                          wav.string() + "'");
  EXPECT_EQ(r.status, 0);
  const Json j = Json::parse(r.out);
  for (const char* key : {"file", "status", "reason", "init_cycles", "cycles_per_lane_mean", "cycles_per_lane_max",
                          "host_calls_per_lane", "services", "unimplemented", "probes", "peak", "rms", "finite"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["status"], "Live");
  EXPECT_GT(j["cycles_per_lane_mean"].get<double>(), 100.0);
  EXPECT_NEAR(j["peak"][0].get<double>(), 0.25, 0.05);
  // 0.1 s is 4410 frames of two 24-bit samples after the 68-byte header.
  EXPECT_EQ(std::filesystem::file_size(wav), 68u + 4410u * 6u);
  std::filesystem::remove(wav);

  const ToolRun bad = fxinspect("render '" + module + "' --knob Nope=1 --silence 0.1 --out '" + wav.string() + "'");
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(Json::parse(bad.out)["reason"], "no knob named Nope");
  EXPECT_FALSE(std::filesystem::exists(wav));
  EXPECT_NE(fxinspect("render '" + module + "' --sine 440:2:1 --out '" + wav.string() + "'").status, 0);
}

// Translated code kept on disk: a second render with the same cache folder compiles nothing and
// installs every unit from the folder, with the same samples (also through a chain); with
// `none`, nothing is stored in the folder nor in the data folder the application would use.
TEST(Render, NativeCacheFolderMakesTheSecondRunCompileNothing) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  namespace fs = std::filesystem;
  const std::string module = (quimbo::test::fixtures_dir() / "zd2" / "G3n" / "DELAY.ZD2").string();
  const fs::path tmp = fs::temp_directory_path() / ("quimbo_native_cache_test_" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp / "home");
  const fs::path wav = tmp / "out.wav";
  // HOME points into the temporary folder, so the default cache could only land there; the
  // folder is the working directory, so `none` taken for a relative folder would show too.
  const auto render = [&](const std::string& what, const std::string& cache) {
    const auto run = quimbo::test::run_command("cd '" + tmp.string() + "' && HOME='" + (tmp / "home").string() +
                                               "' XDG_DATA_HOME= " +
                                               std::string(FXINSPECT_PATH) + " render " + what +
                                               " --two-tone 0.2 --native-cache " + cache + " --out '" +
                                               wav.string() + "' 2>/dev/null");
    EXPECT_EQ(run.status, 0) << what;
    return Json::parse(run.out);
  };
  const std::string folder = "'" + (tmp / "native").string() + "'";

  const Json first = render("'" + module + "'", folder);
  ASSERT_EQ(first["jit"], "on");
  EXPECT_GT(first["translations"].get<int>(), 0);
  EXPECT_EQ(first["cache_installs"], 0);
  EXPECT_TRUE(fs::exists(tmp / "native"));

  const Json second = render("'" + module + "'", folder);
  EXPECT_EQ(second["translations"], 0);
  EXPECT_GT(second["cache_installs"].get<int>(), 0);
  EXPECT_EQ(second["output_sha256"], first["output_sha256"]);

  const Json chained = render("--chain '" + module + "'", folder);
  EXPECT_EQ(chained["translations"], 0);
  EXPECT_GT(chained["cache_installs"].get<int>(), 0);

  const Json off = render("'" + module + "'", "none");
  EXPECT_EQ(off["cache_installs"], 0);
  EXPECT_EQ(off["translations"], first["translations"]);
  EXPECT_EQ(off["output_sha256"], first["output_sha256"]);
  EXPECT_TRUE(fs::is_empty(tmp / "home"));
  EXPECT_FALSE(fs::exists(tmp / "none"));
  fs::remove_all(tmp);
}

// The loop figures: the SPLOOP launches of a render and the share native code made. Every launch
// is counted once, natively or by the interpreter, so a translated render makes as many as a
// verifying one (which commits nothing natively) and as one whose hook runs in census mode; that
// mode adds the plans it refused, by shape and reason. Without a hook there are no figures.
TEST(Render, LoopLaunchesAreCountedOnceAndTheHookCensusNamesItsRefusals) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const std::string module = (quimbo::test::fixtures_dir() / kLoopModule).string();
  const std::filesystem::path wav = std::filesystem::temp_directory_path() /
                                    ("quimbo_loop_share_test_" + std::to_string(::getpid()) + ".wav");
  const auto render = [&](const std::string& options) {
    const ToolRun r = fxinspect("render '" + module + "' --two-tone 0.2 --native-cache none " + options + " --out '" +
                                wav.string() + "'");
    EXPECT_EQ(r.status, 0) << options;
    return Json::parse(r.out);
  };
  const Json on = render("--jit on");
  const Json verify = render("--jit verify");
  const Json census = render("--jit on --hook-census");
  const Json off = render("--jit off");
  std::filesystem::remove(wav);

  const auto launches = on["loop_launches"].get<std::uint64_t>();
  EXPECT_GT(launches, 0u);
  const double share = on["loop_native_share"].get<double>();
  EXPECT_GT(share, 0.0);
  EXPECT_LE(share, 1.0);
  EXPECT_FALSE(on.contains("shape_refusals"));

  EXPECT_EQ(verify["loop_launches"], launches);
  EXPECT_EQ(verify["loop_native_share"].get<double>(), 0.0);
  EXPECT_EQ(verify["output_sha256"], on["output_sha256"]);

  EXPECT_EQ(census["loop_launches"], launches);
  EXPECT_EQ(census["output_sha256"], on["output_sha256"]);
  ASSERT_TRUE(census["shape_refusals"].is_object());
  EXPECT_FALSE(census["shape_refusals"].empty());
  for (const auto& [reason, n] : census["shape_refusals"].items()) {
    const bool named = reason.starts_with("fire:") || reason.starts_with("walk:") || reason.starts_with("cruise:");
    EXPECT_TRUE(named && reason.find(':') + 1 < reason.size()) << reason;
    EXPECT_GE(n.get<std::uint64_t>(), 1u) << reason;
  }

  EXPECT_EQ(off["loop_launches"], 0);
  EXPECT_TRUE(off["loop_native_share"].is_null());
  EXPECT_EQ(off["output_sha256"], on["output_sha256"]);
}

// Every entry of the pack folder under `root` re-sealed with one more relocation, a call to a name
// no Jit declares: each still reads back whole, and none can be installed.
void make_entries_uninstallable(const std::filesystem::path& root) {
  namespace qt = quimbo::translate;
  const auto dir = root / "2" / "pack";
  std::vector<std::pair<qt::RecipeKey, std::vector<std::uint8_t>>> entries;
  for (const auto& idx : qt::list_pack_indexes(dir)) {
    auto lp = qt::load_pack_index(qt::pack_path_of(idx), idx);
    ASSERT_TRUE(lp);
    for (const auto& r : lp->records) {
      std::vector<std::uint8_t> bytes;
      ASSERT_TRUE(qt::read_exact(lp->pack_file.get(), r.offset, r.length, bytes));
      auto e = qt::parse_native_entry(r.key, bytes);
      ASSERT_TRUE(e);
      ASSERT_GE(e->code.size(), 4u);
      e->relocs.push_back({0, qt::kRelocKinds[3].generator_kind, -4, qt::ImportName{"no_such_helper"}});
      auto sealed = qt::serialise_native_entry(r.key, *e);
      ASSERT_TRUE(sealed);
      entries.emplace_back(r.key, std::move(*sealed));
    }
    std::filesystem::remove(qt::pack_path_of(idx));
    std::filesystem::remove(idx);
  }
  ASSERT_FALSE(entries.empty());
  auto w = qt::create_pack_files(dir);
  ASSERT_TRUE(w);
  for (const auto& [key, bytes] : entries) ASSERT_TRUE(qt::append_native_entry(*w, key, bytes));
}

// A stored body that reads back whole but cannot be installed is compiled again: the code still
// runs translated, with the same samples.
TEST(Render, AStoredBodyThatCannotBeInstalledIsCompiledInstead) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  namespace fs = std::filesystem;
  const std::string module = (quimbo::test::fixtures_dir() / "zd2" / "G3n" / "DELAY.ZD2").string();
  const fs::path tmp = fs::temp_directory_path() / ("quimbo_native_refused_test_" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const auto render = [&] {
    const auto run = quimbo::test::run_command(std::string(FXINSPECT_PATH) + " render '" + module +
                                               "' --two-tone 0.2 --native-cache '" + (tmp / "native").string() +
                                               "' --out '" + (tmp / "out.wav").string() + "' 2>/dev/null");
    EXPECT_EQ(run.status, 0);
    return Json::parse(run.out);
  };
  const Json first = render();
  ASSERT_GT(first["translations"].get<int>(), 0);
  make_entries_uninstallable(tmp / "native");
  const Json second = render();
  EXPECT_EQ(second["cache_installs"], 0);
  EXPECT_EQ(second["translations"], first["translations"]);
  EXPECT_EQ(second["native_share"], first["native_share"]);
  EXPECT_EQ(second["output_sha256"], first["output_sha256"]);
  fs::remove_all(tmp);
}

// The signal's length and the lanes it gives: 20 ms is 110 lanes; a sanitizer build renders 2 ms
// (11 lanes), enough to run each module's audio routine through its first blocks, and only every
// sixth module (the whole set takes ThreadSanitizer past the time limit).
#ifdef QUIMBO_SANITIZED_BUILD
constexpr const char* kCensusSeconds = "0.002";
constexpr int kCensusMinLanes = 10;
constexpr std::size_t kCensusStride = 6;
#else
constexpr const char* kCensusSeconds = "0.02";
constexpr int kCensusMinLanes = 100;
constexpr std::size_t kCensusStride = 1;
#endif

// A folder of links to every `stride`-th effect module below `from`, in the same sub-folders, with
// the common libraries beside the modules that load them; returns the number of effect modules.
std::size_t link_module_sample(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::size_t stride) {
  namespace fs = std::filesystem;
  std::size_t effects = 0, index = 0;
  for (const fs::path& file : quimbo::test::modules_below(from)) {
    const bool library = quimbo::emu::is_common_library(file);
    if (!library && index++ % stride != 0) continue;
    const fs::path link = to / fs::relative(file, from);
    fs::create_directories(link.parent_path());
    fs::create_symlink(fs::absolute(file), link);
    effects += !library;
  }
  return effects;
}

TEST(RenderCensus, EveryFixtureRendersLiveOrMutedWithFiniteOutput) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  namespace fs = std::filesystem;
  fs::path folder = quimbo::test::fixtures_dir();
  std::size_t expected = 607;  // every effect module; the two common libraries are not effects
  const fs::path sample = fs::temp_directory_path() / ("quimbo_census_sample_" + std::to_string(::getpid()));
  if (kCensusStride > 1) {
    fs::remove_all(sample);
    expected = link_module_sample(folder, sample, kCensusStride);
    ASSERT_GT(expected, 90u);
    folder = sample;
  }
  const std::string cmd = std::string(FXINSPECT_PATH) + " render --census '" + folder.string() +
                          "' --seconds " + kCensusSeconds + " --threads 2 2>/dev/null";
  const auto run = quimbo::test::run_command(cmd);
  fs::remove_all(sample);
  ASSERT_NE(run.status, -1);
  const std::string& text = run.out;
  EXPECT_EQ(run.status, 0);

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
    if (status == "Muted") {
      EXPECT_TRUE(reason.starts_with("muted: ")) << j["file"];
    }
    EXPECT_TRUE(j["finite"].get<bool>()) << j["file"];
    EXPECT_GT(j["lanes"].get<int>(), kCensusMinLanes) << j["file"];
  }
  EXPECT_EQ(lines, expected);
  for (const auto& [k, n] : by_status) std::printf("%5d  %s\n", n, k.c_str());
}

}  // namespace
