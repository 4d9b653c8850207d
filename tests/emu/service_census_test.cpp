// The real modules' init and switch-on call only services the tables know (but one, reported),
// and with no firmware world every firmware service they call falls back to its host answer; a
// call through a service word that no table fills is reported by its slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "emu/effect/service_census.hpp"
#include "emu/image/library_path.hpp"
#include "module_files.hpp"
#include "shared_data.hpp"

namespace qe = quimbo::emu;
namespace fs = std::filesystem;
using quimbo::test::modules_below;

namespace {

const std::set<std::string_view> kFirmwareFirst = {
    "cb_state18", "cb_state21", "cb_state22", "cb_state25", "cb_state38", "cb_state39", "cb_state43",
    "cb_state44", "cb_state45", "cb_state46", "cb_state47", "cb_state48", "cb_state49", "cb_state50",
    "cb_state52", "cb_ctx39_div", "cb_ctx40", "cb_ctx45_log10", "cb_ctx46_pow"};

}  // namespace

TEST(ServiceCensus, RealModulesCallOnlyKnownServices) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  std::map<fs::path, qe::EngineResult<qe::LibraryImage>> libs;
  std::map<std::string, std::size_t> modules_per_service;
  std::size_t modules = 0, with_init = 0, unknown_calls = 0;
  for (const fs::path& p : modules_below(quimbo::test::fixtures_dir())) {
    const std::string name = fs::relative(p, quimbo::test::fixtures_dir()).string();
    const qe::LibraryImage* lib = nullptr;
    if (const auto lp = qe::common_library_for(p)) {
      auto it = libs.find(*lp);
      if (it == libs.end()) it = libs.emplace(*lp, qe::load_library_image(quimbo::test::read_file(*lp))).first;
      ASSERT_TRUE(it->second) << name;
      lib = &*it->second;
    }
    auto world = qe::build_effect_world(quimbo::test::read_file(p), lib);
    ASSERT_TRUE(world) << name << ": " << world.error().text();
    const qe::ServiceCensus c = qe::census_services(*world);
    ++modules;
    with_init += c.has_init;
    // The classic HPS init calls through callback slot 33, which no table fills (in a real
    // context that word is 0, so the call runs the module's own code at address 0). The census
    // reports it, and its trap runs the init out of budget.
    const bool hps = name == "zdl/HPS.ZDL";
    for (const auto& u : c.unknown) {
      if (!u.called) continue;
      const bool expected = hps && u.table == qe::ServiceTable::State && u.number == 33 && u.phase == "init";
      EXPECT_TRUE(expected) << name << ": unbound service word 0x" << std::hex << u.address << " called in " << u.phase;
      unknown_calls += expected;
    }
    EXPECT_EQ(c.init_error.has_value(), hps) << name << ": " << c.init_error.value_or("");
    EXPECT_FALSE(c.on_error) << name << ": " << *c.on_error;
    for (const qe::ServiceCallCount& s : c.calls) {
      ++modules_per_service[s.entry];
      // Without a firmware world a firmware service falls back on every call (the window service
      // 35 only on those whose length it accepts); the others never fall back.
      const std::string_view h = s.id.handler_name;
      if (h == "cb_state35") EXPECT_LE(s.fallbacks, s.calls) << name;
      else EXPECT_EQ(s.fallbacks, kFirmwareFirst.contains(h) ? s.calls : 0) << name << " " << s.entry;
    }
  }
  EXPECT_EQ(modules, 609u);
  EXPECT_EQ(unknown_calls, 1u);
  EXPECT_GT(with_init, 600u);
  EXPECT_GT(modules_per_service["callback_state21"], 200u);
  EXPECT_GT(modules_per_service["zd2_svc_0x8c"], 200u);
}

// A module that calls through an empty ZD2 slot's word lands on that word's fill value: the
// census names the slot, and the call is not answered (the init runs out of its budget).
TEST(ServiceCensus, CallThroughAnEmptySlotIsReported) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  fs::path any;
  for (const fs::path& p : modules_below(quimbo::test::fixtures_dir() / "zd2")) {
    any = p;
    break;
  }
  ASSERT_FALSE(any.empty());
  auto world = qe::build_effect_world(quimbo::test::read_file(any), nullptr);
  ASSERT_TRUE(world);
  ASSERT_EQ(world->flavour, qe::Flavour::Zd2);
  world->init = qe::EntryPoint{"empty slot", 0xFEED0000u + 1024 * (0x64 / 4)};
  world->onf.reset();
  const qe::ServiceCensus c = qe::census_services(*world);
  ASSERT_EQ(c.unknown.size(), 1u);
  EXPECT_EQ(c.unknown[0].table, qe::ServiceTable::Zd2);
  EXPECT_EQ(c.unknown[0].number, 0x64u);
  EXPECT_TRUE(c.unknown[0].called);
  EXPECT_EQ(c.unknown[0].phase, "init");
  ASSERT_TRUE(c.init_error);
  EXPECT_NE(c.init_error->find("budget"), std::string::npos) << *c.init_error;
}
