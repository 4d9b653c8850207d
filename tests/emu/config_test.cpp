// The emulator configuration's switches as their readers see them, and the translation
// levers' resolved defaults.
#include "emu/config.hpp"

#include <gtest/gtest.h>

#include "emu/levers.hpp"

namespace qe = quimbo::emu;

TEST(EmuConfig, AbsentAndPresentDefaults) {
  qe::set_emu_config(std::nullopt);
  EXPECT_TRUE(qe::emu_config_census_steps());
  EXPECT_TRUE(qe::emu_config_fw_hook());
  EXPECT_FALSE(qe::emu_config_rts_debug());
  EXPECT_FALSE(qe::emu_config_trace_services());
  EXPECT_FALSE(qe::emu_config_slot29_word());
  // Present with every switch off: census stepping and the firmware hook are off too.
  qe::set_emu_config(qe::EmuConfig{});
  EXPECT_FALSE(qe::emu_config_census_steps());
  EXPECT_FALSE(qe::emu_config_fw_hook());
  qe::EmuConfig c;
  c.rts_debug = true;
  c.slot29_word = std::pair{1u, 2u};
  qe::set_emu_config(c);
  EXPECT_TRUE(qe::emu_config_rts_debug());
  EXPECT_EQ(qe::emu_config_slot29_word(), (std::pair{1u, 2u}));
  qe::set_emu_config(std::nullopt);
  EXPECT_FALSE(qe::emu_config());
}

TEST(Levers, ResolvedDefaults) {
  const qe::Levers& l = qe::levers();
  EXPECT_EQ(&l, &qe::levers());
  EXPECT_EQ(l.node_cap_or_default(), 8u);
  EXPECT_EQ(l.region_packet_cap_or_default(), 256u);
  EXPECT_EQ(l.retranslate_cap_or_default(), 1u);
  EXPECT_TRUE(l.hook_switch_d);
  EXPECT_FALSE(l.hook_switch_a || l.census || l.harness_hook || l.verify);
  EXPECT_EQ(l.journal_mode, 3u);
}
