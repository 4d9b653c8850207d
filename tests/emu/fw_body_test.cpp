// Firmware body preparation: the state table and service table found in synthetic firmware
// assembled and linked with the tic6x toolchain, the analysis's edge cases, the errors, and the
// process-wide cache (hits and misses from many threads, a file changed in place, loads while the
// program exits).
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "emu/firmware/fw_body.hpp"
#include "fw_fixture.hpp"
#include "fw_writer.hpp"

namespace quimbo::emu {
namespace {

using test::fw_image;
using test::fw_symbols;

std::shared_ptr<const FwBody> prepared(const std::string& stem) {
  auto body = prepare_fw_body(fw_image(stem), stem);
  EXPECT_TRUE(body.has_value()) << stem << ": " << (body ? "" : body.error());
  return body ? *body : nullptr;
}

TEST(FwBody, ZdlFirmwareGivesItsCanonicalStateTable) {
  const auto body = prepared("fw_zdl");
  ASSERT_TRUE(body);
  auto sym = fw_symbols("fw_zdl");
  // Segments in image order with their load addresses and exact bytes as ranges.
  ASSERT_EQ(body->segments.size(), 4u);
  const std::uint32_t loads[] = {0xC0000000, 0xC00DFCF0, 0x11800000, 0x00800000};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(body->segments[i].addr, loads[i]);
    EXPECT_EQ(body->ranges[i], std::make_pair(loads[i], loads[i] + std::uint32_t(body->segments[i].bytes.size())));
  }
  // Every one of the 53 entries, from the writer's constant-offset and index-register stores.
  std::map<std::uint32_t, std::string> special = {
      {18, "fw_three"},        {21, "fw_count"},         {22, "fw_l2_add"}, {25, "fw_design_window"},
      {35, "fw_reverse_window"}, {38, "fw_echo"},        {39, "fw_divide"}, {40, "fw_exp"},
      {41, "fw_zero_reads"},   {44, "fw_undecodable"},   {47, "fw_loop"},   {48, "fw_fault"},
      {49, "fw_null"},         {50, "fw_offseg"},        {52, "fw_design_window"}};
  ASSERT_EQ(body->state.size(), kFwStateCount);
  for (std::uint32_t k = 0; k < kFwStateCount; ++k) {
    const std::string name = special.count(k) ? special[k] : "fw_ret0";
    EXPECT_EQ(body->state.at(k), sym.at(name)) << "state[" << k << "] should be " << name;
  }
  EXPECT_TRUE(body->service_table.empty());
}

TEST(FwBody, Zd2FirmwareGivesItsServiceTableAndTheDivideRoutine) {
  const auto body = prepared("fw_zd2");
  ASSERT_TRUE(body);
  auto sym = fw_symbols("fw_zd2");
  EXPECT_EQ(body->state, (std::map<std::uint32_t, std::uint32_t>{{39, sym.at("fw_divide")}}));
  std::set<std::uint32_t> offsets;
  for (const auto& [off, routine] : body->service_table) {
    offsets.insert(off);
    EXPECT_EQ(routine, off == 192 ? sym.at("fw_divide") : sym.at("fw_ret0")) << off;
  }
  std::set<std::uint32_t> expected;
  for (std::uint32_t o = 12; o <= 248; o += 4)
    if (o < 28 || o > 40) expected.insert(o);
  EXPECT_EQ(offsets, expected);
}

TEST(FwBody, AnalysisEdgeCases) {
  // Stores spread more than 64 bytes apart make runs that are not canonical on their own.
  EXPECT_EQ(prepare_fw_body(fw_image("fw_spread"), "s").error(),
            "has no canonical ZDL state[] or ZD2 service-table writer");
  // A canonical writer of values known only at run time gives an empty table ...
  EXPECT_EQ(prepare_fw_body(fw_image("fw_unknown"), "u").error(),
            "has no canonical ZDL state[] or ZD2 service-table writer");
  // ... and the service table's divide routine then stands in.
  const auto mixed = prepared("fw_unknown_zd2");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->state, (std::map<std::uint32_t, std::uint32_t>{{39, fw_symbols("fw_unknown_zd2").at("fw_divide")}}));
  // 55 slots, or a 57th, are not the service table.
  for (const char* stem : {"fw_zd2_short", "fw_zd2_extra"}) {
    EXPECT_EQ(prepare_fw_body(fw_image(stem), stem).error(),
              "has no canonical ZDL state[] or ZD2 service-table writer")
        << stem;
  }
}

TEST(FwBody, ErrorsNameTheirCause) {
  namespace fw = test::fw;
  const fw::Bytes code(64, 0);
  struct Case {
    fw::Bytes image;
    std::string error;
  } cases[] = {
      {fw::text_bytes("not a firmware image"), ""},
      {fw::tipa_image({}, {{0x11800000, code}, {0x11800020, code}}, 0x11800000),
       "segment map failed at 0x11800020: Mem { addr: 293601312, reason: \"region overlaps an existing mapping\" }"},
      {fw::tipa_image({}, {{0xFFFFFFF0, code}}, 0xFFFFFFF0),
       "segment at 0xfffffff0 runs past the end of the address space"},
      {fw::tipa_image({}, {{0x11800000, code}}, 0x11800000), "has no canonical ZDL state[] or ZD2 service-table writer"},
  };
  for (const Case& c : cases) {
    const auto body = prepare_fw_body(c.image, "x");
    ASSERT_FALSE(body.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(body.error().starts_with("TIPA parse failed: ")) << body.error();
    } else {
      EXPECT_EQ(body.error(), c.error);
    }
  }
}

class FwBodyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quimbo-fwbody-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::filesystem::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::filesystem::path dir_;
};

TEST_F(FwBodyCacheTest, EightThreadsPrepareOneFileOnce) {
  const auto file = dir_ / "fw.tipa";
  write(file, fw_image("fw_zdl"));
  const FwBodyCacheCounts before = fw_body_cache_counts();
  std::vector<std::shared_ptr<const FwBody>> bodies(8);
  std::barrier start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      bodies[i] = load_fw_body(file).value();
    });
  }
  for (auto& t : threads) t.join();
  const FwBodyCacheCounts after = fw_body_cache_counts();
  EXPECT_EQ(after.misses - before.misses, 1u);
  EXPECT_EQ(after.hits - before.hits, 7u);
  for (const auto& b : bodies) EXPECT_EQ(b.get(), bodies[0].get());
  EXPECT_EQ(bodies[0]->path, file.string());

  // The same file by another path is the same entry.
  const auto other = dir_ / "sub" / ".." / "fw.tipa";
  std::filesystem::create_directories(dir_ / "sub");
  EXPECT_EQ(load_fw_body(other).value().get(), bodies[0].get());
  EXPECT_EQ(fw_body_cache_counts().hits - after.hits, 1u);
}

TEST_F(FwBodyCacheTest, ChangedAndMissingFilesArePreparedAgain) {
  const auto file = dir_ / "fw.tipa";
  const auto missing = load_fw_body(file);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "unreadable (No such file or directory)");

  write(file, fw_image("fw_zdl"));
  const auto zdl = load_fw_body(file).value();  // not cached as a failure
  EXPECT_EQ(zdl->state.size(), kFwStateCount);

  // Rewritten in place with another firmware: prepared again, not served from the cache.
  write(file, fw_image("fw_zd2"));
  const FwBodyCacheCounts before = fw_body_cache_counts();
  const auto zd2 = load_fw_body(file).value();
  EXPECT_EQ(fw_body_cache_counts().misses - before.misses, 1u);
  EXPECT_EQ(zd2->state.size(), 1u);
  EXPECT_EQ(load_fw_body(file).value().get(), zd2.get());
  EXPECT_EQ(zdl->state.size(), kFwStateCount);  // the old body lives on with its holders
}

// A preparation worker that nothing joins may still load a body while the program exits. A
// handler registered with atexit before the cache's first use runs after every static object
// built since then has been destroyed; there the file loaded before the exit is still a hit.
char g_exit_dir[4096];

void load_again_at_exit() {
  const std::filesystem::path dir = g_exit_dir;
  const FwBodyCacheCounts before = fw_body_cache_counts();
  const auto body = load_fw_body(dir / "fw.tipa");
  const bool hit = body.has_value() && fw_body_cache_counts().hits == before.hits + 1;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!hit) std::_Exit(3);
}

TEST(FwBodyCacheDeathTest, StillServesWhileTheProgramExits) {
  // A fresh process, so that the cache's first use comes after the handler's registration.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto dir = std::filesystem::temp_directory_path() / ("quimbo-fwbody-exit-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::vector<unsigned char> bytes = fw_image("fw_zdl");
        std::ofstream(dir / "fw.tipa", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        std::strncpy(g_exit_dir, dir.c_str(), sizeof g_exit_dir - 1);
        std::atexit(load_again_at_exit);
        if (!load_fw_body(dir / "fw.tipa")) std::_Exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quimbo::emu
