// Every real module builds its engine and effect world, with every relocation answered by the
// module, its common library or a host-call stub; and a real module's init runs recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "emu/effect/world.hpp"
#include "emu/harness/harness.hpp"
#include "emu/image/library_path.hpp"
#include "module_files.hpp"
#include "shared_data.hpp"

namespace qe = quimbo::emu;
namespace fs = std::filesystem;
using quimbo::test::modules_below;

namespace {

struct Libraries {
  std::map<fs::path, qe::EngineResult<qe::LibraryImage>> loaded;
  const qe::EngineResult<qe::LibraryImage>& get(const fs::path& p) {
    auto it = loaded.find(p);
    if (it == loaded.end()) it = loaded.emplace(p, qe::load_library_image(quimbo::test::read_file(p))).first;
    return it->second;
  }
};

}  // namespace

TEST(EngineFixtures, EveryModuleBuildsItsWorldWithEveryRelocationAnswered) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  Libraries libs;
  std::vector<std::string> failures;
  std::size_t zdl = 0, zd2 = 0, with_library = 0;
  for (const fs::path& p : modules_below(quimbo::test::fixtures_dir())) {
    const std::string name = fs::relative(p, quimbo::test::fixtures_dir()).string();
    const qe::LibraryImage* lib = nullptr;
    if (const auto lp = qe::common_library_for(p)) {
      const auto& l = libs.get(*lp);
      if (!l) {
        failures.push_back(name + ": library " + lp->filename().string() + ": " + l.error().text());
        continue;
      }
      lib = &*l;
      ++with_library;
    }
    const auto bytes = quimbo::test::read_file(p);
    auto world = qe::build_effect_world(bytes, lib);
    if (!world) {
      failures.push_back(name + ": " + world.error().text());
      continue;
    }
    (world->flavour == qe::Flavour::Zd2 ? zd2 : zdl)++;
    const qe::Engine& e = world->engine;
    if (!e.undefined.empty()) {
      std::string list;
      for (const std::string& u : e.undefined) list += (list.empty() ? "" : ", ") + u;
      failures.push_back(name + ": unresolved symbols " + list);
    }
    if (!qe::is_common_library(p) && !world->audio) failures.push_back(name + ": no audio entry");
    // The world regions and the stub window are mapped.
    for (uint32_t a : {qe::kContextBase, qe::kAudioBase, qe::kRateBase, qe::kArenaBase, qe::kDdrBase, qe::kStubBase}) {
      if (!e.memory.range_mapped(a, 4)) failures.push_back(name + ": nothing mapped at " + std::to_string(a));
    }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(zdl, 223u);
  EXPECT_EQ(zd2, 386u);
  EXPECT_EQ(with_library, 221u);  // every ZDL effect but the two libraries
}

TEST(EngineFixtures, CommonLibraryFollowsTheFolderLayout) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const fs::path dir = quimbo::test::fixtures_dir();
  EXPECT_EQ(qe::common_library_for(dir / "zdl/BOOSTER.ZDL")->filename(), "CMN_DRV.ZDL");
  EXPECT_EQ(qe::common_library_for(dir / "zdl/MS-60B/B_BOOST.ZDL")->filename(), "CMN_BASS.ZDL");
  EXPECT_FALSE(qe::common_library_for(dir / "zdl/CMN_DRV.ZDL"));
  EXPECT_FALSE(qe::common_library_for(dir / "zdl/MS-60B/CMN_BASS.ZDL"));
  EXPECT_FALSE(qe::common_library_for(dir / "zd2/G3n/AIR.ZD2"));
}

// The library's symbols answer a module's undefined references: BOOSTER's PLT entry for
// SUB_Drive_KawaOD points into CMN_DRV.ZDL at the library bias.
TEST(EngineFixtures, LibraryResolvesUndefinedReferences) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const auto lib = qe::load_library_image(quimbo::test::read_file(quimbo::test::fixtures_dir() / "zdl/CMN_DRV.ZDL"));
  ASSERT_TRUE(lib) << lib.error().text();
  const auto it = lib->symbols.find("SUB_Drive_KawaOD");
  ASSERT_NE(it, lib->symbols.end());
  EXPECT_GE(it->second, qe::kLibraryBias);
  const auto bytes = quimbo::test::read_file(quimbo::test::fixtures_dir() / "zdl/BOOSTER.ZDL");
  const auto bare = qe::build_engine(bytes);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->undefined, std::vector<std::string>{"SUB_Drive_KawaOD"});
  const auto e = qe::build_engine(bytes, &*lib);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(e->undefined.empty());
  EXPECT_EQ(e->library_relocations, 2u);
  // The PLT entry's MVKL/MVKH pair carries the library address.
  const uint32_t lo = *e->memory.read_u32(0x80000624), hi = *e->memory.read_u32(0x80000628);
  EXPECT_EQ(((lo >> 7) & 0xFFFF) | (((hi >> 7) & 0xFFFF) << 16), it->second);
  // The library's mappings sit at the bias, and its relocations follow the module's.
  EXPECT_TRUE(e->memory.range_mapped(qe::kLibraryBias, 4));
  EXPECT_EQ(e->image.relocations.size(), e->own_relocation_count + lib->relocations.size());
}

// A real module's init, recorded: one record per cycle and one per host call (RCBOOST's init
// divides through the run-time helpers), the records kept in the engine's call log.
TEST(EngineFixtures, RecordsARealInit) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const auto lib = qe::load_library_image(quimbo::test::read_file(quimbo::test::fixtures_dir() / "zdl/CMN_DRV.ZDL"));
  ASSERT_TRUE(lib);
  auto world = qe::build_effect_world(quimbo::test::read_file(quimbo::test::fixtures_dir() / "zdl/RCBOOST.ZDL"), &*lib);
  ASSERT_TRUE(world) << world.error().text();
  ASSERT_TRUE(world->init);
  qe::Engine& e = world->engine;
  e.memory.set_lenient(true);
  const uint32_t args[] = {qe::kContextBase};
  const auto out = qe::call_module_function(e, world->init->address, args, qe::kHandlerBudget, qe::CallKind::Record);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_FALSE(out->records.empty());
  EXPECT_EQ(out->records.size(), e.call_log.records.size());
  EXPECT_EQ(out->records.front().pc, world->init->address);
  std::size_t helper = 0;
  for (const auto& r : out->records) {
    if (r.notes.empty() || r.notes.front() != "HELPER") continue;
    ++helper;
    EXPECT_TRUE(r.words.empty());
    EXPECT_GE(r.pc, qe::kStubBase);
    ASSERT_EQ(r.texts.size(), r.notes.size());
    EXPECT_TRUE(r.texts[0].starts_with("HELPER __")) << r.texts[0];
  }
  EXPECT_EQ(helper, e.service_state->host_calls);
  EXPECT_GT(helper, 0u);
  // Every cycle is one record, plus one per host call.
  EXPECT_EQ(out->records.size(), e.cpu.cycle + helper);
  // A second recorded call starts afresh and records the same run.
  const auto again = qe::call_module_function(e, world->init->address, args, qe::kHandlerBudget, qe::CallKind::Record);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->records.size(), out->records.size());
}

// A module's own copy of a run-time helper is answered on the host: a call that reaches it
// runs the native of that name (160_COMP.ZD2 carries __c6xabi_divi and __c6xabi_remi).
TEST(EngineFixtures, RetargetedHelpersRunOnTheHost) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  auto e = qe::build_engine(quimbo::test::read_file(quimbo::test::fixtures_dir() / "zd2/B1_FOUR/160_COMP.ZD2"));
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_FALSE(e->retargeted.empty());
  for (const qe::RetargetedHelper& h : e->retargeted) {
    const uint32_t args[] = {uint32_t(-7), 2};
    const auto r = qe::call_module_function(*e, h.address, args, 10, qe::CallKind::Handler);
    ASSERT_TRUE(r) << h.name << ": " << r.error().text();
    EXPECT_EQ(int32_t(r->ret), h.name.find("div") != std::string::npos ? -3 : -1) << h.name;
    EXPECT_EQ(r->census.cycles, 0u);
  }
}
