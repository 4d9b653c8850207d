/*
 * Checks the rack's rows and the helpers that fill them: inserting up to the limit, weighing an
 * entry, splitting a loaded slot into a row and a body, and clamping knob values. The values are
 * made by hand and the loaded slots get a null effect, so no audio is processed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "chain_doubles.hpp"
#include "core/chain/rack.hpp"

namespace quimbo::core {
namespace {

TEST(Rack, SixRowsFitAndTheSeventhIsRefused) {
  Rack rack;
  for (std::uint64_t i = 0; i < 6; ++i)
    ASSERT_TRUE(rack_insert(rack, i, 1.0 + static_cast<double>(i), {static_cast<float>(i)}));
  auto full = rack_insert(rack, 99, 1.0, {1.0f, 2.0f});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "the rack is full");
  // The refused insert must leave the six earlier rows as they were.
  ASSERT_EQ(rack.rows.size(), 6u);
  for (std::uint64_t i = 0; i < 6; ++i) {
    const RackRow& row = rack.rows[i];
    EXPECT_EQ(row.effect_index, i);
    EXPECT_TRUE(row.status.is_live());
    EXPECT_FALSE(row.status.text());
    EXPECT_TRUE(row.enabled);
    EXPECT_EQ(row.knobs, std::vector<float>{static_cast<float>(i)});
  }
}

TEST(Rack, CostWeightFromTheCatalogue) {
  import::CatalogEntry entry;
  // An entry with no cost set weighs 1.0, the same as a plain slot.
  EXPECT_EQ(entry_cost_weight(entry), 1.0);
  entry.cpu_cost = 2.5f;
  EXPECT_EQ(entry_cost_weight(entry), 2.5);
}

// The body has room for 32 knobs, so of the values 0 to 39 it keeps 0 to 31, while the row keeps
// all 40.
TEST(Rack, LoadedSlotKeepsAllKnobsInTheRowAndThirtyTwoInTheBody) {
  std::vector<float> knobs(40);
  for (std::size_t i = 0; i < knobs.size(); ++i) knobs[i] = static_cast<float>(i);
  LoadedSlot live = make_loaded_slot(3, 2.0, knobs, SlotStatus::live("a note"), nullptr, true);
  EXPECT_EQ(live.row.knobs, knobs);
  EXPECT_EQ(live.body.knob_count, 32u);
  EXPECT_EQ(live.body.knob_values[31], 31.0f);
  EXPECT_TRUE(live.row.enabled);
  EXPECT_TRUE(live.body.live && live.body.switched_on && live.body.footswitch_ok);
  EXPECT_EQ(live.body.param_max, 1.0f);

  // A failed footswitch call is only recorded; the slot still counts as switched on.
  LoadedSlot no_footswitch = make_loaded_slot(0, 1.0, {}, SlotStatus::live(), nullptr, false);
  EXPECT_TRUE(no_footswitch.body.switched_on);
  EXPECT_FALSE(no_footswitch.body.footswitch_ok);

  // Muted status wins over the footswitch result: true is passed in, yet the body reports false.
  LoadedSlot muted = make_loaded_slot(0, 1.0, knobs, SlotStatus::muted("muted: x"), nullptr, true);
  EXPECT_FALSE(muted.row.enabled);
  EXPECT_FALSE(muted.body.live || muted.body.switched_on || muted.body.footswitch_ok);
  EXPECT_EQ(muted.row.status.text(), "muted: x");
}

// Only a count of exactly 1 takes the singular, so zero reads as plural.
TEST(Rack, CountWithNoun) {
  EXPECT_EQ(count_with_noun(0, "knob handler", "knob handlers"), "0 knob handlers");
  EXPECT_EQ(count_with_noun(1, "knob handler", "knob handlers"), "1 knob handler");
  EXPECT_EQ(count_with_noun(2, "knob handler", "knob handlers"), "2 knob handlers");
}

// Values below 0 become 0 and values above the max become the max, infinity included. NaN has no
// nearest limit and falls back to the default, as does infinity on a knob without a max: knob 2
// turns it into 3 but keeps 1e6.
TEST(Rack, KnobValuesAreClampedToTheKnobRange) {
  std::vector<import::Knob> knobs(4);
  knobs[0].max = 50;
  knobs[1].max = 50;
  knobs[1].default_value = 20;
  knobs[2].default_value = 3;  // no max
  knobs[3].max = 1;
  struct Case {
    std::size_t knob;
    float in, out;
  } const cases[] = {
      {0, 51.0f, 50.0f},    {0, 50.0f, 50.0f}, {0, -1.0f, 0.0f},   {0, NAN, 0.0f},
      {1, NAN, 20.0f},      {1, INFINITY, 50.0f}, {2, 1e6f, 1e6f}, {2, INFINITY, 3.0f},
      {2, -5.0f, 0.0f},     {3, 0.5f, 0.5f},
  };
  for (const Case& c : cases) {
    // The other knobs stay at 0, so each case tests one value.
    std::vector<float> values(knobs.size(), 0.0f);
    values[c.knob] = c.in;
    clamp_knobs(values, knobs);
    EXPECT_EQ(values[c.knob], c.out) << "knob " << c.knob << " value " << c.in;
  }
  std::vector<float> extra = {1.0f, 2.0f, 3.0f, 4.0f, NAN};  // past the knob list: left alone
  clamp_knobs(extra, knobs);
  EXPECT_TRUE(std::isnan(extra[4]));
}

}  // namespace
}  // namespace quimbo::core
