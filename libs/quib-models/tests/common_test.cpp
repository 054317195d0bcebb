/*
 * Checks that inherited settings decode alike from JSON text and from a parsed Json value, and
 * that the debug form of an authentication map shows its keys but masks its values.
 */
#include <gtest/gtest.h>

#include "quib/models/common.hpp"

namespace quib::models {
namespace {

using codec::from_json_text;
using codec::from_json_value;

TEST(InheritedSetting, ObjectAndArrayForms) {
  // The array form is positional, enabled first and then value: [true] sets enabled and leaves
  // value at its default, true. A third element is refused, while an unknown object key is
  // ignored.
  struct Case {
    std::string_view text;
    std::optional<InheritedBoolSetting> expected;
  } cases[] = {
      {"{}", InheritedBoolSetting{false, true}},
      {R"({"enabled":true})", InheritedBoolSetting{true, true}},
      {R"({"value":false,"other":[1]})", InheritedBoolSetting{false, false}},
      {"[true]", InheritedBoolSetting{true, true}},
      {"[]", InheritedBoolSetting{false, true}},
      {"[true,false,true]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = from_json_text<InheritedBoolSetting>(c.text);
    auto value = from_json_value<InheritedBoolSetting>(*from_json_text<Json>(c.text));
    // Presence is settled with ASSERT because the results are dereferenced below.
    ASSERT_EQ(text.has_value(), c.expected.has_value());
    ASSERT_EQ(value.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(*text, *c.expected);
      EXPECT_EQ(*value, *c.expected);
    }
  }
  // 2147483648 is one more than a signed 32-bit integer holds, so it is refused rather than
  // wrapped.
  EXPECT_FALSE(from_json_text<InheritedIntSetting>(R"({"value":2147483648})"));
  EXPECT_EQ(from_json_text<InheritedIntSetting>(R"({"value":-1})")->value, -1);
  EXPECT_EQ(from_json_text<InheritedHttpVersionSetting>(R"({"value":"HTTP2"})").error().text,
            "unknown variant `HTTP2`, expected one of `auto`, `http1`, `http2`");
}

TEST(AuthenticationMap, DebugFormHidesValues) {
  AuthenticationMap auth{{"token", "s3cret"}, {"type", "bearer"}};
  std::string out;
  AuthenticationMapCodec::write_debug(out, auth);
  EXPECT_EQ(out, R"({"token": ***, "type": ***})");
  out.clear();
  AuthenticationMapCodec::write_debug(out, {});
  EXPECT_EQ(out, "{}");
}

}  // namespace
}  // namespace quib::models
