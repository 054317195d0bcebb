// Tokens and values as the front end sends them: internally tagged by "type", or arrays of the
// tag and the fields; read through all three of the codec's dialects.
#include <gtest/gtest.h>

#include "quib/codec/testing/dialects.hpp"
#include "quib/templates/tokens.hpp"

namespace quib::templates {
namespace {

using codec::test_support::Dialect;
using codec::test_support::kAll;
using codec::test_support::outcome;
using codec::test_support::read;

// Reads the same JSON through each dialect and expects equal values. The trace names the dialect
// by its number.
template <class T>
void expect_reads(std::string_view json, const T& expected) {
  for (const Dialect dialect : kAll) {
    SCOPED_TRACE(static_cast<int>(dialect));
    auto value = read<T>(dialect, json);
    // Ends only this helper on failure; the calling test goes on with its next sample.
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, expected);
  }
}

// The tag may come after the fields, and unknown fields such as `extra` are ignored. In the array
// form the tag is followed by the fields in order, while a struct without a tag, such as FnArg,
// lists just its fields.
TEST(TokenJson, ReadsEveryVariantInBothForms) {
  expect_reads<Val>(R"({"type":"str","text":"abc","extra":1})", Val{ValStr{"abc"}});
  expect_reads<Val>(R"({"text":"abc","type":"str"})", Val{ValStr{"abc"}});
  expect_reads<Val>(R"({"type":"bool","value":true})", Val{ValBool{true}});
  expect_reads<Val>(R"({"type":"fn","name":"f","args":[]})", Val{ValFn{"f", {}}});
  expect_reads<Val>(R"({"type":"null"})", Val{ValNull{}});
  expect_reads<Val>(R"(["var","host"])", Val{ValVar{"host"}});
  expect_reads<Val>(R"(["fn","f",[["a",["null"]]]])", Val{ValFn{"f", {FnArg{"a", ValNull{}}}}});
  expect_reads<FnArg>(R"({"name":"a","value":{"type":"var","name":"host"}})",
                      FnArg{"a", ValVar{"host"}});
  expect_reads<Token>(R"({"type":"tag","val":{"type":"null"}})", Token{TokenTag{ValNull{}}});
  expect_reads<Token>(R"({"type":"eof"})", Token{TokenEof{}});
  expect_reads<Token>(R"(["raw","x"])", Token{TokenRaw{"x"}});
  expect_reads<Tokens>(R"({"tokens":[{"type":"raw","text":"a"},{"type":"eof"}]})",
                       Tokens{{TokenRaw{"a"}, TokenEof{}}});
  // The outermost array is the Tokens struct, the next one its single field, the token list, and
  // the innermost one the `eof` token.
  expect_reads<Tokens>(R"([[["eof"]]])", Tokens{{TokenEof{}}});
}

// Pins the exact wording of the errors. When several fields are missing the first one is named: a
// bare `fn` reports `name`, not `args`.
TEST(TokenJson, Errors) {
  // Lengths in the array form don't count the tag, so ["fn","f"] has length 1 and ["str"] length
  // 0.
  struct Case {
    std::string_view json;
    std::string_view error;
  } val_cases[] = {
      {R"({"type":"bool","value":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"bool","value":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"bool"})", "missing field `value`"},
      {R"({"type":"fn","name":"f"})", "missing field `args`"},
      {R"({"type":"fn"})", "missing field `name`"},
      {R"({"type":"fn","name":"f","args":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"fn","name":"f","args":null})", "invalid type: unit value, expected a sequence"},
      {R"({"type":"fn","name":"f","args":[{"name":"a"}]})", "missing field `value`"},
      {R"({"type":"fn","name":"f","args":[["a"]]})",
       "invalid length 1, expected struct FnArg with 2 elements"},
      {R"(["fn","f"])", "invalid length 1, expected struct variant Val::Fn with 2 elements"},
      {R"(["str"])", "invalid length 0, expected struct variant Val::Str with 1 element"},
      {R"({"type":"number"})",
       "unknown variant `number`, expected one of `str`, `var`, `bool`, `fn`, `null`"},
  };
  for (const auto& c : val_cases) {
    for (const Dialect dialect : kAll) {
      SCOPED_TRACE(std::string(c.json) + " dialect " + std::to_string(static_cast<int>(dialect)));
      // `outcome` gives the error's text, or "ok" when the value was read, so both results can be
      // compared as text.
      EXPECT_EQ(outcome<Val>(dialect, c.json), c.error);
    }
  }
  // Field names are case-sensitive: `Text` counts as unknown and is ignored, which leaves `text`
  // missing. The variant without fields ignores extra ones as well.
  Case token_cases[] = {
      {R"({"type":"tag"})", "missing field `val`"},
      {R"({"type":"raw","Text":"x"})", "missing field `text`"},
      {R"({"type":"eof","x":1})", "ok"},
  };
  for (const auto& c : token_cases) {
    for (const Dialect dialect : kAll) {
      SCOPED_TRACE(c.json);
      EXPECT_EQ(outcome<Token>(dialect, c.json), c.error);
    }
  }
  EXPECT_EQ(outcome<Tokens>(Dialect::Text, "[]"),
            "invalid length 0, expected struct Tokens with 1 element");
  // Checks only that a second element is refused, without fixing the message.
  EXPECT_NE(outcome<Tokens>(Dialect::Text, "[[],[]]"), "ok");
}

// A JSON value keeps only the last of a repeated key, so only text and buffered content see both.
TEST(TokenJson, DuplicateFieldEvenWhenEqual) {
  // Both names are "f", which shows that the repetition itself is the error, not a conflict
  // between values.
  const std::string_view json = R"({"type":"fn","name":"f","name":"f","args":[]})";
  EXPECT_EQ(outcome<Val>(Dialect::Text, json), "duplicate field `name`");
  EXPECT_EQ(outcome<Val>(Dialect::Content, json), "duplicate field `name`");
}

}  // namespace
}  // namespace quib::templates
