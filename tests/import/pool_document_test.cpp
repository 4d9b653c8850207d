// pool.json: the pinned text forms (floats, strings, layout and key order of every record),
// the strict reader (repeated, unknown and missing keys, array forms, value ranges) and the
// round trip over generated pools.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "import/json/reader.hpp"
#include "import/json/writer.hpp"
#include "import/pool/document.hpp"

namespace quimbo::import {
namespace {

// The two widths change to exponent form at different sizes. A float of 0.000001 stays plain and
// 1e-7 does not, while a double already changes at 1e-6. At the upper end 1.5e13 has an exponent
// as a float but is plain as a double. Whole numbers keep ".0" and positive exponents a plus sign.
TEST(PoolFloatText, ShortestPinnedForms) {
  struct Case {
    float f;
    const char* text;
  };
  const Case f32_cases[] = {
      {1.0f, "1.0"},          {0.0f, "0.0"},          {-0.0f, "-0.0"},        {0.5f, "0.5"},
      {1e-6f, "0.000001"},    {1e-7f, "1e-7"},        {1.5e13f, "1.5e+13"},   {1e12f, "1000000000000.0"},
      {34.23f, "34.23"},      {1.1f, "1.1"},          {-2.5f, "-2.5"},        {123456.7f, "123456.7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
  };
  for (const Case& c : f32_cases) EXPECT_EQ(json::format_f32(c.f), c.text) << c.text;
  // JSON has no text for infinity or NaN, so both become null. NonFiniteCostComesBackAbsent shows
  // what this does to a pool.
  EXPECT_EQ(json::format_f32(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(json::format_f32(std::nanf("")), "null");

  struct Case64 {
    double d;
    const char* text;
  };
  // Widening 1.1f to double keeps the float's rounding error, so the text is 1.100000023841858 and
  // not 1.1.
  const Case64 f64_cases[] = {
      {100.0, "100.0"},  {1e-6, "1e-6"}, {1e-5, "0.00001"}, {1.5e13, "15000000000000.0"}, {1e16, "1e+16"},
      {static_cast<double>(1.1f), "1.100000023841858"}, {2.0, "2.0"},
  };
  for (const Case64& c : f64_cases) EXPECT_EQ(json::format_f64(c.d), c.text) << c.text;
}

TEST(PoolStringText, EscapesOnlyWhatJsonNeeds) {
  json::Writer w;
  // Quote, backslash and control characters below 0x20 are escaped, with the short form where JSON
  // has one. The slash, 0x7f and the two bytes of a non-ASCII letter pass through unchanged.
  w.string(std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 16));
  EXPECT_EQ(w.buffer(), "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
  json::Writer broken;
  // An invalid byte in ordinary text is replaced by U+FFFD, which is the bytes EF BF BD.
  broken.string("a\xff");
  EXPECT_EQ(broken.buffer(), "\"a\xEF\xBF\xBD\"");
  json::Writer paths;
  // A path is refused instead, since with a replaced byte it would name another file.
  EXPECT_FALSE(paths.path("/store/\xff"));
}

// A small pool with one of each record, and its document byte for byte.
Pool small_pool() {
  Pool p;
  CatalogEntry e;
  e.id = EffectId::zdl(std::nullopt);
  // The quote in the path makes the expected text cover escaping inside a path.
  e.path = "/s/blobs/ab/c\"d";
  e.hash = "0123456789ab";
  e.also_at = {"/x"};
  e.also_ids = {{7, 255}};
  // Given as G1on, B1Four but written as b1_four, g1on: the set's order decides, not the order of
  // insertion.
  e.models = {Model::G1on, Model::B1Four};
  e.name = "Comp";
  e.category = Category::Dyn;
  e.family = 3;
  Knob k;
  k.name = "Gain";
  k.max = 100;
  k.default_value = 50;
  // Key 10 is given first and 2 is written first. Keys are ordered as numbers; as strings "10"
  // would come before "2".
  k.display_map = {{10, "ten"}, {2, "two"}};
  k.display_offset = -5;
  k.pedal = true;
  k.role = KnobRole::bankB;
  // The second knob leaves its other fields at their defaults and is written with its name alone,
  // so the reader has to fill in the same defaults.
  e.knobs = {k, Knob{.name = "Bare"}};
  e.size = 11188;
  e.cpu_cost = 34.23f;
  p.catalog.entries = {e};

  Patch patch;
  patch.name = "P";
  SlotState slot;
  slot.effect_id = 5;
  slot.on = true;
  slot.raw_slot[0] = 1;
  patch.slots = {slot};
  patch.unpacked = {1, 2};
  // The first member is the volume offset, which the document writes last. The values give
  // unpacked_len 2, slot_count 1, name_offset 0 and a null volume_offset.
  patch.layout = PatchLayout{std::nullopt, 2, 1, 0};
  // One bank for each patch form: Zdl holds decoded patches with slots, Zd2 holds records as plain
  // byte lists.
  p.banks = {PatchBank{"sha256:s", "B.zip", Model::G1on, ZdlPatches{{patch}}},
             PatchBank{"sha256:t", "C.zip", Model::G5n, Zd2Patches{{{80, 84}}}}};
  ImportedWorld w;
  w.source = "sha256:s";
  w.original_name = "G1on_v1.21_Win.zip";
  w.model = Model::G1on;
  w.firmware = "1.21";
  w.updater = "/s/blobs/u";
  w.budgets.storage = Storage{85, 253};
  // The ceiling is a double made from a float, so its text shows the long form, unlike cpu_cost,
  // which is written as the float 34.23.
  w.budgets.chain = ChainLimits{5, static_cast<double>(1.1f)};
  w.problems = {"chain image: x"};
  p.worlds = {w};
  p.problems = {"a: b"};
  return p;
}

// Adjacent literals join into one line without white space. StrictReading and
// ReadValuesOfTheLenientForms search for pieces of this text, so a change here must be carried
// over to their search strings.
const char kSmallDocument[] =
    R"({"schema":"quimbo-pool-2","key":"k","pool":{"catalog":{"entries":[{"id":{"Zdl":null},"path":"/s/blobs/ab/c\"d",)"
    R"("library":null,"world":null,"hash":"0123456789ab","also_at":["/x"],"also_ids":[{"id":7,"family":255}],)"
    R"("models":["b1_four","g1on"],"name":"Comp","category":"DYN","family":3,"knobs":[{"name":"Gain","max":100,)"
    R"("default":50,"displayMap":{"2":"two","10":"ten"},"display_offset":-5,"pedal":true,"role":"bankB"},{"name":"Bare"}],)"
    R"("size":11188,"cpu_cost":34.23}]},"banks":[{"source":"sha256:s","name":"B.zip","model":"g1on","patches":{"Zdl":[)"
    R"({"name":"P","slots":[{"effect_id":5,"full_effect_id":0,"family":0,"on":true,"raw_params":[0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
    R"("raw_slot":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"wide_params":false}],"unpacked":[1,2],"layout":{"unpacked_len":2,)"
    R"("slot_count":1,"name_offset":0,"volume_offset":null}}]}},{"source":"sha256:t","name":"C.zip","model":"g5n",)"
    R"("patches":{"Zd2":[[80,84]]}}],"worlds":[{"source":"sha256:s","original_name":"G1on_v1.21_Win.zip","model":"g1on",)"
    R"("firmware":"1.21","updater":"/s/blobs/u","image":null,"budgets":{"storage":{"data_blocks":85,"max_files":253},)"
    R"("chain":{"slots":5,"cost_ceiling":1.100000023841858}},"problems":["chain image: x"]}],"problems":["a: b"]}})";

// Compares the text with the pinned bytes, the pool read back with the original, and a second
// writing with the first. A failure then shows whether the writer or the reader moved.
TEST(PoolDocument, WrittenExactlyAndReadBack) {
  const Pool p = small_pool();
  auto text = write_snapshot("k", p);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kSmallDocument);
  auto back = read_snapshot(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->schema, "quimbo-pool-2");
  EXPECT_EQ(back->key, "k");
  EXPECT_EQ(back->pool, p);
  EXPECT_EQ(write_snapshot("k", back->pool).value(), *text);
}

TEST(PoolDocument, InvalidPathFailsTheWrite) {
  Pool p = small_pool();
  // One bad path, even in an optional field, fails the whole write with an error. No document with
  // a replaced byte comes out.
  p.worlds[0].image = "/s/blobs/\xfe";
  auto text = write_snapshot("k", p);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

TEST(PoolDocument, NonFiniteCostComesBackAbsent) {
  // Both values are written as null, and null reads as no cost. Such a pool does not equal itself
  // after a round trip, which is why PoolGenerator draws finite floats.
  for (float cost : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
    Pool p = small_pool();
    p.catalog.entries[0].cpu_cost = cost;
    auto text = write_snapshot("k", p).value();
    EXPECT_NE(text.find("\"cpu_cost\":null"), std::string::npos);
    auto back = read_snapshot(text).value();
    EXPECT_FALSE(back.pool.catalog.entries[0].cpu_cost.has_value());
  }
}

// Reading variations of one record in place of its written form: SNIPPET replaces the text
// FIND of the small document.
struct ReadCase {
  // Added to the failure message, so that a failing row can be told from the others.
  const char* what;
  // The first match in the document is the one replaced. Text that occurs more than once needs
  // enough of its surroundings to pick the right place.
  const char* find;
  const char* replace;
  const char* error;  // nullptr: the document reads; else a text the failure contains
};

// Unknown keys are skipped, but a repeated known key fails even when both values are the same or
// null. Entry models are read in several spellings, while banks and worlds need the exact written
// form. An integer is taken for a floating-point field, but 5.0 is not taken for a count.
TEST(PoolDocument, StrictReading) {
  const std::string kEntryKnob = R"({"name":"Bare"})";
  // Range rows sit at the edge of a type: 4294967295 reads and 4294967296 fails, as do 256 for a
  // byte, 65536 for a map key and -32769 for an offset. Records may also be arrays in field order.
  // A knob array may stop early, as ["Bare",100,50] does, but needs its name; a short EffectKey or
  // PatchBank array fails.
  const ReadCase cases[] = {
      // Effect ids.
      {"Zdl 0", R"({"Zdl":null})", R"({"Zdl":0})", nullptr},
      {"Zd2 max", R"({"Zdl":null})", R"({"Zd2":4294967295})", nullptr},
      {"Zd2 null", R"({"Zdl":null})", R"({"Zd2":null})", "expected an unsigned integer"},
      {"bare Zdl", R"({"Zdl":null})", R"("Zdl")", "unit variant"},
      {"other variant", R"({"Zdl":null})", R"({"Zd3":1})", "unknown variant `Zd3`"},
      {"both keys", R"({"Zdl":null})", R"({"Zdl":null,"Zd2":1})", "single key"},
      {"id too big", R"({"Zdl":null})", R"({"Zd2":4294967296})", "at most 4294967295"},
      // Hash.
      {"upper hash", R"("0123456789ab")", R"("0123456789AB")", "\"0123456789AB\" is not the 12-hex content identity"},
      {"short hash", R"("0123456789ab")", R"("0123456789a")", "is not the 12-hex content identity"},
      // Models.
      {"lenient models", R"(["b1_four","g1on"])", R"(["MS-50G","ms 50g","ms_50g","G1-Four","b1_four","g1on"])", nullptr},
      {"unknown model", R"(["b1_four","g1on"])", R"(["g1on","Z9","nope"])", "unknown supported model Z9"},
      // Entry fields.
      {"optional fields missing", R"("library":null,"world":null,)", "", nullptr},
      {"category missing", R"("category":"DYN",)", "", nullptr},
      {"category object", R"("category":"DYN")", R"("category":{"DYN":null})", nullptr},
      {"category lower case", R"("category":"DYN")", R"("category":"dyn")", "unknown variant `dyn`"},
      {"name missing", R"("name":"Comp",)", "", "missing field `name`"},
      {"path twice", R"("library":null)", R"("path":"/x","library":null)", "duplicate field `path`"},
      {"extra key", R"("size":11188)", R"("comment":{"a":[1,2]},"size":11188)", nullptr},
      {"family 256", R"("family":3)", R"("family":256)", "at most 255"},
      {"negative size", R"("size":11188)", R"("size":-1)", "expected an unsigned integer"},
      {"fraction in size", R"("size":11188)", R"("size":1.5)", "invalid type"},
      {"key given as array", R"({"id":7,"family":255})", R"([7,255])", nullptr},
      {"key in other order", R"({"id":7,"family":255})", R"({"family":255,"id":7})", nullptr},
      {"short key array", R"({"id":7,"family":255})", R"([7])", "struct EffectKey with 2 elements"},
      {"catalog without entries", R"("catalog":{"entries":)", R"("catalog":{"other":)", "missing field `entries`"},
      // Knobs.
      {"knob null max", R"({"name":"Bare"})", R"({"name":"Bare","max":null,"default":null,"pedal_max":null})", nullptr},
      {"knob null flag", R"({"name":"Bare"})", R"({"name":"Bare","pedal":null})", "expected a boolean"},
      {"knob null numericMax", R"({"name":"Bare"})", R"({"name":"Bare","numericMax":null})", "expected an unsigned"},
      {"knob written-never forms", R"({"name":"Bare"})", R"({"name":"Bare","numericMax":0,"pedal":false,"role":"normal"})", nullptr},
      {"knob role object", R"({"name":"Bare"})", R"({"name":"Bare","role":{"bankB":null}})", nullptr},
      {"knob role case", R"({"name":"Bare"})", R"({"name":"Bare","role":"BankB"})", "unknown variant `BankB`"},
      {"knob name twice", R"({"name":"Bare"})", R"({"name":"Bare","name":"x"})", "duplicate field `name`"},
      {"knob without name", R"({"name":"Bare"})", R"({"max":1})", "missing field `name`"},
      {"knob array", R"({"name":"Bare"})", R"(["Bare",100,50])", nullptr},
      {"knob empty array", R"({"name":"Bare"})", R"([])", "struct Knob with 12 elements"},
      {"knob 13 values", R"({"name":"Bare"})", R"(["B",1,1,[],{},0,false,null,0,false,false,"normal",1])", "trailing"},
      {"knob not a record", R"({"name":"Bare"})", R"(5)", "struct Knob"},
      {"map key letter", R"({"2":"two")", R"({"x":"two")", "expected a raw value"},
      {"map key 65536", R"({"2":"two")", R"({"65536":"two")", "expected a raw value"},
      {"map key negative", R"({"2":"two")", R"({"-1":"two")", "expected a raw value"},
      {"offset out of range", R"("display_offset":-5)", R"("display_offset":-32769)", "i16"},
      // Banks.
      {"raw_params 13", R"("raw_params":[0,0,0,0,0,0,0,0,0,0,0,0,0,0])", R"("raw_params":[0,0,0,0,0,0,0,0,0,0,0,0,0])",
       "an array of length 14"},
      {"raw_params 15", R"("raw_params":[0,0,0,0,0,0,0,0,0,0,0,0,0,0])", R"("raw_params":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0])",
       "trailing"},
      {"byte 256", R"("unpacked":[1,2])", R"("unpacked":[1,256])", "at most 255"},
      {"volume missing", R"(,"volume_offset":null)", "", nullptr},
      {"patches as string", R"({"Zd2":[[80,84]]})", R"("Zdl")", "newtype variant"},
      {"patches both", R"({"Zd2":[[80,84]]})", R"({"Zd2":[],"Zdl":[]})", "single key"},
      {"bank as array", R"({"source":"sha256:t","name":"C.zip","model":"g5n","patches":{"Zd2":[[80,84]]}})",
       R"(["sha256:t","C.zip","g5n",{"Zd2":[[80,84]]}])", nullptr},
      {"bank short array", R"({"source":"sha256:t","name":"C.zip","model":"g5n","patches":{"Zd2":[[80,84]]}})",
       R"(["sha256:t","C.zip","g5n"])", "struct PatchBank with 4 elements"},
      {"bank model display name", R"("model":"g5n")", R"("model":"G5n")", "unknown variant `G5n`"},
      {"slot key twice", R"("wide_params":false)", R"("wide_params":false,"on":true)", "duplicate field `on`"},
      {"layout null", R"("layout":{"unpacked_len":2,"slot_count":1,"name_offset":0,"volume_offset":null})",
       R"("layout":null)", "struct PatchLayout"},
      // Worlds.
      {"firmware missing", R"("firmware":"1.21",)", "", nullptr},
      {"updater missing", R"("updater":"/s/blobs/u",)", "", "missing field `updater`"},
      {"budgets empty", R"({"storage":{"data_blocks":85,"max_files":253},"chain":{"slots":5,"cost_ceiling":1.100000023841858}})",
       "{}", nullptr},
      {"chain twice", R"("chain":{"slots":5,"cost_ceiling":1.100000023841858})",
       R"("chain":null,"chain":null)", "duplicate field `chain`"},
      {"slots 5.0", R"("slots":5)", R"("slots":5.0)", "invalid type"},
      {"ceiling integer", R"("cost_ceiling":1.100000023841858)", R"("cost_ceiling":2)", nullptr},
      {"count 2^64-1", R"("data_blocks":85)", R"("data_blocks":18446744073709551615)", nullptr},
      {"count 2^64", R"("data_blocks":85)", R"("data_blocks":18446744073709551616)", "out of range"},
      {"world model trailing space", R"("model":"g1on","firmware")", R"("model":"g1on ","firmware")", "unknown variant"},
      // The document.
      {"other top-level key", R"({"schema")", R"({"extra":[1,{"a":null}],"schema")", nullptr},
      {"key twice", R"("key":"k")", R"("key":"k","key":"k")", "duplicate field `key`"},
      {"problems missing", R"(,"problems":["a: b"]})", "}", "missing field `problems`"},
      {"text after the value", R"("problems":["a: b"]}})", R"("problems":["a: b"]}} x)", "trailing characters"},
      {"white space around", R"({"schema")", " \n\t{\"schema\"", nullptr},
  };
  const std::string base = kSmallDocument;
  (void)kEntryKnob;
  // Each row edits its own copy of the small document, so one change is tested at a time.
  for (const ReadCase& c : cases) {
    std::string text = base;
    const std::size_t at = text.find(c.find);
    // A row whose search text is no longer in the document stops the test here, with its name.
    // Otherwise replace would throw on the missing position.
    ASSERT_NE(at, std::string::npos) << c.what;
    text.replace(at, std::strlen(c.find), c.replace);
    auto read = read_snapshot(text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.what << ": " << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read.has_value()) << c.what;
      // The expected text has to occur somewhere in the error, so the message may say more around
      // it.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.what << ": " << read.error();
    }
  }
}

TEST(PoolDocument, ReadValuesOfTheLenientForms) {
  std::string text = kSmallDocument;
  // Changes the shared text in place, so the edits below add up to one document. The searched text
  // must be present, or replace throws.
  const auto swap = [&](std::string_view from, std::string_view to) { text.replace(text.find(from), from.size(), to); };
  // Three spellings of one model, which must come out as a set with a single member.
  swap(R"(["b1_four","g1on"])", R"(["MS-50G","ms 50g","ms_50g"])");
  // Key 2 occurs twice and the later value wins, so "x" gives way to "two". Map keys differ in
  // this from the fields of a record, where a repeat is an error.
  swap(R"({"2":"two","10":"ten"})", R"({"10":"ten","2":"x","1":"one","2":"two"})");
  // The positions are name, max and default, and the remaining fields keep their defaults.
  swap(R"({"name":"Bare"})", R"(["Bare",100,50])");
  // The integer 2 is read as the double 2.0 and is written back as 2.0.
  swap(R"("cost_ceiling":1.100000023841858)", R"("cost_ceiling":2)");
  const Pool p = read_snapshot(text).value().pool;
  const CatalogEntry& e = p.catalog.entries[0];
  EXPECT_EQ(e.models, ModelSet{Model::Ms50G});
  EXPECT_EQ(e.knobs[0].display_map, (DisplayMap{{1, "one"}, {2, "two"}, {10, "ten"}}));
  EXPECT_EQ(e.knobs[1], (Knob{.name = "Bare", .max = 100, .default_value = 50}));
  EXPECT_EQ(p.worlds[0].budgets.chain->cost_ceiling, 2.0);
  // Written back in the pinned forms.
  const std::string again = write_snapshot("k", p).value();
  EXPECT_NE(again.find(R"("models":["ms-50g"])"), std::string::npos);
  EXPECT_NE(again.find(R"("displayMap":{"1":"one","2":"two","10":"ten"})"), std::string::npos);
  EXPECT_NE(again.find(R"({"name":"Bare","max":100,"default":50})"), std::string::npos);
  EXPECT_NE(again.find(R"("cost_ceiling":2.0)"), std::string::npos);
}

TEST(PoolDocument, NestingLimit) {
  // The brackets are balanced, so the depth of 200 is what the parser must refuse.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("recursion limit"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Round trip over generated pools.

class PoolGenerator {
 public:
  // The seed fixes the whole sequence of draws. The results of uniform_int_distribution differ
  // between standard libraries, so a failing seed is sure to give the same pool only with the same
  // build.
  explicit PoolGenerator(std::uint32_t seed) : rng_(seed) {}

  Pool pool() {
    Pool p;
    // The count is drawn once, when the loop starts, and may be 0, so empty lists are covered too.
    for (std::size_t i = count(6); i-- > 0;) p.catalog.entries.push_back(entry());
    for (std::size_t i = count(4); i-- > 0;) p.banks.push_back(bank());
    for (std::size_t i = count(4); i-- > 0;) p.worlds.push_back(world());
    p.problems = texts(5);
    return p;
  }

 private:
  // Both ends are included: count(3) gives 0, 1, 2 or 3. Code that picks an index must therefore
  // pass the size minus one.
  std::size_t count(std::size_t max) { return std::uniform_int_distribution<std::size_t>(0, max)(rng_); }
  bool coin() { return count(1) == 1; }
  // Gives 0 in a quarter of the draws, the type's maximum in a quarter, and random bits in the
  // other half.
  template <class T>
  T number() {
    // Extremes as often as anything else.
    switch (count(3)) {
      case 0: return 0;
      case 1: return std::numeric_limits<T>::max();
      // Two 32-bit draws fill 64 bits, so wide types get high bits as well. The cast keeps the low
      // bits for narrower types.
      default: return static_cast<T>(rng_() | (static_cast<std::uint64_t>(rng_()) << 32));
    }
  }

  std::string text() {
    // Every piece is a whole character, so the joined text is valid UTF-8. A torn character would
    // be replaced by the writer, or refused in a path, and the round trip would fail. Quotes,
    // backslashes and control characters exercise the escapes.
    static const char* const kPieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x7f", "é", "→",
                                          "音", "😀", "Ω", "0", "{", "]", ":", ","};
    std::string s;
    for (std::size_t i = count(8); i-- > 0;) s += kPieces[count(std::size(kPieces) - 1)];
    return s;
  }
  std::vector<std::string> texts(std::size_t max) {
    std::vector<std::string> out;
    for (std::size_t i = count(max); i-- > 0;) out.push_back(text());
    return out;
  }
  // An absent text and an empty one are both possible, and the document must keep null apart from
  // "".
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }

  // Five of the eight cases aim at edges of the format: the smallest and largest values, the
  // smallest normal one with a minus sign, subnormals and negative zero. The other three take
  // random bits.
  float f32() {
    switch (count(7)) {
      case 0: return std::numeric_limits<float>::denorm_min();
      case 1: return std::numeric_limits<float>::max();
      case 2: return -std::numeric_limits<float>::min();
      // The mask clears the sign and the exponent and keeps the 23 fraction bits, which gives a
      // subnormal, or zero when those bits are all 0.
      case 3: return std::bit_cast<float>(static_cast<std::uint32_t>(rng_() & 0x007FFFFF));  // subnormal
      case 4: return -0.0f;
      default: {
        float f;
        // Random bits can form infinity or NaN. They are drawn again, because both are written as
        // null and would not come back.
        do f = std::bit_cast<float>(static_cast<std::uint32_t>(rng_())); while (!std::isfinite(f));
        return f;
      }
    }
  }

  Knob knob() {
    Knob k;
    k.name = text();
    // Both values are set or neither is, so the knob has a maximum together with its default.
    if (coin()) k.max = number<std::uint16_t>(), k.default_value = number<std::uint16_t>();
    k.enum_texts = texts(3);
    // A key drawn twice replaces its earlier text, so the map can be smaller than the count. This
    // is likely, as 0 and 65535 come up often.
    for (std::size_t i = count(4); i-- > 0;) k.display_map[number<std::uint16_t>()] = text();
    k.display_offset = static_cast<std::int16_t>(rng_());
    k.pedal = coin();
    if (coin()) k.pedal_max = number<std::uint16_t>();
    k.numeric_max = number<std::uint16_t>();
    k.tempo = coin();
    k.firmware_rendered = coin();
    // Draws 0 to 4. The bound has to match the enumerators of KnobRole: a higher one is not
    // covered until the bound is raised.
    k.role = static_cast<KnobRole>(count(4));
    return k;
  }

  CatalogEntry entry() {
    CatalogEntry e;
    // Covers the three id forms: Zd2 with a number, Zdl with a number and Zdl with null.
    e.id = coin() ? EffectId::zd2(number<std::uint32_t>())
                  : EffectId::zdl(coin() ? std::optional(number<std::uint32_t>()) : std::nullopt);
    e.path = text();
    e.library = maybe_text();
    e.world = maybe_text();
    static const char kHex[] = "0123456789abcdef";
    // The reader refuses a hash that is not exactly 12 lower-case hex digits, so this field cannot
    // use text().
    for (int i = 0; i < 12; ++i) e.hash.push_back(kHex[count(15)]);
    e.also_at = texts(3);
    for (std::size_t i = count(3); i-- > 0;) e.also_ids.push_back({number<std::uint32_t>(), number<std::uint8_t>()});
    // Up to 15 inserts of values from 0 to 14. The set drops repeats, so the order and number of
    // draws do not show in the text.
    for (std::size_t i = count(15); i-- > 0;) e.models.insert(static_cast<Model>(count(14)));
    e.name = text();
    e.category = static_cast<Category>(count(16));
    e.family = number<std::uint8_t>();
    for (std::size_t i = count(4); i-- > 0;) e.knobs.push_back(knob());
    // Covers the full 64-bit range. The maximum fails if a number passes through a double on its
    // way.
    e.size = number<std::uint64_t>();
    if (coin()) e.cpu_cost = f32();
    return e;
  }

  // The length runs from 0 to max, so an empty byte list is possible.
  std::vector<std::uint8_t> bytes(std::size_t max) {
    std::vector<std::uint8_t> b(count(max));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }

  PatchBank bank() {
    // The patches start out empty and are replaced below by one of the two forms.
    PatchBank b{text(), text(), static_cast<Model>(count(14)), {}};
    if (coin()) {
      ZdlPatches z;
      for (std::size_t i = count(3); i-- > 0;) {
        Patch p;
        p.name = text();
        for (std::size_t j = count(3); j-- > 0;) {
          SlotState s;
          s.effect_id = number<std::uint32_t>();
          s.full_effect_id = number<std::uint32_t>();
          s.family = number<std::uint8_t>();
          s.on = coin();
          // These arrays have a fixed length, which the reader checks, so they are filled in place
          // and not resized.
          for (auto& x : s.raw_params) x = static_cast<std::uint8_t>(rng_());
          for (auto& x : s.raw_slot) x = static_cast<std::uint8_t>(rng_());
          s.wide_params = coin();
          p.slots.push_back(s);
        }
        p.unpacked = bytes(120);
        // The numbers are drawn without regard to the bytes and slots above. The round trip
        // therefore also requires that the reader does not check the layout against them.
        p.layout = {coin() ? std::optional<std::size_t>(number<std::uint64_t>()) : std::nullopt, number<std::uint64_t>(),
                    number<std::uint64_t>(), number<std::uint64_t>()};
        z.patches.push_back(std::move(p));
      }
      b.patches = std::move(z);
    } else {
      Zd2Patches z;
      for (std::size_t i = count(3); i-- > 0;) z.records.push_back(bytes(40));
      b.patches = std::move(z);
    }
    return b;
  }

  ImportedWorld world() {
    ImportedWorld w;
    w.source = text();
    w.original_name = text();
    w.model = static_cast<Model>(count(14));
    w.firmware = maybe_text();
    w.updater = text();
    w.image = maybe_text();
    // Storage and chain limits are drawn separately, so a world may have both, one or neither.
    if (coin()) w.budgets.storage = Storage{number<std::uint64_t>(), number<std::uint64_t>()};
    // The ceiling is a widened float, so it is finite, and its double text must read back to the
    // same value.
    if (coin()) w.budgets.chain = ChainLimits{number<std::uint64_t>(), static_cast<double>(f32())};
    w.problems = texts(3);
    return w;
  }

  // Every draw moves this state on, so adding or reordering draws changes the pools that the seeds
  // stand for.
  std::mt19937 rng_;
};

TEST(PoolDocument, GeneratedPoolsRoundTrip) {
  // The first failing seed ends the test, and its number in the message is enough to generate that
  // pool again.
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    const Pool p = PoolGenerator(seed).pool();
    auto text = write_snapshot("k", p);
    ASSERT_TRUE(text.has_value()) << seed;
    auto back = read_snapshot(*text);
    ASSERT_TRUE(back.has_value()) << seed << ": " << back.error();
    ASSERT_EQ(back->pool, p) << "seed " << seed;
    // The text can show what the pool comparison cannot: -0.0 and 0.0 are equal as floats but are
    // written differently.
    ASSERT_EQ(write_snapshot("k", back->pool).value(), *text) << seed;
  }
}

}  // namespace
}  // namespace quimbo::import
