// Factory patch decoding: the packed ZDL slot parameters, knob masks (a value above the knob's
// maximum kept as decoded), ZD2 bit fields, volumes and on flags, and the presets collected
// from the synthetic store's banks.
#include <gtest/gtest.h>

#include "formats/factory_decode.hpp"
#include "import/pool/build.hpp"
#include "import/pool/presets.hpp"
#include "pool_synthetic_store.hpp"

namespace quimbo::import {
namespace {

namespace fw = test::fw;

TEST(FactoryDecode, ZdlSlotParameters) {
  SlotState s;
  // s0..s17 chosen so that every field draws on both of its bytes.
  s.raw_slot = {0x00, 0x80, 0x00, 0xC0, 0xAB, 0xFE, 0x9D, 0x34, 0xF7, 0xB9, 0x6C, 0x35, 0x4D, 0x9A, 0, 0, 0x7F, 0};
  s.wide_params = true;
  const std::array<std::uint16_t, 9> wide = formats::zdl_slot_params(s);
  // Worked out by hand from the packing table.
  EXPECT_EQ(wide, (std::array<std::uint16_t, 9>{0xAAF, 0x3BF, 0x734, 0xCF, 0x65, 0xAB, 0x69, 0x4D2, 0x3F}));
  s.wide_params = false;
  const std::array<std::uint16_t, 9> narrow = formats::zdl_slot_params(s);
  EXPECT_EQ(narrow[3], 0x4F);
  EXPECT_EQ(narrow[4], 0x65);
  EXPECT_EQ(narrow[5], 0x2B);
  EXPECT_EQ(narrow[6], 0x69);
}

TEST(FactoryDecode, KnobValues) {
  struct Case {
    std::uint16_t raw;
    std::optional<std::uint16_t> max;
    float value;
  };
  const Case cases[] = {
      {0x00F, 5, 15.0f},         // mask 7: 7 > 5, so the raw value is kept (the rack clamps it)
      {0x1F4, 100, 500.0f},      // mask 127: 116 > 100, so the stored 500 is kept, not clamped here
      {0x0F3, 100, 243.0f},      // likewise
      {0x064, 100, 100.0f},
      {0x105, 100, 5.0f},        // the bits above the mask are dropped when the rest fits
      {0xFFF, 0, 0xFFF},         // maximum 0 masks with 0xFFF
      {0x1234, std::nullopt, 0x234},
  };
  for (const Case& c : cases) EXPECT_EQ(formats::zdl_knob_value(c.raw, c.max), c.value) << c.raw;

  EXPECT_EQ(formats::knob_initial_value(100, 120), 50.0f);
  EXPECT_EQ(formats::knob_initial_value(101, std::nullopt), 50.0f);
  EXPECT_EQ(formats::knob_initial_value(std::nullopt, 7), 50.0f);
  EXPECT_EQ(formats::knob_initial_value(100, 80), 80.0f);
}

TEST(FactoryDecode, Zd2FieldsVolumeAndSettings) {
  std::array<std::uint8_t, 24> entry{};
  // Knob 6 starts at bit 98: byte 12 bit 2.
  entry[12] = 0b0001'0100;  // bits 98 and 100
  EXPECT_EQ(formats::zd2_knob_field(entry, 6, 7), 0b101u);
  // Knob 0 at bit 30, 12 bits wide for a maximum of 4095.
  entry = {};
  entry[3] = 0xC0;  // bits 30, 31
  entry[4] = 0xFF;  // bits 32..39
  entry[5] = 0x03;  // bits 40, 41
  EXPECT_EQ(formats::zd2_knob_field(entry, 0, 4095), 0xFFFu);
  // Knob 17 (bit 186) of 7 bits would end at 193: past the entry.
  EXPECT_FALSE(formats::zd2_knob_field(entry, 17, 127).has_value());
  EXPECT_TRUE(formats::zd2_knob_field(entry, 17, 63).has_value());

  fw::Ptcf p = fw::factory_ptcf("Vol", {7, 0});
  p.chunks[0].data = {0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F};  // volume bits 63..69 all set
  auto s = formats::read_zd2_patch_settings(fw::ptcf_slot(p));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->volume, 127);
  EXPECT_EQ(s->edtb.size(), 2u);
  p.chunks[0].data.resize(8);  // 64 bits: too short
  EXPECT_EQ(formats::read_zd2_patch_settings(fw::ptcf_slot(p))->volume, 100);
  p.chunks[1].data.push_back(0);  // one byte too long: unusable
  EXPECT_TRUE(formats::read_zd2_patch_settings(fw::ptcf_slot(p))->edtb.empty());
  EXPECT_FALSE(formats::read_zd2_patch_settings(fw::text_bytes("not a record")).has_value());
}

Catalog two_entries() {
  Catalog c;
  CatalogEntry a;
  a.id = EffectId::zdl(0x20003);  // only bits 0-4, 8-14 and 17-23 are stored
  a.family = 2;
  a.models = {Model::B1on};
  a.knobs = {Knob{.name = "A", .max = 100}};
  CatalogEntry b = a;
  b.models = {Model::G1on};
  b.knobs = {Knob{.name = "B", .max = 100}, Knob{.name = "C"}};
  b.cpu_cost = 2.5f;
  c.entries = {a, b};
  return c;
}

TEST(FactoryPresets, ZdlMatchingAndAssembly) {
  const Catalog catalog = two_entries();
  fw::ZdlSlot slot{true, 0x20003, 2, {}};
  slot.params[0] = 0x1F;  // P0 = 124: above the maximum, kept
  std::vector<fw::ZdlSlot> seven(7, slot);
  fw::FlashImage image;
  image.patches = {{"Seven", seven, 30, {}}, {"Empty", {}, 100, {}}, {"    ", {slot}, 100, {}}};
  auto parsed = formats::parse_initial_flash_image(fw::initial_flash_image(image));
  ASSERT_TRUE(parsed.has_value());
  Pool pool;
  pool.catalog = catalog;
  pool.banks = {PatchBank{"s", "G1on.zip", Model::G1on, ZdlPatches{parsed->patches}}};
  const CollectedPresets out = collect_factory_patches(pool);
  ASSERT_EQ(out.presets.size(), 2u);
  const FactoryPreset& first = out.presets[0];
  EXPECT_EQ(first.name, "Seven");
  EXPECT_EQ(first.volume, 30);
  EXPECT_EQ(first.rack.size(), 5u);  // the record holds five slots
  // The later entry lists the bank's model, so it is preferred.
  EXPECT_EQ(first.rack[0], (PresetRow{{124.0f, 0.0f}, 1, 2.5, true}));  // C: P1, no maximum
  EXPECT_EQ(out.presets[1].name, "Patch 3");
  EXPECT_EQ(out.presets[1].patch, 2);
  EXPECT_EQ(out.catalog, catalog);

  // Without a preferred model the first match serves.
  const auto slots = zdl_patch_knob_values(parsed->patches[0].slots, catalog, Model::Ms50G);
  EXPECT_EQ(slots[0].effect_index, 0u);
  EXPECT_EQ(slots[0].knobs, std::vector<float>{124.0f});
}

TEST(FactoryPresets, RackHoldsAtMostSix) {
  Catalog catalog = two_entries();
  catalog.entries[0].id = EffectId::zd2(9);
  std::vector<std::uint32_t> ids(7, 9);
  Pool pool;
  pool.catalog = catalog;
  pool.banks = {PatchBank{"s", "G1 FOUR.zip", Model::G1Four,
                          Zd2Patches{{fw::ptcf_slot(fw::factory_ptcf("Seven", ids)), fw::text_bytes("junk"),
                                      fw::ptcf_slot(fw::factory_ptcf("Next", {9}))}}}};
  const CollectedPresets out = collect_factory_patches(pool);
  ASSERT_EQ(out.presets.size(), 2u);
  EXPECT_EQ(out.presets[0].rack.size(), 6u);
  EXPECT_EQ(out.presets[0].zd2, 1);
  EXPECT_EQ(out.presets[1].patch, 2);  // the undecodable record still counts
}

TEST(FactoryPresets, FromTheSyntheticStore) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir());
  test::pool::TempDir dir;
  const auto s = test::pool::make_synthetic_store(dir.path() / "store");
  const CollectedPresets out = collect_factory_patches(build_pool(s.store).value());
  ASSERT_EQ(out.presets.size(), 4u);
  const FactoryPreset& comp = out.presets[0];
  EXPECT_EQ(comp.name, "Comp");
  EXPECT_EQ(comp.volume, 90);
  ASSERT_EQ(comp.rack.size(), 1u);
  const CatalogEntry& entry = out.catalog.entries[comp.rack[0].effect_index];
  EXPECT_EQ(entry.name, s.comp.name);
  EXPECT_TRUE(comp.rack[0].enabled);
  EXPECT_EQ(comp.rack[0].knobs.size(), entry.knobs.size());
  EXPECT_EQ(out.presets[1].name, "Air");
  EXPECT_FALSE(out.presets[1].rack[0].enabled);
  EXPECT_EQ(out.presets[2].name, "Aco");
  EXPECT_EQ(out.presets[2].rack.size(), 2u);
  EXPECT_EQ(out.presets[3].name, "Patch 2");
  EXPECT_EQ(out.presets[3].model, Model::G1Four);
}

}  // namespace
}  // namespace quimbo::import
