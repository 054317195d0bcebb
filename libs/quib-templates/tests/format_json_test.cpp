/*
 * Pins the exact text format_json produces, for valid JSON as well as for comments, template tags
 * and input that is not JSON. Fixed inputs are compared with expected output at a two-space
 * indent, and one test changes the indent unit. The last test formats random documents and checks
 * that their value is kept and that a second pass changes nothing.
 */
#include <gtest/gtest.h>

#include "json_samples.hpp"
#include "quib/templates/format_json.hpp"

namespace quib::templates {
namespace {

std::string format(std::string_view text) { return format_json(text, "  "); }

TEST(FormatJson, WorkedExamples) {
  EXPECT_EQ(format(R"({"a":1,"b":[1,2,{"c":null}],"d":{}})"),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {}\n"
            "}");
  // The line comment after a value stays on its line, while the block comment after 3 moves to a
  // line of its own.
  EXPECT_EQ(format("{\n"
                   "  \"a\": 1, // c1\n"
                   "  // c2\n"
                   "  \"b\": 3 /* c3 */\n"
                   "}"),
            "{\n"
            "  \"a\": 1, // c1\n"
            "  // c2\n"
            "  \"b\": 3\n"
            "  /* c3 */\n"
            "}");
}

// Text that is not JSON is still formatted and loses the spaces outside strings, so "tru e"
// becomes "true". "{}" stays closed but "{ }" opens over two lines. In the tag case, the ]} inside
// single quotes does not end the tag, and the tag's own line break is kept.
TEST(FormatJson, EdgeCases) {
  struct Case {
    std::string_view input;
    std::string_view formatted;
  } cases[] = {
      {"not json at all", "notjsonatall"},
      {"tru e", "true"},
      {"{ }", "{\n}"},
      {"[ ]", "[\n]"},
      {"{}", "{}"},
      {"[[]]", "[\n  []\n]"},
      {"}}", "}\n}"},
      {R"(["x${[ ]} // /* 'q\""])", "[\n  \"x${[ ]} // /* 'q\\\"\"\n]"},
      {"[\"a\r\nb\"]", "[\n  \"a\nb\"\n]"},
      {"{\"a\":${[ f(\n  x=']}' ) ]}}", "{\n  \"a\": ${[ f(\n  x=']}' ) ]}\n}"},
      {"[${[ it's ]},1]", "[\n  ${[ it's ]},\n  1\n]"},
      {"{\n\"a\": 1, // c\n\"b\": 2\n}", "{\n  \"a\": 1, // c\n  \"b\": 2\n}"},
      {"{\n\"a\": 1,\t// c\n\"b\": 2\n}", "{\n  \"a\": 1, // c\n  \"b\": 2\n}"},
      {"{\n\"a\": \"x\", // c\n\"b\": 2\n}", "{\n  \"a\": \"x\",\n  // c\n  \"b\": 2\n}"},
      {"[1\n, // c\n2]", "[\n  1,\n  // c\n  2\n]"},
      {"{\"a\": // c\n1}", "{\n  \"a\":  // c\n  1\n}"},
      {"[ // c\n1]", "[\n  // c\n  1\n]"},
      {"{\"a\":{\"b\":1\n} // c\n}", "{\n  \"a\": {\n    \"b\": 1\n  } // c\n}"},
      {"[1,/* c */2]", "[\n  1,\n  /* c */\n  2\n]"},
      {"[/* c */1]", "[\n  /* c */\n  1\n]"},
      {"/* c */ 1", "/* c */\n1"},
      {"/* a\n\n  b */1", "/* a\n\n  b */\n1"},
      {"[1 /* x", "[\n  1\n  /* x\n"},
      {"{\"/*\": { }}", "{\n  \"/*\": {\n\n  }\n}"},
      {"a/b $x", "a/b$x"},
      {"[\u00A0x]", "[\n  \u00A0x\n]"},
      {"[\u00A0]", "[\n]"},
      {"// only", "// only"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(format(c.input), c.formatted);
  }
}

TEST(FormatJson, IndentUnitIsRepeatedPerLevel) {
  EXPECT_EQ(format_json("[[1]]", "\t"), "[\n\t[\n\t\t1\n\t]\n]");
}

// The fixed seed repeats the same documents on each run with a given standard library, so a
// failure can be reproduced from its trace.
TEST(FormatJson, ValidJsonStaysValidAndEqual) {
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    const codec::Json value = test_support::random_json(rng);
    // An indent of -1 dumps on one line and 4 spreads the document out, so the formatter meets
    // both compact input and input that already has line breaks.
    for (const int indent : {-1, 4}) {
      const std::string text = value.dump(indent);
      SCOPED_TRACE(text);
      const std::string formatted = format(text);
      EXPECT_EQ(codec::Json::parse(formatted), value);
      EXPECT_EQ(format(formatted), formatted);  // formatting twice changes nothing
    }
  }
}

}  // namespace
}  // namespace quib::templates
