// Real effect modules opened and rendered with a synthetic firmware world: their coefficient
// services run the firmware's routines while the effect loads and renders.
#include <gtest/gtest.h>

#include "emu/config.hpp"
#include "emu/effect/effect_loader.hpp"
#include "emu/effect/offline_render.hpp"
#include "emu/firmware/fw_world.hpp"
#include "fw_fixture.hpp"

namespace quimbo::emu {
namespace {

std::shared_ptr<const FwBody> body_of(const std::string& stem) {
  return prepare_fw_body(test::fw_image(stem), stem).value();
}

struct Rendered {
  std::vector<float> output;
  std::shared_ptr<ServiceState> services;
  std::shared_ptr<FwWorld> world;
  std::string note;
};

Rendered render(const std::string& module, std::shared_ptr<const FwBody> firmware) {
  OpenOptions opt;
  opt.firmware = std::move(firmware);
  auto fx = open_effect_instance(test::read_file(test::fixtures_dir() / module), nullptr, opt);
  EXPECT_TRUE(fx) << module << ": " << (fx ? "" : fx.error().text());
  if (!fx) return {};
  EXPECT_EQ(fx->status, EffectStatus::Live) << fx->text;
  Rendered r;
  const std::vector<float> input = make_signal({SignalKind::TwoTone, 0.05});
  render_signal(fx->instance, input, r.output, false);
  r.services = fx->instance.engine.service_state;
  r.world = fx->instance.engine.fw_world;
  r.note = fx->text;
  return r;
}

// The ZD2 firmware's only routine is the division, whose result is the host's exact division
// bit for bit: the render is the same sample for sample, with the divisions answered by the
// firmware.
TEST(FwRender, Zd2EffectDividesOnTheFirmwareAndSoundsTheSame) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir());
  const Rendered with = render("zd2/G3n/BLACKOPT.ZD2", body_of("fw_zd2"));
  const Rendered without = render("zd2/G3n/BLACKOPT.ZD2", nullptr);
  ASSERT_TRUE(with.services && without.services);
  EXPECT_GT(with.services->real_total, 1000u);
  EXPECT_EQ(with.services->fallback_total, 0u);
  EXPECT_EQ(without.services->real_total, 0u);
  ASSERT_FALSE(with.output.empty());
  EXPECT_EQ(with.output, without.output);
  EXPECT_EQ(with.note, "");
  EXPECT_EQ(without.note, kNoFirmwareNote);
}

TEST(FwRender, ZdlEffectRunsItsCoefficientServicesOnTheFirmware) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir());
  EmuConfig config;
  config.count_real_bodies = true;
  config.census_steps = true;
  config.fw_hook = true;
  set_emu_config(config);
  const Rendered r = render("zdl/160_COMP.ZDL", body_of("fw_zdl"));
  set_emu_config(std::nullopt);
  ASSERT_TRUE(r.services && r.world);
  for (std::uint32_t index : {39u, 45u, 46u}) EXPECT_GT(r.services->real_by_index[index], 0u) << index;
  // Services 39, 45 and 46 went through their entry wrappers.
  for (std::uint32_t index : {39u, 45u, 46u}) EXPECT_TRUE(r.world->wrappers.count(index)) << index;
}

}  // namespace
}  // namespace quimbo::emu
