// The shared strict JSON reader: where its refusals point, what its value tree keeps, and the
// compact byte arrays of pool.json; the writer's two layouts.
#include <gtest/gtest.h>

#include <string>

#include "import/json/reader.hpp"
#include "import/json/writer.hpp"

namespace quimbo::import::json {
namespace {

// Pins down the exact behaviour of the JSON reader and writer. The reader tests feed short texts
// to parse and compare either the whole refusal message or the value tree, including the line and
// column where each part ends. The writer test sends one fixed series of calls through both
// layouts and compares the complete text. Lines and columns count from 1, except that a newline
// just read gives column 0 of the next line.
TEST(JsonReader, RefusalsPointAtTheLastCharacterRead) {
  // Nesting stops at 128 levels, so the 129th opening bracket is refused at column 129, before any
  // closing one is read.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1\n,2", "EOF while parsing a list at line 2 column 2"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"01", "invalid number at line 1 column 1"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\ude00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {deep, "recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).has_value());
}

TEST(JsonReader, KeepsRepeatedKeysNumberTextsAndWhereEachPartEnds) {
  auto v = parse("{\"a\": 1,\n \"a\": \"\\ud83d\\ude00\", \"n\": -1.50e+3}");
  ASSERT_TRUE(v.has_value()) << v.error();
  // Both "a" members stay, in source order, so a caller can still see the repetition.
  ASSERT_EQ(v->members.size(), 3u);
  const Member& first = v->members[0];
  const Member& again = v->members[1];
  EXPECT_EQ(first.key, "a");
  EXPECT_EQ(again.key, "a");
  EXPECT_EQ(first.value.text, "1");
  EXPECT_EQ(again.value.text, "\xF0\x9F\x98\x80");  // the surrogate pair as one code point
  EXPECT_EQ(v->members[2].value.text, "-1.50e+3");
  EXPECT_EQ(describe(v->members[2].value), "floating point `-1.50e+3`");
  EXPECT_EQ((std::pair{first.key_end.line, first.key_end.column}), (std::pair{1u, 4u}));
  EXPECT_EQ((std::pair{first.value.end.line, first.value.end.column}), (std::pair{1u, 7u}));
  EXPECT_EQ((std::pair{again.key_end.line, again.key_end.column}), (std::pair{2u, 4u}));
  // Columns count source characters, not decoded ones: the opening quote is column 7, the two
  // escapes fill 8 to 19 and the closing quote is 20.
  EXPECT_EQ((std::pair{again.value.end.line, again.value.end.column}), (std::pair{2u, 20u}));
  EXPECT_EQ((std::pair{v->end.line, v->end.column}), (std::pair{2u, 36u}));
}

TEST(JsonReader, ByteArraysAreCompactOnlyWhenAskedAndOnlyForBytes) {
  auto bytes = parse("[1,\n2]", {.byte_arrays = true});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->compact);
  EXPECT_EQ(bytes->bytes, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ((std::pair{bytes->end.line, bytes->end.column}), (std::pair{2u, 2u}));
  std::vector<Value> scratch;
  // A compact array can still be read as ordinary values through elements, where the byte 2 comes
  // back as the text "2".
  EXPECT_EQ(elements(*bytes, scratch).at(1).text, "2");

  // 256 is no byte: the array is read again in full, from the same line.
  auto wide = parse("[1,\n256]", {.byte_arrays = true});
  ASSERT_TRUE(wide.has_value());
  EXPECT_FALSE(wide->compact);
  ASSERT_EQ(wide->items.size(), 2u);
  EXPECT_EQ((std::pair{wide->end.line, wide->end.column}), (std::pair{2u, 4u}));

  auto plain = parse("[1,\n2]");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->compact);
  EXPECT_EQ(plain->items.size(), 2u);
}

// One structure through both layouts: empty and nested containers, arrays at the top and
// inside arrays, a key after a closed container.
TEST(JsonWriter, CompactAndPrettyLayouts) {
  // Sharing one call sequence means the two results can differ only by layout.
  const auto write = [](Layout layout) {
    Writer w(layout);
    w.begin_object();
    w.key("a");
    w.u64(1);
    w.key("none");
    w.begin_object();
    w.end_object();
    w.key("rows");
    w.begin_array();
    w.begin_array();
    w.end_array();
    w.begin_array();
    w.string("x");
    w.null();
    w.end_array();
    w.begin_object();
    w.key("b");
    w.boolean(false);
    w.end_object();
    w.end_array();
    w.key("bytes");
    w.bytes(std::vector<std::uint8_t>{7, 255});
    w.key("z");
    w.i64(-2);
    w.end_object();
    return w.take();
  };
  EXPECT_EQ(write(Layout::Compact), R"({"a":1,"none":{},"rows":[[],["x",null],{"b":false}],"bytes":[7,255],"z":-2})");
  // Pretty puts each item on its own line, two spaces deeper per level, but keeps empty containers
  // closed up as {} and []. Byte arrays are spread out like other arrays.
  EXPECT_EQ(write(Layout::Pretty),
            "{\n  \"a\": 1,\n  \"none\": {},\n  \"rows\": [\n    [],\n    [\n      \"x\",\n      null\n    ],\n"
            "    {\n      \"b\": false\n    }\n  ],\n  \"bytes\": [\n    7,\n    255\n  ],\n  \"z\": -2\n}");

  Writer top(Layout::Pretty);
  top.begin_array();
  top.u64(1);
  top.end_array();
  EXPECT_EQ(top.take(), "[\n  1\n]");
}

}  // namespace
}  // namespace quimbo::import::json
