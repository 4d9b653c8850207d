/*
 * Checks how the compatibility document becomes rules, which message each kind of damage gives,
 * and how an effect's path leads to its rule. compat_table() shares one table made from the
 * built-in document, while build_compat_table() makes a separate one from any text, so the damage
 * tests work on altered copies. Damage is kept in the table as a message, so a test asks damaged()
 * before it reads rules or message. The expected line and column numbers depend on the exact
 * layout of the built-in document.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/render/compat_table.hpp"

namespace quimbo::core {
namespace {

// Identity of the first built-in rule. The damage cases replace pieces of this text and the lookup
// test cuts a path from it, so it must match the document exactly.
constexpr std::string_view kRule1 =
    "sha256:b3abda00e4eb95bcee5df725e44fe4a2a653a2c3ed71bd31b6145725b1597238";
// Identity of the third built-in rule, the one with two inherited words.
constexpr std::string_view kRule3 =
    "sha256:c3594d2e219d216bbe968733dce8975157dc4983a9b7482932f84ae6572a6c82";

// The whole message is compared, so a change to its wording has to be made here too. Only the
// detail in brackets differs from case to case.
std::string damage(std::string_view detail) {
  return "Quimbo's own effect-compatibility table is damaged (" + std::string(detail) +
         "), so no effect can be loaded. Nothing you can change fixes this -- it is a defect in "
         "this build of Quimbo, and the detail in brackets belongs in a bug report.";
}

// The built-in document with its first occurrence of `from` replaced by `to`.
std::string altered(std::string_view from, std::string_view to) {
  std::string doc(builtin_compat_document());
  const auto at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // EXPECT_NE does not end the function. If the text is not found, replace throws
  // std::out_of_range, so an unaltered document never passes for a damaged one.
  doc.replace(at, from.size(), to);
  return doc;
}

TEST(CompatTable, BuiltInDocumentPassesWithFiveRules) {
  const std::string_view doc = builtin_compat_document();
  // An edit that changes the length fails here first, a hint that the positions expected by the
  // damage cases may have moved as well.
  EXPECT_EQ(doc.size(), 1932u);
  EXPECT_EQ(doc.back(), '\n');
  const BuildCompatTable& table = compat_table();
  ASSERT_FALSE(table.damaged());
  EXPECT_EQ(table.schema(), "quimbo-build-compat-2");
  ASSERT_EQ(table.rules().size(), 5u);
  const BuildRule& r1 = table.rules()[0];
  EXPECT_EQ(r1.hash, kRule1);
  EXPECT_EQ(r1.inherited_state, (std::vector<InheritedWord>{{8, 0x3E800000u}}));
  EXPECT_EQ(r1.param_max, 100.0f);
  EXPECT_EQ(r1.sample_format, SampleFormat::IeeeF32);
  EXPECT_EQ(r1.reason,
            "patch activation inherits the non-zero envelope state that this build's init preserves");
  const BuildRule& r3 = table.rules()[2];
  // 1048576000 is 0x3E800000 written in decimal, so both words hold the same value as the one in
  // the first rule.
  EXPECT_EQ(r3.inherited_state, (std::vector<InheritedWord>{{48, 1048576000u}, {52, 1048576000u}}));
  // A rule without paramMax keeps the field empty; no default is filled in.
  EXPECT_FALSE(r3.param_max);
  const BuildRule& r5 = table.rules()[4];
  EXPECT_TRUE(r5.inherited_state.empty());
  EXPECT_EQ(r5.sample_format, SampleFormat::Q31);
  EXPECT_EQ(r5.reason, "this build exchanges signed Q1.31 audio words with the host");
}

TEST(CompatTable, BuiltOnceAndSharedAcrossThreads) {
  // Sized in advance so that each thread writes only its own element and needs no lock. The joins
  // make those writes visible to the loop that compares them.
  std::vector<const BuildCompatTable*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &compat_table(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, &compat_table());
}

// Each check of the table on an altered copy of the built-in document, and the damage message
// around its detail.
TEST(CompatTable, DamagedCopiesGiveTheirDetail) {
  // r1.substr(7) below drops the seven characters of "sha256:", because the text it replaces is
  // digits only.
  const std::string r1(kRule1);
  const std::string r3(kRule3);
  struct Case {
    std::string document;
    std::string detail;
  } const cases[] = {
      {altered("compat-2", "compat-1"),
       "schema quimbo-build-compat-1 is not quimbo-build-compat-2"},
      // Rule 2 takes rule 1's hash; its offsets and paramMax are not looked at.
      {altered("3ddd1e69d66a95602a426e0602a1f56dd2ac7031d928dbd0eb83b0844208425d", r1.substr(7)),
       "duplicate rule for build " + r1},
      {altered("\"offset\": 8,", "\"offset\": 6,"),
       "build " + r1 + " has an unaligned inherited-state offset 0x6"},
      {altered("\"offset\": 52,", "\"offset\": 50,"),
       "build " + r3 + " has an unaligned inherited-state offset 0x32"},
      {altered("100.0", "0.0"), "build " + r1 + " has an invalid paramMax"},
      {altered("100.0", "-0.0"), "build " + r1 + " has an invalid paramMax"},
      {altered("100.0", "-1.0"), "build " + r1 + " has an invalid paramMax"},
      {altered("100.0", "1e39"), "build " + r1 + " has an invalid paramMax"},  // infinite as f32
      {altered("\"schema\"", "\"schemata\""), "missing field `schema` at line 70 column 1"},
      {altered("\"reason\": \"patch", "\"why\": \"patch"), "missing field `reason` at line 16 column 5"},
      {altered("\"value\": 1048576000\n", "\"offset\": 4\n"),
       "duplicate field `offset` at line 10 column 20"},
      {altered("\"offset\": 8,", "\"offset\": \"8\","),
       "invalid type: string \"8\", expected u32 at line 9 column 25"},
      {altered("\"offset\": 8,", "\"offset\": -8,"),
       "invalid value: integer `-8`, expected u32 at line 9 column 24"},
      {altered("\"q31\"", "\"q32\""),
       "unknown variant `q32`, expected `ieee-f32` or `q31` at line 65 column 29"},
      {altered("sha256:b3", "sha265:b3"),
       "sha265:b3abda00e4eb95bcee5df725e44fe4a2a653a2c3ed71bd31b6145725b1597238: not a sha256: "
       "identity at line 5 column 87"},
      {altered("1597238\"", "159723\""),
       "sha256:b3abda00e4eb95bcee5df725e44fe4a2a653a2c3ed71bd31b6145725b159723: not 64 hex digits "
       "at line 5 column 86"},
      {altered("1597238\"", "159723g\""),
       "sha256:b3abda00e4eb95bcee5df725e44fe4a2a653a2c3ed71bd31b6145725b159723g: not 64 hex "
       "digits at line 5 column 87"},
      {altered("    }\n  ]", "    },\n  ]"), "trailing comma at line 69 column 3"},
      {altered("\"builds\": [", "\"builds\" ["), "expected `:` at line 3 column 12"},
      {std::string(builtin_compat_document()) + "x", "trailing characters at line 71 column 1"},
  };
  for (const Case& c : cases) {
    const BuildCompatTable table = build_compat_table(c.document);
    ASSERT_TRUE(table.damaged()) << c.detail;
    EXPECT_EQ(table.damage(), damage(c.detail));
  }
}

// Unknown fields are skipped, both beside the builds and inside a rule, and capital hex digits are
// accepted in a hash. A rule without a profile or inherited state still gets a sample format,
// ieee-f32.
TEST(CompatTable, OptionalPartsOfARule) {
  const BuildCompatTable table = build_compat_table(R"({"schema": "quimbo-build-compat-2",
    "extra": [1, {"x": null}],
    "builds": [{"hash": "sha256:F1C4B122C09CB812A4508A74810CE93AA960A0560B1D4E6D4CCC92B5C299C256",
                "reason": "r", "unknown": true},
               {"hash": "sha256:0000000000000000000000000000000000000000000000000000000000000000",
                "profile": {"paramMax": 1e-45, "sampleFormat": "ieee-f32"}, "reason": "s"}]})");
  ASSERT_FALSE(table.damaged()) << table.damage();
  ASSERT_EQ(table.rules().size(), 2u);
  const BuildRule& bare = table.rules()[0];
  EXPECT_TRUE(bare.inherited_state.empty());
  EXPECT_EQ(bare.sample_format, SampleFormat::IeeeF32);
  EXPECT_FALSE(bare.param_max);
  EXPECT_GT(*table.rules()[1].param_max, 0.0f);  // a positive subnormal passes
}

TEST(CompatTable, NanParamMaxIsInvalid) {
  // JSON has no way to write NaN, so the rule is built by hand and given straight to the check.
  // NaN compares false with every number, so a plain test for zero or less would let it through.
  BuildRule rule{std::string(kRule1), {}, std::nanf(""), SampleFormat::IeeeF32, "r"};
  auto r = check_compat_rules(kCompatSchema, std::span(&rule, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "build " + std::string(kRule1) + " has an invalid paramMax");
}

// The prefix must be lower case, but the digits may be either case and come back as given. The
// prefix is looked at before the length, so "sha25" is reported for its prefix. 63 and 65 digits
// are both refused.
TEST(CompatTable, ContentIdCheck) {
  const std::string digits(64, 'a');
  EXPECT_TRUE(parse_content_id("sha256:" + digits));
  EXPECT_EQ(*parse_content_id("sha256:" + std::string(64, 'F')), "sha256:" + std::string(64, 'F'));
  EXPECT_EQ(parse_content_id("sha25").error(), "sha25: not a sha256: identity");
  EXPECT_EQ(parse_content_id("SHA256:" + digits).error(), "SHA256:" + digits + ": not a sha256: identity");
  EXPECT_EQ(parse_content_id("sha256:" + digits.substr(1)).error(),
            "sha256:" + digits.substr(1) + ": not 64 hex digits");
  EXPECT_EQ(parse_content_id("sha256:" + digits + "a").error(),
            "sha256:" + digits + "a: not 64 hex digits");
}

TEST(CompatTable, BuildIdentityAndLookup) {
  const std::string rest(kRule1.substr(9));  // 62 digits after "sha256:b3"
  const std::filesystem::path store = "/data/Quimbo/WIP/store";
  // The folder below blobs gives the first two digits and the file name the other 62. The test
  // creates no such file, so the identity has to come from the path alone.
  EXPECT_EQ(effect_build_identity(store / "blobs" / "b3" / rest), kRule1);
  const auto rule = lookup_compat_rule(store / "blobs" / "b3" / rest);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->hash, kRule1);
  // The third path has 63 digits in its file name, the fourth a folder that is not hex, and the
  // last has no blobs folder above it.
  struct Miss {
    std::filesystem::path path;
  } const misses[] = {
      {store / "other" / "b3" / rest},    // not below blobs
      {"/home/me/effects/DELAY.ZDL"},     // a loose file
      {store / "blobs" / "b3" / (rest + "0")},
      {store / "blobs" / "zz" / rest.substr(0)},
      {"b3/" + rest},
  };
  for (const Miss& m : misses) EXPECT_FALSE(lookup_compat_rule(m.path)) << m.path;
  // A stored effect that no rule names.
  EXPECT_TRUE(effect_build_identity(store / "blobs" / "00" / std::string(62, '0')));
  // An empty lookup can mean a path without an identity or an identity without a rule;
  // effect_build_identity tells the two apart.
  EXPECT_FALSE(lookup_compat_rule(store / "blobs" / "00" / std::string(62, '0')));
}

}  // namespace
}  // namespace quimbo::core
