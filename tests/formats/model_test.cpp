/*
 * Pins down the lookups that turn firmware bytes, typed names and bit masks into a Model, together
 * with the category and file-name helpers beside them. A lookup that finds nothing is expected to
 * answer with a value, such as Model::None, Category::None or a null pointer. Several tests feed
 * one function's result into its inverse, so a table row and the code reading it must be changed
 * together. The tests share no state and may run in any order.
 */
#include "formats/model.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quimbo::formats {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ModelTable, RowsAreInModelOrderAndZd2BitsMatchTheBitMapping) {
  // The loop casts the row number to Model, so the enumerators must keep the same numbering as the
  // rows; a new row put in the middle shifts every cast after it.
  const auto table = model_table();
  for (std::size_t i = 0; i < kModelCount; ++i) {
    const ModelInfo& row = table[i];
    EXPECT_EQ(row.index, i);
    EXPECT_EQ(row.match_name, row.display_name);
    EXPECT_EQ(row.zd2, i >= 7 ? 1 : 0) << row.id;
    EXPECT_EQ(row.zd2_bit.has_value(), row.zd2 == 1) << row.id;
    // EXPECT lets the test run on after a failure, so this guard keeps an empty optional from
    // being dereferenced.
    if (row.zd2_bit) {
      EXPECT_EQ(model_from_bit(*row.zd2_bit), static_cast<Model>(i));
    }
    // The id and the display name must both normalise to the same key: b1x_four and B1X FOUR both
    // become b1xfour.
    EXPECT_EQ(model_from_name(row.id), static_cast<Model>(i));
    EXPECT_EQ(model_from_name(row.display_name), static_cast<Model>(i));
    EXPECT_EQ(model_id(static_cast<Model>(i)), row.id);
  }
  EXPECT_EQ(model_info(Model::None), nullptr);
  EXPECT_EQ(model_id(Model::None), "");
  EXPECT_EQ(model_info(Model::G5n)->slots, 9u);
  EXPECT_EQ(model_info(Model::B3n)->bass, 1);
}

TEST(ModelTable, ZdlPatchGeometryCoversOnlyTheZdlEra) {
  ASSERT_NE(zdl_patch_geometry(Model::Ms60B), nullptr);
  EXPECT_EQ(zdl_patch_geometry(Model::Ms60B)->slot_count, 4u);
  // 14 bytes plus 18 for each of the 4 slots gives 86.
  EXPECT_EQ(zdl_patch_geometry(Model::Ms60B)->record_len, 86u);
  EXPECT_EQ(zdl_patch_geometry(Model::G1Xon)->volume_offset, 91u);
  EXPECT_EQ(zdl_patch_geometry(Model::Ms70Cdr)->volume_offset, std::nullopt);
  for (int m = 0; m < 7; ++m) {
    EXPECT_EQ(zdl_patch_geometry(static_cast<Model>(m))->model, static_cast<Model>(m));
  }
  // The range runs to 15, one past the last model's index of 14, so a value outside the table must
  // give null too.
  for (int m = 7; m <= 15; ++m) EXPECT_EQ(zdl_patch_geometry(static_cast<Model>(m)), nullptr);
}

TEST(IdentifyModel, CountsEveryOccurrenceAndRefusesTies) {
  struct Case {
    std::string bytes;
    Model want;
  };
  // The highest count wins only when it stands alone: 3 against 3 gives None, 3 against 4 gives
  // G3Xn. Hits are exact substrings, so G3Xn adds nothing to the count for G3n.
  const Case cases[] = {
      {"", Model::None},
      {"no pedal named here", Model::None},
      {repeat("G3n..", 3) + repeat("G3Xn..", 3), Model::None},  // tie at the top
      {repeat("G3n..", 3) + repeat("G3Xn..", 4), Model::G3Xn},
      {"G1onG1on" + repeat("G1Xon ", 1), Model::G1on},  // back-to-back hits both count
      {"B1 FOUR", Model::B1Four},                       // not a hit for B1X FOUR
      {"B1X FOUR", Model::B1XFour},
      {"xxMS-70CD", Model::None},  // a name cut off by the end of the range
      {"MS-70CDR", Model::Ms70Cdr},
      {"g3n G3N", Model::None},  // case-sensitive
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identify_model(bytes_of(c.bytes)), c.want) << '"' << c.bytes << '"';
  }
}

TEST(ModelFromName, NormalisesCaseSpacesHyphensAndLowLines) {
  struct Case {
    std::string text;
    Model want;
  };
  // The whole normalised text must match. A prefix (ms-70), an extra character (G1on2) or a stray
  // leading byte gives None, though identify_model would find a name inside longer data.
  const Case cases[] = {
      {"G1 four", Model::G1Four}, {"b1 four", Model::B1Four}, {"ms 50g", Model::Ms50G},
      {"MS_50G", Model::Ms50G},   {"Ms-50G", Model::Ms50G},   {"B1XFOUR", Model::B1XFour},
      {"G1-X-on", Model::G1Xon},  {"", Model::None},          {"ms-70", Model::None},
      {"G1on2", Model::None},     {"\xFFg1on", Model::None},
  };
  for (const Case& c : cases) EXPECT_EQ(model_from_name(c.text), c.want) << c.text;
}

TEST(NormalizeModelName, LowerCasesByUnicodeAndKeepsBrokenBytes) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The result can be shorter or longer than the input: the Kelvin sign goes from three bytes to
  // one, U+0130 from two to three. The literal "a\xFF" "b" is split because b is a hex digit and
  // would otherwise join the escape.
  const Case cases[] = {
      {"MS-50G", "ms50g"},
      {"B1 X_FOUR", "b1xfour"},
      {"\xC3\x84rger", "\xC3\xA4rger"},          // U+00C4 -> U+00E4
      {"\xC2\xB5", "\xC2\xB5"},                  // U+00B5 has no lower-case form
      {"\xCE\xA3\xD0\x96", "\xCF\x83\xD0\xB6"},  // Greek and Cyrillic capitals
      {"\xE2\x84\xAA", "k"},                     // KELVIN SIGN lower-cases to ASCII k
      {"\xC4\xB0", "i\xCC\x87"},                 // U+0130 becomes two characters
      {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},  // alternating capitals and smalls
      {"A\xFF-B", "a\xFF" "b"},                  // a stray byte stays as it is
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_model_name(c.text), c.want) << c.text;
}

TEST(ModelFromBit, AcceptsExactlyOneOfTheLowEightBits) {
  struct Case {
    std::uint32_t mask;
    Model want;
  };
  // 0x03 sets two valid bits and is refused rather than resolved to either model; 0x100 is a
  // single bit but lies above the low eight.
  const Case cases[] = {
      {0x01, Model::G5n},    {0x02, Model::G3n},     {0x04, Model::G3Xn},
      {0x08, Model::B3n},    {0x10, Model::G1Four},  {0x20, Model::G1XFour},
      {0x40, Model::B1Four}, {0x80, Model::B1XFour}, {0x100, Model::None},
      {0x03, Model::None},   {0, Model::None},       {0x80000000u, Model::None},
  };
  for (const Case& c : cases) EXPECT_EQ(model_from_bit(c.mask), c.want) << c.mask;
}

TEST(CategoryFromName, ExactNamesAndTheAmpAlternative) {
  for (std::size_t v = 0; v < kCategoryCount; ++v) {
    const auto c = static_cast<Category>(v);
    EXPECT_EQ(category_from_name(category_name(c)), c) << v;
  }
  // The loop above covers only the one name category_name returns for each category, so the second
  // spelling that leads to Amp needs its own check.
  EXPECT_EQ(category_from_name("DCAMP"), Category::Amp);
  EXPECT_EQ(category_from_name("BASSPREAMP"), Category::BassPreamp);
  // Nothing is normalised here, unlike in model_from_name: case counts and a trailing blank is not
  // trimmed.
  EXPECT_EQ(category_from_name("Amp"), Category::None);
  EXPECT_EQ(category_from_name("amp"), Category::None);
  EXPECT_EQ(category_from_name("DYN "), Category::None);
  EXPECT_EQ(category_from_name(""), Category::None);
  EXPECT_EQ(category_name(Category::None), "");
}

TEST(SortedModels, OrdersByIdText) {
  EXPECT_TRUE(sorted_models({}).empty());
  EXPECT_EQ(sorted_models({Model::G1on, Model::B1Four}),
            (std::vector<Model>{Model::B1Four, Model::G1on}));
  ModelSet all;
  for (std::size_t i = 0; i < kModelCount; ++i) all.insert(static_cast<Model>(i));
  std::vector<std::string_view> ids;
  for (Model m : sorted_models(all)) ids.push_back(model_id(m));
  // Plain byte order decides: the low line (0x5F) sorts before small letters, so b1_four comes
  // before b1on, and g1x_four before g1xon.
  EXPECT_EQ(ids, (std::vector<std::string_view>{"b1_four", "b1on", "b1x_four", "b1xon", "b3n",
                                                "g1_four", "g1on", "g1x_four", "g1xon", "g3n",
                                                "g3xn", "g5n", "ms-50g", "ms-60b", "ms-70cdr"}));
}

TEST(IsCommonZdlName, UpperCasesAsciiAndChecksBothEnds) {
  struct Case {
    std::string name;
    bool want;
  };
  // The prefix includes the low line, so CMN.ZDL fails despite its ending, and it must open the
  // name, so XCMN_DRV.ZDL fails. CMN and the empty name are shorter than the prefix itself and
  // must still give false.
  const Case cases[] = {
      {"cmn_drv.zdl", true}, {"CMN_BASS.ZDL", true}, {"Cmn_X.Zdl", true},
      {"CMN.ZDL", false},    {"CMN_DRV.ZD2", false}, {"CMN", false},
      {"", false},           {"XCMN_DRV.ZDL", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_common_zdl_name(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace quimbo::formats
