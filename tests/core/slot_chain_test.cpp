// Real effects in running chains: knob changes and tempo reach the effect, a disabled slot and
// a faulted slot pass audio bit for bit, and a rack of six real effects renders exactly as the
// slots run one after another, for every stage count.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "chain_doubles.hpp"
#include "fixture_entries.hpp"
#include "core/chain/slot_loader.hpp"
#include "import/effect_file.hpp"
#include "shared_data.hpp"


namespace quimbo::core::test {
namespace {

namespace fs = std::filesystem;

import::CatalogEntry fixture_entry(const char* rel) {
  auto entry = quimbo::test::fixture_catalog_entry(quimbo::test::fixtures_dir() / rel);
  if (!entry) throw std::runtime_error(std::string("not an effect: ") + rel);
  return *entry;
}

// The crafted module of tests/fixtures/slots: knob 0 below 1 negates the input, from 1 it blows
// up after 100 blocks, from 2 it gives NaNs at once.
import::CatalogEntry blowup_entry() {
  import::CatalogEntry e;
  e.path = (quimbo::test::repo_fixtures_dir() / "slots" / "blowup.so").string();
  e.name = "Blowup";
  import::Knob k;
  k.name = "Mode";
  k.max = 2;
  k.default_value = 0;
  e.knobs.push_back(k);
  return e;
}

RackRow row_of(std::uint64_t index, std::vector<float> knobs, bool enabled = true) {
  RackRow r;
  r.effect_index = index;
  r.knobs = std::move(knobs);
  r.enabled = enabled;
  return r;
}

Chain build(const std::vector<RackRow>& rows, const std::vector<import::CatalogEntry>& lib, unsigned k,
            LoadConfig config = {}) {
  auto chain = build_chain(rows, lib, config, SlotLoader(load_effect_slot), ChainOptions{k, {}});
  if (!chain) throw std::runtime_error(chain.error());
  return std::move(*chain);
}

double rms(std::span<const Lane> lanes) {
  double s = 0;
  for (const Lane& l : lanes)
    for (float v : l.samples) s += double(v) * v;
  return std::sqrt(s / double(lanes.size() * 16));
}

std::vector<Lane> run(Chain& chain, std::vector<Lane> lanes) {
  chain.run_wave(lanes);
  return lanes;
}

void send(Chain& chain, std::size_t slot, const SlotCommand& c) {
  ASSERT_EQ(chain.senders()[slot].send(c), SendResult::Sent);
}

SetKnobs knobs_command(std::initializer_list<float> values) {
  SetKnobs k;
  for (float v : values) k.knob_values[k.knob_count++] = v;
  return k;
}

std::size_t knob_index(const import::CatalogEntry& e, const char* name) {
  for (std::size_t i = 0; i < e.knobs.size(); ++i)
    if (e.knobs[i].name == name) return i;
  throw std::runtime_error(std::string("no knob ") + name);
}

TEST(SlotChain, KnobChangeReachesTheEffect) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zdl/PHASER.ZDL");
  const std::vector<import::CatalogEntry> lib = {fixture_entry("zdl/PHASER.ZDL")};
  std::vector<float> knobs = default_knob_values(lib[0]);
  const std::size_t level = knob_index(lib[0], "Level");
  knobs[level] = 100;
  Chain kept = build({row_of(0, knobs)}, lib, 1);
  Chain turned = build({row_of(0, knobs)}, lib, 1);
  const auto input = two_tone_lanes(400);
  EXPECT_TRUE(run(kept, input) == run(turned, input));
  // Level 100 -> 20 on one of them: from then on its output is a fifth of the other's.
  knobs[level] = 20;
  SetKnobs k;
  for (float v : knobs) k.knob_values[k.knob_count++] = v;
  send(turned, 0, k);
  const std::vector<Lane> loud = run(kept, input), quiet = run(turned, input);
  const double before = rms(std::span(loud).last(200)), after = rms(std::span(quiet).last(200));
  EXPECT_GT(before, 0.05);
  EXPECT_NEAR(after / before, 0.2, 0.01) << before << " -> " << after;
}

TEST(SlotChain, DisabledSlotPassesAudioBitForBit) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zdl/PHASER.ZDL");
  const std::vector<import::CatalogEntry> lib = {fixture_entry("zdl/PHASER.ZDL"),
                                                 fixture_entry("zd2/G1_FOUR/CHORUS.ZD2")};
  const auto input = two_tone_lanes(300);
  // Switched off in their rows.
  Chain off = build({row_of(0, default_knob_values(lib[0]), false), row_of(1, default_knob_values(lib[1]), false)},
                    lib, 2);
  EXPECT_TRUE(run(off, input) == input);
  // Switched off while running: the lanes after the command pass unchanged.
  Chain on = build({row_of(0, default_knob_values(lib[0])), row_of(1, default_knob_values(lib[1]))}, lib, 2);
  EXPECT_FALSE(run(on, input) == input);
  send(on, 0, SetEnabled{false});
  send(on, 1, SetEnabled{false});
  EXPECT_TRUE(run(on, input) == input);
}

TEST(SlotChain, FaultedSlotPassesAudioFromThenOn) {
  const std::vector<import::CatalogEntry> lib = {blowup_entry()};
  const auto input = two_tone_lanes(300);
  std::vector<Lane> negated = input;
  for (Lane& l : negated)
    for (float& v : l.samples) v = -v;

  // Too loud after 100 blocks (lanes), and a NaN at once.
  for (float mode : {1.0f, 2.0f}) {
    Chain chain = build({row_of(0, {mode})}, lib, 1);
    const auto out = run(chain, input);
    const std::size_t good = mode == 1.0f ? 100 : 0;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + good, negated.begin())) << mode;
    EXPECT_TRUE(std::equal(out.begin() + good, out.end(), input.begin() + good)) << mode;
    // Faulted for good: back on the negating mode, it still passes the input through.
    send(chain, 0, knobs_command({0.0f}));
    EXPECT_TRUE(run(chain, input) == input) << mode;
  }
  // The same module on its harmless mode is heard.
  Chain fine = build({row_of(0, {0.0f})}, lib, 1);
  EXPECT_TRUE(run(fine, input) == negated);
}

TEST(SlotChain, TempoReachesTempoSyncedEffects) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zdl/TREMOLO.ZDL");
  const std::vector<import::CatalogEntry> lib = {fixture_entry("zdl/TREMOLO.ZDL")};
  const std::size_t rate = knob_index(lib[0], "Rate");
  const auto input = two_tone_lanes(3000);  // half a second
  const auto render_at = [&](float value, std::uint32_t bpm) {
    std::vector<float> knobs = default_knob_values(lib[0]);
    knobs[rate] = value;
    Chain chain = build({row_of(0, knobs)}, lib, 1);
    send(chain, 0, SetTempo{bpm});
    return run(chain, input);
  };
  // A rate above the knob's plain numbers is a note value: the tremolo follows the tempo.
  const float synced = float(lib[0].knobs[rate].numeric_max + 20);
  EXPECT_FALSE(render_at(synced, 60) == render_at(synced, 240));
  // A plain rate does not.
  EXPECT_TRUE(render_at(20, 60) == render_at(20, 240));
}

// Six real effects of different flavours and costs, with their default knobs.
std::vector<import::CatalogEntry> six_effects() { return quimbo::test::six_fixture_effects(quimbo::test::fixtures_dir()); }

RackUnderTest real_rack(std::vector<import::CatalogEntry> lib, std::vector<RackRow> rows, SlotLoader load) {
  for (RackRow& r : rows) r.cost_weight = entry_cost_weight(lib[r.effect_index]);
  return {std::move(rows), std::move(lib), std::move(load)};
}

void expect_identity(const RackUnderTest& rack, std::size_t lanes) {
  const auto input = two_tone_lanes(lanes);
  auto expected = input;
  auto reference = load_sequential(rack);
  render_sequential(reference, expected);
  ASSERT_FALSE(expected == input);
  for (unsigned k : {1u, 2u, 3u, 6u}) {
    std::size_t stages = 0;
    const auto out = render_rack(rack, k, input, stages);
    EXPECT_EQ(stages, std::min<std::size_t>(k, rack.rows.size()));
    EXPECT_TRUE(out == expected) << "K = " << k;
  }
}

TEST(SlotChain, SixRealEffectsRenderAsTheSlotsOneAfterAnother) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zd2/G1_FOUR/HALL.ZD2");
  auto lib = six_effects();
  std::vector<RackRow> rows;
  for (std::size_t i = 0; i < lib.size(); ++i) rows.push_back(row_of(i, default_knob_values(lib[i])));
  expect_identity(real_rack(lib, rows, SlotLoader(load_effect_slot)), 1500);  // a quarter second
}

// The same with a slot muted at load (its init gets no budget), a slot switched off in its row
// and the crafted module faulting after 100 lanes.
TEST(SlotChain, IdentityWithMutedDisabledAndFaultingSlots) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zd2/G1_FOUR/HALL.ZD2");
  auto lib = six_effects();
  lib.push_back(blowup_entry());
  std::vector<RackRow> rows = {row_of(0, default_knob_values(lib[0])), row_of(1, default_knob_values(lib[1])),
                               row_of(6, {1.0f}),
                               row_of(3, default_knob_values(lib[3]), false),
                               row_of(4, default_knob_values(lib[4])), row_of(5, default_knob_values(lib[5]))};
  SlotLoader load = [](std::uint64_t index, const import::CatalogEntry& entry, std::span<const float> knobs,
                       const LoadConfig& config) {
    LoadConfig c = config;
    if (index == 1) c.cycle_budget = 100;
    return load_effect_slot(index, entry, knobs, c);
  };
  const RackUnderTest rack = real_rack(lib, rows, load);
  auto probe = load(1, lib[1], rows[1].knobs, LoadConfig{});
  ASSERT_TRUE(probe && probe->row.status.is_muted());
  expect_identity(rack, 1000);
}

// Rows as factory patches keep them: a knob above its max, a NaN knob; and an effect index past
// the catalogue, which is refused.
TEST(SlotChain, OutOfRangeRowsAreClampedOrRefused) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zdl/TREMOLO.ZDL");
  const std::vector<import::CatalogEntry> lib = {fixture_entry("zdl/TREMOLO.ZDL")};
  const auto input = two_tone_lanes(300);
  // Depth, Rate, Level (max 150), Wave (default 21): a Level of 900 is played as 150 and a NaN
  // Wave as its default.
  Chain clean = build({row_of(0, {80, 33, 150, 21})}, lib, 1);
  Chain wild = build({row_of(0, {80, 33, 900, std::nanf("")})}, lib, 1);
  const auto out = run(clean, input);
  EXPECT_GT(rms(out), 0.05);
  EXPECT_TRUE(out == run(wild, input));

  auto refused = build_chain({row_of(1, {})}, lib, LoadConfig{}, SlotLoader(load_effect_slot), ChainOptions{1, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "effect index 1 is not in the library");
}

}  // namespace
}  // namespace quimbo::core::test
