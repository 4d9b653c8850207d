// The descriptor table and the entry-point rules, on small modules whose data segment holds a
// table laid out as the pedal maker's are.
#include "emu/image/entry.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "emu/engine/engine.hpp"
#include "module_builder.hpp"

namespace qe = quimbo::emu;
using quimbo::test::put32;
using quimbo::test::TestModule;

namespace {

// Address of the descriptor table. module_with puts the table at the start of m.data and never
// sets data_address, so this must equal the address TestModule gives its data segment by default.
constexpr uint32_t V = 0x80000000;

// Describes one table to build. The tests fill it by position in braces, so reordering or
// inserting fields silently changes what they mean. The entry count includes the OnOff entry and
// the effect entry, so 6 entries declare 4 knobs.
struct Table {
  uint32_t width = 48;
  uint32_t entries = 2;  // the size is entries * width unless given
  // Changes only the size the symbol declares; the bytes are still laid out from entries and
  // width.
  std::optional<uint32_t> size;
  std::vector<uint32_t> knob_flags;  // flags of knobs 0..
  uint32_t onf = 0x100, init = 0x200, audio = 0x300;
  std::string name = "OnOff";
  bool sentinel = true;
};

// Writes entry 0 (OnOff, with the onf address), entry 1 (the effect, with its sentinel, init and
// audio addresses) and then one entry per knob flag. Fields that are not written stay zero.
// knob_flags must not be longer than entries - 2, or the knobs run past the declared table.
TestModule module_with(const Table& t) {
  TestModule m;
  m.code.assign(0x400, 0);
  // The flags word moves with the entry width: offset 44 in a 48-byte entry, 48 in a 56-byte one.
  const uint32_t g = t.width == 48 ? 44 : 48;
  m.data.assign(t.entries * t.width + 64, 0);
  std::memcpy(m.data.data(), t.name.data(), t.name.size());
  put32(m.data, 28, t.onf);
  std::memcpy(m.data.data() + t.width, "Effect", 6);
  if (t.sentinel) put32(m.data, t.width + 12, 0xFFFFFFFF);
  put32(m.data, t.width + 28, t.init);
  put32(m.data, t.width + 32, t.audio);
  for (std::size_t i = 0; i < t.knob_flags.size(); ++i) {
    // Knobs follow the two fixed entries: with 48-byte entries, knob 2 starts at 4 * 48 = 192.
    const uint32_t at = uint32_t((2 + i) * t.width);
    std::memcpy(m.data.data() + at, "Knob", 4);
    // One digit is appended to the name, so it stays readable for knobs 0 to 9 only.
    m.data[at + 4] = char('0' + i);
    put32(m.data, at + 28, 0x110 + uint32_t(i));
    put32(m.data, at + 36, 0x120 + uint32_t(i));
    put32(m.data, at + g, t.knob_flags[i]);
  }
  m.symbol("Dll_table", V, 2, t.size.value_or(t.entries * t.width));
  return m;
}

// Takes the image from a built engine, so the lookups see the symbols as build_engine leaves them.
qe::ElfImage image_of(const TestModule& m) {
  auto e = qe::build_engine(m.elf());
  EXPECT_TRUE(e) << e.error().text();
  return std::move(e->image);
}

}  // namespace

TEST(DescriptorTable, WidthsKnobCountAndCandidates) {
  // The knob count is entries - 2 unless a flags word has the value 4, which ends the list with
  // that knob: flags 0, 0, 4, 0 give 3 knobs. The 0x1000 flag does not end it. A size of 95 is one
  // byte short of two 48-byte entries, so no table is found.
  struct Case {
    const char* what;
    Table t;
    int knobs;  // -1: no table
    bool wide;
  } cases[] = {
      {"48-byte, no knobs", {48, 2}, 0, false},
      {"56-byte, no knobs", {56, 2}, 0, true},
      {"declared 4 knobs, third is the last", {48, 6, {}, {0, 0, 4, 0}}, 3, false},
      {"no last flag: every declared knob", {56, 4, {}, {0, 0x1000}}, 2, true},
      {"OnOff followed by a letter", {48, 2, {}, {}, 0x100, 0x200, 0x300, "OnOffX"}, -1, false},
      {"95 bytes", {48, 2, 95}, -1, false},
      {"no sentinel", {48, 2, {}, {}, 0x100, 0x200, 0x300, "OnOff", false}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const qe::ElfImage img = image_of(module_with(c.t));
    const auto t = qe::locate_dll_table(img);
    ASSERT_EQ(t.has_value(), c.knobs >= 0);
    if (!t) continue;
    EXPECT_EQ(t->knobs.size(), std::size_t(c.knobs));
    EXPECT_EQ(t->wide, c.wide);
    // The name comes from the second entry, not from the OnOff entry, whereas table_word28 is the
    // first entry's onf address.
    EXPECT_EQ(t->name, "Effect");
    EXPECT_EQ(t->table_word28, 0x100u);
    if (c.knobs > 0) {
      EXPECT_EQ(t->knobs[0].name, "Knob0");
      EXPECT_EQ(t->knobs[0].word28, 0x110u);
      EXPECT_EQ(t->knobs[0].getstr, 0x120u);
    }
    const qe::DllEntryPoints d = qe::dll_entry_points(img);
    EXPECT_TRUE(d.found);
    EXPECT_EQ(d.init, 0x200u);
    EXPECT_EQ(d.audio, 0x300u);
  }
}

TEST(DescriptorTable, EntryLabels) {
  TestModule m = module_with({48, 2});
  m.symbol("Fx_FLT_Thing_init", 0x200);
  // A section name does not serve as a label, so the audio entry at 0x300 gets a made-up one from
  // its role and address, as does the onf entry, which has no symbol at all.
  m.symbol(".text", 0x300);
  const qe::ElfImage img = image_of(m);
  EXPECT_EQ(qe::resolve_init_entry(img), (qe::EntryPoint{"Fx_FLT_Thing_init", 0x200}));
  EXPECT_EQ(qe::resolve_audio_entry(img), (qe::EntryPoint{"audio@0x00000300", 0x300}));
  EXPECT_EQ(qe::resolve_onf_entry(img), (qe::EntryPoint{"onf@0x00000100", 0x100}));
  // An init word of 0 falls back to the symbols; the audio entry still comes from the table.
  TestModule z = module_with({48, 2, {}, {}, 0x100, 0, 0x300});
  z.symbol("Fx_X_init", 0x40);
  // Added before Fx_X at the same address, so taking the first symbol found would give the wrong
  // label.
  z.symbol("helper", 0x300);
  z.symbol("Fx_X", 0x300);
  const qe::ElfImage zi = image_of(z);
  EXPECT_EQ(qe::resolve_init_entry(zi), (qe::EntryPoint{"Fx_X_init", 0x40}));
  EXPECT_EQ(qe::resolve_audio_entry(zi), (qe::EntryPoint{"Fx_X", 0x300}));  // Fx_ names first
}

TEST(DescriptorTable, AudioEntryWithoutATable) {
  // With an init symbol present, the same name without its suffix wins over a longer one, and case
  // is ignored. Failing an exact match, the first name that is not an init, onf, edit or coe
  // routine is taken; if none is left, there is no entry.
  struct Case {
    std::vector<std::string> names;
    const char* want;
  } cases[] = {
      {{"Fx_DRV_Amp_init", "Fx_DRV_Amp", "Fx_DRV_AmpX"}, "Fx_DRV_Amp"},
      {{"Fx_DRV_Amp_init", "Fx_DRV_AmpX", "Fx_DRV_Amp_edit1"}, "Fx_DRV_AmpX"},
      {{"Fx_DRV_Amp_INIT", "fx_drv_amp"}, "fx_drv_amp"},
      {{"Fx_A_onf", "Fx_A_gain_edit", "Fx_A_coe", "Fx_A_run"}, "Fx_A_run"},
      {{"Fx_A_init", "Fx_A_onf"}, nullptr},
  };
  for (const Case& c : cases) {
    TestModule m;
    m.code.assign(0x100, 0);
    uint32_t at = 0x10;
    // The address is raised before use, so the symbols start at 0x14 and no two share one; a wrong
    // choice cannot hide behind an equal address.
    for (const std::string& n : c.names) m.symbol(n, at += 4);
    m.symbol("Fx_far", 0x80000010, 0xFFF1);  // not usable: its value is 0x80000000 or above
    const auto a = qe::resolve_audio_entry(image_of(m));
    if (c.want == nullptr) {
      // The streamed label is evaluated only when the check fails, which is when an entry exists,
      // so an empty result is not dereferenced.
      EXPECT_FALSE(a) << a->label;
      continue;
    }
    ASSERT_TRUE(a) << c.names[0];
    EXPECT_EQ(a->label, c.want);
  }
  EXPECT_EQ(qe::no_audio_symbol_error().text(), "elf: module exports no Fx_<GID>_<Name> audio process symbol");
}
