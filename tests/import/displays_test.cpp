// The display derivation's own logic, over a fake display routine: the per-knob loop, the
// decoding of what a routine writes, texts of knobs without a routine, the table's encoding,
// and how failures become problems.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "import/archive/displays.hpp"
#include "import/store/content_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quimbo::import;
using Texts = std::vector<std::string>;

// MAX is the highest value, not the number of values: a knob with max 30 has 31 texts. The default
// arguments give a knob without plain numbers, tempo notes or labels.
KnobSpec knob(std::string name, std::uint16_t max, bool routine, std::uint16_t numeric_max = 0, bool tempo = false,
              Texts labels = {}) {
  KnobSpec k;
  k.name = std::move(name);
  k.max = max;
  k.has_getstr = routine;
  k.numeric_max = numeric_max;
  k.offset_applies = tempo;
  k.labels = std::move(labels);
  return k;
}

// A routine that writes OUTPUT for every value.
DisplayRoutine writes(std::string output) {
  // OUTPUT is captured by value because the returned routine outlives this call. The routine
  // ignores the module bytes, the knob index and the value.
  return [output](ByteView, std::size_t, std::uint32_t) -> std::expected<std::string, std::string> { return output; };
}

std::expected<KnobDisplays, std::string> run(const KnobSpec& k, const DisplayRoutine& routine) {
  // The span covers just K, so the texts are at index 0 of the result. The empty module is enough
  // because the fake routines don't read it.
  return run_getstr_displays({}, std::span<const KnobSpec>(&k, 1), routine);
}

TEST(GetstrDisplays, DecodingWhatRoutinesWrite) {
  struct Case {
    const char* output;
    KnobSpec knob;
    std::uint32_t value;
    std::string text;
  };
  // Outer spaces and a leading 0x1f drop out of the text. A leading 0x16 or 0x17 gives a note
  // number in place of the routine's text: a tempo knob counts past its plain numbers (20 - 12 =
  // 8), a knob without tempo from 0 (20 + 1 = 21), and so does a tempo knob still within its plain
  // numbers (5 + 1 = 6). The literals are split because a hex escape would take in the digit that
  // follows it.
  const Case cases[] = {
      {"  12.5 ", knob("Time", 30, true), 0, "12.5"},
      {"\x1f" "ON", knob("Sw", 1, true), 1, "ON"},
      {"\x17" "1/4", knob("Time", 30, true, 12, true), 20, "note 8"},
      {"\x17" "1/4", knob("Time", 30, true, 12, false), 20, "note 21"},
      {"\x16", knob("Time", 30, true, 12, true), 5, "note 6"},  // not past the plain numbers
      {"", knob("Empty", 0, true), 0, ""},
  };
  for (const Case& c : cases) {
    const auto r = run(c.knob, writes(c.output));
    ASSERT_TRUE(r) << c.output << ": " << r.error();
    ASSERT_EQ((*r)[0].size(), c.knob.max + 1u);
    EXPECT_EQ((*r)[0][c.value], c.text) << c.output;
  }
  // The newline is byte 0x0a. One such byte fails the whole run instead of being dropped from the
  // text.
  EXPECT_EQ(run(knob("Bad", 3, true), writes("a\nb")).error(), "getstr: GETSTR returned unsupported display byte 0x0a");
}

TEST(GetstrDisplays, KnobLoopAndErrors) {
  // Calls come in knob order, then value order.
  std::vector<std::pair<std::size_t, std::uint32_t>> calls;
  const DisplayRoutine record = [&](ByteView, std::size_t k, std::uint32_t v) -> std::expected<std::string, std::string> {
    calls.emplace_back(k, v);
    return std::to_string(v * 10);
  };
  // A has three values and C has 4096, the most that is accepted. B has no routine and stands
  // between them to show that the index passed to the routine is the place in this list.
  const std::vector<KnobSpec> knobs = {knob("A", 2, true), knob("B", 0, false), knob("C", 4095, true)};
  const auto r = run_getstr_displays({}, knobs, record);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], (Texts{"0", "10", "20"}));
  EXPECT_EQ((*r)[1], (Texts{"0"}));
  EXPECT_EQ((*r)[2].size(), 4096u);
  // Three calls for A and none for B, so calls[3] is C's first, with index 2 and value 0.
  ASSERT_EQ(calls.size(), 3u + 4096u);
  EXPECT_EQ(calls[3], (std::pair<std::size_t, std::uint32_t>{2, 0}));

  calls.clear();
  // Max 4096 means 4097 values, one too many. The refusal comes before the loop, so the routine is
  // not called even once.
  EXPECT_EQ(run(knob("Big", 4096, true), record).error(), "getstr: Big declares 4097 display values (maximum 4096)");
  EXPECT_TRUE(calls.empty());
  const DisplayRoutine budget = [](ByteView, std::size_t, std::uint32_t v) -> std::expected<std::string, std::string> {
    if (v == 3) return std::unexpected(std::string("execution budget exhausted after 1000000 cycles"));
    return std::string("x");
  };
  // The message names the knob and the value that failed. The texts already made for values 0 to 2
  // are lost, since the run returns an error and no partial table.
  EXPECT_EQ(run(knob("Rate", 9, true), budget).error(), "getstr: Rate/3: execution budget exhausted after 1000000 cycles");
}

TEST(GetstrDisplays, KnobsWithoutARoutine) {
  const DisplayRoutine never = [](ByteView, std::size_t, std::uint32_t) -> std::expected<std::string, std::string> {
    ADD_FAILURE() << "a knob without a routine runs no code";
    return std::string();
  };
  // An empty label is kept as an empty text; values past the last label, here 3 and 4, show their
  // number.
  EXPECT_EQ((*run(knob("Type", 4, false, 0, false, {"A", "", "C"}), never))[0], (Texts{"A", "", "C", "3", "4"}));
  // A tempo knob without a numeric limit has no plain numbers at all: value 0 is already note 1,
  // and value 10 is note 11.
  const Texts notes = (*run(knob("Sync", 10, false, 0, true), never))[0];
  EXPECT_EQ(notes.front(), "note 1");
  EXPECT_EQ(notes.back(), "note 11");
  // Values 0 to 3 are plain numbers, and the notes restart at 1 behind them: value 4 gives 4 - 3 =
  // 1.
  EXPECT_EQ((*run(knob("Time", 6, false, 3, true), never))[0], (Texts{"0", "1", "2", "3", "note 1", "note 2", "note 3"}));
}

TEST(GetstrDisplays, EffectNamesFromFileNames) {
  // The digits keep their case and the extension may be missing, but there must be at least one
  // hex digit, and prefix and extension must be in capitals.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"EFFECT_00FF.ZDL", "Effect 00FF"}, {"EFFECT_1a2B.ZDL", "Effect 1a2B"}, {"EFFECT_12", "Effect 12"},
      {"EFFECT_.ZDL", std::nullopt},      {"effect_12.zdl", std::nullopt},   {"EFFECT_12G.ZDL", std::nullopt},
      {"EFFECT_12.zdl", std::nullopt},
  };
  for (const auto& [file, name] : cases) EXPECT_EQ(effect_name_from_file_name(file), name) << file;
}

TEST(GetstrDisplays, TableEncoding) {
  DisplayTable table;
  const ContentId f = *parse_package_id("sha256:f" + std::string(63, '0'));
  const ContentId zero = *parse_package_id("sha256:0" + std::string(63, 'f'));
  // The entry that sorts last goes in first, so the expected text shows that ids are written in
  // sorted order. Quotes, backslashes and control characters are escaped, while é stays as UTF-8.
  table[f] = {{"q\"b\\t\t", std::string("\x01") + "é"}, {}};
  table[zero] = {};
  EXPECT_EQ(encode_display_table(table), "{\"" + zero.text() + "\":[],\"" + f.text() +
                                             "\":[[\"q\\\"b\\\\t\\t\",\"\\u0001é\"],[]]}");
}

TEST(GetstrDisplays, DerivationProblemsAndTheBlob) {
  // The process id keeps parallel runs apart; the folder is cleared first in case an earlier
  // process left one with the same id.
  const fs::path store = fs::temp_directory_path() / ("quimbo-displays-" + std::to_string(::getpid()));
  fs::remove_all(store);
  ASSERT_TRUE(open_store(store));
  const std::vector<std::uint8_t> broken = {'Z', 'D', 'L', 'F', 1, 2, 3};
  std::map<std::string, std::vector<std::uint8_t>, ByteOrder> files = {
      {"EFFECT_.ZDL", {1, 2, 3}}, {"FX.ZD2", broken}};
  const std::vector<StoredEffect> effects = {{ContentId::of(files["EFFECT_.ZDL"]), "EFFECT_.ZDL"},
                                             {ContentId::of(broken), "FX.ZD2"},
                                             {ContentId::of({}), "MISSING.ZDL"}};
  std::vector<std::string> problems = {"earlier"};
  // The routine itself would succeed, so both failures come from modules that can't be read.
  const auto r = derive_getstr_displays(store, effects, files, problems, writes("x"));
  ASSERT_TRUE(r);
  // Two layers: the derivation as a whole succeeded, and the optional inside it is empty because
  // there was nothing to store.
  EXPECT_FALSE(*r);  // every effect failed: no blob
  ASSERT_EQ(problems.size(), 3u);  // the missing file costs nothing
  EXPECT_EQ(problems[0], "earlier");
  // rfind with position 0 tests for a prefix; the reason behind it is left open. New problems are
  // added after the caller's own.
  EXPECT_EQ(problems[1].rfind("EFFECT_.ZDL: displays: ", 0), 0u);
  EXPECT_EQ(problems[2].rfind("FX.ZD2: displays: ", 0), 0u);
  EXPECT_TRUE(fs::is_empty(store / "blobs"));

  // The engine's own routine refuses the same two modules, each with its problem.
  problems.clear();
  EXPECT_FALSE(*derive_getstr_displays(store, effects, files, problems, engine_display_routine()));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].rfind("EFFECT_.ZDL: displays: ", 0), 0u) << problems[0];
  EXPECT_EQ(problems[1].rfind("FX.ZD2: displays: ", 0), 0u) << problems[1];
  fs::remove_all(store);
}

}  // namespace
